#pragma once
// Waiting for a compositor without ever waiting forever: a round trip on our own connection that
// gives up after a limit (a compositor that is stopped or hung must not hang the dictation).

#include <wayland-client.h>

#include <chrono>
#include <string>

namespace voxtera::paste::wayland {

// Sends every queued request and waits, at most `limit`, until the compositor has handled them
// (events that arrive meanwhile are dispatched). False with the reason in `why` when the time ran
// out or the connection broke (the compositor went away, or refused a request).
bool roundtrip_within(wl_display* display, std::chrono::milliseconds limit, std::string& why);

// Why the connection is broken, or "" while it is fine.
std::string connection_error(wl_display* display);

}  // namespace voxtera::paste::wayland
