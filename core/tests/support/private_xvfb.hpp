#pragma once
// An X server of a test's own (Xvfb with XTEST), for tests that need the keyboard focus and the
// clipboard to themselves while other tests run at the same time on the shared server.

#include <string>
#include <sys/types.h>

namespace voxtera::testutil {

class PrivateXvfb {
public:
    // Starts Xvfb on a free display, without the XTEST extension when `xtest` is false;
    // display() stays empty when it could not start.
    explicit PrivateXvfb(bool xtest = true);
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

}  // namespace voxtera::testutil
