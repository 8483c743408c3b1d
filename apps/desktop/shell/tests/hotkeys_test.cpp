// The hotkey runtime over the framework's fake shortcuts and key state: which path reports the
// hotkey after each configuration, the shortcut handler, the polling thread's edges and the words
// a second launch forwards with `--hotkey`.
#include "shell_harness.hpp"

#include <shell/engine.hpp>
#include <shell/hotkey_forwarding.hpp>
#include <shell/hotkeys.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <variant>

namespace {

using namespace voxtera;
using namespace voxtera::desktop;
using shelltest::ShellHarness;
using ::testing::HasSubstr;

// Takes the default configuration and replaces the hotkey and its mode, nothing else. The text is
// not parsed here, so an invalid hotkey such as "fn" gets as far as sync_hotkey_runtime, which is
// where the tests expect it to be rejected.
Config with_hotkey(std::string hotkey, config::HotkeyMode mode = config::HotkeyMode::Hold) {
    Config c = config::default_config();
    c.hotkey = std::move(hotkey);
    c.hotkey_mode = mode;
    return c;
}

// The messages queued for the engine so far, by kind name.
std::vector<std::string> drain(ShellHarness& h) {
    // Draining removes what it reports, so a test that calls this twice sees in the second list
    // just the messages sent since the first call.
    std::vector<std::string> kinds;
    std::optional<EngineCommand> m;
    // try_recv does not wait: the first answer other than Value ends the loop, and an empty queue
    // gives an empty list. Messages sent by another thread may still be on their way at that
    // point.
    while (h.channel.second.try_recv(m) == dictation::TryRecv::Value) {
        kinds.push_back(std::visit(
            [](const auto& c) -> std::string {
                using T = std::decay_t<decltype(c)>;
                // The name is chosen at compile time for each alternative of EngineCommand.
                // Whatever is not one of the three hotkey messages becomes "apply", so an
                // unexpected message shows up in the compared list instead of vanishing.
                if constexpr (std::is_same_v<T, HotkeyToggle>)
                    return "toggle";
                else if constexpr (std::is_same_v<T, HotkeyPressed>)
                    return "pressed";
                else if constexpr (std::is_same_v<T, HotkeyReleased>)
                    return "released";
                else
                    return "apply";
            },
            *m));
        m.reset();
    }
    return kinds;
}

using Kinds = std::vector<std::string>;

// Each row gets a harness of its own, brought to the previous state, and then makes exactly one
// configuration change. The result, the runtime's copy, the registered forms and the log of that
// one change are all compared.
TEST(HotkeyRuntime, RegistrationTable) {
    struct Case {
        const char* name;
        // With "" no first sync is made, so the row starts from the runtime as the harness built
        // it.
        std::string previous;  // "" = the empty start value
        std::string next;
        // A row that writes `{}` here gets the enum's zero value, not the default given on this
        // line. The mode check in the loop derives its expectation from this same field, so the
        // two agree either way.
        config::HotkeyMode next_mode = config::HotkeyMode::Hold;
        // Read only when there is a previous hotkey; the rows that start from "" may put anything
        // here.
        bool previous_registered = true;  // the previous form is registered before the change
        bool refuse_register = false;     // another program holds the new form
        bool refuse_unregister = false;   // releasing the previous form fails
        // Expectations.
        std::optional<std::string> error;
        // Canonical forms, not the configuration's text, in any order: the loop sorts them before
        // comparing.
        std::vector<std::string> registered;
        bool has_global_shortcut;
        // Each piece is looked for on its own as a substring, so text that varies, such as the
        // reason between the brackets of a refused registration, can be left out.
        std::vector<std::string> log_parts;  // pieces the log must hold
    } cases[] = {
        {"start with a sided modifier",
         "",
         "Right Alt",
         {},
         false,
         false,
         false,
         {},
         {},
         false,
         {"Hotkey `Right Alt` uses key-state polling"}},
        {"start with a shortcut",
         "",
         "Ctrl + Shift + K",
         {},
         false,
         false,
         false,
         {},
         {"control+shift+KeyK"},
         true,
         {"Registered global hotkey `Ctrl + Shift + K` as `control+shift+KeyK`"}},
        {"start refused by another program",
         "",
         "Ctrl + Shift + K",
         {},
         false,
         true,
         false,
         {},
         {},
         false,
         {"Global hotkey `Ctrl + Shift + K` registration failed (", "); using key-state polling"}},
        {"shortcut to polled",
         "Ctrl + K",
         "Right Ctrl",
         {},
         true,
         false,
         false,
         {},
         {},
         false,
         {"Hotkey `Right Ctrl` uses key-state polling"}},
        {"shortcut to polled, release refused",
         "Ctrl + K",
         "Right Ctrl",
         {},
         true,
         false,
         true,
         "Failed to unregister previous hotkey `control+KeyK`: cannot release the shortcut control+KeyK",
         {"control+KeyK"},
         true,
         {}},
        {"shortcut to another",
         "Ctrl + K",
         "F5",
         {},
         true,
         false,
         false,
         {},
         {"F5"},
         true,
         {"Registered global hotkey `F5` as `F5`"}},
        {"shortcut to another, release refused",
         "Ctrl + K",
         "F5",
         {},
         true,
         false,
         true,
         {},
         {"F5", "control+KeyK"},
         true,
         {"[voxtera] Failed to unregister previous hotkey `control+KeyK`: cannot release"}},
        {"shortcut to another that is refused",
         "Ctrl + K",
         "F5",
         {},
         true,
         true,
         false,
         {},
         {},
         false,
         {"Global hotkey `F5` registration failed"}},
        {"same shortcut, new mode, still registered",
         "Ctrl + K",
         "Ctrl + K",
         config::HotkeyMode::Toggle,
         true,
         false,
         false,
         {},
         {"control+KeyK"},
         true,
         {"Registered global hotkey `Ctrl + K`"}},
        {"same shortcut that had fallen back to polling",
         "Ctrl + K",
         "Ctrl + K",
         {},
         false,
         false,
         false,
         {},
         {"control+KeyK"},
         true,
         {"Registered global hotkey"}},
        {"invalid hotkey",
         "Ctrl + K",
         "fn",
         {},
         true,
         false,
         false,
         "Unsupported key `fn`.",
         {"control+KeyK"},
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        auto& shortcuts = h.fake.shortcuts;
        if (!c.previous.empty()) {
            ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey(c.previous)));
            // Rebuilds the state after a refused registration: nothing is registered and the
            // runtime's flag says so. Both have to change together, or the row would start from a
            // state in which the two disagree.
            if (!c.previous_registered) {
                shortcuts.registered.clear();
                auto r = h.state.hotkey_runtime->copy();
                r.has_global_shortcut = false;
                h.state.hotkey_runtime->set(r);
            }
        }
        // Taken after the set-up above, because the rows that expect an error compare against the
        // state just before the change.
        const RuntimeHotkeyConfig before = h.state.hotkey_runtime->copy();
        // Both the parse result and the shortcut form are dereferenced unchecked, so a row may set
        // this flag only with a valid hotkey that has a shortcut form. "Ctrl + Shift + K" puts
        // control+shift+KeyK in the refused set, "F5" puts F5.
        if (c.refuse_register) {
            auto form = hotkey::parse_hotkey_binding(c.next)->global_shortcut_form();
            shortcuts.refuse.insert(*form);
        }
        // The form is fixed, so a row that sets this flag needs "Ctrl + K" as its previous hotkey;
        // with another one the refusal would not touch the release.
        if (c.refuse_unregister) shortcuts.refuse_unregister.insert("control+KeyK");

        ::testing::internal::CaptureStderr();
        // The capture covers this call alone. The set-up sync may itself log "Registered global
        // hotkey" for "Ctrl + K", which would break the check at the end of the loop that a polled
        // result logs no such line.
        auto result = sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey(c.next, c.next_mode));
        const std::string log = ::testing::internal::GetCapturedStderr();

        const RuntimeHotkeyConfig after = h.state.hotkey_runtime->copy();
        // A refused release is an error when the new hotkey is polled ("Right Ctrl"), and the old
        // one then stays in force. When the new hotkey is itself a shortcut ("F5"), the same
        // refusal is just logged, the change succeeds and both forms remain registered.
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_EQ(after.binding, before.binding);  // the previous hotkey stays in force
            EXPECT_EQ(after.has_global_shortcut, before.has_global_shortcut);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(after.binding, *hotkey::parse_hotkey_binding(c.next));
            EXPECT_EQ(after.mode, c.next_mode == config::HotkeyMode::Toggle ? "toggle" : "hold");
            EXPECT_EQ(after.has_global_shortcut, c.has_global_shortcut);
        }
        // The expected forms are sorted to match the order in which the fake's container yields
        // its own. The order is by character code, so "F5" comes before "control+KeyK": capitals
        // precede small letters.
        EXPECT_EQ(std::vector<std::string>(shortcuts.registered.begin(), shortcuts.registered.end()), [&] {
            auto r = c.registered;
            std::sort(r.begin(), r.end());
            return r;
        }());
        for (const auto& part : c.log_parts) EXPECT_THAT(log, HasSubstr(part));
        if (!c.has_global_shortcut) {
            EXPECT_THAT(log, ::testing::Not(HasSubstr("Registered global hotkey")));
        }
    }
}

// The counterpart of the table's row with the same shortcut: here the fake is set to refuse both
// calls, so the sync can keep its shortcut only by leaving the existing registration alone.
TEST(HotkeyRuntime, SameHotkeySavedWithOnlyTheModeChangedUnregistersNothing) {
    ShellHarness h;
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + K")));
    h.fake.shortcuts.refuse_unregister.insert("control+KeyK");  // any release attempt would fail loudly
    h.fake.shortcuts.refuse.insert("control+KeyK");             // and so would a second registration
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + K", config::HotkeyMode::Toggle)));
    // The table's refused registration logs "registration failed", which this would catch.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(HasSubstr("failed")));
    // A second registration would have been refused and the hotkey would have fallen back to
    // polling, with this flag false.
    EXPECT_TRUE(h.state.hotkey_runtime->copy().has_global_shortcut);
    EXPECT_EQ(h.state.hotkey_runtime->copy().mode, "toggle");
}

// One harness goes through all the steps, so each drain must empty the queue before the next step;
// a message left over would appear in the following comparison.
TEST(HotkeyRuntime, ShortcutEventsBecomeEngineMessages) {
    ShellHarness h;
    auto& shortcuts = h.fake.shortcuts;
    shortcuts.set_handler([&](const std::string& a, fw::KeyEdge e) { handle_global_shortcut(h.handle, a, e); });

    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + K")));
    // The event carries the canonical form under which the shortcut was registered, not the text
    // "Ctrl + K" of the configuration.
    shortcuts.fire("control+KeyK", fw::KeyEdge::Pressed);
    shortcuts.fire("control+KeyK", fw::KeyEdge::Released);
    EXPECT_EQ(drain(h), (Kinds{"pressed", "released"}));

    ASSERT_TRUE(
        sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Ctrl + K", config::HotkeyMode::Toggle)));
    shortcuts.fire("control+KeyK", fw::KeyEdge::Pressed);
    shortcuts.fire("control+KeyK", fw::KeyEdge::Released);
    // In toggle mode the press alone carries the change; the release that follows sends nothing.
    EXPECT_EQ(drain(h), (Kinds{"toggle"}));

    // The pause is a flag in the shared state, read when the event arrives; the shortcut itself
    // stays registered meanwhile.
    h.state.hotkeys_paused->store(true);
    shortcuts.fire("control+KeyK", fw::KeyEdge::Pressed);
    EXPECT_EQ(drain(h), Kinds{});
    h.state.hotkeys_paused->store(false);

    // A shortcut that is still grabbed but no longer the binding (its release failed) is ignored.
    shortcuts.refuse_unregister.insert("control+KeyK");
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("F5")));
    // Secures the premise of the next step: the release was refused, so the old form is still
    // registered next to F5 when it fires.
    ASSERT_TRUE(shortcuts.is_registered("control+KeyK"));
    shortcuts.fire("control+KeyK", fw::KeyEdge::Pressed);
    shortcuts.fire("F5", fw::KeyEdge::Pressed);
    shortcuts.fire("F5", fw::KeyEdge::Released);
    // Three events, two messages: the press of control+KeyK is dropped because the binding is now
    // F5. The mode is hold again, since with_hotkey falls back to it when none is given.
    EXPECT_EQ(drain(h), (Kinds{"pressed", "released"}));

    // Without an engine thread the message is logged.
    { auto gone = std::move(h.channel.second); }
    ::testing::internal::CaptureStderr();
    // The receiver was moved into a local that ended with its block, so the channel has no reader
    // left when this press is sent.
    shortcuts.fire("F5", fw::KeyEdge::Pressed);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[voxtera] Engine thread is unavailable."));
}

// Checks the translation from hotkey tokens to key names that the polling path reads. A token
// without a side lists both keys, left first; a sided token lists one.
TEST(HotkeyRuntime, KeysOfEachTokenKind) {
    struct Case {
        std::string hotkey;
        // One inner list per token. `{{}}` is one token with no key, as for Insert, F13 and F24,
        // and not a binding without tokens; the size check below depends on that difference.
        std::vector<std::vector<std::string>> keys;  // per token
    } cases[] = {
        {"Ctrl", {{"ControlLeft", "ControlRight"}}},
        {"Left Ctrl + Right Ctrl", {{"ControlLeft"}, {"ControlRight"}}},
        {"Alt", {{"AltLeft", "AltRight"}}},
        {"Left Alt + Right Alt", {{"AltLeft"}, {"AltRight"}}},
        {"Shift + Left Shift", {{"ShiftLeft", "ShiftRight"}, {"ShiftLeft"}}},
        {"Win + Right Win", {{"MetaLeft", "MetaRight"}, {"MetaRight"}}},
        {"Left Win", {{"MetaLeft"}}},
        {"Right Shift", {{"ShiftRight"}}},
        {"Space", {{"Space"}}},
        {"Enter", {{"Enter"}}},
        {"Tab", {{"Tab"}}},
        {"Esc", {{"Escape"}}},
        {"Backspace", {{"Backspace"}}},
        {"Delete", {{"Delete"}}},
        {"Insert", {{}}},
        {"Home", {{"Home"}}},
        {"End", {{"End"}}},
        {"Page Up", {{"PageUp"}}},
        {"Page Down", {{"PageDown"}}},
        {"Up", {{"ArrowUp"}}},
        {"Down", {{"ArrowDown"}}},
        {"Left", {{"ArrowLeft"}}},
        {"Right", {{"ArrowRight"}}},
        {"k", {{"KeyK"}}},
        {"Z", {{"KeyZ"}}},
        {"0", {{"Digit0"}}},
        {"F1", {{"F1"}}},
        {"F12", {{"F12"}}},
        {"F13", {{}}},
        {"F24", {{}}},
    };
    for (const auto& c : cases) {
        auto binding = hotkey::parse_hotkey_binding(c.hotkey);
        ASSERT_TRUE(binding) << c.hotkey << ": " << binding.error();
        // Has to stop the test on a mismatch, because the loop below indexes the tokens by the
        // length of the expected list.
        ASSERT_EQ(binding->tokens.size(), c.keys.size()) << c.hotkey;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            // The order inside a token counts as well. Overlapping tokens are kept apart: "Shift +
            // Left Shift" stays two tokens, the second naming a key the first already has.
            EXPECT_EQ(keys_for_token(binding->tokens[i]), c.keys[i]) << c.hotkey;
        }
    }
}

// Keys are pressed one after another and none is released, so each check runs with all earlier
// keys still down.
TEST(HotkeyRuntime, BindingIsPressedWhenEveryTokenIsDown) {
    ShellHarness h;
    auto keys = h.fake.keys.open();
    ASSERT_TRUE(keys);
    auto pressed = [&](const std::string& hotkey) {
        return hotkey_binding_is_pressed(**keys, *hotkey::parse_hotkey_binding(hotkey));
    };
    // A binding without tokens counts as not pressed, although "every token is down" would hold
    // trivially for it. Without this rule an unconfigured runtime would report a hotkey held down.
    EXPECT_FALSE(hotkey_binding_is_pressed(**keys, {}));
    h.fake.keys.press("AltLeft");
    EXPECT_FALSE(pressed("Right Alt"));
    EXPECT_TRUE(pressed("Alt"));
    h.fake.keys.press("AltRight");
    EXPECT_TRUE(pressed("Right Alt"));
    h.fake.keys.press("ControlRight");
    h.fake.keys.press("KeyK");
    // Both Alt keys are still held here: further keys do not stop a binding from matching.
    // ControlRight is enough for the sideless "Ctrl".
    EXPECT_TRUE(pressed("Ctrl + K"));
    EXPECT_FALSE(pressed("Ctrl + Shift + K"));
    h.fake.keys.press("Insert");
    // Insert is down in the fake, but its token lists no key, so nothing can satisfy it. The same
    // goes for F13 below.
    EXPECT_FALSE(pressed("Ctrl + Insert"));
    h.fake.keys.press("F13");
    EXPECT_FALSE(pressed("F13"));
}

// Runs the poller by hand, without its thread, so the tests count passes instead of waiting for
// time and give the same result on a slow machine.
class PollingTest : public ::testing::Test {
protected:
    void SetUp() override { keys = std::move(h.fake.keys.open().value()); }
    void configure(const std::string& hotkey, config::HotkeyMode mode = config::HotkeyMode::Hold) {
        // ASSERT in a helper leaves just the helper: the test is marked as failed but runs on with
        // the previous configuration.
        ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey(hotkey, mode)));
    }
    Kinds passes(int n = 1) {
        // All passes run before the queue is read, so a message repeated on a later pass would
        // show as an extra entry.
        for (int i = 0; i < n; ++i) poller.pass(h.handle, *keys);
        return drain(h);
    }
    // Declared before the key state opened from its fake, so that it is destroyed after it;
    // members go in reverse order.
    ShellHarness h;
    std::unique_ptr<fw::KeyState> keys;
    // One poller serves the whole test: edges are judged across separate calls of passes and
    // configure, not afresh in each.
    HotkeyPoller poller;
};

TEST_F(PollingTest, HoldModeSendsPressAndReleaseOnEdgesOnly) {
    configure("Right Alt");
    EXPECT_EQ(passes(3), Kinds{});
    h.fake.keys.press("AltLeft");  // the other side does nothing
    EXPECT_EQ(passes(), Kinds{});
    h.fake.keys.press("AltRight");
    // 50 passes with the key held yield one message, since a pass that finds the same state as the
    // one before sends nothing.
    EXPECT_EQ(passes(50), Kinds{"pressed"});
    h.fake.keys.release("AltRight");
    EXPECT_EQ(passes(3), Kinds{"released"});
}

TEST_F(PollingTest, ToggleHeldForLongSendsOneToggleAndTheReleaseNothing) {
    configure("Right Ctrl", config::HotkeyMode::Toggle);
    h.fake.keys.press("ControlRight");
    // 200 passes with the key held must not flip the dictation on and off; one press is one
    // toggle.
    EXPECT_EQ(passes(200), Kinds{"toggle"});
    h.fake.keys.release("ControlRight");
    EXPECT_EQ(passes(3), Kinds{});
    h.fake.keys.press("ControlRight");
    // The release sent nothing but was still taken in, otherwise this second press would not count
    // as an edge.
    EXPECT_EQ(passes(), Kinds{"toggle"});
}

// Both keys stay down throughout, so each message after the first comes from a configuration
// change and not from a key.
TEST_F(PollingTest, ChangingTheBindingWhileItsKeysAreHeldStartsFromNotDown) {
    configure("Right Alt");
    h.fake.keys.press("AltRight");
    h.fake.keys.press("ControlRight");
    EXPECT_EQ(passes(), Kinds{"pressed"});
    configure("Right Ctrl");
    // The new binding is down at the first pass after the change: a press, not a release.
    EXPECT_EQ(passes(5), Kinds{"pressed"});
    configure("Right Ctrl", config::HotkeyMode::Toggle);
    // A change of mode alone also starts from not down: ControlRight has been held all along, yet
    // it counts as a new press, now reported as a toggle.
    EXPECT_EQ(passes(5), Kinds{"toggle"});
}

TEST_F(PollingTest, PauseWhileHeldSendsNoReleaseAndPressesAgainAfter) {
    configure("Right Alt");
    h.fake.keys.press("AltRight");
    EXPECT_EQ(passes(), Kinds{"pressed"});
    h.state.hotkeys_paused->store(true);
    // Neither the start of the pause nor the passes during it count as letting go of the key.
    EXPECT_EQ(passes(5), Kinds{});
    h.state.hotkeys_paused->store(false);
    // After the pause the held key is a new press. The engine therefore gets two presses with no
    // release between them.
    EXPECT_EQ(passes(5), Kinds{"pressed"});
}

TEST_F(PollingTest, IdleWhileAShortcutIsRegistered) {
    configure("Ctrl + K");
    h.fake.keys.press("ControlLeft");
    h.fake.keys.press("KeyK");
    EXPECT_EQ(passes(5), Kinds{});  // the shortcut path reports it
    // Refused registration: polling reports it instead.
    h.fake.shortcuts.registered.clear();
    // The runtime still believes in its shortcut while the fake has none. The configure below
    // finds the form missing, tries to register it again, is refused and leaves the hotkey to
    // polling.
    h.fake.shortcuts.refuse.insert("control+KeyK");
    configure("Ctrl + K", config::HotkeyMode::Toggle);
    // Ctrl and K have been held since the start; they count as a press as soon as polling becomes
    // responsible for them.
    EXPECT_EQ(passes(5), Kinds{"toggle"});
}

TEST_F(PollingTest, NeverReportedBindingsAndTheEmptyStartValue) {
    for (const char* key : {"Insert", "F13", "ControlLeft"}) h.fake.keys.press(key);
    // No configure has run yet, so this is the runtime's start value. ControlLeft, Insert and F13
    // are down, but an empty binding matches no key.
    EXPECT_EQ(passes(5), Kinds{});  // mode "" and no keys: hold with an empty binding
    configure("Ctrl + Insert");
    // ControlLeft satisfies the first token, so it is the token without a key that keeps polling
    // silent, here and for F13.
    EXPECT_EQ(passes(5), Kinds{});
    configure("Ctrl + F13");
    EXPECT_EQ(passes(5), Kinds{});
}

// The one test in this file that starts the real thread: the fixture above covers the rules for
// edges, this one that the thread applies them and ends on request.
TEST(HotkeyRuntime, PollingThreadRunsUntilStopped) {
    ShellHarness h;
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Right Alt")));
    auto thread = start_hotkey_runtime(h.handle);
    h.fake.keys.press("AltRight");
    Kinds got;
    // Waits up to 500 times 10 ms, about 5 seconds, and leaves at the first message, so a normal
    // run is short and a slow machine still passes.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = drain(h);
    }
    EXPECT_EQ(got, Kinds{"pressed"});
    // The key is still held, so the thread has to end without waiting for a release. The limit is
    // practically infinite; true means the thread has ended.
    EXPECT_TRUE(thread.stop(std::chrono::milliseconds::max()));
}

// The words of `--hotkey` as the running instance takes them, one sequence per case: "pause"
// and "resume" stand for a page pausing the hotkeys and ending the pause. A word is made a
// millisecond after the one before it, or at the moment it names ("release@3": made at 3 ms),
// as launches the desktop started in one order may arrive in another.
TEST(HotkeyRuntime, ForwardedWordsTakeTheRoadOfTheHotkeysEdges) {
    struct Case {
        const char* name;
        config::HotkeyMode mode;
        std::vector<std::string> words;
        Kinds sent;
    } cases[] = {
        {"hold: press and release", config::HotkeyMode::Hold, {"press", "release"}, {"pressed", "released"}},
        {"hold: the desktop repeats the press",
         config::HotkeyMode::Hold,
         {"press", "press", "press", "release", "press", "release"},
         {"pressed", "released", "pressed", "released"}},
        {"hold: a release with the key up", config::HotkeyMode::Hold, {"release", "release"}, {}},
        {"toggle mode: each press toggles, releases send nothing",
         config::HotkeyMode::Toggle,
         {"press", "release", "press", "release"},
         {"toggle", "toggle"}},
        {"toggle mode: a repeated press does not toggle back",
         config::HotkeyMode::Toggle,
         {"press", "press", "release"},
         {"toggle"}},
        {"toggle word in hold mode", config::HotkeyMode::Hold, {"toggle", "toggle"}, {"toggle", "toggle"}},
        {"toggle word in toggle mode", config::HotkeyMode::Toggle, {"toggle"}, {"toggle"}},
        {"paused: nothing sent, the key's state followed",
         config::HotkeyMode::Hold,
         {"press", "pause", "release", "press", "toggle", "resume", "release"},
         {"pressed", "released"}},
        {"hold: a tap whose release arrives first leaves nothing recording",
         config::HotkeyMode::Hold,
         {"release@60", "press@10"},
         {}},
        {"toggle mode: a tap whose release arrives first toggles nothing",
         config::HotkeyMode::Toggle,
         {"release@60", "press@10"},
         {}},
        {"hold: a press older than the applied release is dropped, the next tap works",
         config::HotkeyMode::Hold,
         {"press@10", "release@60", "press@30", "press@100", "release@150"},
         {"pressed", "released", "pressed", "released"}},
        {"hold: a late release older than a repeated press is dropped",
         config::HotkeyMode::Hold,
         {"press@10", "press@70", "release@60", "release@120"},
         {"pressed", "released"}},
        {"toggle words apply whatever their order",
         config::HotkeyMode::Hold,
         {"toggle@90", "toggle@20"},
         {"toggle", "toggle"}},
    };
    // Every row runs in its own harness with "Right Alt". No reading thread is started, so what
    // reaches the queue comes from the forwarded words.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Right Alt", c.mode)));
        // Carries the key's state and order from one word to the next, so one object must serve a
        // whole sequence. In the row release@60, press@10 the release finds the key up and sends
        // nothing, but its moment is remembered, and the older press is dropped.
        ForwardedKey key;
        // One second in nanoseconds, the base from which the moments of a row are counted.
        std::uint64_t made = 1'000'000'000;
        for (const auto& word : c.words) {
            if (word == "pause" || word == "resume") {
                // Pausing is no word for the handler and uses up no moment. In the paused row the
                // release and press during the pause still move the key's state, which ends down,
                // so the release after "resume" sends "released".
                h.state.hotkeys_paused->store(word == "pause");
                continue;
            }
            const auto at = word.find('@');
            // A plain word is made 1 ms after the previous one; "release@60" is made at
            // 1,000,000,000 + 60 × 1,000,000 = 1,060,000,000 ns. Moments may go backwards within a
            // row, which is how a late arrival is played.
            made = at == std::string::npos ? made + 1'000'000
                                           : 1'000'000'000 + std::stoull(word.substr(at + 1)) * 1'000'000;
            // Without an '@' the position is npos, and substr then returns the whole word.
            const auto hotkey = parse_forwarded_hotkey(word.substr(0, at));
            ASSERT_TRUE(hotkey) << word;
            // True means the word was taken, not that a message was sent: a repeated press, an
            // outdated word and a word during a pause also give true.
            EXPECT_TRUE(handle_forwarded_hotkey(h.state, key, *hotkey, made)) << word;
        }
        // In press@10, press@70, release@60, release@120 the repeated press sends nothing but
        // moves the key's moment to 70. The release of 60 is therefore too old and dropped, and
        // the one of 120 ends the recording.
        EXPECT_EQ(drain(h), c.sent);
    }

    // Without an engine thread the word is not taken, and the log says why.
    ShellHarness h;
    { auto gone = std::move(h.channel.second); }
    ForwardedKey key;
    ::testing::internal::CaptureStderr();
    // Toggle needs no key state and no order, so it tries to send whatever the moment is; a
    // release with the key up would send nothing and would not reach the missing engine.
    EXPECT_FALSE(handle_forwarded_hotkey(h.state, key, ForwardedHotkey::Toggle, 1));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[voxtera] Engine thread is unavailable."));
}

TEST(HotkeyForwarding, CommandLines) {
    struct Case {
        // The program's name comes first, as in argv. `--hotkey` is accepted only right after it:
        // "--sync --hotkey press" gives the usage text, while "--sync" alone starts the
        // application.
        std::vector<std::string> args;
        std::variant<StartApplication, ForwardedHotkey, std::string> expected;  // string: the usage text
    } cases[] = {
        {{"voxtera_desktop"}, StartApplication{}},
        {{"voxtera_desktop", "--sync"}, StartApplication{}},  // the toolkit's own options, as before
        {{"voxtera_desktop", "--hotkey", "press"}, ForwardedHotkey::Press},
        {{"voxtera_desktop", "--hotkey", "release"}, ForwardedHotkey::Release},
        {{"voxtera_desktop", "--hotkey", "toggle"}, ForwardedHotkey::Toggle},
        {{"voxtera_desktop", "--hotkey"},
         "[voxtera] --hotkey takes one word: press, release or toggle (voxtera_desktop --hotkey press)"},
        {{"voxtera_desktop", "--hotkey", "Press"},
         "[voxtera] --hotkey takes one word: press, release or toggle, not \"Press\""},
        {{"voxtera_desktop", "--hotkey", ""}, "[voxtera] --hotkey takes one word: press, release or toggle, not \"\""},
        {{"voxtera_desktop", "--hotkey", "press", "release"},
         "[voxtera] --hotkey takes one word: press, release or toggle, and nothing after it"},
        {{"voxtera_desktop", "--sync", "--hotkey", "press"},
         "[voxtera] --hotkey takes one word: press, release or toggle (voxtera_desktop --hotkey press)"},
    };
    for (const auto& c : cases) {
        const CommandLine got = parse_command_line(c.args);
        // Brackets make an empty argument visible in a failure: the row with "" shows as
        // [voxtera_desktop][--hotkey][].
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        if (std::holds_alternative<StartApplication>(c.expected)) {
            EXPECT_TRUE(std::holds_alternative<StartApplication>(got));
        } else if (const auto* h = std::get_if<ForwardedHotkey>(&c.expected)) {
            // Must stop the test on a mismatch, because std::get throws when the variant holds
            // another kind.
            ASSERT_TRUE(std::holds_alternative<ForwardedHotkey>(got));
            EXPECT_EQ(std::get<ForwardedHotkey>(got), *h);
        } else {
            ASSERT_TRUE(std::holds_alternative<UsageError>(got));
            EXPECT_EQ(std::get<UsageError>(got).text, std::get<std::string>(c.expected));
        }
    }
}

// The words through the real single-instance channel, as a second launch sends them: refused
// while the instance is starting, taken once its state exists, the exit status and the line
// a forwarding launch gives for each outcome.
TEST(HotkeyForwarding, ThroughTheSingleInstanceChannel) {
    ShellHarness h;
    ASSERT_TRUE(sync_hotkey_runtime(h.handle, *h.state.hotkey_runtime, with_hotkey("Right Alt")));
    const auto folder = fw::SingleInstance::runtime_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    // True only if this call created the folder. The end of the test uses it to remove no folder
    // that was there before.
    const bool made = std::filesystem::create_directories(*folder);
    // Replaces the whole mode, also of a folder that already existed: the owner keeps full access,
    // group and others lose theirs.
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all);
    // The forwarding side and the instance find each other by this id, so every call below has to
    // use the same one.
    const std::string id = "com.test.forwarding";

    struct Step {
        const char* what;
        bool state_ready;
        ForwardedHotkey hotkey;
        // 0 when the running instance took the word, even if it had nothing to send; 1 when nobody
        // took it.
        int status;
        std::string line;  // what the forwarding launch writes ("" for nothing)
        Kinds sent;
    };
    const Step before[] = {
        {"nobody runs",
         false,
         ForwardedHotkey::Press,
         1,
         "[voxtera] --hotkey press: Voxtera is not running; start it first\n",
         {}},
    };
    // One sequence, not independent cases: the instance remembers the key between steps. The
    // repeated press sends nothing because of the press before it, and the release leaves the key
    // up for what follows.
    const Step running[] = {
        {"still starting",
         false,
         ForwardedHotkey::Press,
         1,
         "[voxtera] --hotkey press: the running Voxtera did not take it (still starting, or its engine stopped)\n",
         {}},
        {"press", true, ForwardedHotkey::Press, 0, "", {"pressed"}},
        {"repeated press", true, ForwardedHotkey::Press, 0, "", {}},
        {"release", true, ForwardedHotkey::Release, 0, "", {"released"}},
        {"toggle", true, ForwardedHotkey::Toggle, 0, "", {"toggle"}},
    };
    // Null stands for an instance that is still starting. An atomic cannot be copied, so the
    // requests work on this very object and see later stores; it is declared before the instance
    // and so outlives it.
    std::atomic<AppState*> state{nullptr};
    auto check = [&](const Step& s) {
        SCOPED_TRACE(s.what);
        state.store(s.state_ready ? &h.state : nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(forward_hotkey(id, s.hotkey), s.status);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.line);
        // Read without waiting: the word has to be applied and its message queued by the time
        // forward_hotkey returns.
        EXPECT_EQ(drain(h), s.sent);
    };
    // Has to run before the instance is acquired, while nobody answers to the id.
    for (const auto& s : before) check(s);

    fw::InstanceRequests requests;
    // The requests are moved into acquire below, so the hotkey words must be added before that.
    add_forwarded_hotkey_requests(requests, state);
    fw::SingleInstance::Role role;
    auto instance = fw::SingleInstance::acquire(id, h.fake.main, std::move(requests), &role);
    ASSERT_TRUE(instance.has_value()) << instance.error();
    // In any other role a different process would own the id and answer the words, and nothing
    // would reach this harness.
    ASSERT_EQ(role, fw::SingleInstance::Role::Primary);
    for (const auto& s : running) check(s);

    // A 50 ms tap whose two launches arrive the wrong way round (the release first): no
    // recording is left open; the next tap dictates as usual.
    {
        SCOPED_TRACE("a tap's release before its press");
        // The press is dated 200 ms ago and the release 50 ms after it, so 150 ms ago. Both lie in
        // the past, which makes the two launches without a given moment further down newer than
        // either.
        const std::uint64_t tapped = forwarder::monotonic_now_ns() - 200'000'000;
        EXPECT_EQ(forward_hotkey(id, ForwardedHotkey::Release, tapped + 50'000'000), 0);
        // The outdated press still gives 0: the instance took the word and dropped it by its own
        // rule, which is no failure for the launch.
        EXPECT_EQ(forward_hotkey(id, ForwardedHotkey::Press, tapped), 0);
        EXPECT_EQ(drain(h), Kinds{});
        EXPECT_EQ(forward_hotkey(id, ForwardedHotkey::Press), 0);
        EXPECT_EQ(forward_hotkey(id, ForwardedHotkey::Release), 0);
        EXPECT_EQ(drain(h), (Kinds{"pressed", "released"}));
    }
    // A launch of an older forwarder (the word without its moment) counts as made on arrival.
    auto old_form = fw::SingleInstance::tell_running(id, "hotkey press", std::chrono::seconds(5));
    ASSERT_TRUE(old_form.has_value());
    EXPECT_EQ(*old_form, fw::SingleInstance::Answer::Taken);
    // Leaves the key down on purpose; the refused release and the real one below start from this
    // state.
    EXPECT_EQ(drain(h), Kinds{"pressed"});
    auto bad_moment = fw::SingleInstance::tell_running(id, "hotkey release soon", std::chrono::seconds(5));
    ASSERT_TRUE(bad_moment.has_value());
    // The word is known but "soon" is not a number, so the request is refused as a whole instead
    // of being counted as made on arrival.
    EXPECT_EQ(*bad_moment, fw::SingleInstance::Answer::Refused);
    // That this release still sends "released" shows that the refused one left the key down.
    EXPECT_EQ(forward_hotkey(id, ForwardedHotkey::Release), 0);
    EXPECT_EQ(drain(h), Kinds{"released"});

    // A launch with the word in another form than the instance knows is answered so.
    auto unknown = fw::SingleInstance::tell_running(id, "hotkey hold", std::chrono::seconds(5));
    ASSERT_TRUE(unknown.has_value());
    // A different answer from Refused: the instance has no word "hold", whereas above it knew the
    // word and turned the request down.
    EXPECT_EQ(*unknown, fw::SingleInstance::Answer::NotUnderstood);
    EXPECT_EQ(drain(h), Kinds{});
    // Ends the instance while the harness, the state pointer and the folder it works with still
    // exist; the folder is removed only after that.
    instance->reset();
    if (made) std::filesystem::remove_all(*folder);
}

}  // namespace
