#pragma once
// A headless sway of a test's own (with Xwayland), for tests that need the keyboard focus to
// themselves while other tests run at the same time, or that stop or kill the compositor.
// sway refuses to run as root: under root it runs as `nobody`, in a runtime folder of its own.

#include <sys/types.h>

#include <string>

namespace voxtera::testutil {

class PrivateSway {
public:
    // Starts sway and waits until it runs; wayland_display() stays empty when it could not start
    // (error() says why).
    PrivateSway();
    ~PrivateSway();
    PrivateSway(const PrivateSway&) = delete;
    PrivateSway& operator=(const PrivateSway&) = delete;

    // The compositor's socket as an absolute path (a valid WAYLAND_DISPLAY), "" when not running.
    const std::string& wayland_display() const { return wayland_display_; }
    // Xwayland's X display (":N").
    const std::string& x_display() const { return x_display_; }
    const std::string& error() const { return error_; }

    // Freezes the compositor (SIGSTOP): it keeps its connections but answers nothing.
    void pause();
    // Lets a paused compositor run again.
    void resume();
    // Ends the compositor at once (SIGKILL), as a crash would.
    void kill();

private:
    pid_t pid_ = 0;
    std::string run_dir_;
    std::string wayland_display_;
    std::string x_display_;
    std::string error_;
};

}  // namespace voxtera::testutil
