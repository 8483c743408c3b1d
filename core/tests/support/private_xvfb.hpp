#pragma once
// An X server of a test's own (Xvfb with XTEST), for tests that need the keyboard focus and the
// clipboard to themselves while other tests run at the same time on the shared server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/types.h>

#include "test_env.hpp"

namespace voxtera::testutil {

class PrivateXvfb {
public:
    // Starts Xvfb on a free display with one screen of `screen` ("WxHxDEPTH"), without the XTEST
    // extension when `xtest` is false; display() stays empty when it could not start.
    explicit PrivateXvfb(bool xtest = true, const std::string& screen = "640x480x24");
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }

    // Stops the server now (a test that loses its X server); the destructor does it otherwise.
    void stop();

private:
    pid_t pid_ = 0;
    std::string display_;
};

// A nested X server (Xephyr) shown as a window on `host_display`: its keyboard is a device of its
// own, fed by the keys its window gets on the host, and not the XTEST device that programs post
// keys through. display() stays empty when it could not start.
class PrivateXephyr {
public:
    PrivateXephyr(const std::string& host_display, const std::string& screen = "800x600");
    ~PrivateXephyr();
    PrivateXephyr(const PrivateXephyr&) = delete;
    PrivateXephyr& operator=(const PrivateXephyr&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

// Gives the whole test program an X server of its own (DISPLAY points at it), so that the focus
// and the clipboard are not taken by other tests running at the same time on the shared server.
// With `only_with_display`, nothing is started when the program was given no DISPLAY at all.
class PrivateDisplayEnvironment : public ::testing::Environment {
public:
    explicit PrivateDisplayEnvironment(bool only_with_display) : only_with_display_(only_with_display) {}
    void SetUp() override {
        if ((only_with_display_ && !std::getenv("DISPLAY")) || !have_tool("Xvfb")) return;
        server_ = std::make_unique<PrivateXvfb>();
        if (!server_->display().empty())
            ::setenv("DISPLAY", server_->display().c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    void TearDown() override { server_.reset(); }

private:
    bool only_with_display_;
    std::unique_ptr<PrivateXvfb> server_;
};

}  // namespace voxtera::testutil
