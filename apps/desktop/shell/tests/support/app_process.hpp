// The desktop application started as a child process for end-to-end tests: its own user folders
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR), its standard error collected line by line,
// stopped by its PID (also when the test fails).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxtera::desktop::shelltest {

// The folders one user of the application has.
struct UserFolders {
    std::filesystem::path root;
    std::filesystem::path config() const { return root / "config"; }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path runtime() const { return root / "run"; }
    std::filesystem::path app_files() const { return config() / "voxtera"; }
    // Creates them (the runtime folder with mode 0700).
    void create() const;
};

class AppProcess {
public:
    // Starts `executable` with `args` and the user's folders and `env` added to this process's
    // environment, in `working_dir` when one is given (else in this process's working directory).
    AppProcess(const std::filesystem::path& executable, const UserFolders& user,
               std::map<std::string, std::string> env = {},
               std::optional<std::filesystem::path> working_dir = std::nullopt, std::vector<std::string> args = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard error holds a line containing `needle`.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Everything written to standard error (and standard output) so far.
    std::string output() const;
    // Everything it wrote, once it has ended and its output is closed (waits for both; what came
    // so far when it still runs after the default limit).
    std::string output_at_end();
    void send_signal(int signal) const;
    // The exit status, or 128 + the signal that ended it; nothing while it still runs at `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool running();

private:
    void read_output(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::thread reader_;
};

// The desktop executable of this build.
std::filesystem::path desktop_executable();

}  // namespace voxtera::desktop::shelltest
