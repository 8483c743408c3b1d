// The transactional settings save over the framework's fakes, a real engine thread and a fake
// account service: merging, the account gate, what is written and applied, and what is put back
// when a later step fails.
#include <shell/account.hpp>
#include <shell/commands.hpp>
#include <shell/commands/settings_save.hpp>
#include <shell/engine.hpp>
#include <shell/hotkeys.hpp>
#include <shell/tray.hpp>

#include "running_shell.hpp"
#include "test_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using voxtera::testutil::eventually;

using namespace voxtera;
using namespace voxtera::desktop;
using shelltest::ShellHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs commands::save_settings against the running shell harness. The save blocks its caller and
// needs the main thread for some steps (the hotkey change is queued there), so it runs on another
// thread while the test's own thread pumps the main queue. Calling it directly from the test
// thread would leave those steps with nobody to run them.
class SaveTest : public shelltest::RunningShellTest {
protected:
    using RunningShellTest::RunningShellTest;

    // For tests that act while the save is under way. The input is copied into the task, so the
    // caller's object may go. The future comes from std::async, so its destructor blocks until the
    // save ends: whoever calls this has to keep pumping until it is ready.
    std::future<expected<SettingsPayload, std::string>> start_save(SaveSettingsInput input) {
        return std::async(std::launch::async, [this, input] { return commands::save_settings(h.handle, input); });
    }
    expected<SettingsPayload, std::string> save(SaveSettingsInput input) {
        return off_main([this, input] { return commands::save_settings(h.handle, input); });
    }
    // Runs the save, doing `meanwhile` once the engine thread is held in its next engine creation.
    expected<SettingsPayload, std::string> save_while_engine_held(SaveSettingsInput in,
                                                                  const std::function<void()>& meanwhile) {
        // hold_engine_creation() has to be called before this, as the latch is what stops the
        // engine thread.
        auto pending = start_save(std::move(in));
        // EXPECT rather than ASSERT: the function returns a value, which ASSERT does not allow,
        // and the latch must be released even when this wait fails, or the pending save could not
        // finish.
        EXPECT_TRUE(h.pump_until([&] { return latch->waiting; }));
        // The steps before the engine's have taken effect by now, so a failure planted here hits
        // only the way back.
        meanwhile();
        latch->release();
        // The main queue must keep running after the release, because putting the hotkey back
        // needs it too. The zero wait only polls; get() below still blocks if the 30 seconds run
        // out.
        h.pump_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                     std::chrono::seconds(30));
        return pending.get();
    }
};

TEST_F(SaveTest, AStyleNeedsARecognisedAccount) {
    SaveSettingsInput in;
    in.prompt_mode = config::PromptMode::Formal;
    auto r = save(in);
    ASSERT_FALSE(r);
    // "Connect to use AI styles." The style is checked before anything is written, so the file
    // keeps its exact text.
    EXPECT_EQ(r.error(), "Conecte-se para usar estilos com IA.");
    EXPECT_EQ(file_text(), original_file);
    EXPECT_EQ(cloud.request_count(), 0u);  // no token: nobody to ask
}

TEST_F(SaveTest, AHotkeyOutsideTheGrammarWritesNothing) {
    SaveSettingsInput in;
    in.hotkey = "fn";
    // A valid change beside the bad hotkey: the unchanged file shows that the input is refused as
    // a whole, not member by member.
    in.show_dictation_indicator = false;
    auto r = save(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsupported key `fn`.");
    EXPECT_EQ(file_text(), original_file);
}

TEST_F(SaveTest, OnlyLaunchAtLoginRewritesTheSameSettingsAndLeavesTheEngineAlone) {
    // Compared as parsed settings, since this save may write the file again as long as it says the
    // same.
    const Config before = config::load_config();
    const int events = app_state_events();
    SaveSettingsInput in;
    in.start_with_windows = true;
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(h.fake.autostart.enabled);
    EXPECT_TRUE(r->start_with_windows);
    EXPECT_EQ(config::load_config(), before);
    // Gives a late event time to arrive; without this wait an equal count could just mean that it
    // was still on its way.
    h.pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app_state_events(), events);  // nothing was sent to the engine
    EXPECT_EQ(r->snapshot, h.state.snapshot->copy());
}

TEST_F(SaveTest, MergedSettingsAreWrittenAppliedAndAnswered) {
    // Plugged in after the shell started, so the name can be in the answer's list only if the
    // devices are read again during the save.
    h.audio_host->devices.push_back({"usb", "USB Mic", {48000, 1, audio::host::SampleFormat::I16, {}}, {}});
    SaveSettingsInput in;
    in.mic_device = std::optional<std::string>("  USB Mic  ");
    // Four terms become two: " Voxtera " is trimmed, "voxtera" is dropped as the same word in
    // another case (the first spelling stays), and the empty one is dropped.
    in.dictionary_terms = std::vector<std::string>{" Voxtera ", "voxtera", "", "Kubernetes"};
    // One hotkey has three spellings here: "ctrl+k" as typed, "Ctrl + K" in the file and the
    // snapshot, and "control+KeyK" where the global shortcut is registered.
    in.hotkey = "ctrl+k";
    in.hotkey_mode = config::HotkeyMode::Toggle;
    in.show_dictation_indicator = false;
    in.onboarding_completed = false;
    in.transcription_endpoint = "https://worker.voxtera.app/";
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    const Config file = config::load_config();
    EXPECT_EQ(file.mic_device, std::optional<std::string>("USB Mic"));
    // One normalised list for the file and the engine.
    EXPECT_EQ(file.dictionary_terms, (std::vector<std::string>{"Voxtera", "Kubernetes"}));
    EXPECT_EQ(r->snapshot.dictionary_terms, file.dictionary_terms);
    EXPECT_EQ(file.hotkey, "Ctrl + K");
    EXPECT_EQ(file.hotkey_mode, config::HotkeyMode::Toggle);
    EXPECT_FALSE(file.show_dictation_indicator);
    EXPECT_FALSE(file.macos_onboarding_completed);
    EXPECT_FALSE(h.state.onboarding_completed->copy());
    EXPECT_EQ(r->snapshot.hotkey, "Ctrl + K");
    EXPECT_EQ(r->snapshot.mic_device, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(r->snapshot.status, "Pronto");  // the engine's own answer
    // The microphone changed: the list was read again.
    EXPECT_THAT(r->microphones, ::testing::Contains("USB Mic"));
    EXPECT_TRUE(h.fake.shortcuts.is_registered("control+KeyK"));
    EXPECT_TRUE(h.state.hotkey_runtime->copy().has_global_shortcut);

    // Absent keeps the device; null (like blanks) selects the default device.
    ASSERT_TRUE(save({}));
    EXPECT_EQ(config::load_config().mic_device, std::optional<std::string>("USB Mic"));
    SaveSettingsInput to_default;
    // The outer optional says whether the member was sent, the inner one holds the device. This
    // sends an explicit null; assigning std::nullopt would empty the outer one and mean "absent",
    // which keeps the USB microphone.
    to_default.mic_device = std::optional<std::string>();
    ASSERT_TRUE(save(to_default));
    EXPECT_EQ(config::load_config().mic_device, std::nullopt);
}

// Someone edits config.toml while the application runs, then the settings dialog saves (it sends
// every member, most of them as the page got them): the edit is kept, what the page changed is
// laid over it, and the running parts follow the file.
TEST_F(SaveTest, ASaveKeepsWhatWasWrittenToTheFileMeanwhile) {
    // Taken before the file is edited, it stands for what the page was given. The edit below goes
    // straight to the file, so the running engine does not know of it yet.
    const EngineSnapshot seen = h.state.snapshot->copy();
    Config edited = config::load_config();
    edited.dictionary_terms = {"Kubernetes"};
    edited.hotkey_mode = config::HotkeyMode::Toggle;
    edited.api_token = "tok-9";
    edited.last_translate_mode = config::PromptMode::TranslateJa;
    ASSERT_TRUE(config::save_config(edited));

    SaveSettingsInput in;
    in.hotkey = seen.hotkey;
    in.hotkey_mode = seen.hotkey_mode;
    // Still the old list, equal to what the page got, so it counts as unchanged and must not undo
    // {"Kubernetes"} in the file. The same holds for the hotkey mode above.
    in.dictionary_terms = seen.dictionary_terms;
    // Wrapped so that the member counts as sent even when the snapshot has no device, as the
    // dialog does.
    in.mic_device = std::optional<std::string>(seen.mic_device);
    in.prompt_mode = seen.prompt_mode;
    in.transcription_endpoint = seen.transcription_endpoint;
    in.onboarding_completed = true;
    in.show_dictation_indicator = false;  // the one change
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    // The whole configuration is compared, so losing any edited member fails the test, including
    // the token and the last translation style, which the page does not send here.
    Config expected = edited;
    expected.show_dictation_indicator = false;
    EXPECT_EQ(config::load_config(), expected);
    EXPECT_EQ(r->snapshot.dictionary_terms, edited.dictionary_terms);
    EXPECT_EQ(r->snapshot.hotkey_mode, config::HotkeyMode::Toggle);
    EXPECT_TRUE(r->snapshot.has_api_token);

    // A member the page did change still wins over the file.
    Config again = config::load_config();
    again.dictionary_terms = {"Kubernetes", "Docker"};
    ASSERT_TRUE(config::save_config(again));
    SaveSettingsInput terms;
    // Differs from the {"Kubernetes"} the engine last reported, so it is a real change. It
    // replaces the file's two terms as a whole; lists are not merged term by term.
    terms.dictionary_terms = std::vector<std::string>{"Voxtera"};
    ASSERT_TRUE(save(terms));
    EXPECT_EQ(config::load_config().dictionary_terms, std::vector<std::string>{"Voxtera"});
}

// Starts with a token and an AI style stored, so even a save that names no style has to settle
// whether the account still allows the stored one.
class TokenSaveTest : public SaveTest {
protected:
    TokenSaveTest() : SaveTest(shelltest::config_with("Right Alt", "tok-1", config::PromptMode::Formal)) {}
};

TEST_F(TokenSaveTest, AStyleNoLongerAllowedBecomesFastWithoutAnError) {
    // A 401 is a clear "not recognised". As this input chooses no style, the stored Formal falls
    // back to Fast and the indicator change still goes through; a style chosen in the same save
    // would be refused instead.
    cloud.set_default("/auth/me", shelltest::answer(401, ""));
    SaveSettingsInput in;
    in.show_dictation_indicator = false;
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->snapshot.prompt_mode, config::PromptMode::Fast);
    EXPECT_EQ(config::load_config().prompt_mode, config::PromptMode::Fast);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:fast"});
}

TEST_F(TokenSaveTest, EmptyingTheTokenDisconnectsWithoutAsking) {
    // A good answer for the old token is in the cache, to show that disconnecting drops it rather
    // than letting it keep the style alive.
    store_account_tier_cache(h.state, "tok-1", true);
    SaveSettingsInput in;
    // Blanks trim to an empty token, which means "disconnect". The style sent along is then
    // replaced by Fast without an error, unlike a style chosen when there was no token to begin
    // with.
    in.api_token = "   ";
    in.prompt_mode = config::PromptMode::Casual;
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->snapshot.prompt_mode, config::PromptMode::Fast);
    EXPECT_FALSE(r->snapshot.has_api_token);
    EXPECT_EQ(config::load_config().api_token, "");
    EXPECT_FALSE(h.state.account_tier_cache->copy().entry.has_value());
    EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(TokenSaveTest, ANewTokenIsAlwaysAskedAboutThenCached) {
    cloud.set_default("/auth/me", shelltest::answer(200, shelltest::kAccountUser));
    // The cache already says yes for tok-2, yet one request must go out: a token that differs from
    // the stored one is checked with the service whatever the cache holds.
    store_account_tier_cache(h.state, "tok-2", true);
    SaveSettingsInput in;
    in.api_token = " tok-2 ";
    in.prompt_mode = config::PromptMode::TranslateJa;
    auto r = save(in);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer tok-2");
    const Config file = config::load_config();
    EXPECT_EQ(file.api_token, "tok-2");
    EXPECT_EQ(file.prompt_mode, config::PromptMode::TranslateJa);
    // Choosing a translation style also makes it the remembered one; choosing Formal below leaves
    // that memory alone.
    EXPECT_EQ(file.last_translate_mode, config::PromptMode::TranslateJa);
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:translate_ja"});

    // Same token, another style: the cached positive answer is used.
    SaveSettingsInput again;
    again.prompt_mode = config::PromptMode::Formal;
    ASSERT_TRUE(save(again));
    EXPECT_EQ(cloud.request_count(), 1u);
    // The translation entry stays on the remembered translation style.
    EXPECT_THAT(file_text(), HasSubstr("last_translate_mode = \"translate_ja\""));
    EXPECT_EQ(checked_styles(), std::vector<std::string>{"style:formal"});
}

TEST_F(TokenSaveTest, APublicationDuringTheSaveIsNotOverwritten) {
    // The last argument holds the answer back until cloud.release(), which stops the save in the
    // middle of its account check.
    cloud.script("/auth/me", shelltest::answer(200, shelltest::kAccountUser, true));
    SaveSettingsInput in;
    in.start_with_windows = true;  // nothing the engine uses
    auto pending = start_save(in);
    ASSERT_TRUE(cloud.wait_for_held(1));
    // The posted tasks of the main thread still run while the save waits for the service.
    bool ran = false;
    h.fake.main.post([&] { ran = true; });
    h.fake.main.run_pending();
    EXPECT_TRUE(ran);
    // A recording ended meanwhile and was published.
    EngineSnapshot published = h.state.snapshot->copy();
    published.status = "Colado 9 caracteres";
    // Published while the save is held. A save that answered with, or stored, a snapshot copied at
    // its start would bring the old status back.
    h.state.snapshot->set(published);
    cloud.release();
    h.pump_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->snapshot.status, "Colado 9 caracteres");
    EXPECT_EQ(h.state.snapshot->copy().status, "Colado 9 caracteres");
}

TEST_F(TokenSaveTest, ThePageCommandWaitsOffTheMainThread) {
    commands::register_page_commands(h.handle);
    cloud.script("/auth/me", shelltest::answer(200, shelltest::kAccountUser, true));
    auto* page = h.settings_window();
    // Replies are numbered from zero, so the count before the call is also the index of the reply
    // to come.
    const size_t before = page->reply_count();
    // If the command waited on the calling thread, this call would sit there until the account
    // check was over, and the steps below could not run while the answer is held.
    page->page_invoke("save_settings", fw::Json{{"input", {{"promptMode", "casual"}}}});
    ASSERT_TRUE(cloud.wait_for_held(1));
    // Windows, tray and hotkeys keep being served while the save waits for the account service.
    bool ran = false;
    h.fake.main.post([&] { ran = true; });
    EXPECT_TRUE(h.pump_until([&] { return ran; }));
    EXPECT_EQ(page->reply_count(), before);
    cloud.release();
    ASSERT_TRUE(h.pump_until([&] { return page->reply_count() > before; }));
    auto answer = page->reply(before);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["snapshot"]["promptMode"], "casual");
    EXPECT_EQ(config::load_config().prompt_mode, config::PromptMode::Casual);
}

// The account service cannot be asked (it refuses the connection, or hangs past the time limit)
// or answers that the token is not recognised, while a user with the style "translate_en" saves.
enum class Service { Refuses, Hangs, Answers401 };

class OfflineStyleTest : public SaveTest, public ::testing::WithParamInterface<Service> {
protected:
    // GetParam() is static, so it can be used here before the bases are built. The service's
    // answers are set in the body instead, because cloud exists only once SaveTest has been
    // constructed.
    OfflineStyleTest()
        : SaveTest(shelltest::config_with("Right Alt", "tok-1", config::PromptMode::TranslateEn),
                   GetParam() == Service::Refuses ? testutil::refused_base_url() : std::string()) {
        if (GetParam() == Service::Hangs) cloud.set_default("/auth/me", shelltest::answer(200, "{}", true));
        if (GetParam() == Service::Answers401) cloud.set_default("/auth/me", shelltest::answer(401, ""));
    }
    bool negative() const { return GetParam() == Service::Answers401; }
};

TEST_P(OfflineStyleTest, OnlyANegativeAnswerTakesTheStoredStyleAway) {
    // An unrelated setting, with no style (the indicator switch) and with the style unchanged
    // (the settings dialog sends every member).
    SaveSettingsInput indicator;
    indicator.show_dictation_indicator = false;
    SaveSettingsInput dialog;
    dialog.prompt_mode = config::PromptMode::TranslateEn;
    dialog.show_dictation_indicator = true;
    for (const SaveSettingsInput& in : {indicator, dialog}) {
        SCOPED_TRACE(in.prompt_mode ? "dialog" : "indicator");
        // Each round must start from the stored TranslateEn: with a 401 the first round leaves
        // Fast in the file.
        ASSERT_TRUE(config::save_config(h.config));
        auto r = save(in);
        // With a 401, sending the style is refused even when it equals the stored one, while
        // leaving it out lets the save pass with Fast. When the service gives no answer, both
        // inputs pass and TranslateEn stays.
        if (negative() && in.prompt_mode) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Conecte-se para usar estilos com IA.");
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        const auto expected = negative() ? config::PromptMode::Fast : config::PromptMode::TranslateEn;
        EXPECT_EQ(config::load_config().prompt_mode, expected);
        EXPECT_EQ(r->snapshot.prompt_mode, expected);
        EXPECT_EQ(config::load_config().show_dictation_indicator, *in.show_dictation_indicator);
    }

    // A style chosen now is refused when it cannot be checked, as when it is not recognised.
    ASSERT_TRUE(config::save_config(h.config));
    const std::string before = file_text();
    SaveSettingsInput chosen;
    // Not the stored style, so this is a fresh choice, and all three cases refuse it: no answer is
    // enough to keep a style but not to take a new one.
    chosen.prompt_mode = config::PromptMode::Formal;
    auto r = save(chosen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Conecte-se para usar estilos com IA.");
    EXPECT_EQ(file_text(), before);
}

INSTANTIATE_TEST_SUITE_P(AccountService, OfflineStyleTest,
                         ::testing::Values(Service::Refuses, Service::Hangs, Service::Answers401),
                         [](const auto& info) {
                             // The returned text ends the test's name, so it has to be unique and
                             // free of spaces. The default branch covers Answers401 and gives
                             // every path a return.
                             switch (info.param) {
                                 case Service::Refuses: return std::string("Refuses");
                                 case Service::Hangs: return std::string("Hangs");
                                 default: return std::string("Answers401");
                             }
                         });

// Without restore failures the first error passes through untouched. Otherwise they follow it,
// joined by "; " and closed with one full stop; none is added after the first error itself.
TEST(AttachRollbackErrors, JoinsTheRestoreFailures) {
    EXPECT_EQ(commands::attach_rollback_errors("E.", {}), "E.");
    EXPECT_EQ(commands::attach_rollback_errors("Engine refused", {"failed to restore auto-start: x"}),
              "Engine refused Rollback also failed: failed to restore auto-start: x.");
    EXPECT_EQ(commands::attach_rollback_errors("E", {"a", "b", "c"}), "E Rollback also failed: a; b; c.");
}

// Saves that fail after config.toml was written: what is put back, and the one text reported.

class ShortcutRollbackTest : public SaveTest {
protected:
    // Starts on a combination that is registered as a global shortcut, so moving to another hotkey
    // must first release it, and the fake can refuse that.
    ShortcutRollbackTest() : SaveTest(shelltest::config_with("Ctrl + K")) {}
};

TEST_F(ShortcutRollbackTest, TheHotkeyStepFailsAndOnlyTheFileIsRestored) {
    h.fake.shortcuts.refuse_unregister.insert("control+KeyK");
    SaveSettingsInput in;
    in.hotkey = "Right Alt";
    in.show_dictation_indicator = false;
    auto r = save(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to unregister previous hotkey `control+KeyK`: cannot release the shortcut control+KeyK");
    // The new file was already on disk when the hotkey step failed, so the old text means it was
    // put back. That worked, hence no rollback part in the error.
    EXPECT_EQ(file_text(), original_file);
    EXPECT_EQ(h.state.hotkey_runtime->copy().binding.display_string(), "Ctrl + K");
}

TEST_F(ShortcutRollbackTest, TheHotkeyStepFailsAndTheFileCannotBeRestored) {
    h.fake.shortcuts.refuse_unregister.insert("control+KeyK");
    SaveSettingsInput in;
    in.hotkey = "Right Alt";
    auto pending = start_save(in);
    // The hotkey step waits for the main thread, after the new file was written.
    ASSERT_TRUE(eventually([&] { return h.fake.main.queued() > 0; }));
    // The timing matters: the new file is written, but the hotkey step is still queued, because
    // the wait above does not pump the main thread. Blocking writes any earlier would fail the
    // save itself instead of its restore.
    block_file_writes();
    h.pump_until([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to unregister previous hotkey `control+KeyK`: cannot release the "
                                      "shortcut control+KeyK Rollback also failed: failed to restore config file: "));
    EXPECT_EQ(r.error().back(), '.');
}

class PolledRollbackTest : public SaveTest {
protected:
    // Starts on Right Alt, so taking Ctrl + K has no control+KeyK to release and the planted
    // refusal does not stop it. Only the way back has to release that shortcut, and there it
    // fails.
    PolledRollbackTest() : SaveTest(shelltest::config_with("Right Alt")) {}
};

TEST_F(PolledRollbackTest, LaunchAtLoginFailsAndTheHotkeyCannotBeRestored) {
    h.fake.autostart.fail = "no autostart folder";
    h.fake.shortcuts.refuse_unregister.insert("control+KeyK");
    SaveSettingsInput in;
    in.hotkey = "Ctrl + K";
    in.start_with_windows = true;
    auto r = save(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "no autostart folder Rollback also failed: failed to restore hotkey runtime: Failed to "
              "unregister previous hotkey `control+KeyK`: cannot release the shortcut control+KeyK.");
    // A failed restore does not end the rollback: the file is put back although the hotkey could
    // not be.
    EXPECT_EQ(file_text(), original_file);
}

class EngineRollbackTest : public SaveTest {
protected:
    // Static because the constructor calls it for the base's argument, before the object exists.
    static Config failing_start() {
        Config c = shelltest::config_with("Right Alt");
        c.privacy_mode = config::PrivacyMode::Low;  // the warm capture cannot open: no engine at start
        return c;
    }
    // The error stays set, so later attempts to open the microphone fail as the first did, and a
    // save gets as far as the engine before it is refused.
    EngineRollbackTest() : SaveTest(failing_start()) { h.audio_host->build_error = "device busy"; }
};

TEST_F(EngineRollbackTest, TheEngineRefusesAndEveryRestoreFails) {
    ASSERT_THAT(h.state.snapshot->copy().status, StartsWith("Startup failed: "));
    hold_engine_creation();
    h.fake.shortcuts.refuse_unregister.insert("control+KeyK");
    SaveSettingsInput in;
    in.hotkey = "Ctrl + K";
    in.start_with_windows = true;
    auto r = save_while_engine_held(in, [&] {
        // File, hotkey and auto-start are all changed before the engine is asked, so its refusal
        // leaves three things to undo.
        EXPECT_TRUE(h.fake.autostart.enabled);
        EXPECT_TRUE(h.fake.shortcuts.is_registered("control+KeyK"));
        // Set only now, since auto-start had to be switched on first; an earlier failure would
        // have ended the save before it reached the engine.
        h.fake.autostart.fail = "autostart folder gone";
        block_file_writes();
    });
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to open warm microphone stream"));
    // Restores run in the reverse order of the changes: auto-start, hotkey, file. Each is tried
    // although the one before it failed, and each failure is reported after the engine's error.
    EXPECT_THAT(r.error(), HasSubstr(" Rollback also failed: failed to restore auto-start: autostart folder gone; "
                                     "failed to restore hotkey runtime: Failed to unregister previous hotkey "
                                     "`control+KeyK`: cannot release the shortcut control+KeyK; "
                                     "failed to restore config file: "));
    EXPECT_EQ(r.error().back(), '.');
}

TEST_F(EngineRollbackTest, TheEngineRefusesAndEverythingIsRestored) {
    SaveSettingsInput in;
    in.hotkey = "Ctrl + K";
    in.start_with_windows = true;
    auto r = save(in);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to open warm microphone stream"));
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("Rollback")));
    EXPECT_FALSE(h.fake.autostart.enabled);
    EXPECT_FALSE(h.fake.shortcuts.is_registered("control+KeyK"));
    EXPECT_EQ(h.state.hotkey_runtime->copy().binding.display_string(), "Right Alt");
    EXPECT_EQ(file_text(), original_file);
    EXPECT_FALSE(h.state.onboarding_completed->copy() != h.config.macos_onboarding_completed);
}

TEST_F(EngineRollbackTest, ABusyEngineAbandonsTheRequestAndEverythingIsRestored) {
    hold_engine_creation();
    // The engine thread is busy with another request when the save's arrives.
    auto other = std::async(std::launch::async, [&] { return apply_engine_config(h.handle, h.config); });
    // Makes sure the engine thread is already held inside the other request; otherwise the save's
    // request might get there first and be the one held.
    ASSERT_TRUE(latch->wait_until_waiting());
    SaveSettingsInput in;
    in.hotkey = "Ctrl + K";
    in.start_with_windows = true;
    auto r = save(in);  // waits the whole reply limit
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Engine is busy (transcription in progress). Try again in a moment.");
    EXPECT_FALSE(h.fake.autostart.enabled);
    EXPECT_FALSE(h.fake.shortcuts.is_registered("control+KeyK"));
    EXPECT_EQ(h.state.hotkey_runtime->copy().binding.display_string(), "Right Alt");
    EXPECT_EQ(file_text(), original_file);
    // Once free, the engine thread answers the other request and never applies the abandoned one.
    h.audio_host->build_error.reset();
    latch->release();
    ASSERT_TRUE(other.get());
    // Leaves time for the abandoned request to be applied by mistake; the snapshot would then show
    // "Ctrl + K", a hotkey the save has already taken back.
    h.pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.state.snapshot->copy().hotkey, "Right Alt");
}

}  // namespace
