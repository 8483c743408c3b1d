/*
 * Turns presses and releases of the configured hotkey into engine commands by one of two routes: a
 * registered global shortcut, or a reader thread that watches key state. sync_hotkey_runtime
 * applies a configuration and stores the binding, the mode and whether the shortcut is registered.
 * That stored flag picks the route: handle_global_shortcut drops events without it and
 * HotkeyPoller::pass stands down with it, so one press is not sent twice. Both routes share
 * hotkey_command and do nothing while hotkeys are paused. The reader thread sleeps between key
 * events, so a change to the stored binding must be followed by wake_hotkey_reader.
 */
#include <shell/hotkeys.hpp>

#include <shell/engine.hpp>

#include <voxtera/log.hpp>

#include <mutex>
#include <thread>

namespace voxtera::desktop {

namespace {

using hotkey::HotkeyToken;

// The reader's wait between key events: as long as nothing happens (a pass after it changes
// nothing).
constexpr std::chrono::hours kNoKeyEventFor{24};

// No tokens means no binding is stored yet, which callers treat like a binding that has no
// shortcut form.
std::optional<std::string> form_of(const hotkey::HotkeyBinding& binding) {
    if (binding.tokens.empty()) return std::nullopt;
    return binding.global_shortcut_form();
}

void log_polling(const std::string& hotkey) {
    log::line("[voxtera] Hotkey `{}` uses key-state polling (sided modifiers or unsupported shape).", hotkey);
}

// Registers `form`; a refusal is logged and the hotkey falls back to polling.
void register_form(fw::GlobalShortcuts& shortcuts, const std::string& form, const std::string& hotkey) {
    // The failure is not returned: sync_hotkey_runtime asks is_registered afterwards and stores
    // the answer, which is what turns polling on.
    if (auto done = shortcuts.register_shortcut(form); !done) {
        log::line("[voxtera] Global hotkey `{}` registration failed ({}); using key-state polling", hotkey,
                  done.error());
    }
}

void send_or_log(AppState& state, EngineCommand command) {
    auto sent = send_engine_command(state, std::move(command));
    if (!sent) log::line("[voxtera] {}", sent.error());
}

}  // namespace

expected<void, std::string> sync_hotkey_runtime(const AppHandle& app, Guarded<RuntimeHotkeyConfig>& runtime,
                                                const Config& config) {
    // Parsed before anything is changed, so a hotkey that does not parse leaves the old binding
    // and its shortcut working.
    auto binding = hotkey::parse_hotkey_binding(config.hotkey);
    if (!binding) return unexpected(binding.error());
    const std::optional<std::string> new_form = binding->global_shortcut_form();
    const std::string new_mode =
        config::normalize_hotkey_mode(config.hotkey_mode == config::HotkeyMode::Toggle ? "toggle" : "hold");
    const RuntimeHotkeyConfig previous = runtime.copy();
    const std::optional<std::string> previous_form = form_of(previous.binding);

    fw::GlobalShortcuts& shortcuts = app.platform().shortcuts;
    const std::string& h = config.hotkey;
    if (!new_form) {
        if (previous_form && shortcuts.is_registered(*previous_form)) {
            // Returning here skips runtime.set, so the old binding stays in force together with
            // the shortcut that is still registered.
            if (auto done = shortcuts.unregister_shortcut(*previous_form); !done) {
                return unexpected(
                    fmt::format("Failed to unregister previous hotkey `{}`: {}", *previous_form, done.error()));
            }
        }
        log_polling(h);
    } else if (!previous_form) {
        register_form(shortcuts, *new_form, h);
    } else if (*previous_form != *new_form) {
        // The new shortcut is requested before the old one is released. If it is refused the old
        // one still goes, and the new keys are polled.
        register_form(shortcuts, *new_form, h);
        if (shortcuts.is_registered(*previous_form)) {
            if (auto done = shortcuts.unregister_shortcut(*previous_form); !done) {
                // Logged without failing: the new binding is stored below, and
                // handle_global_shortcut drops events whose accelerator differs from it.
                log::line("[voxtera] Failed to unregister previous hotkey `{}`: {}", *previous_form, done.error());
            }
        }
    } else if (!(new_mode == previous.mode && previous.has_global_shortcut) && !shortcuts.is_registered(*new_form)) {
        // Same keys as before, but the mode changed or the last registration did not hold. Going
        // from hold to toggle with the shortcut still registered does not get here, as the mode is
        // read at each event.
        register_form(shortcuts, *new_form, h);
    }
    const bool registered = new_form && shortcuts.is_registered(*new_form);
    if (registered) log::line("[voxtera] Registered global hotkey `{}` as `{}`", h, *new_form);

    // Stored before the wake, so the pass it causes reads the new binding.
    runtime.set(RuntimeHotkeyConfig{new_mode, std::move(binding.value()), registered});
    wake_hotkey_reader(app.state());
    return {};
}

void wake_hotkey_reader(AppState& state) {
    // The hook is empty before the reader thread sets it and after that thread ends; a call then
    // does nothing.
    state.hotkey_reader_wake->with_lock([](const std::function<void()>& wake) {
        if (wake) wake();
    });
}

// In toggle mode a press gives HotkeyToggle and the release gives nothing; otherwise the two edges
// give HotkeyPressed and HotkeyReleased. A tap has no separate release, so it toggles in either
// mode.
std::optional<EngineCommand> hotkey_command(HotkeyEdge edge, std::string_view mode) {
    if (edge == HotkeyEdge::Tap) return HotkeyToggle{};
    if (config::normalize_hotkey_mode(std::string(mode)) == "toggle") {
        if (edge == HotkeyEdge::Press) return HotkeyToggle{};
        return std::nullopt;
    }
    if (edge == HotkeyEdge::Press) return HotkeyPressed{};
    return HotkeyReleased{};
}

void handle_global_shortcut(const AppHandle& app, const std::string& accelerator, fw::KeyEdge edge) {
    AppState& state = app.state();
    if (state.hotkeys_paused->load()) return;
    const RuntimeHotkeyConfig runtime = state.hotkey_runtime->copy();
    // Only the current binding's shortcut counts: a late event of one just replaced is dropped.
    if (!runtime.has_global_shortcut || form_of(runtime.binding) != accelerator) return;
    const auto command =
        hotkey_command(edge == fw::KeyEdge::Pressed ? HotkeyEdge::Press : HotkeyEdge::Release, runtime.mode);
    if (command) send_or_log(state, *command);
}

// The names are alternatives: any one of them held satisfies the token. An empty list means the
// token cannot be polled, and hotkey_binding_is_pressed then reports the whole binding as up.
std::vector<std::string> keys_for_token(const HotkeyToken& token) {
    switch (token.kind()) {
        case HotkeyToken::Ctrl: return {"ControlLeft", "ControlRight"};
        case HotkeyToken::LeftCtrl: return {"ControlLeft"};
        case HotkeyToken::RightCtrl: return {"ControlRight"};
        case HotkeyToken::Alt: return {"AltLeft", "AltRight"};
        case HotkeyToken::LeftAlt: return {"AltLeft"};
        case HotkeyToken::RightAlt: return {"AltRight"};
        case HotkeyToken::Shift: return {"ShiftLeft", "ShiftRight"};
        case HotkeyToken::LeftShift: return {"ShiftLeft"};
        case HotkeyToken::RightShift: return {"ShiftRight"};
        case HotkeyToken::Win: return {"MetaLeft", "MetaRight"};
        case HotkeyToken::LeftWin: return {"MetaLeft"};
        case HotkeyToken::RightWin: return {"MetaRight"};
        case HotkeyToken::Space: return {"Space"};
        case HotkeyToken::Enter: return {"Enter"};
        case HotkeyToken::Tab: return {"Tab"};
        case HotkeyToken::Esc: return {"Escape"};
        case HotkeyToken::Backspace: return {"Backspace"};
        case HotkeyToken::Delete: return {"Delete"};
        case HotkeyToken::Insert: return {};
        case HotkeyToken::Home: return {"Home"};
        case HotkeyToken::End: return {"End"};
        case HotkeyToken::PageUp: return {"PageUp"};
        case HotkeyToken::PageDown: return {"PageDown"};
        case HotkeyToken::Up: return {"ArrowUp"};
        case HotkeyToken::Down: return {"ArrowDown"};
        case HotkeyToken::Left: return {"ArrowLeft"};
        case HotkeyToken::Right: return {"ArrowRight"};
        case HotkeyToken::Letter: {
            char c = token.character();
            // Key names use capitals: 'd' becomes 'D' and gives "KeyD".
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c < 'A' || c > 'Z') return {};
            return {std::string("Key") + c};
        }
        case HotkeyToken::Digit: {
            const char c = token.character();
            if (c < '0' || c > '9') return {};
            return {std::string("Digit") + c};
        }
        case HotkeyToken::FunctionKey: {
            const int n = token.function_number();
            if (n < 1 || n > 12) return {};
            return {"F" + std::to_string(n)};
        }
    }
    return {};
}

// Each token needs at least one of its keys down: Ctrl with Space is met by "ControlRight" and
// "Space". Other keys held at the same time do not matter.
bool hotkey_binding_is_pressed(fw::KeyState& keys, const hotkey::HotkeyBinding& binding) {
    if (binding.tokens.empty()) return false;
    for (const auto& token : binding.tokens) {
        const auto names = keys_for_token(token);
        if (names.empty()) return false;
        bool down = false;
        for (const auto& name : names) {
            if (keys.is_down(name)) {
                down = true;
                break;
            }
        }
        if (!down) return false;
    }
    return true;
}

void HotkeyPoller::pass(const AppHandle& app, fw::KeyState& keys) {
    AppState& state = app.state();
    if (state.hotkeys_paused->load()) {
        // The held state is forgotten, so a key still down when the pause ends counts as a new
        // press.
        was_down = false;
        return;
    }
    const RuntimeHotkeyConfig runtime = state.hotkey_runtime->copy();
    if (runtime.has_global_shortcut) {
        was_down = false;
        return;
    }
    std::string key_text = runtime.mode + "::" + runtime.binding.display_string();
    // A new binding or mode starts from "up"; otherwise a press of the old keys could end as a
    // release of the new ones.
    if (first_pass || key_text != last_key_text) {
        was_down = false;
        last_key_text = std::move(key_text);
        first_pass = false;
    }
    const bool down = hotkey_binding_is_pressed(keys, runtime.binding);
    if (down != was_down) {
        if (const auto command = hotkey_command(down ? HotkeyEdge::Press : HotkeyEdge::Release, runtime.mode)) {
            send_or_log(state, *command);
        }
    }
    // Updated even when no command was due or sending failed, so a held key is not sent again at
    // each pass.
    was_down = down;
}

StoppableLoop start_hotkey_runtime(const AppHandle& app) {
    return StoppableLoop("hotkeys", [&app](std::stop_token stop) {
        std::unique_ptr<fw::KeyState> keys;
        std::mutex keys_mutex;  // guards `keys` against the stop callback
        // Runs on whichever thread stops the loop or calls wake_hotkey_reader, and does nothing
        // while no reader is open.
        const auto interrupt = [&] {
            std::lock_guard lock(keys_mutex);
            if (keys) keys->interrupt();
        };
        std::stop_callback wake(stop, interrupt);
        // A binding changed or a pause ended: a pass now, not at the next key event.
        app.state().hotkey_reader_wake->set(interrupt);
        // The hook refers to locals of this thread. Declared last of them, this clears it before
        // the mutex and the reader are destroyed.
        struct Unhook {
            AppState& state;
            ~Unhook() { state.hotkey_reader_wake->set(nullptr); }
        } unhook{app.state()};
        bool reported = false;
        // Lives across reconnections, so a key let go while the connection was down still gives
        // its release at the next pass.
        HotkeyPoller poller;
        while (!stop.stop_requested()) {
            if (!keys) {
                auto opened = app.platform().keys.open();
                if (!opened) {
                    if (!reported) log::line("[voxtera] Hotkey key-state polling unavailable: {}", opened.error());
                    reported = true;
                    if (sleep_unless_stopped(stop, std::chrono::milliseconds(250))) break;
                    continue;
                }
                if (!opened.value()->event_driven() && !reported) {
                    log::line(
                        "[voxtera] No key events from the X server (XInput 2.1): the hotkey's keys are read every {} "
                        "ms",
                        app.timings().hotkey_poll.count());
                }
                reported = false;
                // Held just while the pointer changes. Waiting and reading go without the lock,
                // since this thread alone replaces the reader and interrupt must get in during a
                // wait.
                std::lock_guard lock(keys_mutex);
                keys = std::move(opened.value());
                // A stop requested while `keys` was still null had nothing to interrupt; without
                // this check the loop could then wait up to 24 hours.
                if (stop.stop_requested()) break;
            }
            // Key events wake the reader at once (each one is passed on alone, so a press and a
            // release that come together are both seen), and so does wake_hotkey_reader;
            // between them it sleeps. Without key events the keyboard is sampled every polling
            // period.
            keys->wait_change(keys->event_driven() ? kNoKeyEventFor : app.timings().hotkey_poll);
            if (stop.stop_requested()) break;
            if (!keys->alive()) {
                log::line("[voxtera] The hotkey reader lost its X connection; reconnecting");
                std::lock_guard lock(keys_mutex);
                keys.reset();
                continue;
            }
            poller.pass(app, *keys);
        }
    });
}

}  // namespace voxtera::desktop
