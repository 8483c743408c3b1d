#pragma once
// What every clipboard service of the paste agrees on, whatever the window system: how long an
// owner may take, how much of its content is kept, which of its targets carry text or a picture,
// the order in which they are saved and when a save gives up rather than lose the user's content.
// The X11 service (`voxtera/paste/x11.hpp`) and the Wayland one (`voxtera/paste/wayland.hpp`)
// fetch targets their own way and leave the decisions to `save_targets`.

#include "voxtera/expected.hpp"
#include "voxtera/paste.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::paste {

// Time a reader waits for the owner's first answer to a quick question (the targets it offers,
// its text). An owner that does not answer it in this time is taken for dead or hung.
inline constexpr std::chrono::milliseconds kConversionTimeout{1000};
// One deadline for a whole save of the clipboard before a paste, every target and every piece of
// it included: long enough for a large picture whose owner encodes it before answering (a
// 4800x3200 photograph as PNG).
inline constexpr std::chrono::milliseconds kSaveDeadline{8000};
// Most bytes read from (or saved of) one clipboard content.
inline constexpr std::size_t kMaxClipboardBytes = 64u << 20;
// Time a transfer of our content to another client may stall before it is dropped.
inline constexpr std::chrono::milliseconds kTransferStallTimeout{5000};
// Time a clipboard manager (or a keeper process) has to take our clipboard when the program exits.
inline constexpr std::chrono::milliseconds kHandOverTimeout{2000};

// Names that only describe or drive a transfer, never content (TARGETS, TIMESTAMP, MULTIPLE, ...).
bool is_transfer_meta(std::string_view name);
// Names under which owners offer their text; one of them saved keeps the text.
bool is_text_alias(std::string_view name);
// Names under which owners offer one picture converted to many formats (GTK offers fourteen).
bool is_image_format(std::string_view name);

// The targets of `offered` to save, in the order they are saved: text first, so that a size or
// time limit never costs the text (the preferred text names, then the other text names); then one
// picture (PNG when offered: the other formats are conversions of it); then everything else.
// Transfer names and repeats are left out.
std::vector<std::string> save_order(const std::vector<std::string>& offered);

// Why fetching one target failed.
enum class FetchFailure {
    Nothing,
    Refused,   // the owner cannot give this target
    TimedOut,  // no answer, or not all of it, before the deadline
    TooLarge,  // more than the size cap
    Lost,      // the connection to the display server is gone
    Broken,    // anything else
};

// Fetches one target from the owner: all of it before `deadline`, at most `max_bytes`; on failure
// sets `why`.
using FetchTarget = std::function<expected<ClipboardTarget, std::string>(
    const std::string& name, std::chrono::steady_clock::time_point deadline, std::size_t max_bytes, FetchFailure& why)>;

// Saves `order` (see save_order) with `fetch` before `deadline` and within `max_bytes` in all.
// A target the owner refuses, or that fails after some text was saved while it is text itself, is
// left out (logged). A target that runs out of time or over the cap otherwise fails the whole save:
// the owner is delivering content we cannot keep, and a paste must then leave the clipboard alone
// ("{name} is larger than {cap}", "the clipboard owner did not deliver {name} within {deadline}";
// `save_deadline` is the deadline's length, for that text). A lost connection fails it too.
expected<std::vector<ClipboardTarget>, std::string> save_targets(const std::vector<std::string>& order,
                                                                 std::chrono::steady_clock::time_point deadline,
                                                                 std::chrono::milliseconds save_deadline,
                                                                 std::size_t max_bytes, const FetchTarget& fetch);

// "8 s", "250 ms".
std::string duration_text(std::chrono::milliseconds d);
// "1 MiB", "1000 bytes".
std::string size_text(std::size_t bytes);

}  // namespace voxtera::paste
