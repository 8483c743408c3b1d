// The memory of the application while it waits in the tray, and how long the settings window
// takes to come back.
//
//   idle_memory_perf [--runs N] [--hidden-seconds S] [--exe PATH]
//
// Each run starts the desktop executable with user folders of its own (onboarding done) on the X
// server named by DISPLAY (run it under scripts/with-test-services.sh), waits until the settings
// window shows its page, measures, closes the window as the window manager's close button does,
// waits S seconds (120 by default) and measures again: the proportional set size (PSS) and the
// resident size of the application's own process and of every process it started (the web
// engine's), summed and per process. Then a second launch brings the window back; the time from
// that launch to the window being mapped and to its page being seen on screen is the reopening
// time; from the first launch to the same two moments is the start-up time. A window that comes
// into sight before its page has painted shows as a blank first look. Every figure is printed per
// run and as median and range over the runs. Under a window manager, start one on the same
// display first (such as `mutter --x11 --replace`).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- processes ---------------------------------------------------------------------------

struct ProcMemory {
    std::string name;
    double pss_mib = 0, rss_mib = 0;
};

// The process and every descendant of it.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_all(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children.emplace(ppid, static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    return out;
}

std::optional<ProcMemory> memory_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    if (!in) return std::nullopt;
    ProcMemory m;
    m.name = read_all(fmt::format("/proc/{}/comm", pid));
    while (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    for (std::string line; std::getline(in, line);) {
        double kib = 0;
        if (std::sscanf(line.c_str(), "Pss: %lf kB", &kib) == 1) m.pss_mib = kib / 1024;
        if (std::sscanf(line.c_str(), "Rss: %lf kB", &kib) == 1) m.rss_mib = kib / 1024;
    }
    return m;
}

struct TreeMemory {
    double pss_mib = 0, rss_mib = 0;
    std::vector<ProcMemory> processes;
};
TreeMemory tree_memory(pid_t root) {
    TreeMemory t;
    for (pid_t p : process_tree(root)) {
        if (auto m = memory_of(p)) {
            t.pss_mib += m->pss_mib;
            t.rss_mib += m->rss_mib;
            t.processes.push_back(*m);
        }
    }
    return t;
}

std::string describe(const TreeMemory& t) {
    std::string out = fmt::format("PSS {:.0f} MiB, RSS {:.0f} MiB (", t.pss_mib, t.rss_mib);
    for (std::size_t i = 0; i < t.processes.size(); ++i) {
        out += fmt::format("{}{} {:.0f}/{:.0f}", i ? ", " : "", t.processes[i].name, t.processes[i].pss_mib,
                           t.processes[i].rss_mib);
    }
    return out + ")";
}

// ---- the X server ------------------------------------------------------------------------

struct X {
    Display* d = XOpenDisplay(nullptr);
    ~X() {
        if (d) XCloseDisplay(d);
    }

    pid_t pid_of(Window w) {
        Atom prop = XInternAtom(d, "_NET_WM_PID", True);
        if (prop == None) return -1;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && n == 1) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        return pid;
    }
    std::string name_of(Window w) {
        char* name = nullptr;
        std::string out;
        if (XFetchName(d, w, &name) && name) out = name;
        if (name) XFree(name);
        return out;
    }
    // The largest top-level window titled `title` of process `pid` (the toolkit keeps small
    // unmapped helpers of the same name).
    std::optional<Window> find(pid_t pid, const std::string& title) {
        Window root_ret, parent;
        Window* kids = nullptr;
        unsigned int n = 0;
        std::optional<Window> found;
        long best = 0;
        std::function<void(Window, int)> walk = [&](Window w, int depth) {
            if (pid_of(w) == pid && name_of(w) == title) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, w, &a) && static_cast<long>(a.width) * a.height > best) {
                    best = static_cast<long>(a.width) * a.height;
                    found = w;
                }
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
        if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) {
            for (unsigned int i = 0; i < n; ++i) walk(kids[i], 1);
            if (kids) XFree(kids);
        }
        return found;
    }
    bool viewable(Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    }
    // Mapped and on the screen (a window waiting for its page is mapped beyond the screen's edge).
    bool in_sight(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return x + a.width > 0 && y + a.height > 0 && x < DisplayWidth(d, DefaultScreen(d)) &&
               y < DisplayHeight(d, DefaultScreen(d));
    }
    // Pixels of the window with a channel above 150 (text and pictures on the dark page).
    int lit_pixels(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return -1;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
        const int x0 = std::max(0, x), y0 = std::max(0, y);
        const int x1 = std::min(sw, x + a.width), y1 = std::min(sh, y + a.height);
        if (x1 <= x0 || y1 <= y0) return 0;
        XImage* img = XGetImage(d, DefaultRootWindow(d), x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
        if (!img) return -1;
        int lit = 0;
        for (int yy = 0; yy < img->height; ++yy) {
            for (int xx = 0; xx < img->width; ++xx) {
                const unsigned long p = XGetPixel(img, xx, yy);
                if (((p >> 16) & 0xff) > 150 || ((p >> 8) & 0xff) > 150 || (p & 0xff) > 150) ++lit;
            }
        }
        XDestroyImage(img);
        return lit;
    }
    void close(Window w) {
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
};

bool until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

constexpr int content_pixels = 400;  // the sidebar's words and the home page's heading give thousands

struct Run {
    TreeMemory shown, hidden;
    double start_mapped_ms = -1, start_content_ms = -1;
    bool start_blank_first_frame = false;
    double reopen_mapped_ms = -1, reopen_content_ms = -1;
    bool blank_first_frame = false;
    std::vector<std::string> notes;
};

std::optional<Run> one_run(X& x, const std::string& exe, int hidden_seconds, int index) {
    const fs::path root = fs::temp_directory_path() / fmt::format("voxtera-idle-memory-{}-{}", ::getpid(), index);
    fs::remove_all(root);
    for (const char* d : {"config/voxtera", "data", "cache", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::ofstream(root / "config/voxtera/config.toml") << "macos_onboarding_completed = true\nmic_device = \"none\"\n";
    const std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
    const fs::path log = root / "app.log";
    const auto launched = Clock::now();
    const pid_t pid = spawn(exe, env, log);
    if (pid <= 0) {
        fmt::print(stderr, "cannot start {}\n", exe);
        return std::nullopt;
    }
    Run run;
    std::optional<Window> win;
    const char* stage = "the settings window never showed";
    bool ok = until(60s, [&] { return (win = x.find(pid, "Voxtera")) && x.viewable(*win); });
    if (ok) {
        stage = "the settings window showed no page";
        if (until(30s, [&] { return x.in_sight(*win); })) {
            run.start_mapped_ms = ms_since(launched);
            const int first = x.lit_pixels(*win);
            run.start_blank_first_frame = first >= 0 && first <= content_pixels;
        }
        ok = until(30s, [&] { return x.lit_pixels(*win) > content_pixels; });
        if (ok) run.start_content_ms = ms_since(launched);
    }
    if (ok) {
        std::this_thread::sleep_for(5s);  // past the start-up's reveal and the page's idle loads
        run.shown = tree_memory(pid);
        x.close(*win);
        stage = "closing did not hide the settings window";
        ok = until(10s, [&] { return !x.viewable(*win); });
    }
    if (ok) {
        // Hidden for the whole period: a page still starting up may show its window once more
        // after the close; it is closed again and the period starts over.
        auto hidden_since = Clock::now();
        while (Clock::now() - hidden_since < std::chrono::seconds(hidden_seconds)) {
            std::this_thread::sleep_for(250ms);
            if (x.in_sight(*win)) {
                run.notes.push_back("the window came back by itself; closed again");
                x.close(*win);
                until(10s, [&] { return !x.viewable(*win); });
                hidden_since = Clock::now();
            }
        }
        run.hidden = tree_memory(pid);
        // A second launch brings the window back.
        const auto t0 = Clock::now();
        const pid_t second = spawn(exe, env, log);
        std::optional<Window> back;
        stage = "a second launch did not bring the window back";
        ok = until(30s, [&] { return (back = x.find(pid, "Voxtera")) && x.in_sight(*back); });
        if (ok) {
            run.reopen_mapped_ms = ms_since(t0);
            const int first = x.lit_pixels(*back);
            run.blank_first_frame = first >= 0 && first <= content_pixels;
            stage = "the window came back without its page";
            ok = until(30s, [&] { return x.lit_pixels(*back) > content_pixels; });
            if (ok) run.reopen_content_ms = ms_since(t0);
        }
        if (second > 0 && !wait_exit(second, 10s)) ::kill(second, SIGKILL);
    }
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 20s)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 5s);
    }
    if (!ok) {
        fmt::print(stderr, "run {} failed: {}; the application said:\n{}\n", index, stage, read_all(log));
        return std::nullopt;
    }
    // What the window framework said about the windows (pages released and taken up again).
    std::istringstream said(read_all(log));
    for (std::string line; std::getline(said, line);) {
        if (line.starts_with("[framework] window")) run.notes.push_back(line);
    }
    fs::remove_all(root);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5, hidden_seconds = 120;
    std::string exe = default_exe;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (flag == "--hidden-seconds")
            hidden_seconds = std::atoi(argv[i + 1]);
        else if (flag == "--exe")
            exe = argv[i + 1];
        else {
            fmt::print(stderr, "usage: idle_memory_perf [--runs N] [--hidden-seconds S] [--exe PATH]\n");
            return 2;
        }
    }
    // Windows come and go while the program looks at them (the toolkit's helpers): such errors
    // only mean "that window is gone".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    X x;
    if (!x.d) {
        fmt::print(stderr, "no X display: run under scripts/with-test-services.sh\n");
        return 2;
    }
    if (exe.empty() || !fs::exists(exe)) {
        fmt::print(stderr, "no desktop executable at '{}' (give --exe)\n", exe);
        return 2;
    }
    fmt::print("{} runs of {}, settings window hidden {} s\n", runs, exe, hidden_seconds);
    std::vector<double> shown_pss, hidden_pss, hidden_rss, mapped, content, start_mapped, start_content;
    int blank = 0, start_blank = 0;
    for (int i = 0; i < runs; ++i) {
        auto r = one_run(x, exe, hidden_seconds, i);
        if (!r) return 1;
        fmt::print(
            "run {}: started: in sight {:.0f} ms, page seen {:.0f} ms{}\n       shown {}\n       hidden {}\n"
            "       reopened: in sight {:.0f} ms, page seen {:.0f} ms{}\n",
            i + 1, r->start_mapped_ms, r->start_content_ms, r->start_blank_first_frame ? " (first look blank)" : "",
            describe(r->shown), describe(r->hidden), r->reopen_mapped_ms, r->reopen_content_ms,
            r->blank_first_frame ? " (first look blank)" : "");
        for (const auto& note : r->notes) fmt::print("       {}\n", note);
        std::fflush(stdout);
        shown_pss.push_back(r->shown.pss_mib);
        hidden_pss.push_back(r->hidden.pss_mib);
        hidden_rss.push_back(r->hidden.rss_mib);
        start_mapped.push_back(r->start_mapped_ms);
        start_content.push_back(r->start_content_ms);
        start_blank += r->start_blank_first_frame;
        mapped.push_back(r->reopen_mapped_ms);
        content.push_back(r->reopen_content_ms);
        blank += r->blank_first_frame;
    }
    auto line = [&](const char* what, const std::vector<double>& v, const char* unit) {
        const Summary s = summarize(v);
        fmt::print("{:<34} median {:.0f} {}, range {:.0f}-{:.0f} {}, {} runs\n", what, s.median, unit, s.min, s.max,
                   unit, v.size());
    };
    line("PSS, window shown", shown_pss, "MiB");
    line("PSS, window hidden", hidden_pss, "MiB");
    line("RSS, window hidden", hidden_rss, "MiB");
    line("start: window in sight", start_mapped, "ms");
    line("start: page seen", start_content, "ms");
    fmt::print("starts whose first look was blank: {} of {}\n", start_blank, runs);
    line("reopening: window in sight", mapped, "ms");
    line("reopening: page seen", content, "ms");
    fmt::print("reopenings whose first look was blank: {} of {}\n", blank, runs);
    return 0;
}
