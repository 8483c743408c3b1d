// Separate launches of a program that takes the single-instance lock.
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace fw = voxtera::framework;
using namespace std::chrono_literals;

namespace {
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    return out + "rc=" + std::to_string(WEXITSTATUS(rc));
}
}  // namespace

TEST(SingleInstanceLaunch, ASecondLaunchSignalsTheFirstAndEnds) {
    fw::testing::TempDir dir;
    fw::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    std::string probe = LAUNCH_PROBE;
    std::string first_out;
    std::thread first([&] { first_out = run(probe + " com.test.si wait"); });
    // Wait until the first one holds the lock.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "com.test.si.sock"); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(run(probe + " com.test.si once"), "secondary\nrc=0");
    first.join();
    EXPECT_EQ(first_out, "primary\nactivated\nrc=0");
}

TEST(SingleInstanceLaunch, ARestartIsNotTakenForASecondInstance) {
    fw::testing::TempDir dir;
    fw::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    // The process replaces itself while holding the lock; the new image must be primary.
    EXPECT_EQ(run(std::string(LAUNCH_PROBE) + " com.test.restart restart"), "primary\nprimary\nrc=0");
}
