// The shared Xlib error handler against a real X server: errors provoked at the same time on
// two connections by two threads each reach the code that provoked them, none is lost and none
// is filed under the other thread; errors outside any watch or trap go on to the handler that
// was there before.
// Needs an X server (scripts/with-test-services.sh starts Xvfb).

// Google Test first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "x11util/errors.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace voxtera;

// A window id no client owns: every request on it fails with BadWindow.
constexpr Window kNoWindow = 0x1fffffff;

std::atomic<int> g_passed_on{0};
int count_passed_on(Display*, XErrorEvent*) {
    ++g_passed_on;
    return 0;
}

class X11Errors : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            if (std::getenv("VOXTERA_REQUIRE_SERVICES")) FAIL() << "needs DISPLAY";
            GTEST_SKIP() << "needs an X server (run under scripts/with-test-services.sh)";
        }
        static bool threads = XInitThreads() != 0;
        (void)threads;
    }
    Display* open() {
        Display* d = XOpenDisplay(nullptr);
        if (d != nullptr) opened_.push_back(d);
        return d;
    }
    void TearDown() override {
        for (Display* d : opened_) XCloseDisplay(d);
    }
    std::vector<Display*> opened_;
};

// One step of a thread: a request that fails (BadWindow) or one that succeeds, alternately.
void request(Display* d, bool failing) {
    if (failing) {
        XMapWindow(d, kNoWindow);
    } else {
        XMapWindow(d, DefaultRootWindow(d));
    }
}

TEST_F(X11Errors, TwoThreadsEachGetTheirOwnErrors) {
    Display* trapping = open();
    Display* watched = open();
    ASSERT_NE(trapping, nullptr);
    ASSERT_NE(watched, nullptr);
    x11util::watch(watched);

    constexpr int kRounds = 300;
    struct Tally {
        int missed = 0;      // a failing request whose error did not arrive
        int foreign = 0;     // an error seen after a request that succeeds
        int wrong_code = 0;  // an error that is not BadWindow
    };
    Tally by_trap;
    Tally by_watch;
    auto judge = [](Tally& tally, bool failing, int code) {
        if (failing && code == 0) ++tally.missed;
        if (!failing && code != 0) ++tally.foreign;
        if (code != 0 && code != BadWindow) ++tally.wrong_code;
    };
    std::atomic<bool> go{false};
    // The framework's way: a trap around the requests on the main thread's connection.
    std::thread trap_thread([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            const bool failing = i % 2 == 0;
            x11util::ErrorTrap trap(trapping);
            request(trapping, failing);
            judge(by_trap, failing, trap.sync_and_take());
        }
    });
    // The core's way: a connection watched for its whole life, its errors taken after each sync.
    std::thread watch_thread([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            const bool failing = i % 3 == 0;
            request(watched, failing);
            XSync(watched, False);
            judge(by_watch, failing, x11util::take_error(watched));
        }
    });
    go = true;
    trap_thread.join();
    watch_thread.join();
    x11util::forget(watched);

    for (const auto& [name, tally] : {std::pair{"trap", by_trap}, std::pair{"watch", by_watch}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tally.missed, 0);
        EXPECT_EQ(tally.foreign, 0);
        EXPECT_EQ(tally.wrong_code, 0);
    }
}

TEST_F(X11Errors, ErrorsOutsideWatchesAndTrapsGoToTheHandlerBefore) {
    Display* d = open();
    ASSERT_NE(d, nullptr);
    XErrorHandler before = XSetErrorHandler(count_passed_on);
    g_passed_on = 0;

    struct Case {
        const char* name;
        bool watch;
        bool trap_after;  // the failing request is made before a trap opens
        int passed_on;
        int taken;
    };
    const Case cases[] = {
        {"neither", false, false, 1, 0},
        {"watched", true, false, 0, BadWindow},
        {"before the trap", false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_passed_on = 0;
        if (c.watch) x11util::watch(d);
        // A trap on another connection installs the shared handler over count_passed_on.
        {
            Display* other = open();
            ASSERT_NE(other, nullptr);
            x11util::ErrorTrap install(other);
        }
        int taken = 0;
        if (c.trap_after) {
            XMapWindow(d, kNoWindow);
            x11util::ErrorTrap trap(d);
            taken = trap.sync_and_take();
        } else {
            XMapWindow(d, kNoWindow);
            XSync(d, False);
            taken = x11util::take_error(d);
        }
        if (c.watch) x11util::forget(d);
        EXPECT_EQ(g_passed_on.load(), c.passed_on);
        EXPECT_EQ(taken, c.taken);
    }
    XSetErrorHandler(before);
}

}  // namespace
