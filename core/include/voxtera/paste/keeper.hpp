#pragma once
// Keeping the clipboard after the program ends where nobody else keeps it (no clipboard manager):
// the quitting program starts a keeper process and hands it the content it owns over a socket;
// the keeper takes the clipboard from it and serves exactly that content until another program
// takes the clipboard, then ends. Command-line clipboard tools do the same by forking.
//
// The hand-over is the same for every window system; only taking and serving the clipboard is
// theirs (`x11::keep_content`, `wayland::keep_content`).

#include "voxtera/expected.hpp"
#include "voxtera/paste.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::paste {

// What a quitting program hands its keeper.
struct KeptClipboard {
    enum class System { X11, Wayland };
    System system = System::X11;
    // Whom the keeper takes the clipboard from: on X11 the window that owns it (the keeper takes
    // it only while that window still does); unused on Wayland.
    std::uint64_t from = 0;
    std::vector<ClipboardTarget> targets;

    friend bool operator==(const KeptClipboard&, const KeptClipboard&) = default;
};

// Time the keeper has to take the clipboard before the program goes anyway.
inline constexpr std::chrono::milliseconds kKeeperTakeOverTimeout{2000};

// The bytes sent to the keeper, and back.
std::string encode_kept(const KeptClipboard& kept);
// Nothing when `bytes` is not one whole content (or holds no target).
std::optional<KeptClipboard> decode_kept(std::string_view bytes);
// Reads `fd` to its end (closing it) and decodes what came; nothing when it was not one whole
// content or more than a content may be.
std::optional<KeptClipboard> read_kept(int fd);

// The quitting side: starts `keeper_command` in a session of its own with `kept` on its standard
// input, then waits with `taken(limit)` until it has taken the clipboard from us. An error text
// when there is no command, it cannot start, it ends before it has the content or does not take
// the clipboard in time.
expected<void, std::string> start_keeper(const std::vector<std::string>& keeper_command, const KeptClipboard& kept,
                                         const std::function<bool(std::chrono::milliseconds)>& taken);

// The keeper process: reads the content a quitting program handed it on `fd`, takes the clipboard
// (on X11 only while that program still owns it) and serves exactly that content until another
// program takes the clipboard. Gives the exit status: 0 once another program took it, 1 when the
// clipboard could not be taken, 2 when what came on `fd` was not a whole content. Defined with
// the default bindings, which know every window system.
int keep_clipboard_main(int fd);

}  // namespace voxtera::paste
