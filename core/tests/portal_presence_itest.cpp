// A desktop portal that is not up yet when the application asks: started by the bus's own
// activation (a fake portal that takes 2 s to appear), it is waited for in the background and
// reported once it answers; the start-up probe, given less time, marks it pending rather than
// absent.

#include <gtest/gtest.h>

#include <voxtera/desktop_session.hpp>
#include <voxtera/portal/presence.hpp>
#include <voxtera/wayland/probe.hpp>

#include "temp_dir.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace voxtera::portal {
namespace {

constexpr std::chrono::seconds kPatience{30};

// A bus of the test's own whose only service is the slow fake portal.
class ActivatingBus {
public:
    explicit ActivatingBus(int delay_ms) {
        const auto services = dir_.path() / "services";
        std::filesystem::create_directories(services);
        std::ofstream(services / "org.freedesktop.portal.Desktop.service")
            << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" << VOXTERA_FAKE_PORTAL_SERVICE << " "
            << delay_ms << "\n";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_add_service_dir(bus_, services.c_str());
        g_test_dbus_up(bus_);
    }
    ~ActivatingBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    std::string address() const { return g_test_dbus_get_bus_address(bus_); }

private:
    testutil::TempDir dir_;
    GTestDBus* bus_ = nullptr;
};

class Offers {
public:
    void add(const PortalOffer& o) {
        std::lock_guard lock(mutex_);
        seen_.push_back(o);
        changed_.notify_all();
    }
    std::optional<PortalOffer> first() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return !seen_.empty(); });
        if (seen_.empty()) return std::nullopt;
        return seen_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PortalOffer> seen_;
};

TEST(PortalPresence, APortalStartedByTheBusIsWaitedForAndReportedOnceItAnswers) {
    ActivatingBus bus(2000);

    // The start-up probe gives it a second: it is still starting, so it is pending, not absent.
    desktop_session::Capabilities caps;
    wayland::probe_portals(bus.address(), std::chrono::milliseconds(1000), caps);
    EXPECT_TRUE(caps.portal_pending) << caps.portal_error;
    EXPECT_EQ(caps.portal_remote_desktop, 0u);

    // In the background, with the bus's own activation bound, it is waited for.
    Offers offers;
    PresenceOptions options;
    options.bus_address = bus.address();
    options.start_first = true;
    std::jthread follower([&](std::stop_token stop) {
        follow_portal(options, stop, [&](const PortalOffer& o) { offers.add(o); });
    });
    const auto offer = offers.first();
    ASSERT_TRUE(offer.has_value());
    EXPECT_TRUE(offer->present) << offer->error;
    EXPECT_EQ(offer->remote_desktop, 2u);
    EXPECT_EQ(offer->global_shortcuts, 1u);
    follower.request_stop();
}

// A bus that knows no portal service: the activation fails and the portal is reported gone, with
// why (the routes then do without it).
TEST(PortalPresence, APortalTheBusCannotStartIsReportedGone) {
    GTestDBus* empty = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(empty);
    PresenceOptions options;
    options.bus_address = g_test_dbus_get_bus_address(empty);
    options.start_first = true;
    Offers offers;
    {
        std::jthread follower([&](std::stop_token stop) {
            follow_portal(options, stop, [&](const PortalOffer& o) { offers.add(o); });
        });
        const auto offer = offers.first();
        ASSERT_TRUE(offer.has_value());
        EXPECT_FALSE(offer->present);
        EXPECT_NE(offer->error.find("starting the desktop portal"), std::string::npos) << offer->error;
    }
    g_test_dbus_down(empty);
    g_object_unref(empty);
}

}  // namespace
}  // namespace voxtera::portal
