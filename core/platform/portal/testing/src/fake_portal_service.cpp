// The fake portal as a service the test's bus starts on demand (D-Bus activation), taking as
// long to come up as a real portal may: `fake_portal_service <delay ms>` waits, then owns the
// portal's name on the bus that started it, and ends with that bus.
#include <voxtera/portal/fake_portal.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
    const long delay_ms = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const char* address = std::getenv("DBUS_STARTER_ADDRESS");
    if (address == nullptr || *address == '\0') {
        std::fprintf(stderr, "fake_portal_service: not started by a bus (no DBUS_STARTER_ADDRESS)\n");
        return 2;
    }
    const pid_t bus = ::getppid();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    voxtera::portal::testing::FakePortalOptions options;
    options.bus_address = address;
    voxtera::portal::testing::FakePortal portal(options);
    if (!portal.error().empty()) {
        std::fprintf(stderr, "fake_portal_service: %s\n", portal.error().c_str());
        return 1;
    }
    // The bus that started us is our parent: once it is gone, so are we.
    while (::getppid() == bus) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
