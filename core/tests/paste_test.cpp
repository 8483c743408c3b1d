/*
 * Drives a Paster through a fake backend and a fake scheduler, so that no display is needed and no
 * delay is really waited for. A paste saves the clipboard, writes the dictated text, pauses, sends
 * Control+V and queues a restore, which stays queued until the test runs the scheduler. Between
 * those two points a test can change the clipboard, start another paste or make the backend fail.
 * The results are read from the fake's clipboard, its key log, the returned error and the lines on
 * stderr.
 */
#include "voxtera/paste.hpp"

#include "fake_paste.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

using namespace voxtera::paste;
using voxtera::testutil::error_of;
using voxtera::testutil::FakePasteBackend;
using voxtera::testutil::FakeScheduler;
using namespace std::chrono_literals;

namespace {

// The 17 bytes are the 8 of the PNG signature, the 8 of "-pixels-" and the literal's closing zero,
// so the picture also holds a zero byte that has to survive the round trip.
const ClipboardImage kImage{"image/png", std::string("\x89PNG\r\n\x1a\n-pixels-", 17)};

// A copy with several targets, of which only UTF8_STRING is plain text. Comparing the whole list
// shows whether the other two came back; a restore of the text alone would lose the files.
std::vector<ClipboardTarget> file_manager_copy() {
    return {
        {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, "copy\nfile:///home/u/a.txt"},
        {"text/uri-list", "text/uri-list", 8, "file:///home/u/a.txt\r\n"},
        {"UTF8_STRING", "UTF8_STRING", 8, "/home/u/a.txt"},
    };
}

// The order of the members matters: `paster` is built from `backend` and `scheduler` and its
// callback writes to `sleeps`, so it has to come last, which also makes it the first to be
// destroyed.
struct Fixture : ::testing::Test {
    std::shared_ptr<FakePasteBackend> backend = std::make_shared<FakePasteBackend>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
    std::vector<std::chrono::milliseconds> sleeps;
    // Takes the place of the real sleep and just notes the length asked for.
    Paster paster{backend, scheduler, [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

}  // namespace

// The delay is 800 ms plus one for every 4 whole bytes, with the addition held at 2000. So 3 bytes
// add nothing, 100 add 25, 7999 add 1999, and from 8000 on the result stays at 2800.
TEST(RestoreDelay, Formula) {
    const std::pair<std::size_t, long> cases[] = {
        {0, 800}, {3, 800}, {4, 801}, {100, 825}, {7999, 2799}, {8000, 2800}, {1000000, 2800},
    };
    for (auto [n, ms] : cases) EXPECT_EQ(restore_delay(n), std::chrono::milliseconds(ms)) << n;
}

using PasteText = Fixture;

TEST_F(PasteText, PastesThenRestoresAfterTheDelay) {
    backend->set_text("what the user copied");
    ASSERT_EQ(error_of(paster.paste_text("olá")), std::nullopt);
    EXPECT_EQ(backend->text(), "olá");
    // Control has to enclose the V, and the flush comes last because it sends off what was posted
    // before it.
    EXPECT_EQ(backend->key_log(),
              (std::vector<std::string>{"prepare", "down Control", "down V", "up V", "up Control", "flush"}));
    EXPECT_TRUE(backend->keys_down().empty());
    // The one pause falls between writing the text and sending the keys.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{30ms}));
    // "olá" is 4 bytes of UTF-8.
    EXPECT_EQ(scheduler->delays(), (std::vector<std::chrono::milliseconds>{801ms}));
    // Runs the queued restore at once. Until here the dictated text was still on the clipboard.
    scheduler->run_all();
    EXPECT_EQ(backend->content(), targets_for_text("what the user copied"));
}

// STRING is Latin-1, so ç and ã become the single bytes E7 and E3, and the euro sign, which
// Latin-1 lacks, becomes a question mark. TEXT is a name without an encoding of its own, so its
// data is delivered with the type UTF8_STRING.
TEST_F(PasteText, TextIsOfferedInEveryTextTarget) {
    ASSERT_EQ(error_of(paster.paste_text("ação €")), std::nullopt);
    const auto c = backend->content();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], (ClipboardTarget{"UTF8_STRING", "UTF8_STRING", 8, "ação €"}));
    EXPECT_EQ(c[1], (ClipboardTarget{"STRING", "STRING", 8, "a\xE7\xE3o ?"}));
    EXPECT_EQ(c[2], (ClipboardTarget{"TEXT", "UTF8_STRING", 8, "ação €"}));
    EXPECT_EQ(c[3], (ClipboardTarget{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, "ação €"}));
}

TEST_F(PasteText, FailuresAtEachStep) {
    using Step = FakePasteBackend::Step;
    struct Case {
        Step step;
        std::string error;
        std::vector<std::string> log;
    };
    // The logs show how a half-sent keystroke is undone. If Control never went down there is
    // nothing to release or flush. From the moment it is down, each later failure still releases
    // it and flushes, so that the user is not left with a held Control key. A V that failed to go
    // down gets no release.
    const Case cases[] = {
        {Step::Open, "Failed to create fake input simulator: no XTEST", {}},
        {Step::Prepare, "Failed to create event source", {"prepare failed"}},
        {Step::PressControl, "Failed to create keydown event", {"prepare", "down Control failed"}},
        {Step::PressV,
         "Failed to create keydown event",
         {"prepare", "down Control", "down V failed", "up Control", "flush"}},
        {Step::ReleaseV,
         "Failed to create keyup event",
         {"prepare", "down Control", "down V", "up V failed", "up Control", "flush"}},
        {Step::ReleaseControl,
         "Failed to create keyup event",
         {"prepare", "down Control", "down V", "up V", "up Control failed", "flush"}},
        {Step::Flush,
         "Failed to post paste keystroke",
         {"prepare", "down Control", "down V", "up V", "up Control", "flush failed"}},
    };
    for (const auto& c : cases) {
        // New fakes for each case: the key log and the configured failure would otherwise carry
        // over to the next one.
        auto b = std::make_shared<FakePasteBackend>();
        auto s = std::make_shared<FakeScheduler>();
        Paster p(b, s, [](std::chrono::milliseconds) {});
        b->set_content(file_manager_copy());
        b->fail_keys_at(c.step);
        EXPECT_EQ(error_of(p.paste_text("dictated")), c.error);
        EXPECT_EQ(b->key_log(), c.log) << c.error;
        // Every key that went down had its release posted; only a key whose own release
        // failed can still be down.
        std::vector<Key> stuck;
        // A failed release is not tried again, so the fake still counts that key as down. A failed
        // flush leaves none, since both releases were posted before it.
        if (c.step == Step::ReleaseV) stuck = {Key::V};
        if (c.step == Step::ReleaseControl) stuck = {Key::Control};
        EXPECT_EQ(b->keys_down(), stuck) << c.error;
        // The user's content is back at once, every target of it; no restore is left pending.
        EXPECT_EQ(b->content(), file_manager_copy()) << c.error;
        EXPECT_EQ(s->pending(), 0u);
        // With no restore queued there is nothing to keep the key sender for, so it goes as the
        // paste fails.
        EXPECT_EQ(b->senders_alive(), 0u) << c.error;
    }
}

// The save comes first, so when it fails nothing has been touched yet. The backend's reason is
// passed on between a prefix and a note that the clipboard is unchanged.
TEST_F(PasteText, ContentThatCannotBeSavedIsLeftAloneAndNothingIsPasted) {
    backend->set_content(targets_for_image(kImage));
    backend->fail_save("the clipboard owner did not deliver image/png within 8 s");
    EXPECT_EQ(error_of(paster.paste_text("dictated")),
              "Failed to save clipboard: the clipboard owner did not deliver image/png within 8 s (the clipboard "
              "was left unchanged)");
    EXPECT_EQ(backend->content(), targets_for_image(kImage));
    // Counts writes made by the paste; filling the clipboard with set_content above does not
    // count.
    EXPECT_EQ(backend->writes(), 0u);
    EXPECT_TRUE(backend->key_log().empty());
    EXPECT_EQ(scheduler->pending(), 0u);
}

// The key sender may have changed the keyboard mapping for the keystroke: it lives until the
// target application has surely handled the keystroke, which the restore assumes too.
TEST_F(PasteText, KeySenderLivesUntilTheRestore) {
    backend->set_text("mine");
    ASSERT_EQ(error_of(paster.paste_text("first")), std::nullopt);
    EXPECT_EQ(backend->senders_alive(), 1u);
    ASSERT_EQ(error_of(paster.paste_text("second")), std::nullopt);
    EXPECT_EQ(backend->senders_alive(), 1u);  // the first went when the second took over
    scheduler->run_all();
    EXPECT_EQ(backend->senders_alive(), 0u);
    // The second paste found "first" on the clipboard, yet what comes back is the copy saved by
    // the first paste.
    EXPECT_EQ(backend->text(), "mine");
}

// A hand-over must pass on the user's content and not the dictated text, so a pending restore is
// done before it. That restore does not depend on the manager: with none running the content is
// still put back, and the failure is both returned and logged.
TEST(PasteHandOver, AtExitTheUsersContentGoesToTheClipboardManager) {
    struct Case {
        std::string why;
        bool restore_pending;                // the program exits before the restore
        std::optional<std::string> failure;  // of the hand-over
        std::string log;
    };
    const Case cases[] = {
        {"restore already done", false, std::nullopt, ""},
        {"restore still pending: done first", true, std::nullopt, ""},
        {"no manager", true, "no clipboard manager is running",
         "[paste] Clipboard not handed to a clipboard manager: no clipboard manager is running\n"},
    };
    for (const auto& c : cases) {
        auto b = std::make_shared<FakePasteBackend>();
        auto s = std::make_shared<FakeScheduler>();
        Paster p(b, s, [](std::chrono::milliseconds) {});
        b->set_content(file_manager_copy());
        ASSERT_EQ(error_of(p.paste_text("dictated")), std::nullopt) << c.why;
        // Runs the restore now, so that the hand-over finds it already done.
        if (!c.restore_pending) s->run_all();
        b->fail_hand_over(c.failure);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(error_of(p.hand_over_clipboard(2s)), c.failure) << c.why;
        // The captured text has to be fetched before the next capture starts, as GoogleTest allows
        // one stderr capture at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.why;
        EXPECT_EQ(b->content(), file_manager_copy()) << c.why;
        // The early restore also lets go of the key sender, which otherwise waits for the
        // scheduled one.
        EXPECT_EQ(b->senders_alive(), 0u) << c.why;
        // On success there is exactly one hand-over, with all three targets. On failure the list
        // is empty.
        const auto handed = c.failure ? std::vector<std::vector<ClipboardTarget>>{}
                                      : std::vector<std::vector<ClipboardTarget>>{file_manager_copy()};
        EXPECT_EQ(b->handed_over(), handed) << c.why;
        // The restore scheduled by the paste finds nothing left to do, and says nothing.
        ::testing::internal::CaptureStderr();
        s->run_all();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.why;
        EXPECT_EQ(b->content(), file_manager_copy()) << c.why;
    }
}

// Two places where a paste can stop before the keystroke. An error in opening the clipboard is
// worded differently here than in a restore, where it reads "Failed to create clipboard".
TEST_F(PasteText, ClipboardFailures) {
    backend->set_text("mine");
    backend->fail_open("cannot open X display \":9\"");
    EXPECT_EQ(error_of(paster.paste_text("x")), "Failed to access clipboard: cannot open X display \":9\"");
    // Opening has to work again, or the second paste would stop at the same point and never reach
    // the write.
    backend->fail_open(std::nullopt);
    backend->fail_write("could not take ownership of the clipboard");
    EXPECT_EQ(error_of(paster.paste_text("x")), "Failed to set clipboard: could not take ownership of the clipboard");
    // With the text not on the clipboard, Control+V would paste whatever the user had there, so no
    // key is sent.
    EXPECT_TRUE(backend->key_log().empty());
    EXPECT_EQ(scheduler->pending(), 0u);
    EXPECT_EQ(backend->text(), "mine");
}

TEST_F(PasteText, KeystrokeFailureWithFailingRestoreIsLogged) {
    backend->set_text("mine");
    backend->fail_keys_at(FakePasteBackend::Step::Prepare);
    // The paste's own write succeeds, the write-back fails.
    ::testing::internal::CaptureStderr();
    {
        // The pause is used as a hook: it runs after the text is written and before the keys are
        // prepared, so the one failing write set up here can hit only the write that puts "mine"
        // back.
        Paster p(backend, scheduler, [&](std::chrono::milliseconds) { backend->fail_writes(1, "lost"); });
        // The caller gets the keystroke's error, as that is what stopped the paste. The failed
        // restore shows up just in the log.
        EXPECT_EQ(error_of(p.paste_text("x")), "Failed to create event source");
    }
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[paste] Failed to restore clipboard: Failed to restore text: lost\n"), std::string::npos)
        << err;
}

// The restore goes ahead only while the clipboard still holds the dictated text. Anything else
// there means that someone changed it after the paste, and putting the old content back would
// destroy the newer copy.
TEST_F(PasteText, RestoreDecisions) {
    struct Case {
        std::string why;
        std::vector<ClipboardTarget> before;
        // Runs between the paste and its restore; null means that nobody touches the clipboard.
        std::function<void(FakePasteBackend&)> meanwhile;
        std::vector<ClipboardTarget> after;
        std::string log;
    };
    const std::string pasted = "dictated";
    // An empty text and an empty target list are different things. The first is content and is put
    // back, which clears the dictated text. The second leaves nothing to put back, so the dictated
    // text stays. The three skipped restores each log their own reason: other text, content
    // without text, or nothing at all.
    const Case cases[] = {
        {"text put back", targets_for_text("mine"), nullptr, targets_for_text("mine"), ""},
        {"empty text put back", targets_for_text(""), nullptr, targets_for_text(""), ""},
        {"image put back", targets_for_image(kImage), nullptr, targets_for_image(kImage), ""},
        {"every target of a file manager copy put back", file_manager_copy(), nullptr, file_manager_copy(), ""},
        {"nothing readable before: the dictated text stays", {}, nullptr, targets_for_text(pasted), ""},
        {"user copied other text", targets_for_text("mine"), [](FakePasteBackend& b) { b.set_text("newer copy"); },
         targets_for_text("newer copy"), "[paste] Clipboard text changed by user; skipping restore\n"},
        {"user copied an image", targets_for_text("mine"),
         [](FakePasteBackend& b) { b.set_content(targets_for_image(kImage)); }, targets_for_image(kImage),
         "[paste] Clipboard holds non-text content; skipping restore\n"},
        {"clipboard emptied",
         targets_for_text("mine"),
         [](FakePasteBackend& b) { b.set_content({}); },
         {},
         "[paste] Clipboard no longer holds our text; skipping restore\n"},
    };
    for (const auto& c : cases) {
        auto b = std::make_shared<FakePasteBackend>();
        auto s = std::make_shared<FakeScheduler>();
        Paster p(b, s, [](std::chrono::milliseconds) {});
        b->set_content(c.before);
        ASSERT_EQ(error_of(p.paste_text(pasted)), std::nullopt) << c.why;
        if (c.meanwhile) c.meanwhile(*b);
        ::testing::internal::CaptureStderr();
        s->run_all();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.why;
        EXPECT_EQ(b->content(), c.after) << c.why;
    }
}

TEST_F(PasteText, RestoreFailuresAreLogged) {
    struct Case {
        std::vector<ClipboardTarget> before;
        // Chooses how far the restore gets: true stops it at opening the clipboard, false at the
        // write, where the message also tells text from an image.
        bool open_fails;
        std::string log;
    };
    const Case cases[] = {
        {targets_for_text("mine"), true,
         "[paste] Failed to restore clipboard: Failed to create clipboard: display gone\n"},
        {targets_for_text("mine"), false,
         "[paste] Failed to restore clipboard: Failed to restore text: display gone\n"},
        {targets_for_image(kImage), false,
         "[paste] Failed to restore clipboard: Failed to restore image: display gone\n"},
    };
    for (const auto& c : cases) {
        auto b = std::make_shared<FakePasteBackend>();
        auto s = std::make_shared<FakeScheduler>();
        Paster p(b, s, [](std::chrono::milliseconds) {});
        b->set_content(c.before);
        ASSERT_EQ(error_of(p.paste_text("dictated")), std::nullopt);
        // The failure is set up after the paste, which needs the same open and write to succeed.
        if (c.open_fails)
            b->fail_open("display gone");
        else
            b->fail_write("display gone");
        ::testing::internal::CaptureStderr();
        s->run_all();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        // A restore that fails leaves the clipboard as it was and does not empty it.
        EXPECT_EQ(b->text(), "dictated");
    }
}

TEST_F(PasteText, RestoreCalledDirectly) {
    backend->set_text("dictated");
    auto backup = ClipboardBackup::from_targets(targets_for_text("mine"));
    EXPECT_EQ(backup.kind, ClipboardBackup::Kind::Text);
    // The second argument is the text the clipboard must still hold. It does, so "mine" replaces
    // it.
    EXPECT_EQ(error_of(paster.restore_clipboard_if_unchanged(backup, "dictated")), std::nullopt);
    EXPECT_EQ(backend->text(), "mine");
    backend->fail_open("gone");
    // "mine" is what the clipboard now holds, so the text would match and the error comes from the
    // open alone. Called directly, the restore returns its error to the caller.
    EXPECT_EQ(error_of(paster.restore_clipboard_if_unchanged(backup, "mine")), "Failed to create clipboard: gone");
}

// When the second paste starts, the clipboard holds "first", which is dictated text and not the
// user's. Saving that as the original would lose the copied files, so the second paste takes over
// the backup of the first and becomes the one that restores it.
TEST_F(PasteText, OverlappingPastesKeepTheUsersOriginal) {
    backend->set_content(file_manager_copy());
    ASSERT_EQ(error_of(paster.paste_text("first")), std::nullopt);
    ASSERT_EQ(error_of(paster.paste_text("second")), std::nullopt);
    EXPECT_EQ(backend->text(), "second");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(scheduler->run_next());  // the first paste's restore: taken over
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[paste] A newer paste took over the clipboard restore\n");
    // The older restore must not act even though its backup was the right one: the target may not
    // have read "second" yet.
    EXPECT_EQ(backend->text(), "second");
    ASSERT_TRUE(scheduler->run_next());
    EXPECT_EQ(backend->content(), file_manager_copy());
}

// The text found by the second paste is not "first", so the user must have copied it. It becomes
// the new backup and "orig" is dropped; the older restore, still in the queue, must not bring it
// back.
TEST_F(PasteText, OverlappingPasteAfterTheUserCopiedKeepsTheNewCopy) {
    backend->set_text("orig");
    ASSERT_EQ(error_of(paster.paste_text("first")), std::nullopt);
    backend->set_text("copied meanwhile");
    ASSERT_EQ(error_of(paster.paste_text("second")), std::nullopt);
    scheduler->run_all();
    EXPECT_EQ(backend->text(), "copied meanwhile");
}

// The clipboard held "first" when the second paste began, but undoing only that last step would
// leave dictated text behind. The backup taken over from the first paste is written instead.
TEST_F(PasteText, OverlappingPasteWhoseKeystrokeFailsPutsTheOriginalBack) {
    backend->set_text("orig");
    ASSERT_EQ(error_of(paster.paste_text("first")), std::nullopt);
    backend->fail_keys_at(FakePasteBackend::Step::PressV);
    EXPECT_EQ(error_of(paster.paste_text("second")), "Failed to create keydown event");
    EXPECT_EQ(backend->text(), "orig");
    // The first paste's restore is still queued and has to find nothing left to do.
    scheduler->run_all();
    EXPECT_EQ(backend->text(), "orig");
}

// A backend that leaves the dictated text on the clipboard when the keystroke cannot be sent (a
// desktop whose consent to send keys is missing): every failing step ends with the text there for
// the user to paste by hand, and nothing comes back later.
TEST(PasteTextKeepingTheText, EveryKeystrokeFailureLeavesTheDictatedText) {
    using Step = FakePasteBackend::Step;
    // The list must be extended by hand if Step gains a value, since nothing here checks that it
    // is complete.
    for (Step step : {Step::Open, Step::Prepare, Step::PressControl, Step::PressV, Step::ReleaseV, Step::ReleaseControl,
                      Step::Flush}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto b = std::make_shared<FakePasteBackend>();
        auto s = std::make_shared<FakeScheduler>();
        Paster p(b, s, [](std::chrono::milliseconds) {});
        b->set_keeps_text_when_keys_fail(true);
        b->set_content(file_manager_copy());
        b->fail_keys_at(step);
        EXPECT_NE(error_of(p.paste_text("ditado")), std::nullopt);
        // The dictated text replaces the whole content, so none of the file manager's targets
        // remain.
        EXPECT_EQ(b->content(), targets_for_text("ditado"));
        EXPECT_EQ(s->pending(), 0u);
        EXPECT_EQ(b->senders_alive(), 0u);
        // Keys that went down were released (only a failing release can leave one down).
        if (step != Step::ReleaseV && step != Step::ReleaseControl) {
            EXPECT_TRUE(b->keys_down().empty());
        }
    }
}

// The setting matters for failed keystrokes; after one that was sent, the user's content comes
// back as usual.
TEST(PasteTextKeepingTheText, ASuccessfulPasteStillRestores) {
    auto b = std::make_shared<FakePasteBackend>();
    auto s = std::make_shared<FakeScheduler>();
    Paster p(b, s, [](std::chrono::milliseconds) {});
    b->set_keeps_text_when_keys_fail(true);
    b->set_text("antes");
    ASSERT_EQ(error_of(p.paste_text("ditado")), std::nullopt);
    s->run_all();
    EXPECT_EQ(b->text(), "antes");
}

// The restore queued by the first paste still stands for "orig". If it ran as planned it would
// wipe out the text that the failed second paste left for the user, so that failure has to cancel
// it too.
TEST(PasteTextKeepingTheText, AFailureWhileAnEarlierRestoreIsPendingKeepsTheNewText) {
    auto b = std::make_shared<FakePasteBackend>();
    auto s = std::make_shared<FakeScheduler>();
    Paster p(b, s, [](std::chrono::milliseconds) {});
    b->set_keeps_text_when_keys_fail(true);
    b->set_text("orig");
    ASSERT_EQ(error_of(p.paste_text("first")), std::nullopt);
    b->fail_keys_at(FakePasteBackend::Step::Open, "the user did not allow Voxtera to send keys");
    EXPECT_EQ(error_of(p.paste_text("second")),
              "Failed to create fake input simulator: the user did not allow Voxtera to send keys");
    s->run_all();
    EXPECT_EQ(b->text(), "second");
}

// A backend whose clipboard is not surely the one the focused application reads: the text is
// set and the keystroke sent, with no reading of what was there and nothing put back.
TEST(PasteTextWithoutSaving, SetsTheTextAndNeverReadsOrRestores) {
    auto b = std::make_shared<FakePasteBackend>();
    auto s = std::make_shared<FakeScheduler>();
    Paster p(b, s, [](std::chrono::milliseconds) {});
    b->set_saves_clipboard(false);
    b->set_text("what the user copied");
    ASSERT_EQ(error_of(p.paste_text("primeiro")), std::nullopt);
    ASSERT_EQ(error_of(p.paste_text("segundo")), std::nullopt);
    // Six log entries for each of the two pastes, the same six as in a paste that saves.
    EXPECT_EQ(b->key_log().size(), 12u);
    // The key sender still lives until the target has surely handled the keystroke.
    EXPECT_EQ(b->senders_alive(), 1u);
    // A task is queued even with nothing to restore, because the key sender has to be let go after
    // the delay.
    s->run_all();
    EXPECT_EQ(b->senders_alive(), 0u);
    EXPECT_EQ(b->text(), "segundo");
    // The fake's text() is not counted as a read, so the check just above leaves the count at 0.
    EXPECT_EQ(b->reads(), 0u);
    // One write for each paste, and none from the scheduled tasks.
    EXPECT_EQ(b->writes(), 2u);
    // Nothing pending at exit either.
    EXPECT_TRUE(p.hand_over_clipboard(10ms));
    EXPECT_EQ(b->text(), "segundo");

    // A failed keystroke leaves the text too: there is nothing to put back.
    b->fail_keys_at(FakePasteBackend::Step::PressV);
    EXPECT_EQ(error_of(p.paste_text("terceiro")), "Failed to create keydown event");
    EXPECT_EQ(b->text(), "terceiro");
    EXPECT_EQ(b->reads(), 0u);
}

TEST(ClipboardBackup, KindsFromTargets) {
    // One text target is enough for the kind Text, even when it comes last.
    EXPECT_EQ(ClipboardBackup::from_targets(file_manager_copy()).kind, ClipboardBackup::Kind::Text);
    auto both = targets_for_image(kImage);
    // Text wins over the picture although the picture is listed first. The byte E9 is é in
    // Latin-1, and the backup's text holds it converted to UTF-8.
    both.push_back({"STRING", "STRING", 8, "caf\xE9"});
    auto b = ClipboardBackup::from_targets(both);
    EXPECT_EQ(b.kind, ClipboardBackup::Kind::Text);
    EXPECT_EQ(b.text, "café");
    EXPECT_EQ(b.targets.size(), 2u);  // the image is kept too
    auto i = ClipboardBackup::from_targets(targets_for_image(kImage));
    EXPECT_EQ(i.kind, ClipboardBackup::Kind::Image);
    EXPECT_EQ(i.image, kImage);
    // A list of files is neither text nor a picture, so the kind is Empty although the target has
    // data.
    EXPECT_EQ(ClipboardBackup::from_targets({{"text/uri-list", "text/uri-list", 8, "file:///x"}}).kind,
              ClipboardBackup::Kind::Empty);
}
