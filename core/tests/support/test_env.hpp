#pragma once
// Small helpers of the tests that run against real servers (X, sound, D-Bus).

#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace voxtera::testutil {

// True in CI (VOXTERA_REQUIRE_SERVICES=1): a missing server fails the test instead of skipping it.
inline bool services_required() {
    const char* v = std::getenv("VOXTERA_REQUIRE_SERVICES");
    return v != nullptr && std::string(v) == "1";
}

// Whether a program is on PATH.
inline bool have_tool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a command line built from test-controlled values only.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Polls `check` until it holds or `limit` has passed (with one last look then); whether it held.
template <typename F>
requires std::invocable<F&>
bool eventually(std::chrono::milliseconds limit, F check) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) return check();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <typename F>
requires std::invocable<F&>
bool eventually(F check, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually(limit, std::move(check));
}

}  // namespace voxtera::testutil
