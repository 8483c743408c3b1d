#pragma once
// The test key logger (a native Wayland window, see key_logger.cpp) run as a child process, with
// its lines collected as they come.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace voxtera::testutil {

class KeyLoggerProcess {
public:
    // Starts the logger on `wayland_display` (a socket name or an absolute path).
    explicit KeyLoggerProcess(const std::string& wayland_display);
    ~KeyLoggerProcess();
    KeyLoggerProcess(const KeyLoggerProcess&) = delete;
    KeyLoggerProcess& operator=(const KeyLoggerProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits, at most `limit`, for a line equal to `line` from position `from` on; its position.
    std::ptrdiff_t wait_line(const std::string& line, std::size_t from = 0,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits, at most `limit`, until `done(lines)` holds; whether it did.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::vector<std::string> lines();
    std::size_t count();

    // Its window: mapped and holding the keyboard focus.
    bool wait_focused(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    void read_loop();

    pid_t pid_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The key lines ("key ...") among `lines`, from position `from` on.
std::vector<std::string> key_lines(const std::vector<std::string>& lines, std::size_t from = 0);

}  // namespace voxtera::testutil
