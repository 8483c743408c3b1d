// The clipboard service's own thread on a private Xvfb: it sleeps on the X connection while
// nothing happens instead of waking up on a timer.

#include "voxtera/paste/x11.hpp"

#include "clipboard_tools.hpp"
#include "private_xvfb.hpp"
#include "status.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <string>

using namespace voxtera::paste;
using namespace std::chrono_literals;
namespace testutil = voxtera::testutil;

namespace {

[[maybe_unused]] auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new testutil::PrivateDisplayEnvironment(false));

// Times the serving threads of this process have gone to sleep and been woken up again.
long service_thread_wakeups() {
    long total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != x11::kServiceThreadName) continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    ::closedir(dir);
    return total;
}

}  // namespace

TEST(ClipboardServiceIdle, SleepsUntilSomethingHappens) {
    VOXTERA_REQUIRE_X_CLIPBOARD();
    auto service = x11::ClipboardService::start();
    ASSERT_TRUE(service) << service.error();
    ASSERT_EQ(testutil::error_of(service.value()->write(targets_for_text("held"))), std::nullopt);
    EXPECT_EQ(testutil::xclip_get("UTF8_STRING"), "held");
    const long before = service_thread_wakeups();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(3s);
    // A timer of 200 ms would have woken it about 15 times.
    EXPECT_LE(service_thread_wakeups() - before, 2);
    // And it still answers at once.
    EXPECT_EQ(testutil::xclip_get("UTF8_STRING"), "held");
}
