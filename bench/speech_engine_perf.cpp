// The engine's memory, load time and model speed in several session configurations, side by
// side in one run:
//
//   before  weight prepacking for both sessions (the configuration the engine had before)
//   after   the engine's configuration: no prepacking for the encoder, prepacking for the
//           decoder-joint
//   none    no prepacking for either session (with --configs, to see what the decoder-joint
//           gains from it)
//
//   VOXTERA_PARAKEET_MODEL_DIR=/work/perf-model speech_engine_perf [--configs before,after]
//       [--load-rounds 6] [--memory-rounds 4] [--long-rounds 2] [--speed-rounds 8]
//
// Three phases, each alternating the configurations round by round:
//   load    a fresh process loads the engine and exits: load time and resident size;
//   memory  a fresh process goes through the speech front as the application does (preload,
//           a 10 s transcription, in the first --long-rounds rounds a 120 s one, then a manual
//           or, every other round, the idle unload) and reports the resident size at each step;
//   speed   one process holds an engine of every configuration and runs their encoders and
//           decoding loops on the same 3 s and 10 s of audio in turn, so that each round compares
//           them under the same load of the machine.
// Loads and memory are measured in fresh processes so that one configuration's memory never
// shows in another's. Each figure is given as median (range, n); each ratio against the first
// configuration is the median (range) of the ratios within a round. The program ends with
// status 1 when the configurations do not transcribe to the same text with the same encoder
// output.

#include "perf_support.hpp"

#include "voxtera/audio/wav.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace voxtera;
using Clock = std::chrono::steady_clock;
using quillon::parakeet_tdt::ParakeetTDT;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

quillon::execution::ModelConfig config_named(const std::string& name) {
    quillon::execution::ModelConfig config;
    if (name == "before") config.encoder.prepack_weights = true;
    if (name == "none") config.decoder_joint.prepack_weights = false;
    return config;
}

// FNV-1a over the bytes of the values: equal fingerprints, equal encoder outputs.
std::uint64_t fingerprint(const std::vector<float>& values) {
    std::uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    for (std::size_t i = 0; i < values.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

int report_failure(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Children: each prints "key value" lines on standard output.

int load_child(const std::string& config) {
    const double rss_start = bench::resident_mb();
    const auto start = Clock::now();
    auto engine = ParakeetTDT::from_pretrained(bench::model_dir(), config_named(config));
    if (!engine) return report_failure(engine.error().display());
    std::printf("load_ms %.1f\nrss_start %.1f\nrss_loaded %.1f\n", ms_since(start), rss_start, bench::resident_mb());
    return 0;
}

int memory_child(const std::string& config, bool long_utterance, bool idle_unload) {
    const double rss_start = bench::resident_mb();
    const fs::path dir = bench::model_dir();
    const fs::path scratch_dir = fs::temp_directory_path() / fmt::format("voxtera-engine-perf-{}", ::getpid());
    ParakeetTDT* engine = nullptr;
    stt::parakeet::Options options;
    options.temp_dir = scratch_dir;
    options.hub_url = "http://127.0.0.1:9";
    options.idle_unload_after = idle_unload ? std::chrono::seconds(1) : std::chrono::hours(1);
    options.load_engine = [&](const fs::path& d)
        -> quillon::Result<std::unique_ptr<quillon::transcriber::Transcriber>> {
        auto loaded = ParakeetTDT::from_pretrained(d, config_named(config));
        if (!loaded) return loaded.error();
        auto owned = std::make_unique<ParakeetTDT>(std::move(loaded).value());
        engine = owned.get();
        return std::unique_ptr<quillon::transcriber::Transcriber>(std::move(owned));
    };
    ::setenv(stt::parakeet::kModelDirEnv, dir.c_str(), 1);
    auto front = stt::parakeet::ParakeetStt::create(options);

    front->preload();
    while (!front->engine_loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double rss_loaded = bench::resident_mb();

    std::string text;
    auto transcribe = [&](std::size_t seconds) -> bool {
        auto wav = audio::wav::wrap_in_wav(bench::recording(dir, seconds));
        if (!wav) return report_failure(wav.error()), false;
        auto result = front->transcribe_wav({wav->data(), wav->size()});
        if (!result) return report_failure("transcription failed: " + result.error()), false;
        text = result.value();
        return true;
    };
    if (!transcribe(10)) return 1;
    std::printf("text %s\n", text.c_str());
    std::printf("rss_after_10s %.1f\n", bench::resident_mb());
    if (long_utterance) {
        if (!transcribe(120)) return 1;
        std::printf("rss_after_120s %.1f\nencoder_120s_ms %.1f\nfeature_buffers_mb %.1f\n", bench::resident_mb(),
                    std::chrono::duration<double, std::milli>(engine->last_stage_times().encoder).count(),
                    static_cast<double>(engine->feature_scratch().capacity_bytes()) / (1024.0 * 1024.0));
    }

    const auto unload_start = Clock::now();
    if (idle_unload) {
        // The idle unload that the last transcription scheduled.
        while (front->engine_loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
        front->unload();
    }
    const double unload_ms = ms_since(unload_start);
    const double rss_unloaded = bench::resident_mb();
    front.reset();
    std::error_code ec;
    fs::remove_all(scratch_dir, ec);

    std::printf("rss_start %.1f\nrss_loaded %.1f\n", rss_start, rss_loaded);
    std::printf("%s %.1f\n", idle_unload ? "rss_idle_unloaded" : "rss_manual_unloaded", rss_unloaded);
    std::printf("%s %.1f\n", idle_unload ? "idle_unload_wait_ms" : "manual_unload_ms", unload_ms);
    std::printf("unloaded_minus_start %.1f\n", rss_unloaded - rss_start);
    return 0;
}

int speed_child(const std::vector<std::string>& configs, int rounds) {
    std::vector<ParakeetTDT> engines;
    for (const std::string& c : configs) {
        auto engine = ParakeetTDT::from_pretrained(bench::model_dir(), config_named(c));
        if (!engine) return report_failure(engine.error().display());
        engines.push_back(std::move(engine).value());
    }
    // The encoder's cost is not proportional to the length: short recordings show most of
    // what a configuration adds to each run.
    for (const std::size_t seconds : {3, 10}) {
        quillon::audio::FeatureScratch scratch;
        const auto samples = bench::as_float(bench::recording(bench::model_dir(), seconds));
        auto frames = quillon::audio::compute_features(samples, 16000, 1, engines[0].preprocessor_config(),
                                                       engines[0].feature_cache(), scratch);
        if (!frames) return report_failure(frames.error().display());
        // Every engine runs once before timing (its first run at a length plans and grows its memory).
        for (std::size_t i = 0; i < engines.size(); ++i) {
            auto encoded = engines[i].model().run_encoder_band_major(scratch.band_major(), scratch.bands(), *frames);
            if (!encoded) return report_failure(encoded.error().display());
            std::printf("encoder_fingerprint %s %zu %llu\n", configs[i].c_str(), seconds,
                        static_cast<unsigned long long>(fingerprint(encoded->data)));
        }
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t k = 0; k < engines.size(); ++k) {
                const std::size_t i = (static_cast<std::size_t>(r) + k) % engines.size();
                auto start = Clock::now();
                auto encoded =
                    engines[i].model().run_encoder_band_major(scratch.band_major(), scratch.bands(), *frames);
                if (!encoded) return report_failure(encoded.error().display());
                const double encoder_ms = ms_since(start);
                // The decoding loop is short: the median of five runs stands for the round.
                std::vector<double> decoding_ms;
                for (int d = 0; d < 5; ++d) {
                    start = Clock::now();
                    auto decoded = engines[i].model().decode(encoded.value());
                    if (!decoded) return report_failure(decoded.error().display());
                    decoding_ms.push_back(ms_since(start));
                }
                std::printf("encoder_%zus_ms %s %d %.2f\ndecoding_%zus_ms %s %d %.2f\n", seconds, configs[i].c_str(), r,
                            encoder_ms, seconds, configs[i].c_str(), r, bench::summarize(decoding_ms).median);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The parent

std::vector<std::string> run_child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(3);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<const char*> argv{exe.c_str(), "--child"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measurement (--child %s ...) failed\n", args.front().c_str());
        std::exit(1);
    }
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// figures[key][config][round] = value
using Figures = std::map<std::string, std::map<std::string, std::map<int, double>>>;

void record(Figures& f, const std::string& config, int round, const std::vector<std::string>& lines,
            std::map<std::string, std::string>& texts) {
    for (const std::string& line : lines) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space);
        if (key == "text") {
            texts[config + " " + std::to_string(round)] = line.substr(space + 1);
        } else {
            f[key][config][round] = std::stod(line.substr(space + 1));
        }
    }
}

void print_rows(const Figures& f, const std::vector<std::string>& configs,
                const std::vector<std::pair<const char*, const char*>>& rows) {
    for (const auto& [key, label] : rows) {
        auto it = f.find(key);
        if (it == f.end()) continue;
        const int decimals = std::strstr(key, "_ms") ? 1 : 0;
        std::printf("%-44s", label);
        for (const std::string& c : configs) {
            std::vector<double> values;
            if (it->second.count(c)) {
                for (const auto& [round, v] : it->second.at(c)) values.push_back(v);
            }
            std::printf(" %-30s", bench::describe(bench::summarize(values), decimals).c_str());
        }
        for (std::size_t k = 1; k < configs.size(); ++k) {
            std::vector<double> ratios;
            if (it->second.count(configs[0]) && it->second.count(configs[k])) {
                const auto& base = it->second.at(configs[0]);
                for (const auto& [round, v] : it->second.at(configs[k])) {
                    if (base.count(round) && base.at(round) != 0) ratios.push_back(v / base.at(round));
                }
            }
            std::printf(" %-24s", bench::describe(bench::summarize(ratios), 2).c_str());
        }
        std::printf("\n");
    }
}

void print_header(const char* title, const std::vector<std::string>& configs) {
    std::printf("\n%-44s", title);
    for (const std::string& c : configs) std::printf(" %-30s", c.c_str());
    for (std::size_t k = 1; k < configs.size(); ++k) {
        std::printf(" %-24s", (configs[k] + "/" + configs[0] + " per round").c_str());
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string kind = argv[2];
        if (kind == "load" && argc == 4) return load_child(argv[3]);
        if (kind == "memory" && argc == 6) {
            return memory_child(argv[3], std::strcmp(argv[4], "long") == 0, std::strcmp(argv[5], "idle") == 0);
        }
        if (kind == "speed" && argc == 5) {
            std::vector<std::string> configs;
            std::istringstream list(argv[3]);
            for (std::string c; std::getline(list, c, ',');) configs.push_back(c);
            return speed_child(configs, std::atoi(argv[4]));
        }
        return report_failure("bad child arguments");
    }
    std::vector<std::string> configs{"before", "after"};
    std::string config_list = "before,after";
    int load_rounds = 6, memory_rounds = 4, long_rounds = 2, speed_rounds = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--configs") {
            config_list = argv[i + 1];
            configs.clear();
            std::istringstream list(config_list);
            for (std::string c; std::getline(list, c, ',');) configs.push_back(c);
        } else if (option == "--load-rounds") {
            load_rounds = std::atoi(argv[i + 1]);
        } else if (option == "--memory-rounds") {
            memory_rounds = std::atoi(argv[i + 1]);
        } else if (option == "--long-rounds") {
            long_rounds = std::atoi(argv[i + 1]);
        } else if (option == "--speed-rounds") {
            speed_rounds = std::atoi(argv[i + 1]);
        } else {
            return report_failure("usage: speech_engine_perf [--configs before,after,none] [--load-rounds N] "
                        "[--memory-rounds N] [--long-rounds N] [--speed-rounds N]");
        }
    }
    for (const std::string& c : configs) {
        if (c != "before" && c != "after" && c != "none") return report_failure("no configuration " + c);
    }
    std::printf("model: %s\n", bench::model_dir().c_str());
    std::fflush(stdout);

    Figures figures;
    std::map<std::string, std::string> texts;
    auto rotate = [&](int round, std::size_t k) -> const std::string& {
        return configs[(static_cast<std::size_t>(round) + k) % configs.size()];
    };
    for (int r = 0; r < load_rounds; ++r) {
        for (std::size_t k = 0; k < configs.size(); ++k) {
            record(figures, rotate(r, k), r, run_child({"load", rotate(r, k)}), texts);
        }
    }
    for (int r = 0; r < memory_rounds; ++r) {
        const bool idle = r % 2 == 1;
        for (std::size_t k = 0; k < configs.size(); ++k) {
            const std::string& c = rotate(r, k);
            const auto lines = run_child({"memory", c, r < long_rounds ? "long" : "short", idle ? "idle" : "manual"});
            Figures one;
            record(one, c, r, lines, texts);
            for (auto& [key, by_config] : one) {
                if (key == "rss_start" || key == "rss_loaded") figures["memory_" + key][c][r] = by_config[c][r];
                else figures[key][c][r] = by_config[c][r];
            }
            if (one.count("rss_after_120s")) {
                figures["long_growth"][c][r] = one["rss_after_120s"][c][r] - one["rss_loaded"][c][r];
            }
        }
        std::printf("memory round %d of %d done\n", r + 1, memory_rounds);
        std::fflush(stdout);
    }
    std::map<std::string, std::map<std::string, std::string>> fingerprints;  // [seconds][config]
    if (speed_rounds > 0) {
        for (const std::string& line : run_child({"speed", config_list, std::to_string(speed_rounds)})) {
            std::istringstream in(line);
            std::string key, config;
            in >> key >> config;
            if (key == "encoder_fingerprint") {
                std::string seconds;
                in >> seconds;
                in >> fingerprints[seconds][config];
            } else {
                int round = 0;
                double value = 0;
                in >> round >> value;
                figures[key][config][round] = value;
            }
        }
    }

    print_header("load (fresh process each)", configs);
    print_rows(figures, configs,
               {{"load_ms", "load, ms"}, {"rss_start", "RSS before the load, MB"}, {"rss_loaded", "RSS loaded, MB"}});
    print_header("memory through the speech front", configs);
    print_rows(figures, configs,
               {{"memory_rss_start", "RSS before the first load, MB"},
                {"memory_rss_loaded", "RSS loaded (both sessions), MB"},
                {"rss_after_10s", "RSS after a 10 s transcription, MB"},
                {"rss_after_120s", "RSS after a 120 s transcription, MB"},
                {"long_growth", "  growth over loaded, MB"},
                {"feature_buffers_mb", "  of which the engine's feature buffers, MB"},
                {"rss_manual_unloaded", "RSS after a manual unload, MB"},
                {"rss_idle_unloaded", "RSS after the idle unload, MB"},
                {"unloaded_minus_start", "  unloaded minus before the first load, MB"},
                {"manual_unload_ms", "manual unload (release and trim), ms"},
                {"idle_unload_wait_ms", "wait for the idle unload (1 s idle), ms"},
                {"encoder_120s_ms", "encoder, 120 s of audio, ms"}});
    print_header("speed (one process, alternating)", configs);
    print_rows(figures, configs,
               {{"encoder_3s_ms", "encoder, 3 s of audio, ms"},
                {"encoder_10s_ms", "encoder, 10 s of audio, ms"},
                {"decoding_3s_ms", "decoding loop, 3 s of audio, ms"},
                {"decoding_10s_ms", "decoding loop, 10 s of audio, ms"}});

    bool same = true;
    for (const auto& [who, text] : texts) same = same && text == texts.begin()->second;
    std::size_t outputs = 0;
    for (const auto& [seconds, by_config] : fingerprints) {
        for (const auto& [config, print] : by_config) same = same && print == by_config.begin()->second;
        outputs += by_config.size();
    }
    std::printf("\nsame transcription (%zu jobs) and encoder output (%zu runs): %s\n", texts.size(), outputs,
                same ? "yes" : "NO");
    return same ? 0 : 1;
}
