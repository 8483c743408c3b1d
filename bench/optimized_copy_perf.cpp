// The memory the engine's first dictation costs while the optimised copies of the model are
// made, with the copies made by a process of their own (the engine's way) and inside the
// engine's process, side by side:
//
//   VOXTERA_PARAKEET_MODEL_DIR=/path/to/full-size-model optimized_copy_perf [--rounds 3]
//
// Each round and configuration runs in a fresh process over a fresh folder holding links to the
// model files (so the copies are made beside them, in that folder): it loads the engine from the
// model files, transcribes 5 s, then makes the copies while a sampler reads, every 20 ms, the
// resident size of the process and of its child processes. Figures: the engine's resident size
// before the copies, its peak while they are made, the peak of the process making them, the
// peak of both together, and the time the copies took; then the load of a fresh process from
// the copies right after they were made, and of the next one; each as median (range, n).

#include "perf_support.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace voxtera;
using Clock = std::chrono::steady_clock;

double status_mb(const std::string& status_path, const char* key) {
    std::ifstream in(status_path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    }
    return 0;
}

// Resident size in MB of this process's child processes (those of every thread).
double children_mb() {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (long pid; in >> pid;) total += status_mb(fmt::format("/proc/{}/status", pid), "VmRSS:");
    }
    return total;
}

struct Figures {
    double loaded = 0, own_peak = 0, child_peak = 0, both_peak = 0, seconds = 0, load_right_after = 0,
           load_later = 0;
};

// Runs `self --load DIR`: seconds the engine's load from DIR took there (-1 on failure).
double timed_load(const char* self, const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(self, self, "--load", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text.empty() ? -1 : std::strtod(text.c_str(), nullptr);
}

int run_load(const fs::path& dir) {
    const auto start = Clock::now();
    auto engine = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(dir);
    if (!engine || engine->model().encoder_origin() != quillon::optimized_model::Origin::Copy) return 1;
    std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

int run_round(const char* self, const fs::path& model, bool apart) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("optimized-copy-perf-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}) {
        fs::create_symlink(fs::absolute(model / f), dir / f);
    }
    quillon::execution::ModelConfig config;
    config.make_copies_apart = apart;
    auto engine = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(dir, config);
    if (!engine) {
        std::fprintf(stderr, "%s\n", engine.error().display().c_str());
        return 1;
    }
    const auto samples = bench::as_float(bench::recording(model, 5));
    auto text = engine->transcribe_samples(samples, 16000, 1, std::nullopt);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().display().c_str());
        return 1;
    }
    Figures f;
    f.loaded = bench::resident_mb();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const double own = bench::resident_mb();
            const double children = children_mb();
            f.own_peak = std::max(f.own_peak, own);
            f.child_peak = std::max(f.child_peak, children);
            f.both_peak = std::max(f.both_peak, own + children);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = Clock::now();
    engine->finish_optimized_copies();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    // A fresh process loads from the copies just made, then another one.
    f.load_right_after = timed_load(self, dir);
    f.load_later = timed_load(self, dir);
    fs::remove_all(dir);
    std::printf("%.1f %.1f %.1f %.1f %.3f %.3f %.3f\n", f.loaded, f.own_peak, f.child_peak, f.both_peak, f.seconds,
                f.load_right_after, f.load_later);
    return 0;
}

std::optional<Figures> fresh_round(const char* self, bool apart) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(self, self, "--round", apart ? "apart" : "inside", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Figures f;
    std::istringstream in(text);
    if (!(in >> f.loaded >> f.own_peak >> f.child_peak >> f.both_peak >> f.seconds >> f.load_right_after >>
          f.load_later)) {
        return std::nullopt;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path model = bench::model_dir();
    if (argc == 3 && std::strcmp(argv[1], "--round") == 0) {
        return run_round(argv[0], model, std::strcmp(argv[2], "apart") == 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return run_load(argv[2]);
    int rounds = 3;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::atoi(argv[2]);

    std::map<std::string, std::vector<Figures>> results;
    for (int r = 0; r < rounds; ++r) {
        for (bool apart : {true, false}) {
            auto f = fresh_round(argv[0], apart);
            if (!f) {
                std::fprintf(stderr, "round %d (%s) failed\n", r, apart ? "apart" : "inside");
                return 1;
            }
            results[apart ? "apart" : "inside"].push_back(*f);
        }
    }
    std::printf("model: %s\n", model.c_str());
    for (const auto& [name, figures] : results) {
        auto column = [&](double Figures::*m) {
            std::vector<double> v;
            for (const auto& f : figures) v.push_back(f.*m);
            return bench::describe(bench::summarize(v));
        };
        auto seconds = [&](double Figures::*m) {
            std::vector<double> v;
            for (const auto& f : figures) v.push_back(f.*m);
            return bench::describe(bench::summarize(v), 2);
        };
        std::printf("%-6s engine before the copies %s MB; engine's peak while they are made %s MB;\n"
                    "       peak of the process making them %s MB; both together %s MB; copies made in %s s;\n"
                    "       a fresh load from them right after %s s, the next one %s s\n",
                    name.c_str(), column(&Figures::loaded).c_str(), column(&Figures::own_peak).c_str(),
                    column(&Figures::child_peak).c_str(), column(&Figures::both_peak).c_str(),
                    seconds(&Figures::seconds).c_str(), seconds(&Figures::load_right_after).c_str(),
                    seconds(&Figures::load_later).c_str());
    }
    return 0;
}
