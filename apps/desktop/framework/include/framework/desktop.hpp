// Real implementations of the desktop facilities that need no display: start at login,
// single instance, the blocking-work pool, opening links and process exit and restart.
#pragma once

#include <framework/platform.hpp>
#include <voxtera/threads.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace voxtera::framework {

// Quotes one argument of an Exec line of a desktop entry (quoting rules of the entry format,
// then the string escaping of its values; "%" doubled).
std::string desktop_exec_quote(std::string_view arg);

// The Exec value of a desktop entry that starts `program` (an absolute path) without arguments,
// whatever characters the path holds. Launchers (GIO) look the program up before they expand the
// field codes, so a path with "%" (doubled in the entry) would name a file that is not there: such
// a path is started through /bin/sh, which receives it expanded.
std::string desktop_exec_line(std::string_view program);

// A desktop entry of the application menu: starts `program`, shows `icon` (a theme icon name) and
// is matched to the windows of class `window_class`.
struct MenuEntry {
    std::string name, program, icon, window_class;
};
std::string menu_entry_text(const MenuEntry& entry);

// Start at login through an XDG autostart entry $XDG_CONFIG_HOME/autostart/<id>.desktop.
class XdgAutostart : public Autostart {
public:
    // `exec_path` is the program started at login; `name` the entry's name.
    XdgAutostart(std::string identifier, std::string name, std::string exec_path);
    expected<void, std::string> enable() override;
    expected<void, std::string> disable() override;
    expected<bool, std::string> is_enabled() override;
    std::filesystem::path entry_path() const;

private:
    std::string id_, name_, exec_;
};

// What the running instance does for the requests of later launches.
struct InstanceRequests {
    // A plain second launch; runs on the main thread.
    std::function<void()> activate;
    // Further requests by their exact text (one word or a few, without the newline, such as
    // "hotkey press"): run on the listener thread, one at a time in the order they came; true
    // when the request was taken.
    std::map<std::string, std::function<bool()>, std::less<>> others;
    // Requests that carry an argument: the name, a space and the argument (one word), or the
    // name alone (an empty argument); run as `others` are.
    std::map<std::string, std::function<bool(std::string_view argument)>, std::less<>> with_argument;
};

// One instance per user: a lock file and a local socket in the user's runtime folder
// (close-on-exec, so a restart that replaces the process is not taken for a second instance).
// A later launch connects to the socket and sends one request line; the running instance reads
// at most one short line from a peer of the same user (for a second at most), acts only on a
// request it knows, and answers "ok", "refused" or "unknown"; anything else is logged and dropped.
class SingleInstance {
public:
    enum class Role { Primary, Secondary };
    // Becomes the primary instance, or, when one runs, signals it and gives Secondary.
    // `on_second_launch` runs on the main thread of the primary for every later launch.
    static expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::string& identifier,
                                                                          MainThread& main,
                                                                          std::function<void()> on_second_launch,
                                                                          Role* role);
    static expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::string& identifier,
                                                                          MainThread& main, InstanceRequests requests,
                                                                          Role* role);

    // What became of a request handed to the running instance.
    enum class Answer {
        Taken,          // it acted on it
        NotRunning,     // no instance runs (nothing listens on the socket)
        Refused,        // it knows the request but could not act on it now
        NotUnderstood,  // it does not know the request
        NoAnswer,       // it closed the connection or said nothing within `limit`
    };
    // Hands `request` (one line, without the newline) to the running instance without ever
    // becoming one, and waits at most `limit` for its answer. An error text when the runtime
    // folder or the socket cannot be used.
    static expected<Answer, std::string> tell_running(const std::string& identifier, std::string_view request,
                                                      std::chrono::milliseconds limit);

    // The longest request line a peer may send, newline included.
    static constexpr std::size_t kMaxRequest = 64;

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The user's runtime folder as GLib reports it ($XDG_RUNTIME_DIR). Without that variable,
    // the private folder "voxtera-runtime" in GLib's fallback; one that is not private (a
    // symbolic link, another owner, another mode than 0700) is refused with an error text.
    static expected<std::filesystem::path, std::string> runtime_dir();

private:
    SingleInstance() = default;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    StoppableLoop listener_;
};

// Blocking work, at most `threads` pieces at a time, first in first out, run on
// voxtera::shared_executor() (on the caller's thread once that has stopped). Destroying the pool
// waits for all its work.
class ThreadPool : public BlockingPool {
public:
    explicit ThreadPool(unsigned threads = 4);
    ~ThreadPool() override;
    void run(std::function<void()> work) override;

private:
    void drain();

    const unsigned limit_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    unsigned draining_ = 0;  // pieces of executor work taking from the queue
};

// Variables this process changed for itself that the programs it opens must not inherit: each
// name with the value they get instead, or none to leave it unset.
using ChildEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as NAME=value entries.
std::vector<std::string> child_environment(const ChildEnvironment& changes);

// Opens an address with the desktop's opener program (xdg-open by default), the address as its
// one argument, no shell, in this process's environment with `changes` applied; the child is
// reaped in the background.
class XdgOpener : public LinkOpener {
public:
    explicit XdgOpener(std::string program = "xdg-open", ChildEnvironment changes = {})
        : program_(std::move(program)), changes_(std::move(changes)) {}
    expected<void, std::string> open(const std::string& url) override;

private:
    std::string program_;
    ChildEnvironment changes_;
};

// Exit and restart of this process. Restart replaces the process image with the installed
// executable and the original arguments.
class PosixProcess : public ProcessControl {
public:
    PosixProcess(std::vector<std::string> argv, std::filesystem::path executable);
    [[noreturn]] void exit(int code) override;
    expected<void, std::string> restart() override;

private:
    std::vector<std::string> argv_;
    std::filesystem::path executable_;
};

// The running executable (/proc/self/exe).
std::filesystem::path current_executable();

// The application's resource directory: a folder `resources` beside the running executable,
// when there is one.
std::optional<std::filesystem::path> resource_dir();

}  // namespace voxtera::framework
