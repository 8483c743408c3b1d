// The hotkey runtime: turns the physical hotkey into engine messages, through a system-wide
// shortcut where the binding has one and its registration succeeds, otherwise on a thread of its
// own that follows every press and release of the keys (or, where the X server gives no key
// events, reads the keys' state every few milliseconds). Exactly one path reports the hotkey at a
// time; both are silent while a page pauses the hotkeys.
#pragma once

#include <shell/app_handle.hpp>
#include <shell/state.hpp>

#include <voxtera/threads.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::desktop {

// An edge of the hotkey, whichever way it was read: the key going down or up, or a tap (a desktop
// that reports no release).
enum class HotkeyEdge { Press, Release, Tap };

// The engine's command for an edge in the runtime's `mode`: in toggle mode a press toggles and a
// release does nothing; otherwise a press and a release; a tap always toggles. Every way the
// hotkey is read (the shortcut, the key reader, the shortcut portal) goes through it.
std::optional<EngineCommand> hotkey_command(HotkeyEdge edge, std::string_view mode);

// Applies the configuration's hotkey and hotkey mode (on the main thread): registers the new
// binding's shortcut form and releases the previous one as needed; the parse error of an invalid
// hotkey, or the refusal to drop a shortcut that a polled binding would leave behind.
expected<void, std::string> sync_hotkey_runtime(const AppHandle& app, Guarded<RuntimeHotkeyConfig>& runtime,
                                                const Config& config);

// Starts the key-reading thread as the loop "hotkeys"; it runs until the loop is stopped. Between
// key events it sleeps; a change of the binding or of the pause wakes it (wake_hotkey_reader).
StoppableLoop start_hotkey_runtime(const AppHandle& app);

// Has the key-reading thread look at the hotkey runtime and the pause again now (a binding
// changed, or a pause ended, while keys are held). Nothing while the thread does not run.
void wake_hotkey_reader(AppState& state);

// The global-shortcut facility's press and release events (main thread).
void handle_global_shortcut(const AppHandle& app, const std::string& accelerator, fw::KeyEdge edge);

// The physical keys that count as one token, by the key-state reader's names ("ControlLeft",
// "AltRight", "KeyK", "F5", ...), left before right; empty for a token that never reads as
// pressed (Insert, F13 to F24, a letter or digit out of range).
std::vector<std::string> keys_for_token(const hotkey::HotkeyToken& token);

// True when every key of the binding is down (false for an empty binding).
bool hotkey_binding_is_pressed(fw::KeyState& keys, const hotkey::HotkeyBinding& binding);

// One pass of the polling thread, with the memory it keeps between passes. Exposed for tests.
struct HotkeyPoller {
    bool was_down = false;
    std::string last_key_text;
    bool first_pass = true;
    void pass(const AppHandle& app, fw::KeyState& keys);
};

}  // namespace voxtera::desktop
