#pragma once
// The desktop portal's presence on the session bus while the application runs: a portal that was
// still starting when the application asked is started by the bus's activation and waited for;
// one that comes later, or leaves, is reported as it does, with what it offers then.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace voxtera::portal {

struct PortalOffer {
    bool present = false;  // the portal runs
    // The `version` of its GlobalShortcuts and RemoteDesktop interfaces, 0 when absent.
    std::uint32_t global_shortcuts = 0;
    std::uint32_t remote_desktop = 0;
    std::string error;  // English, for the log: why it is not there

    bool operator==(const PortalOffer&) const = default;
};

// The name of the D-Bus loop that follows the portal, as the runtime lists it.
inline constexpr const char* kPresenceBusLoopName = "desktop portal D-Bus loop";

struct PresenceOptions {
    std::string bus_address;  // empty: the session bus
    // The portal did not answer when the application started: have the bus start it first.
    bool start_first = false;
    // How long a portal that has just appeared may take to say what it offers.
    std::chrono::milliseconds call_limit{10000};
    // After the portal left and the bus could not start it again: how long a new owner may take
    // to appear before the portal counts as gone (a restart leaves the name for a moment).
    std::chrono::milliseconds gone_grace{3000};
};

// Follows the portal until `stop`, on the calling thread (a loop of the caller's): `on_change`
// gets what it offers each time that changes: once the first start by activation ends (with
// `start_first`), whenever the portal gets a new owner, and when it left and the bus cannot start
// it again. Returns when stopped, or at once when the bus cannot be reached (told to `on_change`).
void follow_portal(const PresenceOptions& options, const std::stop_token& stop,
                   const std::function<void(const PortalOffer&)>& on_change);

}  // namespace voxtera::portal
