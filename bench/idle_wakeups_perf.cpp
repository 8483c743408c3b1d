// How often the application wakes up, and how much processor time it takes, while it waits in
// the tray: nothing recording, no job, the settings window closed.
//
//   idle_wakeups_perf [--runs N] [--seconds S] [--exe PATH]
//
// Each run starts the desktop executable with user folders of its own (onboarding done, the
// default settings) on the X server named by DISPLAY (run it under scripts/with-test-services.sh),
// waits for the settings window, closes it as a window manager's close button does, lets the
// start-up settle, and then watches the application's own process for S seconds (30 by default):
// the context switches of every thread (/proc/PID/task/*/status: each is a wake-up of that thread)
// and the processor time of every thread (/proc/PID/task/*/schedstat). The web engine's processes
// are not counted. Printed per run with the threads that woke, then as median and range.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "desktop_process.hpp"
#include "perf_support.hpp"

namespace {

using voxtera::bench::read_all;
using voxtera::bench::Summary;
using voxtera::bench::summarize;
using voxtera::bench::spawn;
using voxtera::bench::wait_exit;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#ifdef VOXTERA_DESKTOP_EXE
const char* const default_exe = VOXTERA_DESKTOP_EXE;
#else
const char* const default_exe = "";
#endif

// One thread's counters.
struct ThreadCounters {
    std::string name;
    long long switches = 0;  // voluntary and involuntary context switches
    long long cpu_ns = 0;
};

std::map<std::string, ThreadCounters> threads_of(pid_t pid) {
    std::map<std::string, ThreadCounters> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        ThreadCounters t;
        std::istringstream status(read_all(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Name:")) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                t.switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        std::istringstream(read_all(task.path() / "schedstat")) >> t.cpu_ns;
        out[task.path().filename().string()] = t;
    }
    return out;
}

bool until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The viewable top-level window titled "Voxtera" of process `pid`.
std::optional<Window> settings_window(Display* d, pid_t pid) {
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    std::optional<Window> found;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        if (found) return;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        pid_t owner = -1;
        if (pid_atom != None &&
            XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data && n == 1) {
            owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        char* name = nullptr;
        const bool titled = XFetchName(d, w, &name) && name && std::string(name) == "Voxtera";
        if (name) XFree(name);
        XWindowAttributes a;
        if (owner == pid && titled && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
            found = w;
            return;
        }
        if (depth > 2) return;
        Window r, p;
        Window* c = nullptr;
        unsigned int m = 0;
        if (!XQueryTree(d, w, &r, &p, &c, &m)) return;
        for (unsigned int i = 0; i < m; ++i) walk(c[i], depth + 1);
        if (c) XFree(c);
    };
    walk(DefaultRootWindow(d), 0);
    return found;
}

void close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

struct Run {
    double wakeups_per_s = 0;
    double core_percent = 0;
    std::vector<std::string> threads;  // the threads that woke, with their counts
};

std::optional<Run> one_run(Display* d, const std::string& exe, int seconds, int index) {
    const fs::path root = fs::temp_directory_path() / fmt::format("voxtera-idle-wakeups-{}-{}", ::getpid(), index);
    fs::remove_all(root);
    for (const char* dir : {"config/voxtera", "data", "cache", "run"}) fs::create_directories(root / dir);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::ofstream(root / "config/voxtera/config.toml") << "macos_onboarding_completed = true\n";
    const std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
    const fs::path log = root / "app.log";
    const pid_t pid = spawn(exe, env, log);
    if (pid <= 0) {
        fmt::print(stderr, "cannot start {}\n", exe);
        return std::nullopt;
    }
    std::optional<Run> run;
    std::optional<Window> win;
    if (until(60s, [&] { return (win = settings_window(d, pid)).has_value(); })) {
        std::this_thread::sleep_for(5s);  // the page loads and the start-up's reveal
        close_window(d, *win);
        until(10s, [&] { return !settings_window(d, pid); });
        std::this_thread::sleep_for(10s);  // the start-up's last work settles
        if (settings_window(d, pid)) close_window(d, *win);
        const auto before = threads_of(pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto after = threads_of(pid);
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        Run r;
        long long switches = 0, cpu_ns = 0;
        for (const auto& [tid, now] : after) {
            const auto was = before.find(tid);
            const long long s = now.switches - (was != before.end() ? was->second.switches : 0);
            const long long c = now.cpu_ns - (was != before.end() ? was->second.cpu_ns : 0);
            switches += s;
            cpu_ns += c;
            if (s > 0) r.threads.push_back(fmt::format("{} ({}): {}", now.name, tid, s));
        }
        r.wakeups_per_s = static_cast<double>(switches) / elapsed;
        r.core_percent = static_cast<double>(cpu_ns) / 1e9 / elapsed * 100.0;
        run = r;
    } else {
        fmt::print(stderr, "run {}: the settings window never showed; the application said:\n{}\n", index,
                   read_all(log));
    }
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 20s)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 5s);
    }
    fs::remove_all(root);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5, seconds = 30;
    std::string exe = default_exe;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else if (flag == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (flag == "--exe") {
            exe = argv[i + 1];
        } else {
            fmt::print(stderr, "usage: {} [--runs N] [--seconds S] [--exe PATH]\n", argv[0]);
            return 2;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    // A window that goes away while the tree is walked is only skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (exe.empty() || !d) {
        fmt::print(stderr, "needs the desktop executable (--exe) and an X server (DISPLAY)\n");
        return 2;
    }
    std::vector<double> wakeups, cpu;
    for (int i = 0; i < runs; ++i) {
        auto r = one_run(d, exe, seconds, i);
        if (!r) continue;
        fmt::print("run {}: {:.2f} wake-ups/s, {:.3f} % of a core over {} s; threads that woke: {}\n", i,
                   r->wakeups_per_s, r->core_percent, seconds,
                   r->threads.empty() ? std::string("none") : fmt::format("{}", fmt::join(r->threads, ", ")));
        wakeups.push_back(r->wakeups_per_s);
        cpu.push_back(r->core_percent);
    }
    XCloseDisplay(d);
    if (wakeups.empty()) return 1;
    const Summary w = summarize(wakeups), c = summarize(cpu);
    fmt::print("idle wake-ups per second: median {:.2f} (range {:.2f}-{:.2f}), n={}\n", w.median, w.min, w.max,
               wakeups.size());
    fmt::print("idle processor time, % of one core: median {:.3f} (range {:.3f}-{:.3f}), n={}\n", c.median, c.min,
               c.max, cpu.size());
    return 0;
}
