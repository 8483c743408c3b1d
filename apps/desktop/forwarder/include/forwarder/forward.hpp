// The hotkey where the desktop binds the key itself (compositors without a shortcut service, a
// GNOME custom shortcut): the desktop runs `voxtera_hotkey press|release|toggle` (or
// `voxtera_desktop --hotkey ...`), which hands the word to the running instance over the
// single-instance channel and ends at once. Each word carries the moment the launch began
// (CLOCK_MONOTONIC): two launches the desktop starts for one tap may reach the instance in either
// order, and the instance puts them back in the order the key made them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voxtera::forwarder {

enum class ForwardedHotkey { Press, Release, Toggle };

// "press", "release" or "toggle", exactly; nothing for any other word.
std::optional<ForwardedHotkey> parse_forwarded_hotkey(std::string_view word);
std::string_view forwarded_hotkey_word(ForwardedHotkey hotkey);

// CLOCK_MONOTONIC now, in nanoseconds (the clock every process of the machine shares).
std::uint64_t monotonic_now_ns();

// The request's name ("hotkey press") and the line a launch sends: the name, a space and the
// moment (nanoseconds of CLOCK_MONOTONIC).
std::string hotkey_request_name(ForwardedHotkey hotkey);
std::string hotkey_request_line(ForwardedHotkey hotkey, std::uint64_t made_ns);
// The moment a request's argument carries; nothing when it is not one.
std::optional<std::uint64_t> parse_hotkey_moment(std::string_view argument);

// How a launch failed to hand the key over, for the user's notification.
enum class Failure { NotRunning, NotTaken };

// Tells the user where they look (a desktop notification through org.freedesktop.Notifications,
// when one answers on the session bus within a short bound) that the key was not taken; whether
// a notification went out.
bool notify_key_lost(Failure failure);

// Hands `hotkey`, made at `made_ns`, to the running instance of `identifier` and gives the exit
// status: 0 when it took it, 1 when none runs or it did not take it. A failure is said in one
// line on standard error, starting with "[voxtera] " and `label` (how the launch was asked, such
// as "--hotkey press"), and a press or toggle that is lost also in a desktop notification.
int forward_hotkey(const std::string& identifier, ForwardedHotkey hotkey, const std::string& label,
                   std::uint64_t made_ns);

// The exit status of a usage error (said in one line on standard error).
inline constexpr int kUsageExitStatus = 2;

// The forwarding program: `argv[1]` is the word; its exit status. `made_ns` is the moment it began.
int forwarder_main(int argc, char** argv, const std::string& identifier, std::uint64_t made_ns);

}  // namespace voxtera::forwarder
