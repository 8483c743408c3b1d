// The hotkey where the desktop binds the key itself (compositors without a shortcut service):
// the desktop runs `voxtera_hotkey press|release|toggle` (or `voxtera_desktop --hotkey ...`,
// which does the same), which hands the word with the moment it was made to the running instance
// over the single-instance channel and ends at once; the running instance turns it into the
// engine messages the hotkey's own edges give.
#pragma once

#include <shell/state.hpp>

#include <forwarder/forward.hpp>
#include <framework/desktop.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxtera::desktop {

namespace fw = voxtera::framework;

using forwarder::forwarded_hotkey_word;
using forwarder::ForwardedHotkey;
using forwarder::kUsageExitStatus;
using forwarder::parse_forwarded_hotkey;

// ---- The launch that forwards -----------------------------------------------------------

// What the command line asks for: nothing of this (the application starts), a word to forward,
// or a usage error (its text).
struct StartApplication {};
struct UsageError {
    std::string text;
};
using CommandLine = std::variant<StartApplication, ForwardedHotkey, UsageError>;
CommandLine parse_command_line(const std::vector<std::string>& args);

// Hands `hotkey`, made at `made_ns` (CLOCK_MONOTONIC; now when not given), to the running
// instance of `identifier` as `voxtera_desktop --hotkey` does, and gives the exit status: 0 when
// it took it, 1 when none runs or it did not take it (said in one line on standard error, and a
// lost press or toggle in a desktop notification).
int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey,
                   std::optional<std::uint64_t> made_ns = std::nullopt);

// ---- The running instance ---------------------------------------------------------------

// What the running instance remembers between forwarded words: whether the desktop last
// reported the key down, and the moment of the last press or release it applied.
struct ForwardedKey {
    bool down = false;
    std::optional<std::uint64_t> last_edge_ns;
};

// One forwarded word, made at `made_ns` (CLOCK_MONOTONIC), on the road of the hotkey's own edges:
// in hold mode a press and a release send pressed and released, in toggle mode the press toggles
// and the release sends nothing. Presses and releases are applied in the order they were made: one
// made before the last press or release applied is dropped (a release that arrived first, and the
// older press that follows it, leave no recording open). A press while the key is already down
// (the desktop repeating the key) and a release while it is up send nothing. "toggle" (for
// desktops whose bindings fire on the press only) toggles in either mode whenever it was made: it
// starts a dictation when idle and ends the one being recorded. The key's state follows every
// word, but nothing is sent while a page pauses the hotkeys. False when the engine could not be
// told.
bool handle_forwarded_hotkey(AppState& state, ForwardedKey& key, ForwardedHotkey hotkey, std::uint64_t made_ns);

// Adds the three requests of `--hotkey` to the single-instance channel's requests. They run on
// its listener thread, one at a time; each is refused while `state` is still empty (the
// instance is starting). A word without its moment (an older forwarder) counts as made when it
// arrives.
void add_forwarded_hotkey_requests(fw::InstanceRequests& requests, const std::atomic<AppState*>& state);

}  // namespace voxtera::desktop
