// From a bound key to the running application: a desktop's key binding starts a program that
// hands the word to the running instance. Measured from the moment the program is started (as
// the compositor starts it) to the moment the instance's handler has the word, for the forwarding
// program `voxtera_hotkey` and, for comparison, `voxtera_desktop --hotkey` and /bin/true (start
// and end of the smallest program). The instance here is the real single-instance channel in
// this process, in a runtime folder of its own.
//
//   hotkey_forward_perf [runs]      (default 40; the executable gets a quarter of them)

#include "perf_support.hpp"

#include <framework/desktop.hpp>
#include <framework/fakes.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fw = voxtera::framework;

struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    Clock::time_point last;
};

pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Milliseconds from the start of `args` to the word's arrival (or to the program's end, when
// `arrives` is false), one per run.
std::vector<double> measure(Arrivals& arrivals, const std::vector<std::string>& args, int runs, bool arrives) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        std::size_t before;
        {
            std::lock_guard lock(arrivals.mutex);
            before = arrivals.count;
        }
        const auto t0 = Clock::now();
        const pid_t pid = start(args);
        if (pid < 0) break;
        Clock::time_point end;
        if (arrives) {
            std::unique_lock lock(arrivals.mutex);
            if (!arrivals.cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.count > before; })) break;
            end = arrivals.last;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!arrives) end = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - t0).count());
        // Key presses of a person are this far apart at the very least.
        ::usleep(20000);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    char folder[] = "/tmp/voxtera-forward-perf.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // a failed launch would otherwise notify

    Arrivals arrivals;
    fw::fakes::FakeMainThread main_thread;
    fw::InstanceRequests requests;
    for (const char* name : {"hotkey press", "hotkey release"}) {
        requests.with_argument[name] = [&](std::string_view) {
            std::lock_guard lock(arrivals.mutex);
            ++arrivals.count;
            arrivals.last = Clock::now();
            arrivals.cv.notify_all();
            return true;
        };
    }
    fw::SingleInstance::Role role;
    auto instance = fw::SingleInstance::acquire(VOXTERA_APP_IDENTIFIER, main_thread, std::move(requests), &role);
    if (!instance || role != fw::SingleInstance::Role::Primary) {
        fmt::print(stderr, "cannot listen as the instance\n");
        return 1;
    }

    using voxtera::bench::describe;
    using voxtera::bench::summarize;
    const auto forwarder = summarize(measure(arrivals, {VOXTERA_HOTKEY_FORWARDER, "press"}, runs, true));
    fmt::print("voxtera_hotkey press, start to the instance's handler: {} ms\n", describe(forwarder, 1));
#ifdef VOXTERA_DESKTOP_EXE
    const auto executable =
        summarize(measure(arrivals, {VOXTERA_DESKTOP_EXE, "--hotkey", "press"}, std::max(1, runs / 4), true));
    fmt::print("voxtera_desktop --hotkey press, start to the instance's handler: {} ms\n", describe(executable, 1));
#endif
    const auto baseline = summarize(measure(arrivals, {"/bin/true"}, runs, false));
    fmt::print("/bin/true, start to end: {} ms\n", describe(baseline, 1));
    instance->reset();
    std::filesystem::remove_all(folder);
    return 0;
}
