// The engine's memory, load time and model speed in several session configurations, side by
// side in one run:
//
//   plain   the engine's configuration with its optimised copies made without the graph
//           rewrite (integer convolutions as they are in the model), kept in a folder of their
//           own (links to the model files) so that they never replace the engine's copies
//   today   the configuration before the arena shrink, the trim, encoder prepacking and the
//           optimised copies: no prepacking for the encoder, prepacking for the decoder-joint
//   engine  the engine's configuration, its optimised copies already made
//   first   the engine's configuration on its first load, before any optimised copy exists
//           (load phase only; the copies are made again after each such load, which also
//           measures what making them costs)
//   packed  the engine's configuration without optimised copies but with encoder prepacking
//   none    no prepacking for either session (with --configs, to see what the decoder-joint
//           gains from it)
//   mapped  the engine's configuration with the encoder run unpacked from its mapped copy
//   joint-unpacked  the engine's configuration with the decoder-joint unpacked from its copy
//   joint-file      the engine's configuration with the decoder-joint prepacked from its model
//                   file (no copy)
//   no-trim the engine's configuration without the trim after the arena gave memory back
//   keep-arena  the engine's configuration without giving the arena's memory back (nor the trim)
//   eager   the engine's configuration, its run memory given back right after each run (in
//           the speed phase, timed with the run): what a long dictation costs when the engine
//           had been idle long enough to give it back, as it does before the user's next one
//
//   VOXTERA_PARAKEET_MODEL_DIR=/work/perf-model speech_engine_perf [--configs plain,engine,today]
//       [--load-rounds 6] [--memory-rounds 4] [--long-rounds 2] [--speed-rounds 8]
//       [--speed-lengths 3,10,60,120] [--dictation-rounds 4] [--first-rounds 4]
//
// Five phases, each alternating the configurations round by round:
//   load    a fresh process loads the engine and exits: load time and resident size (the
//           configurations, plus "first");
//   dictation  a fresh process goes through a dictation from cold: preload when the key goes
//           down, 3 s of speaking, then the release runs the whole job; the figure is release
//           -> paste (the paste is a stand-in that waits the real one's settle pause; the
//           keystroke and clipboard are the same in every configuration);
//   first dictation  the same for the first dictation after installation, the model loaded
//           from its files (no optimised copy yet): when the key goes down, or ahead of it as
//           the onboarding does, 2 s (the practice step shows and the user presses at once) or
//           10 s before;
//   memory  a fresh process goes through the speech front as the application does (preload,
//           a 10 s transcription, in the first --long-rounds rounds a 120 s one, then a manual
//           or, every other round, the idle unload) and reports the resident size at each step,
//           after each transcription both at once and once the front gave run memory back (it
//           waits 0.2 s of idleness here instead of the application's 30 s);
//   speed   one process holds an engine of every configuration and runs their encoders and
//           decoding loops on the same audio in turn, so that each round compares them under
//           the same load of the machine. Runs follow each other without an idle pause, as
//           when a user dictates in a row (the front gives run memory back only after one).
//           With the full-size model, each round also runs the int8 matrix-multiply floor of
//           matmul_floor.hpp (the encoder's work as plain MatMulInteger) in turn with them.
// Loads and memory are measured in fresh processes so that one configuration's memory never
// shows in another's. Each figure is given as median (range, n); each ratio against the first
// configuration is the median (range) of the ratios within a round. The program ends with
// status 1 when the configurations do not transcribe to the same text with the same encoder
// output.

#include "matmul_floor.hpp"
#include "perf_support.hpp"

#include "voxtera/audio/wav.hpp"
#include "voxtera/config.hpp"
#include "voxtera/dictation/pipeline.hpp"
#include "voxtera/paste.hpp"

#include <quillon/optimized_model.hpp>
#include <quillon/parakeet_tdt.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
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
    if (name == "today" || name == "none") {
        config.encoder.prepack_weights = false;
        config.encoder.optimized_copy = false;
        config.decoder_joint.optimized_copy = false;
        config.trim_after_load = false;
        config.trim_after_shrink = false;
        config.shrink_arena_after_frames = SIZE_MAX;
    }
    if (name == "none") config.decoder_joint.prepack_weights = false;
    // The engine's configuration with one session opened another way.
    if (name == "mapped") config.encoder.prepack_weights_when_optimized = false;
    if (name == "joint-unpacked") config.decoder_joint.prepack_weights_when_optimized = false;
    if (name == "joint-file") config.decoder_joint.optimized_copy = false;
    if (name == "no-trim") config.trim_after_shrink = false;
    if (name == "keep-arena") config.shrink_arena_after_frames = SIZE_MAX;
    if (name == "plain") {
        config.encoder.rewrite_graph = false;
        config.decoder_joint.rewrite_graph = false;
    }
    if (name == "packed") {
        config.encoder.prepack_weights = true;
        config.encoder.optimized_copy = false;
        config.decoder_joint.optimized_copy = false;
    }
    return config;
}

constexpr std::array<const char*, 3> kModelFiles{"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx",
                                                 "vocab.txt"};

// The folder a configuration loads from: the model folder, or for "plain" a folder of links to
// its files, where copies made another way live beside them.
fs::path model_dir_for(const std::string& config) {
    const fs::path dir = bench::model_dir();
    if (config != "plain") return dir;
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : fs::absolute(dir).string()) h = (h ^ c) * 1099511628211ull;
    const fs::path links = fs::temp_directory_path() / fmt::format("voxtera-engine-perf-plain-{:016x}", h);
    fs::create_directories(links);
    for (const char* f : kModelFiles) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(links / f, ec))) fs::create_symlink(fs::absolute(dir / f), links / f);
    }
    return links;
}

// Removes the optimised copies of the model folder's files, wherever they are kept.
void remove_copies(const fs::path& dir) {
    for (const char* f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"}) {
        std::error_code ec;
        fs::remove(quillon::optimized_model::beside_path(dir / f), ec);
        if (auto user = quillon::optimized_model::user_cache_path(dir / f)) fs::remove(*user, ec);
    }
}

bool from_copies(ParakeetTDT& engine) {
    return engine.model().encoder_origin() == quillon::optimized_model::Origin::Copy &&
           engine.model().decoder_joint_origin() == quillon::optimized_model::Origin::Copy;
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

// "first" and "first-plain": the engine's and the "plain" configuration's first load, copies
// removed beforehand and made again afterwards.
int load_child(const std::string& config) {
    const bool first = config == "first" || config == "first-plain";
    const std::string named = config == "first-plain" ? "plain" : config;
    const fs::path dir = model_dir_for(named);
    if (first) remove_copies(dir);
    const double rss_start = bench::resident_mb();
    const auto start = Clock::now();
    auto engine = ParakeetTDT::from_pretrained(dir, config_named(named));
    if (!engine) return report_failure(engine.error().display());
    std::printf("load_ms %.1f\nrss_start %.1f\nrss_loaded %.1f\n", ms_since(start), rss_start, bench::resident_mb());
    if ((config == "engine" || config == "plain") && !from_copies(engine.value()))
        return report_failure("the optimised copies were not used");
    if (first) {
        // What the first load leaves to do after the first dictation, for the next loads.
        const auto save_start = Clock::now();
        engine->finish_optimized_copies();
        std::printf("save_ms %.1f\nrss_after_save %.1f\n", ms_since(save_start), bench::resident_mb());
    }
    return 0;
}

// A dictation from cold with the configuration `config`, or the first one after installation:
// "first" (the model loads from its files when the key goes down), "first-ahead-N" (the
// onboarding's practice step showed N seconds before the key went down and loaded it ahead).
int dictation_child(const std::string& config) {
    const fs::path dir = bench::model_dir();
    const bool first = config.starts_with("first");
    const int ahead_seconds = config.starts_with("first-ahead-") ? std::atoi(config.c_str() + 12) : -1;
    quillon::execution::ModelConfig model_config = config_named(first ? "engine" : config);
    if (first) {
        // Nothing made yet: the sessions come from the model files.
        model_config.encoder.optimized_copy = false;
        model_config.decoder_joint.optimized_copy = false;
    }
    const fs::path scratch_dir = fs::temp_directory_path() / fmt::format("voxtera-engine-perf-{}", ::getpid());
    fs::create_directories(scratch_dir / "data");
    ::setenv("XDG_DATA_HOME", (scratch_dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_dir / "config").c_str(), 1);
    stt::parakeet::Options options;
    options.temp_dir = scratch_dir / "tmp";
    options.hub_url = "http://127.0.0.1:9";
    options.idle_unload_after = std::chrono::hours(1);
    options.load_engine = [&](const fs::path& d)
        -> voxtera::expected<std::unique_ptr<quillon::transcriber::Transcriber>, quillon::Error> {
        auto loaded = ParakeetTDT::from_pretrained(config == "plain" ? model_dir_for(config) : d, model_config);
        if (!loaded) return voxtera::unexpected(loaded.error());
        return std::unique_ptr<quillon::transcriber::Transcriber>(
            std::make_unique<ParakeetTDT>(std::move(loaded).value()));
    };
    ::setenv(stt::parakeet::kModelDirEnv, dir.c_str(), 1);
    auto front = stt::parakeet::ParakeetStt::create(options);
    // The whole job after the release: speech gate, WAV, the speech front, dictionary, history
    // and the paste. The paste is a stand-in that waits the real one's settle pause: the
    // keystroke and the clipboard cost the same in every configuration.
    dictation::pipeline::Steps steps = dictation::pipeline::default_steps();
    std::string pasted;
    steps.paste = [&pasted](const std::string& text) -> expected<void, std::string> {
        pasted = text;
        std::this_thread::sleep_for(paste::kPasteSettleDelay);
        return {};
    };
    steps.record_usage = [](const voxtera::config::Config&, dictation::pipeline::UsageEvent) {};
    const voxtera::config::Config settings = voxtera::config::default_config();
    const auto samples = bench::recording(dir, 3);
    if (ahead_seconds >= 0) {
        front->preload_ahead();
        std::this_thread::sleep_for(std::chrono::seconds(ahead_seconds));
    }
    front->preload();  // the key goes down
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto [progress, progress_rx] = dictation::channel<std::string>();
    const auto release = Clock::now();
    auto report = dictation::pipeline::run_pipeline(samples, false, settings, *front, progress, 1.0, steps);
    const double release_to_paste = ms_since(release);
    if (!report.usage || !report.usage->ok) return report_failure("the dictation failed: " + report.text);
    std::printf("release_to_paste_ms %.1f\ndictation_text %s\n", release_to_paste, pasted.c_str());
    front.reset();
    std::error_code ec;
    fs::remove_all(scratch_dir, ec);
    return 0;
}

// The engine as the front sees it, counting the front's calls that give run memory back.
class CountingEngine final : public quillon::transcriber::Transcriber {
public:
    CountingEngine(std::unique_ptr<ParakeetTDT> engine, std::atomic<int>& releases)
        : engine_(std::move(engine)), releases_(releases) {}
    voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error> transcribe_samples(
        std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<quillon::timestamps::TimestampGrouping> grouping) override {
        return engine_->transcribe_samples(std::move(samples), sample_rate, channels, grouping);
    }
    voxtera::expected<void, quillon::Error> release_run_memory() override {
        auto released = engine_->release_run_memory();
        ++releases_;
        return released;
    }

private:
    std::unique_ptr<ParakeetTDT> engine_;
    std::atomic<int>& releases_;
};

int memory_child(const std::string& config, bool long_utterance, bool idle_unload) {
    const double rss_start = bench::resident_mb();
    const fs::path dir = bench::model_dir();
    const fs::path scratch_dir = fs::temp_directory_path() / fmt::format("voxtera-engine-perf-{}", ::getpid());
    ParakeetTDT* engine = nullptr;
    std::atomic<int> releases{0};
    stt::parakeet::Options options;
    options.temp_dir = scratch_dir;
    options.hub_url = "http://127.0.0.1:9";
    options.idle_unload_after = idle_unload ? std::chrono::seconds(1) : std::chrono::hours(1);
    options.release_run_memory_after = std::chrono::milliseconds(200);
    options.load_engine = [&](const fs::path& d)
        -> voxtera::expected<std::unique_ptr<quillon::transcriber::Transcriber>, quillon::Error> {
        auto loaded = ParakeetTDT::from_pretrained(config == "plain" ? model_dir_for(config) : d, config_named(config));
        if (!loaded) return voxtera::unexpected(loaded.error());
        auto owned = std::make_unique<ParakeetTDT>(std::move(loaded).value());
        engine = owned.get();
        return std::unique_ptr<quillon::transcriber::Transcriber>(
            std::make_unique<CountingEngine>(std::move(owned), releases));
    };
    // The front's release after the n-th transcription (each one schedules one).
    auto wait_for_release = [&](int n) {
        while (releases.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    ::setenv(stt::parakeet::kModelDirEnv, dir.c_str(), 1);
    auto front = stt::parakeet::ParakeetStt::create(options);

    front->preload();
    while (!front->engine_loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double rss_loaded = bench::resident_mb();
    const double anon_loaded = bench::anonymous_mb();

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
    wait_for_release(1);
    std::printf("rss_after_10s %.1f\nanon_after_10s %.1f\n", bench::resident_mb(), bench::anonymous_mb());
    if (long_utterance) {
        if (!transcribe(120)) return 1;
        std::printf("rss_right_after_120s %.1f\n", bench::resident_mb());
        wait_for_release(2);
        std::printf("anon_after_120s %.1f\n", bench::anonymous_mb());
        std::printf("rss_after_120s %.1f\nfront_encoder_120s_ms %.1f\nfeature_buffers_mb %.1f\n", bench::resident_mb(),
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

    std::printf("rss_start %.1f\nrss_loaded %.1f\nanon_loaded %.1f\n", rss_start, rss_loaded, anon_loaded);
    std::printf("%s %.1f\n", idle_unload ? "rss_idle_unloaded" : "rss_manual_unloaded", rss_unloaded);
    std::printf("%s %.1f\n", idle_unload ? "idle_unload_wait_ms" : "manual_unload_ms", unload_ms);
    std::printf("unloaded_minus_start %.1f\n", rss_unloaded - rss_start);
    return 0;
}

int speed_child(const std::vector<std::string>& configs, int rounds, const std::vector<std::size_t>& lengths) {
    std::vector<ParakeetTDT> engines;
    for (const std::string& c : configs) {
        auto engine = ParakeetTDT::from_pretrained(model_dir_for(c), config_named(c));
        if (!engine) return report_failure(engine.error().display());
        engines.push_back(std::move(engine).value());
    }
    // The floor, with the full-size model only (its work is counted from that model's shape).
    std::optional<quillon::execution::Session> floor_session;
    if (fs::file_size(bench::model_dir() / kModelFiles[0]) > 100'000'000) {
        const fs::path floor_model = fs::temp_directory_path() / fmt::format("voxtera-matmul-floor-{}.onnx", ::getpid());
        bench::floor::write_model(floor_model);
        const quillon::execution::ModelConfig floor_config = config_named("engine");
        auto session = floor_config.build_session(floor_model, floor_config.encoder);
        std::error_code ec;
        fs::remove(floor_model, ec);
        if (!session) return report_failure("the floor model: " + session.error().display());
        floor_session = std::move(session).value();
    }
    // One run of the floor chain over `rows` rows: its time scaled to the encoder's work at
    // `frames` feature frames.
    auto run_floor = [&](std::size_t frames) -> std::optional<double> {
        const auto work = bench::floor::encoder_work(static_cast<std::int64_t>(frames));
        std::vector<float> input(static_cast<std::size_t>(work.frames * bench::floor::kWidth));
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 7919) % 255) - 127.0F;
        const std::array<std::int64_t, 2> shape{work.frames, bench::floor::kWidth};
        auto value = quillon::execution::Value::tensor(std::span<float>(input), shape);
        if (!value) return std::nullopt;
        static const std::string output = fmt::format("y{}", bench::floor::kLayers - 1);
        const std::array<const char*, 1> in_names{"input"};
        const std::array<const char*, 1> out_names{output.c_str()};
        const std::array<const quillon::execution::Value*, 1> inputs{&value.value()};
        const auto start = Clock::now();
        if (!floor_session->run(in_names, inputs, out_names)) return std::nullopt;
        return ms_since(start) * work.macs / bench::floor::chain_macs(work.frames);
    };
    // The encoder's cost is not proportional to the length: short recordings show most of
    // what a configuration adds to each run.
    for (const std::size_t seconds : lengths) {
        quillon::audio::FeatureScratch scratch;
        const auto samples = bench::as_float(bench::recording(bench::model_dir(), seconds));  // noise or tones
        auto frames = quillon::audio::compute_features(samples, 16000, 1, engines[0].preprocessor_config(),
                                                       engines[0].feature_cache(), scratch);
        if (!frames) return report_failure(frames.error().display());
        if (floor_session && !run_floor(*frames)) return report_failure("the floor run failed");
        // Every engine runs once before timing (its first run at a length plans and grows its memory).
        for (std::size_t i = 0; i < engines.size(); ++i) {
            auto encoded = engines[i].model().run_encoder_band_major(scratch.band_major(), scratch.bands(), *frames);
            if (!encoded) return report_failure(encoded.error().display());
            std::printf("encoder_fingerprint %s %zu %llu\n", configs[i].c_str(), seconds,
                        static_cast<unsigned long long>(fingerprint(encoded->data)));
        }
        for (int r = 0; r < rounds; ++r) {
            if (floor_session) {
                auto floor_ms = run_floor(*frames);
                if (!floor_ms) return report_failure("the floor run failed");
                std::printf("encoder_%zus_ms floor %d %.2f\n", seconds, r, *floor_ms);
            }
            for (std::size_t k = 0; k < engines.size(); ++k) {
                const std::size_t i = (static_cast<std::size_t>(r) + k) % engines.size();
                auto start = Clock::now();
                auto encoded =
                    engines[i].model().run_encoder_band_major(scratch.band_major(), scratch.bands(), *frames);
                if (!encoded) return report_failure(encoded.error().display());
                if (configs[i] == "eager") {
                    if (auto released = engines[i].release_run_memory(); !released) {
                        return report_failure(released.error().display());
                    }
                }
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
        if (key == "text" || key == "dictation_text") {
            texts[key + " " + config + " " + std::to_string(round)] = line.substr(space + 1);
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
        if (kind == "dictation" && argc == 4) return dictation_child(argv[3]);
        if (kind == "speed" && argc == 6) {
            std::vector<std::string> configs;
            std::istringstream list(argv[3]);
            for (std::string c; std::getline(list, c, ',');) configs.push_back(c);
            std::vector<std::size_t> lengths;
            std::istringstream seconds(argv[5]);
            for (std::string l; std::getline(seconds, l, ',');) lengths.push_back(std::stoul(l));
            return speed_child(configs, std::atoi(argv[4]), lengths);
        }
        return report_failure("bad child arguments");
    }
    std::vector<std::string> configs{"plain", "engine"};
    std::string config_list = "plain,engine";
    int load_rounds = 6, memory_rounds = 4, long_rounds = 2, speed_rounds = 8, dictation_rounds = 4, first_rounds = 4;
    std::string speed_lengths = "3,10,60,120";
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
        } else if (option == "--speed-lengths") {
            speed_lengths = argv[i + 1];
        } else if (option == "--dictation-rounds") {
            dictation_rounds = std::atoi(argv[i + 1]);
        } else if (option == "--first-rounds") {
            first_rounds = std::atoi(argv[i + 1]);
        } else {
            return report_failure(
                "usage: speech_engine_perf [--configs today,engine,none] [--load-rounds N] "
                "[--memory-rounds N] [--long-rounds N] [--speed-rounds N] [--speed-lengths 3,10,60,120] "
                "[--dictation-rounds N] [--first-rounds N]");
        }
    }
    for (const std::string& c : configs) {
        static const std::set<std::string> kKnown{"today",      "plain",   "engine",     "none",
                                                  "packed",     "mapped",  "joint-unpacked", "joint-file",
                                                  "no-trim",    "keep-arena", "eager"};
        if (!kKnown.count(c)) return report_failure("no configuration " + c);
    }
    std::printf("model: %s\n", bench::model_dir().c_str());
    std::fflush(stdout);

    Figures figures;
    std::map<std::string, std::string> texts;
    auto rotate = [&](int round, std::size_t k) -> const std::string& {
        return configs[(static_cast<std::size_t>(round) + k) % configs.size()];
    };
    // The copies the "engine" and "plain" configurations load from, made once before anything
    // is timed.
    if (std::find(configs.begin(), configs.end(), "engine") != configs.end()) run_child({"load", "first"});
    if (std::find(configs.begin(), configs.end(), "plain") != configs.end()) run_child({"load", "first-plain"});
    std::vector<std::string> load_configs = configs;
    if (std::find(configs.begin(), configs.end(), "engine") != configs.end()) load_configs.push_back("first");
    for (int r = 0; r < load_rounds; ++r) {
        for (std::size_t k = 0; k < load_configs.size(); ++k) {
            const std::string& c = load_configs[(static_cast<std::size_t>(r) + k) % load_configs.size()];
            record(figures, c, r, run_child({"load", c}), texts);
        }
    }
    for (int r = 0; r < dictation_rounds; ++r) {
        for (std::size_t k = 0; k < configs.size(); ++k) {
            record(figures, rotate(r, k), r, run_child({"dictation", rotate(r, k)}), texts);
        }
    }
    // The first dictation after installation, the model loaded at the key press or ahead of it.
    const std::vector<std::string> first_kinds{"first", "first-ahead-2", "first-ahead-10"};
    for (int r = 0; r < first_rounds; ++r) {
        for (std::size_t k = 0; k < first_kinds.size(); ++k) {
            const std::string& kind = first_kinds[(static_cast<std::size_t>(r) + k) % first_kinds.size()];
            record(figures, kind, r, run_child({"dictation", kind}), texts);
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
                if (key == "rss_start" || key == "rss_loaded")
                    figures["memory_" + key][c][r] = by_config[c][r];
                else
                    figures[key][c][r] = by_config[c][r];
            }
            if (one.count("rss_after_120s")) {
                figures["long_growth"][c][r] = one["rss_after_120s"][c][r] - one["rss_loaded"][c][r];
                figures["long_growth_after_10s"][c][r] = one["rss_after_120s"][c][r] - one["rss_after_10s"][c][r];
                figures["long_anon_growth"][c][r] = one["anon_after_120s"][c][r] - one["anon_loaded"][c][r];
            }
        }
        std::printf("memory round %d of %d done\n", r + 1, memory_rounds);
        std::fflush(stdout);
    }
    std::map<std::string, std::map<std::string, std::string>> fingerprints;  // [seconds][config]
    if (speed_rounds > 0) {
        for (const std::string& line : run_child({"speed", config_list, std::to_string(speed_rounds), speed_lengths})) {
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

    print_header("load (fresh process each)", load_configs);
    print_rows(figures, load_configs,
               {{"load_ms", "load, ms"},
                {"rss_start", "RSS before the load, MB"},
                {"rss_loaded", "RSS loaded, MB"},
                {"save_ms", "making the copies after a first load, ms"},
                {"rss_after_save", "RSS after making them, MB"}});
    print_header("dictation from cold (fresh process each)", configs);
    print_rows(figures, configs, {{"release_to_paste_ms", "3 s: release -> paste, ms"}});
    print_header("first dictation after installation (fresh process each)", first_kinds);
    print_rows(figures, first_kinds, {{"release_to_paste_ms", "3 s: release -> paste, ms"}});
    print_header("memory through the speech front", configs);
    print_rows(figures, configs,
               {{"memory_rss_start", "RSS before the first load, MB"},
                {"memory_rss_loaded", "RSS loaded (both sessions), MB"},
                {"rss_after_10s", "RSS after a 10 s transcription, MB"},
                {"rss_right_after_120s", "RSS right after a 120 s transcription, MB"},
                {"rss_after_120s", "RSS after a 120 s one, once idle, MB"},
                {"long_growth", "  growth over loaded, MB"},
                {"long_growth_after_10s", "  growth over the RSS after the 10 s one, MB"},
                {"anon_loaded", "not file-backed: loaded, MB"},
                {"anon_after_10s", "not file-backed: after the 10 s one, MB"},
                {"anon_after_120s", "not file-backed: after the 120 s one, MB"},
                {"long_anon_growth", "  growth over loaded, MB"},
                {"feature_buffers_mb", "  of which the engine's feature buffers, MB"},
                {"rss_manual_unloaded", "RSS after a manual unload, MB"},
                {"rss_idle_unloaded", "RSS after the idle unload, MB"},
                {"unloaded_minus_start", "  unloaded minus before the first load, MB"},
                {"manual_unload_ms", "manual unload (release and trim), ms"},
                {"idle_unload_wait_ms", "wait for the idle unload (1 s idle), ms"},
                {"front_encoder_120s_ms", "encoder, 120 s of audio, ms"}});
    print_header("speed (one process, alternating)", configs);
    std::vector<std::string> speed_keys;  // kept alive for the rows below
    std::vector<std::pair<const char*, const char*>> speed_rows;
    {
        std::istringstream seconds(speed_lengths);
        for (std::string l; std::getline(seconds, l, ',');) {
            speed_keys.push_back("encoder_" + l + "s_ms");
            speed_keys.push_back("encoder, " + l + " s of audio, ms");
            speed_keys.push_back("decoding_" + l + "s_ms");
            speed_keys.push_back("decoding loop, " + l + " s of audio, ms");
        }
        for (std::size_t i = 0; i + 1 < speed_keys.size(); i += 2) {
            speed_rows.emplace_back(speed_keys[i].c_str(), speed_keys[i + 1].c_str());
        }
    }
    print_rows(figures, configs, speed_rows);
    // The encoders against the floor of the same round.
    {
        std::istringstream seconds(speed_lengths);
        bool header = false;
        for (std::string l; std::getline(seconds, l, ',');) {
            const auto it = figures.find("encoder_" + l + "s_ms");
            if (it == figures.end() || !it->second.count("floor")) continue;
            if (!header) {
                std::printf("\n%-44s %-30s", "int8 matrix-multiply floor", "floor");
                for (const std::string& c : configs) std::printf(" %-24s", (c + "/floor per round").c_str());
                std::printf("\n");
                header = true;
            }
            const auto& floor_ms = it->second.at("floor");
            std::vector<double> values;
            for (const auto& [round, v] : floor_ms) values.push_back(v);
            std::printf("%-44s %-30s", ("encoder's work, " + l + " s of audio, ms").c_str(),
                        bench::describe(bench::summarize(values), 1).c_str());
            for (const std::string& c : configs) {
                std::vector<double> ratios;
                if (it->second.count(c)) {
                    for (const auto& [round, v] : it->second.at(c)) {
                        if (floor_ms.count(round) && floor_ms.at(round) > 0) ratios.push_back(v / floor_ms.at(round));
                    }
                }
                std::printf(" %-24s", bench::describe(bench::summarize(ratios), 2).c_str());
            }
            std::printf("\n");
        }
    }

    bool same = true;
    // Texts of the same kind (a 10 s transcription, a 3 s dictation) must all be equal.
    std::map<std::string, std::string> first_of_kind;
    for (const auto& [who, text] : texts) {
        const std::string kind = who.substr(0, who.find(' '));
        same = same && first_of_kind.emplace(kind, text).first->second == text;
    }
    std::size_t outputs = 0;
    for (const auto& [seconds, by_config] : fingerprints) {
        for (const auto& [config, print] : by_config) same = same && print == by_config.begin()->second;
        outputs += by_config.size();
    }
    std::printf("\nsame transcription (%zu jobs) and encoder output (%zu runs): %s\n", texts.size(), outputs,
                same ? "yes" : "NO");
    return same ? 0 : 1;
}
