// Key release to paste: the whole dictation job after the hotkey is released (speech gate,
// clean-up and WAV packaging, the speech front with its temporary WAV file, features, encoder,
// decoding, dictionary, history, paste) for recordings of 3, 10 and 60 s, warm and cold, next to
// the engine's own stage times of the same jobs.
//
//   VOXTERA_PARAKEET_MODEL_DIR=/work/perf-model local_road_perf [--warm-runs N] [--cold-runs N] [--seconds 3,10,60]
//
// The model is the folder named by VOXTERA_PARAKEET_MODEL_DIR (the full-size synthetic model
// gives real proportions), otherwise the speech engine's tone test models of this build tree;
// the recordings are speech-like noise for the first and the four tones for the second.
// With DISPLAY naming an X server with XTEST the real paste runs; without one a stand-in that
// only waits the paste's 30 ms pause takes its place.
//
// Warm: the engine is loaded and has transcribed a recording of each length before any timing.
// Cold: the engine is unloaded; as in the application, the key press starts the preload, the
// recording lasts its length (the program waits that long), and the time runs from the key
// release. Every job must end in success: any other final text stops the program with status 1.

#include "perf_support.hpp"

#include "voxtera/config.hpp"
#include "voxtera/dictation/pipeline.hpp"
#include "voxtera/paste.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace voxtera;
using Clock = std::chrono::steady_clock;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Job {
    double total_ms = 0;  // key release to the end of the paste
    double features_ms = 0;
    double encoder_ms = 0;
    double decoding_ms = 0;
};

struct Road {
    fs::path dir = fs::temp_directory_path() / fmt::format("voxtera-road-perf-{}", ::getpid());
    quillon::parakeet_tdt::ParakeetTDT* engine = nullptr;  // owned by the front while loaded
    std::vector<double> load_ms;
    std::shared_ptr<stt::parakeet::ParakeetStt> front;
    dictation::pipeline::Steps steps = dictation::pipeline::default_steps();
    config::Config config = config::default_config();
    bool real_paste = std::getenv("DISPLAY") != nullptr;

    explicit Road(const fs::path& model) {
        fs::create_directories(dir / "data");
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv(stt::parakeet::kModelDirEnv, model.c_str(), 1);
        stt::parakeet::Options options;
        options.temp_dir = dir / "tmp";
        options.hub_url = "http://127.0.0.1:9";
        options.idle_unload_after = std::chrono::hours(1);
        options.load_engine = [this](const fs::path& d)
            -> voxtera::expected<std::unique_ptr<quillon::transcriber::Transcriber>, quillon::Error> {
            const auto start = Clock::now();
            auto loaded = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(d);
            if (!loaded) return voxtera::unexpected(loaded.error());
            load_ms.push_back(ms(Clock::now() - start));
            auto owned = std::make_unique<quillon::parakeet_tdt::ParakeetTDT>(std::move(loaded).value());
            engine = owned.get();
            return std::unique_ptr<quillon::transcriber::Transcriber>(std::move(owned));
        };
        front = stt::parakeet::ParakeetStt::create(options);
        if (!real_paste) {
            steps.paste = [](const std::string& text) -> expected<void, std::string> {
                (void)text;
                std::this_thread::sleep_for(paste::kPasteSettleDelay);
                return {};
            };
        }
        steps.record_usage = [](const config::Config&, dictation::pipeline::UsageEvent) {};
    }
    ~Road() {
        front.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void wait_loaded() const {
        while (!front->engine_loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // One job from the key release on; a job that does not succeed ends the program.
    Job dictate(const std::vector<std::int16_t>& samples) {
        auto [progress, progress_rx] = dictation::channel<std::string>();
        const auto release = Clock::now();
        auto report = dictation::pipeline::run_pipeline(samples, false, config, *front, progress, 1.0, steps);
        const auto done = Clock::now();
        if (!report.usage || !report.usage->ok) {
            std::fprintf(stderr, "the dictation failed: %s\n", report.text.c_str());
            std::exit(1);
        }
        const quillon::parakeet_tdt::StageTimes& t = engine->last_stage_times();
        return {ms(done - release), ms(t.features), ms(t.encoder), ms(t.decoding)};
    }
};

std::vector<std::size_t> parse_seconds(const char* list) {
    std::vector<std::size_t> out;
    for (const char* p = list; *p;) {
        char* end = nullptr;
        out.push_back(std::strtoul(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
    }
    return out;
}

std::vector<double> field(const std::vector<Job>& jobs, double Job::*member) {
    std::vector<double> out;
    for (const Job& j : jobs) out.push_back(j.*member);
    return out;
}

void print_table(const char* title, const std::map<std::size_t, std::vector<Job>>& jobs) {
    std::printf("\n%s: ms, median (range, n)\n", title);
    std::printf("%6s  %-26s %-24s %-24s %-24s %-22s\n", "audio", "key release -> paste", "features", "encoder",
                "decoding", "rest (release->paste minus engine)");
    for (const auto& [seconds, list] : jobs) {
        std::vector<double> rest;
        for (const Job& j : list) rest.push_back(j.total_ms - j.features_ms - j.encoder_ms - j.decoding_ms);
        std::printf("%5zus  %-26s %-24s %-24s %-24s %-22s\n", seconds,
                    bench::describe(bench::summarize(field(list, &Job::total_ms)), 1).c_str(),
                    bench::describe(bench::summarize(field(list, &Job::features_ms)), 1).c_str(),
                    bench::describe(bench::summarize(field(list, &Job::encoder_ms)), 1).c_str(),
                    bench::describe(bench::summarize(field(list, &Job::decoding_ms)), 1).c_str(),
                    bench::describe(bench::summarize(rest), 1).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int warm_runs = 5, cold_runs = 3;
    std::vector<std::size_t> lengths{3, 10, 60};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--warm-runs") == 0)
            warm_runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--cold-runs") == 0)
            cold_runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            lengths = parse_seconds(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: local_road_perf [--warm-runs N] [--cold-runs N] [--seconds 3,10,60]\n");
            return 2;
        }
    }
    const fs::path model = bench::model_dir();
    Road road(model);
    std::printf("model: %s\npaste: %s\n", model.c_str(),
                road.real_paste ? "the real paste on $DISPLAY" : "no DISPLAY: a stand-in that waits the 30 ms pause");
    std::map<std::size_t, std::vector<std::int16_t>> recordings;
    for (std::size_t s : lengths) recordings[s] = bench::recording(model, s);

    // Warm: loaded before any timing, one untimed job per length.
    road.front->preload();
    road.wait_loaded();
    for (const auto& [s, samples] : recordings) road.dictate(samples);
    std::map<std::size_t, std::vector<Job>> warm;
    for (int r = 0; r < warm_runs; ++r) {
        for (const auto& [s, samples] : recordings) warm[s].push_back(road.dictate(samples));
    }
    print_table("Warm", warm);
    std::vector<double> overhead;
    if (warm.count(10)) {
        for (const Job& j : warm[10]) overhead.push_back(j.total_ms - j.encoder_ms - j.decoding_ms);
        std::printf(
            "warm 10 s: release->paste minus (encoder + decoding) of the same job: %s ms "
            "(allowance: 30 ms + the %lld ms paste pause)\n",
            bench::describe(bench::summarize(overhead), 1).c_str(),
            static_cast<long long>(paste::kPasteSettleDelay.count()));
    }
    std::fflush(stdout);

    // Cold: unloaded; the key press starts the preload and the recording takes its length.
    const std::size_t loads_before = road.load_ms.size();
    std::map<std::size_t, std::vector<Job>> cold;
    for (int r = 0; r < cold_runs; ++r) {
        for (const auto& [s, samples] : recordings) {
            road.front->unload();
            road.front->preload();
            std::this_thread::sleep_for(std::chrono::seconds(s));
            cold[s].push_back(road.dictate(samples));
        }
    }
    if (cold_runs > 0) {
        print_table("Cold (preload at the key press, the recording's length spoken before the release)", cold);
        const std::vector<double> loads(road.load_ms.begin() + static_cast<std::ptrdiff_t>(loads_before),
                                        road.load_ms.end());
        std::printf("cold loads: %s ms\n", bench::describe(bench::summarize(loads), 1).c_str());
    }
    return 0;
}
