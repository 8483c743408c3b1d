// The hotkey where the desktop binds the key itself (compositors without a shortcut service):
// the desktop runs `voxtera_desktop --hotkey press|release|toggle`, which hands the word to the
// running instance over the single-instance channel and ends at once; the running instance turns
// it into the engine messages the hotkey's own edges give.
#pragma once

#include <shell/state.hpp>

#include <framework/desktop.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxtera::desktop {

namespace fw = voxtera::framework;

enum class ForwardedHotkey { Press, Release, Toggle };

// "press", "release" or "toggle", exactly; nothing for any other word.
std::optional<ForwardedHotkey> parse_forwarded_hotkey(std::string_view word);
std::string_view forwarded_hotkey_word(ForwardedHotkey hotkey);

// ---- The launch that forwards -----------------------------------------------------------

// What the command line asks for: nothing of this (the application starts), a word to forward,
// or a usage error (its text).
struct StartApplication {};
struct UsageError {
    std::string text;
};
using CommandLine = std::variant<StartApplication, ForwardedHotkey, UsageError>;
CommandLine parse_command_line(const std::vector<std::string>& args);

// Hands `hotkey` to the running instance of `identifier` and gives the exit status: 0 when it
// took it, 1 when none runs or it did not take it (said in one line on standard error).
int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey);

// The exit status of a usage error (said in one line on standard error).
inline constexpr int kUsageExitStatus = 2;

// ---- The running instance ---------------------------------------------------------------

// What the running instance remembers between forwarded words: whether the desktop last
// reported the key down.
struct ForwardedKey {
    bool down = false;
};

// One forwarded word on the road of the hotkey's own edges: in hold mode a press and a release
// send pressed and released, in toggle mode the press toggles and the release sends nothing. A
// press while the key is already down (the desktop repeating the key) and a release while it is
// up send nothing. "toggle" (for desktops whose bindings fire on the press only) toggles in
// either mode: it starts a dictation when idle and ends the one being recorded. The key's state
// follows every word, but nothing is sent while a page pauses the hotkeys. False when the engine
// could not be told.
bool handle_forwarded_hotkey(AppState& state, ForwardedKey& key, ForwardedHotkey hotkey);

// Adds the three requests of `--hotkey` to the single-instance channel's requests. They run on
// its listener thread, one at a time; each is refused while `state` is still empty (the
// instance is starting).
void add_forwarded_hotkey_requests(fw::InstanceRequests& requests, const std::atomic<AppState*>& state);

}  // namespace voxtera::desktop
