#pragma once
// Helpers of the integration tests: GTK set-up under the test X server, running the main
// loop until a condition holds.

#include <framework/gtk_platform.hpp>

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace voxtera::framework::testing {

// Skips (or, when the services are required, fails) without an X display.
#define VOXTERA_REQUIRE_DISPLAY()                                                             \
    do {                                                                                      \
        if (!::voxtera::framework::testing::gtk_ready()) {                                    \
            if (::voxtera::framework::testing::services_required()) FAIL() << "no X display"; \
            GTEST_SKIP() << "no X display (run under scripts/with-test-services.sh)";         \
        }                                                                                     \
    } while (0)

inline bool gtk_ready() {
    static const bool ready = [] {
        if (!std::getenv("DISPLAY")) return false;
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        int argc = 0;
        char** argv = nullptr;
        return init_gtk(&argc, &argv).has_value();
    }();
    return ready;
}

// Iterates the main loop until `done` or the time limit; gives whether `done` held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
            if (done()) return true;
        }
        g_usleep(2000);
    }
    return true;
}

inline void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
}

}  // namespace voxtera::framework::testing
