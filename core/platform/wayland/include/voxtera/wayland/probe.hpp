#pragma once
// What the compositor of a Wayland session and the desktop portals offer, asked once at start on
// connections of their own, each within a time limit: a compositor or a bus that does not answer
// is reported, never waited for.

#include "voxtera/desktop_session.hpp"

#include <voxtera/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace voxtera::wayland {

// A global the compositor lists: its interface and the highest version offered.
struct Global {
    std::string interface;
    std::uint32_t version = 0;

    friend bool operator==(const Global&, const Global&) = default;
};

// The socket a WAYLAND_DISPLAY value names: an absolute path as it is, otherwise a name in
// `runtime_dir` (XDG_RUNTIME_DIR); an empty value is "wayland-0". An error when the name is
// relative and there is no runtime folder, or the path is too long for a socket.
voxtera::expected<std::string, std::string> socket_path(const std::string& display, const std::string& runtime_dir);

// Connects to the compositor at `display` (a WAYLAND_DISPLAY value), lists its globals and
// disconnects. Gives an error text when it cannot connect, the connection breaks, or the
// compositor has not answered within `limit`.
voxtera::expected<std::vector<Global>, std::string> list_globals(const std::string& display,
                                                                 std::chrono::milliseconds limit);

// The compositor's part of the capabilities, from its globals (wayland_reached, seat, virtual
// keyboard, data control), or wayland_error set when it could not be asked.
void probe_compositor(const std::string& display, std::chrono::milliseconds limit, desktop_session::Capabilities& caps);
// The same, from a list of globals (the highest version of each interface counts).
void note_globals(const std::vector<Global>& globals, desktop_session::Capabilities& caps);

// The desktop portal interfaces answering on the session bus at `bus_address` (empty: the
// session bus of this process): the `version` of org.freedesktop.portal.GlobalShortcuts and
// org.freedesktop.portal.RemoteDesktop on org.freedesktop.portal.Desktop, 0 when absent.
// portal_error is set when the bus could not be asked within `limit` (connecting and both
// questions together); portal_pending when the portal did not answer in time (the bus may still
// be starting it).
void probe_portals(const std::string& bus_address, std::chrono::milliseconds limit,
                   desktop_session::Capabilities& caps);

}  // namespace voxtera::wayland
