// Dictionary correction of a one-minute transcript against growing term lists. Compare the
// per-call times across term counts (the work grows with words x keys).
//
// Large term lists: cleaning the list (trim, drop case-insensitive repeats) on every dictation
// and normalising it on every settings load and save. The time of 30,000 terms over that of
// 3,000 should stay near 10 (linear), not near 100.
#include "voxtera/config.hpp"
#include "voxtera/dictionary.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string transcript() {
    const char* words[] = {"deploy",   "the",       "kubernets", "cluster", "before", "the",
                           "postgres", "migration", "and",       "tell",    "blu",    "harber",
                           "about",    "r",         "and",       "d",       "budget", "tomorrow"};
    std::string t;
    for (int i = 0; i < 170; ++i) {
        if (!t.empty()) t += ' ';
        t += words[i % (sizeof words / sizeof *words)];
    }
    return t;
}

std::vector<std::string> terms(int n) {
    std::vector<std::string> out = {"Kubernetes", "PostgreSQL", "Blue Harbor", "R&D"};
    for (int i = 0; static_cast<int>(out.size()) < n; ++i) out.push_back("Term" + std::to_string(i) + " Name");
    return out;
}

void BM_Dictionary(benchmark::State& state) {
    const std::string text = transcript();
    const auto list = terms(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(voxtera::dictionary::apply_dictionary_terms_with_threshold(
            text, list, voxtera::dictionary::kPipelineThreshold));
    }
}
BENCHMARK(BM_Dictionary)->Arg(4)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// A one-word text that no key can match (the length gate skips every key): the cost is the
// term list's cleaning and key building.
void BM_LargeTermList(benchmark::State& state) {
    const auto list = terms(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(voxtera::dictionary::apply_dictionary_terms_with_threshold(
            "ok", list, voxtera::dictionary::kPipelineThreshold));
    }
}
BENCHMARK(BM_LargeTermList)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_NormalizeTermList(benchmark::State& state) {
    const auto list = terms(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(voxtera::config::normalize_dictionary_terms(list));
}
BENCHMARK(BM_NormalizeTermList)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
