// Cost of the home page's two history commands on a full history (200 lines), against the
// statistics pass alone over entries already in memory.
#include "voxtera/history.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

// Times three history calls against a temporary config folder filled with 200 transcripts. Each
// benchmark calls full_history() before its loop, so XDG_CONFIG_HOME already points at that folder
// when history is read and the filling is not timed.
struct FullHistory {
    std::filesystem::path root;
    FullHistory() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "voxtera-bench-XXXXXX").string();
        // mkdtemp replaces the X's inside tmpl itself, hence the writable data(); root takes its
        // own copy of the path before tmpl goes away.
        root = ::mkdtemp(tmpl.data());
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        for (int i = 0; i < 200; ++i) {
            (void)voxtera::history::append_transcript(
                "uma frase ditada de tamanho comum para a medição " + std::to_string(i), "fast", 4.5);
        }
    }
    ~FullHistory() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem error, which would
        // terminate the program from a destructor.
        std::filesystem::remove_all(root, ec);
    }
};

FullHistory& full_history() {
    // Built on the first call and shared afterwards, so repeated benchmark runs add no further
    // entries; removed at normal exit.
    static FullHistory h;
    return h;
}

void BM_ListRecent5(benchmark::State& state) {
    full_history();
    for (auto _ : state) benchmark::DoNotOptimize(voxtera::history::list_recent(5));
}
BENCHMARK(BM_ListRecent5);

void BM_ComputeStatsFromFile(benchmark::State& state) {
    full_history();
    for (auto _ : state) benchmark::DoNotOptimize(voxtera::history::compute_stats());
}
BENCHMARK(BM_ComputeStatsFromFile);

void BM_ComputeStatsInMemory(benchmark::State& state) {
    full_history();
    const auto entries = *voxtera::history::load_all();
    for (auto _ : state) benchmark::DoNotOptimize(voxtera::history::compute_stats_of(entries, 1700000000));
}
BENCHMARK(BM_ComputeStatsInMemory);

}  // namespace
