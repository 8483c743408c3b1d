/*
 * Follows the desktop portal on a bus and reports what it offers until a stop is requested. The
 * callback given to watch_portal only sets flags under the mutex and wakes the loop; the loop
 * takes the flags and makes the blocking bus calls itself, so on_change runs on the thread that
 * called follow_portal. Reports after the bus is open go through tell, which drops one equal to
 * the last.
 */
#include <voxtera/portal/presence.hpp>

#include "portal/bus.hpp"

#include <voxtera/log.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace voxtera::portal {

namespace {

// Returns 0 when the portal does not have the interface or its version is not a uint32. A missing
// interface leaves `error` as it was, because a portal may well offer one interface and not the
// other.
std::uint32_t version_of(Bus& bus, const char* interface, std::chrono::milliseconds limit, const std::stop_token& stop,
                         std::string& error) {
    auto v = bus.property(interface, "version", limit, stop);
    if (!v) {
        if (v.error().kind != Failure::Kind::Missing) error = v.error().text;
        return 0;
    }
    return g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v->get()) : 0;
}

}  // namespace

void follow_portal(const PresenceOptions& options, const std::stop_token& stop,
                   const std::function<void(const PortalOffer&)>& on_change) {
    auto opened = Bus::open(options.bus_address, kPresenceBusLoopName);
    if (!opened) {
        on_change(PortalOffer{false, 0, 0, opened.error().text});
        return;
    }
    Bus& bus = **opened;
    std::mutex mutex;
    std::condition_variable_any wake;
    bool appeared = false;
    bool left = false;
    bus.watch_portal([&](bool present) {
        {
            std::lock_guard lock(mutex);
            (present ? appeared : left) = true;
        }
        wake.notify_all();
    });

    std::optional<PortalOffer> told;
    auto tell = [&](const PortalOffer& offer) {
        if (told && *told == offer) return;
        told = offer;
        on_change(offer);
    };
    auto ask = [&]() {
        PortalOffer offer;
        offer.present = true;
        offer.global_shortcuts =
            version_of(bus, "org.freedesktop.portal.GlobalShortcuts", options.call_limit, stop, offer.error);
        offer.remote_desktop =
            version_of(bus, "org.freedesktop.portal.RemoteDesktop", options.call_limit, stop, offer.error);
        // A stop cuts the property calls short, which would look like version 0, so nothing is
        // told then.
        if (!stop.stop_requested()) tell(offer);
    };
    // Has the bus start the portal: it runs (and is asked), or is told gone unless a new owner
    // comes within the grace period.
    auto start = [&](bool grace) {
        auto started = bus.start_portal(stop);
        if (stop.stop_requested()) return;
        if (started) {
            ask();
            return;
        }
        if (grace) {
            std::unique_lock lock(mutex);
            // The flag is left set here: the main loop takes it and asks the new owner.
            if (wake.wait_for(lock, stop, options.gone_grace, [&] { return appeared; })) return;
        }
        if (stop.stop_requested()) return;
        log::line("[voxtera] The desktop portal is not running: {}", started.error().text);
        tell(PortalOffer{false, 0, 0, started.error().text});
    };

    if (options.start_first) start(false);
    while (!stop.stop_requested()) {
        bool came = false;
        bool went = false;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, stop, [&] { return appeared || left; });
            came = std::exchange(appeared, false);
            went = std::exchange(left, false);
        }
        if (stop.stop_requested()) break;
        // With both flags set, as after a quick restart, the portal is asked rather than started.
        if (came) {
            ask();
        } else if (went) {
            start(true);
        }
    }
}

}  // namespace voxtera::portal
