/*
 * Joins the program to a Linux desktop: menu and autostart entries, one running instance per user,
 * a pool for blocking work, opening addresses, and leaving or restarting the process. The single
 * instance rests on a file lock: the holder listens on a Unix socket, and a later launch sends its
 * request there and steps aside. Requests are read and answered on a listener thread, which passes
 * activation on to the main thread. The pool and the opener borrow threads from the shared
 * executor, and both have a course to take when it refuses work.
 */
#include <framework/desktop.hpp>

#include "instance_channel.hpp"
#include <framework/files.hpp>
#include <framework/log.hpp>

#include <voxtera/threads.hpp>

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace voxtera::framework {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Only an absolute XDG_CONFIG_HOME counts; an empty or relative one is ignored in favour of
// .config in the home directory.
fs::path config_home() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".config";
}

}  // namespace

// Applies three layers that a launcher removes in reverse order: argument quoting, field codes,
// then string escapes. For a$b the first gives "a\$b" with its quotes, and the last doubles the
// backslash, giving "a\\$b". Changing the order would escape the wrong characters.
std::string desktop_exec_quote(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument needs quotes as well, or it would vanish from the command line.
    if (arg.empty() || arg.find_first_of(reserved) != std::string_view::npos) {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = std::string(arg);
    }
    // Field codes: a literal percent sign is doubled.
    std::string fielded;
    for (char c : quoted) {
        fielded += c;
        if (c == '%') fielded += '%';
    }
    // The value is a string of the entry format: backslashes are escaped once more, and
    // control characters written as escapes.
    std::string out;
    for (char c : fielded) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A path with a percent sign is kept out of the first word of the line, where the program is
// named. The shell receives it as $0 and replaces itself with it through exec, so no shell process
// stays behind.
std::string desktop_exec_line(std::string_view program) {
    if (program.find('%') == std::string_view::npos) return desktop_exec_quote(program);
    return "/bin/sh -c " + desktop_exec_quote("exec \"$0\"") + " " + desktop_exec_quote(program);
}

// Only the program path is escaped here. The name, icon and window class are inserted as they are,
// so each must be a single line already fit for the entry format.
std::string menu_entry_text(const MenuEntry& e) {
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + e.name + "\nExec=" + desktop_exec_line(e.program) +
           "\nIcon=" + e.icon + "\nTerminal=false\nCategories=Utility;\n" + "StartupWMClass=" + e.window_class + "\n";
}

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::string exec_path)
    : id_(std::move(identifier)), name_(std::move(name)), exec_(std::move(exec_path)) {}

// Worked out anew on each call, so it follows the environment of that moment.
fs::path XdgAutostart::entry_path() const { return config_home() / "autostart" / (id_ + ".desktop"); }

expected<void, std::string> XdgAutostart::enable() {
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ +
                        "\nExec=" + desktop_exec_line(exec_) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // The autostart directory may not exist yet on a fresh account, so it is made before the file
    // is written.
    std::error_code ec;
    fs::create_directories(entry_path().parent_path(), ec);
    if (ec) return unexpected("Não foi possível criar " + entry_path().parent_path().string() + ": " + ec.message());
    return write_file_atomically(entry_path(), entry, 0644);
}

expected<void, std::string> XdgAutostart::disable() {
    std::error_code ec;
    // Removing a file that does not exist is no error for fs::remove, so disabling twice succeeds.
    fs::remove(entry_path(), ec);
    if (ec) return unexpected("Não foi possível remover " + entry_path().string() + ": " + ec.message());
    return {};
}

// A missing or unreadable entry counts as disabled. An existing one counts as enabled unless a
// line switches it off, and such lines are compared whole, so one with extra spaces has no effect.
expected<bool, std::string> XdgAutostart::is_enabled() {
    std::ifstream in(entry_path());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

// ---- single instance ----------------------------------------------------------------------

using namespace instance_channel;

namespace {

constexpr std::string_view kActivate = "activate";
// How long the running instance waits for a peer's request line.
constexpr std::chrono::milliseconds kRequestWait{1000};

// Line is a complete request, Malformed covers timeouts, early closes and bad shapes, and Stopped
// means that the listener itself is to end.
struct Request {
    enum Kind { Line, Malformed, Stopped } kind;
    std::string text;  // the line without its newline, or whatever came
};

// Reads one request line: at most `kMaxRequest` bytes ending with the one newline, nothing after
// it, within `limit`; stops at once when `wake` becomes readable.
Request read_request(int fd, int wake, std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once for the whole request, so a peer that sends single bytes cannot
    // extend its time.
    const auto end = clock::now() + limit;
    std::string got;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) return {Request::Malformed, got};
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {Request::Malformed, got};
        // The wake pipe is looked at before the peer's data, so a stop wins when both are ready.
        if (fds[1].revents) return {Request::Stopped, got};
        if (ready == 0) return {Request::Malformed, got};
        // One byte more than the limit, so that a line that is too long shows up as such instead
        // of being cut to a valid length.
        char buf[SingleInstance::kMaxRequest + 1];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // The receive does not block even if poll() reported data that is no longer there; the
        // loop then waits again for the time left.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return {Request::Malformed, got};  // closed before the end of the line
        got.append(buf, static_cast<std::size_t>(n));
        if (const auto newline = got.find('\n'); newline != std::string::npos) {
            // The newline has to be the last byte received: "activate\n" passes, while
            // "activate\nx" is malformed.
            if (newline + 1 != got.size() || got.size() > SingleInstance::kMaxRequest) {
                return {Request::Malformed, got};
            }
            got.pop_back();
            return {Request::Line, got};
        }
        // Without a newline by now, the complete line would exceed the limit, since the newline
        // counts towards it.
        if (got.size() >= SingleInstance::kMaxRequest) return {Request::Malformed, got};
    }
}

// What the running instance does with one request; the answer to send, if any.
std::string_view serve_request(const Request& request, MainThread& main, const InstanceRequests& requests) {
    if (request.kind != Request::Line) {
        log::line("[framework] ignored a malformed request from another launch: \"{}\"", shown(request.text));
        return {};
    }
    if (request.text == kActivate) {
        // Activation is only queued for the main thread, and the peer is told it was taken without
        // waiting for it to run. The handlers below are called right here on the listener thread,
        // and their result decides the answer.
        if (requests.activate) main.post(requests.activate);
        return kAnswerTaken;
    }
    if (const auto it = requests.others.find(request.text); it != requests.others.end()) {
        return it->second() ? kAnswerTaken : kAnswerRefused;
    }
    // A request with an argument: its name, a space and the argument (or the name alone).
    const std::string_view text = request.text;
    // The whole text is tried as a name first, with an empty argument, before it is split at a
    // space.
    if (const auto it = requests.with_argument.find(text); it != requests.with_argument.end()) {
        return it->second({}) ? kAnswerTaken : kAnswerRefused;
    }
    // Splitting at the last space lets a name contain spaces but not its argument: "open page 3"
    // gives "open page" and "3". A text ending in a space has no argument and falls through to the
    // unknown answer.
    if (const std::size_t space = text.rfind(' '); space != std::string_view::npos && space + 1 < text.size()) {
        if (const auto it = requests.with_argument.find(text.substr(0, space)); it != requests.with_argument.end()) {
            return it->second(text.substr(space + 1)) ? kAnswerTaken : kAnswerRefused;
        }
    }
    log::line("[framework] ignored an unknown request from another launch: \"{}\"", shown(request.text));
    return kAnswerUnknown;
}

// The listener: one connection at a time, until `wake` becomes readable.
void listen_for_launches(const std::stop_token& stop, int listen_fd, int wake, MainThread& main,
                         const InstanceRequests& requests) {
    while (!stop.stop_requested()) {
        // Waits without a time limit, so a stop request alone would go unnoticed; the destructor
        // therefore also writes to the wake pipe.
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Only a peer of the same user is heard.
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so it does not depend on anything the peer
        // sends. A failed query counts as another user.
        const bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
        if (!same_user) {
            log::line("[framework] ignored a connection of another user (user id {})", cred.uid);
            ::close(c);
            continue;
        }
        // The request is read whole (bounded wait) so the sender never writes into a closed socket.
        const Request request = read_request(c, wake, kRequestWait);
        if (request.kind == Request::Stopped) {
            ::close(c);
            return;
        }
        // An empty answer means that nothing is sent; the peer just sees the connection close.
        const std::string_view answer = serve_request(request, main, requests);
        if (!answer.empty()) {
            // The answer is a single attempt that neither blocks nor raises SIGPIPE, as a launch
            // that only activates may have closed its end already.
            const std::string line = std::string(answer) + "\n";
            (void)!::send(c, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(c);
    }
}

}  // namespace

expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                               MainThread& main,
                                                                               std::function<void()> on_second_launch,
                                                                               Role* role) {
    // The short form for programs that know no request but activation.
    InstanceRequests requests;
    requests.activate = std::move(on_second_launch);
    return acquire(identifier, main, std::move(requests), role);
}

// Has three outcomes: an object for the first instance, a null pointer without an error when the
// running instance was told, and an error otherwise. Callers must test for null even on success.
// `main` is used from the listener thread and must outlive the object.
expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& identifier,
                                                                               MainThread& main,
                                                                               InstanceRequests requests, Role* role) {
    auto runtime = runtime_dir();
    if (!runtime) return unexpected(runtime.error());
    fs::path dir = *runtime;
    fs::path lock_path = dir / (identifier + ".lock");
    fs::path sock_path = dir / (identifier + ".sock");
    std::unique_ptr<SingleInstance> si(new SingleInstance());
    // What counts is the lock on this descriptor, not the file's existence, so a file left by a
    // crash does no harm. Close-on-exec keeps the lock from passing to child processes and frees
    // it when restart() replaces the program.
    si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (si->lock_fd_ < 0) return unexpected("cannot open " + lock_path.string() + ": " + errno_text(errno));

    const auto address = socket_address(sock_path);
    if (!address) return unexpected(address.error());
    const sockaddr_un addr = *address;

    if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // Another instance runs: tell it, then step aside. It may hold the lock a moment
        // before it listens, so a refused connection is tried again for a while.
        if (role) *role = Role::Secondary;
        int last_error = 0;
        // 100 attempts with pauses of 20 ms give the running instance about two seconds to start
        // listening.
        for (int attempt = 0; attempt < 100; ++attempt) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return unexpected("cannot reach the running instance: " + errno_text(errno));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                const std::string msg = std::string(kActivate) + "\n";
                ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                // errno is saved at once because close() may overwrite it.
                int e = errno;
                ::close(fd);
                // The whole line has been handed over, which is enough here: the answer is not
                // read.
                if (n == static_cast<ssize_t>(msg.size())) return std::unique_ptr<SingleInstance>{};
                return unexpected("cannot reach the running instance: " + errno_text(e));
            }
            last_error = errno;
            ::close(fd);
            // Only these two errors fit an instance that is still starting: the socket file is
            // missing, or nobody listens on it yet. Other errors would not pass by waiting.
            if (last_error != ECONNREFUSED && last_error != ENOENT) break;
            ::usleep(20000);
        }
        return unexpected("cannot reach the running instance: " + errno_text(last_error));
    }
    // From here on this process holds the lock, so a socket file at this path is a leftover. It
    // has to go first, since bind() fails on an existing path.
    if (role) *role = Role::Primary;
    ::unlink(sock_path.c_str());
    si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (si->listen_fd_ < 0 || ::bind(si->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(si->listen_fd_, 8) != 0) {
        return unexpected("cannot listen on " + sock_path.string() + ": " + errno_text(errno));
    }
    ::chmod(sock_path.c_str(), 0600);
    si->socket_path_ = sock_path;
    // The pipe must exist before the listener starts, as the thread polls its reading end from the
    // first round.
    if (::pipe2(si->wake_pipe_, O_CLOEXEC) != 0) return unexpected("cannot create a pipe: " + errno_text(errno));
    // The thread gets plain copies of the descriptors and does not touch the object. In return the
    // destructor has to end the thread before closing them.
    int listen_fd = si->listen_fd_, wake = si->wake_pipe_[0];
    si->listener_ = StoppableLoop("second launches",
                                  [listen_fd, wake, &main, requests = std::move(requests)](std::stop_token stop) {
                                      listen_for_launches(stop, listen_fd, wake, main, requests);
                                  });
    return si;
}

SingleInstance::~SingleInstance() {
    // The listener sleeps in poll(): the pipe wakes it to see the stop.
    listener_.request_stop();
    // The stop is requested before this write, so the woken thread finds it set. One byte is
    // enough, as it is never read and keeps the pipe readable.
    if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
    (void)listener_.stop(std::chrono::milliseconds::max());
    // The thread has ended by now, so its descriptors can be closed without their numbers being
    // reused under it.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    for (int fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
    }
    // The lock goes last. Released earlier, it would let a new launch bind its socket at the same
    // path, and the unlink above could then remove that one.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// ---- pool ------------------------------------------------------------------------------------

ThreadPool::ThreadPool(unsigned threads) : limit_(std::max(1u, threads)) {}

// Waits until the queue is empty and no drain is running, because the drains use this object. Work
// still queued is carried out, not dropped.
ThreadPool::~ThreadPool() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return draining_ == 0 && queue_.empty(); });
}

// Queues the work and starts another drain if fewer than the limit are active. With a limit of 2,
// a third long task waits until one of the two drains comes back for it.
void ThreadPool::run(std::function<void()> work) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(work));
        if (draining_ >= limit_) return;  // a drain under way takes it in turn
        // The drain is counted under the same lock that queued the work, before it starts, so the
        // destructor cannot miss it.
        ++draining_;
    }
    // When the executor refuses, the caller's thread drains the queue itself; run() then returns
    // only after finding the queue empty.
    if (!voxtera::shared_executor().submit([this] { drain(); })) drain();
}

void ThreadPool::drain() {
    while (true) {
        // Declared inside the loop, so a finished task and what it captured are destroyed before
        // the next look at the queue.
        std::function<void()> work;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) {
                --draining_;
                // Notifying while the lock is held keeps the waiting destructor from returning,
                // and the condition variable from being destroyed, during the call.
                idle_.notify_all();
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception from one task is logged and the drain goes on; otherwise the count of
        // active drains would stay too high and the destructor would wait forever.
        try {
            work();
        } catch (const std::exception& e) {
            log::line("[framework] blocking work failed: {}", e.what());
        }
    }
}

// ---- opener ----------------------------------------------------------------------------------

std::vector<std::string> child_environment(const ChildEnvironment& changes) {
    // Copies the current environment without the names that change, then adds the new values. With
    // A=1 and B=2, the changes "A without a value" and "B to 3" leave only B=3, so no name ends up
    // listed twice because of a change.
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool changed =
            std::any_of(changes.begin(), changes.end(), [&](const auto& change) { return change.first == name; });
        if (!changed) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

// Success means that the helper program was started, not that it managed to open the address.
expected<void, std::string> XdgOpener::open(const std::string& url) {
    if (url.empty()) return unexpected(std::string("empty address"));
    // The address is passed as one argument without a shell, so it needs no quoting.
    std::vector<char*> argv = {const_cast<char*>(program_.c_str()), const_cast<char*>(url.c_str()), nullptr};
    std::vector<std::string> entries = child_environment(changes_);
    std::vector<char*> envp;
    // These pointers refer into `entries`, which must not change until the spawn call has
    // returned.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), envp.data());
    // posix_spawnp() returns the error number itself, so errno is not consulted here.
    if (rc != 0) return unexpected("cannot start " + program_ + ": " + errno_text(rc));
    // Reaped in the background; refused (the application is quitting), the child is left to
    // the system, which reaps it once this process has ended.
    (void)shared_executor().submit([pid] {
        int st = 0;
        // Holds an executor thread until the child ends; a wait broken by a signal is taken up
        // again.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    });
    return {};
}

// ---- process ---------------------------------------------------------------------------------

fs::path current_executable() {
    std::error_code ec;
    // The link leads to the running program whatever its argv[0] says. An empty path stands for
    // failure, which resource_dir() tests for.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : p;
}

// Looks for a "resources" directory beside the executable; nullopt also covers an executable whose
// path cannot be read.
std::optional<fs::path> resource_dir() {
    const fs::path exe = current_executable();
    if (exe.empty()) return std::nullopt;
    std::error_code ec;
    fs::path dir = exe.parent_path() / "resources";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

PosixProcess::PosixProcess(std::vector<std::string> argv, fs::path executable)
    : argv_(std::move(argv)), executable_(std::move(executable)) {}

void PosixProcess::exit(int code) {
    std::fflush(nullptr);
    // Runs the exit handlers and the destructors of static objects, but not those of locals still
    // on the stack.
    std::exit(code);
}

// Replaces the program in place, keeping the process id and the environment. It returns only when
// that fails, so a return always carries an error.
expected<void, std::string> PosixProcess::restart() {
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    // The new program expects at least its own name, so an empty list gets the executable's path
    // as argv[0].
    if (argv.empty()) argv.push_back(const_cast<char*>(executable_.c_str()));
    argv.push_back(nullptr);
    // Output still in the stdio buffers would be lost when the process image is replaced.
    std::fflush(nullptr);
    // Every descriptor the framework opens is close-on-exec; the new image starts clean.
    ::execve(executable_.c_str(), argv.data(), environ);
    return unexpected("Não foi possível reiniciar " + executable_.string() + ": " + errno_text(errno));
}

}  // namespace voxtera::framework
