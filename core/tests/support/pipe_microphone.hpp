#pragma once
// A microphone played from a FIFO, for tests against a real PulseAudio server.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_env.hpp"

namespace voxtera::testutil {

// A microphone played from a FIFO: a PulseAudio pipe source of this process, shown to the user
// (and chosen by the engine) as name().
class PipeMicrophone {
public:
    PipeMicrophone(const std::filesystem::path& dir, std::uint32_t rate, const std::string& fifo_name = "mic.fifo")
        : fifo_(dir / fifo_name), name_("VoxteraTestMic" + std::to_string(::getpid())) {
        std::string out = run_command("pactl load-module module-pipe-source source_name=voxtera_test_mic_" +
                                      std::to_string(::getpid()) + "_" + std::to_string(next_id()) +
                                      " file=" + fifo_.string() + " format=s16le rate=" + std::to_string(rate) +
                                      " channels=1 source_properties=device.description=" + name_ + " 2>&1");
        module_ = std::atoi(out.c_str());
        if (module_ <= 0) {
            error_ = out;
            return;
        }
        // Kept open for writing so the source never sees the writer go away between recordings.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~PipeMicrophone() {
        if (fd_ >= 0) ::close(fd_);
        if (module_ > 0) run_command("pactl unload-module " + std::to_string(module_) + " >/dev/null 2>&1");
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Plays the samples (the source reads them as fast as they come).
    void play(const std::vector<std::int16_t>& samples) {
        const char* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(std::int16_t);
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    // Plays the samples, giving up (false) when the source has not taken them within `limit`: a
    // source nobody records from stops reading, and a test must not wait for it forever.
    bool play_within(const std::vector<std::int16_t>& samples, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        const char* p = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * sizeof(std::int16_t);
        while (left > 0) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd out{fd_, POLLOUT, 0};
            if (wait.count() <= 0 || ::poll(&out, 1, static_cast<int>(wait.count())) <= 0) break;
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::fcntl(fd_, F_SETFL, flags);
        return left == 0;
    }

    // Waits until the sound server has read everything written so far.
    bool wait_read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int unread = 0;
        while (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::filesystem::path fifo_;
    std::string name_;
    int module_ = 0;
    int fd_ = -1;
    static int next_id() {
        static std::atomic<int> id{0};
        return ++id;
    }

    std::string error_;
};

}  // namespace voxtera::testutil
