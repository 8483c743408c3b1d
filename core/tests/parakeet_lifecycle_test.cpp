// The engine lifecycle of the speech front: lazy load, preload, generation counter, idle
// unload, temporary WAV files and the error texts, on the speech engine's synthetic models and
// on a scripted engine.

#include "voxtera/error.hpp"
#include "voxtera/stt/parakeet_engine.hpp"

#include "fake_cloud.hpp"
#include "fake_hub.hpp"
#include "temp_dir.hpp"
#include "tone_wav.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

// ONNX Runtime keeps a few bytes of its process-wide environment until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxtera::error::SttError;
using voxtera::stt::parakeet::kModelDirEnv;
using voxtera::stt::parakeet::kModelFiles;
using voxtera::stt::parakeet::Options;
using voxtera::stt::parakeet::ParakeetStt;
using voxtera::testutil::ScopedEnv;
using voxtera::testutil::ScopedXdgHome;
using voxtera::testutil::TempDir;

namespace {

using voxtera::testutil::eventually;

using Clock = std::chrono::steady_clock;

// A view and not a copy: the string has to outlive the span, which the static one below does.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const std::string& tone_wav() {
    static const std::string wav = voxtera::testutil::wav_16k_mono(voxtera::testutil::four_tone_samples());
    return wav;
}

// What the scripted engine answers, shared by every engine one loader makes.
struct Script {
    // Guards what the front's threads and the test both touch. cv serves two waits, held loads and
    // held engine ends, so a release wakes all waiters and each checks its own flag.
    std::mutex mu;
    std::condition_variable cv;
    // Taken from the front, one for each transcription; when none is left the engine answers
    // "texto". They are functions so that an answer can inspect the file system or throw at the
    // moment the engine runs.
    std::deque<std::function<voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error>()>> answers;
    // Counts attempts: the loader raises it before it looks at load_error, so a failed load is
    // included.
    std::size_t loads = 0;
    std::size_t transcriptions = 0;
    std::size_t last_sample_count = 0;
    std::optional<quillon::Error> load_error;
    bool hold_loads = false;                         // a load waits until released
    std::size_t ballast_bytes = 0;                   // heap each engine holds while loaded
    std::vector<std::unique_ptr<char[]>> survivors;  // allocations that outlive the engines
    bool hold_engine_ends = false;                   // an engine's end waits until released
    // Set when an engine's destructor begins and not reset afterwards, so it can announce only the
    // first engine end of a script.
    bool engine_ending = false;
    std::size_t run_memory_releases = 0;
    std::optional<quillon::Error> release_error;

    void release_loads() {
        std::lock_guard lock(mu);
        hold_loads = false;
        cv.notify_all();
    }
    void release_engine_ends() {
        std::lock_guard lock(mu);
        hold_engine_ends = false;
        cv.notify_all();
    }
    std::size_t releases() {
        std::lock_guard lock(mu);
        return run_memory_releases;
    }
    void answer_text(std::string text) {
        std::lock_guard lock(mu);
        answers.push_back([text] { return quillon::decoder::TranscriptionResult{text, {}}; });
    }
};

// The resident size of this process.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first two numbers of statm are the total and the resident size in pages, hence the
    // factor below: 1000 resident pages of 4096 bytes are 4096000 bytes.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Heap memory the way a loaded model leaves it: many blocks, touched, with a few blocks that
// outlive the engine placed between them (as other parts of the process do), so that freeing
// the engine's blocks leaves holes the allocator keeps instead of shrinking its heap.
struct HeapBallast {
    // Below glibc's default mmap threshold of 128 KiB, so the blocks come from the heap. Larger
    // ones could get mappings of their own, which free returns to the system directly, and the
    // test would prove nothing.
    static constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;

    // For 256 MiB this makes 4096 blocks and one survivor after each 256th, 16 in all. The
    // survivors go into the caller's vector, which outlives the ballast. The memset matters, since
    // untouched pages would not count as resident.
    HeapBallast(std::size_t bytes, std::vector<std::unique_ptr<char[]>>& survivors) {
        for (std::size_t i = 0; i < bytes / kBlock; ++i) {
            blocks.emplace_back(new char[kBlock]);
            std::memset(blocks.back().get(), 1, kBlock);
            if (i % 256 == 255) survivors.emplace_back(new char[kBlock + 64]);
        }
    }
};

// Takes its answers and faults from the shared Script and records there what the front asks of it.
// Its shared_ptr keeps the Script alive for an engine that is dropped late, on a background
// thread.
class ScriptedEngine final : public quillon::transcriber::Transcriber {
public:
    // Must not lock mu: the loader constructs the engine while holding it, and the mutex is not
    // recursive. That same lock covers the additions to survivors.
    explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {
        if (script_->ballast_bytes > 0) ballast_.emplace(script_->ballast_bytes, script_->survivors);
    }
    ~ScriptedEngine() override {
        // Announces the end, then blocks while hold_engine_ends is set, so a test can act in the
        // middle of an unload. The wait gives mu up, which lets release_engine_ends() get in. The
        // ballast is a member and is freed only after this body has ended.
        std::unique_lock lock(script_->mu);
        script_->engine_ending = true;
        script_->cv.notify_all();
        script_->cv.wait(lock, [&] { return !script_->hold_engine_ends; });
    }
    voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error> transcribe_samples(
        std::vector<float> samples, std::uint32_t, std::uint16_t,
        std::optional<quillon::timestamps::TimestampGrouping>) override {
        // Only the choice of the answer happens under the lock. It runs after the lock is
        // released, so it may take its time or throw without keeping others from mu.
        std::function<voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error>()> answer;
        {
            std::lock_guard lock(script_->mu);
            ++script_->transcriptions;
            script_->last_sample_count = samples.size();
            if (!script_->answers.empty()) {
                answer = std::move(script_->answers.front());
                script_->answers.pop_front();
            }
        }
        if (!answer) return quillon::decoder::TranscriptionResult{"texto", {}};
        return answer();
    }
    voxtera::expected<void, quillon::Error> release_run_memory() override {
        std::lock_guard lock(script_->mu);
        // Counted before the error is returned, so a failing release shows in releases() too.
        ++script_->run_memory_releases;
        if (script_->release_error) return voxtera::unexpected(*script_->release_error);
        return {};
    }

private:
    std::shared_ptr<Script> script_;
    std::optional<HeapBallast> ballast_;
};

voxtera::stt::parakeet::EngineLoader scripted_loader(std::shared_ptr<Script> script) {
    return
        [script](
            const fs::path&) -> voxtera::expected<std::unique_ptr<quillon::transcriber::Transcriber>, quillon::Error> {
            // Runs on whichever thread loads. While loads are held it waits with mu given up, so
            // release_loads() can get in; the engine is then built with mu held again.
            std::unique_lock lock(script->mu);
            script->cv.wait(lock, [&] { return !script->hold_loads; });
            ++script->loads;
            if (script->load_error) return voxtera::unexpected(*script->load_error);
            return std::unique_ptr<quillon::transcriber::Transcriber>(std::make_unique<ScriptedEngine>(script));
        };
}

// Points the model variable at the synthetic tone models, so a front finds a complete model
// without a download. The scripted loader ignores the folder it is given, but the front still has
// to find a model before it calls the loader.
class ParakeetLifecycle : public ::testing::Test {
public:
    ParakeetLifecycle() : env_(kModelDirEnv, voxtera::testutil::synthetic_model_dir("tone").string()) {}

    // The front on the real engine (synthetic tone models) or on the scripted one.
    std::shared_ptr<ParakeetStt> front(bool scripted, std::chrono::milliseconds idle = 300s,
                                       std::chrono::milliseconds release = 30s) {
        // The default times, 300 s to the idle unload and 30 s to the memory release, keep both
        // timers out of tests that are not about them. The hub address refuses connections, so an
        // unwanted download fails instead of reaching a network. The script is taken at the time
        // of the call; replacing the member later does not affect a front already made.
        Options o;
        o.hub_url = voxtera::testutil::refused_base_url();
        o.idle_unload_after = idle;
        o.release_run_memory_after = release;
        o.runtime_dir = temp.path();  // private to this user: the WAVs go to its voxtera-local-stt
        o.temp_dir = temp.path() / "shared";
        o.source_tree_model_dir = temp.path() / "source";
        if (scripted) o.load_engine = scripted_loader(script);
        return ParakeetStt::create(o);
    }

    bool temp_wavs_left() const {
        // False both for a missing folder and for an empty one, because the front may leave the
        // empty folder behind.
        const fs::path folder = temp.path() / "voxtera-local-stt";
        return fs::exists(folder) && !fs::is_empty(folder);
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    TempDir temp;
    ScopedXdgHome xdg;

private:
    ScopedEnv env_;
};

}  // namespace

TEST_F(ParakeetLifecycle, LoadsOnFirstTranscriptionOfTheToneModels) {
    ASSERT_TRUE(ParakeetStt::dir_has_complete_model(voxtera::testutil::synthetic_model_dir("tone")))
        << "the speech engine's test models are built with the tree";
    auto stt = front(false);
    EXPECT_FALSE(stt->engine_loaded());
    testing::internal::CaptureStderr();
    auto text = stt->transcribe_wav(bytes_of(tone_wav()));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Olá mundo capítulo 3");
    EXPECT_TRUE(stt->engine_loaded());
    EXPECT_EQ(stt->generation(), 1u);
    EXPECT_TRUE(
        log.starts_with("[local-stt] using VOXTERA_PARAKEET_MODEL_DIR\n"
                        "[local-stt] loading Parakeet TDT from " +
                        voxtera::testutil::synthetic_model_dir("tone").string() + "\n[local-stt] model ready in "))
        << log;
    // The log counts characters, not bytes: the text has 20 characters but 22 bytes in UTF-8,
    // because á and í take two each.
    EXPECT_NE(log.find("\n[local-stt] ok chars=20 stt_ms="), std::string::npos) << log;
    EXPECT_FALSE(temp_wavs_left()) << "the temporary WAV file is removed";

    // Loaded: the next transcription neither resolves nor loads again.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[local-stt] ok chars=20 stt_ms="));
    EXPECT_EQ(stt->generation(), 2u);
}

TEST_F(ParakeetLifecycle, PreloadLoadsInTheBackgroundAndCountsAGeneration) {
    auto stt = front(false);
    testing::internal::CaptureStderr();
    stt->preload();
    ASSERT_TRUE(eventually([&] { return stt->engine_loaded(); }));
    EXPECT_EQ(stt->generation(), 1u);
    // A preload that finds the engine warm loads nothing but still counts, so the generation goes
    // from 1 to 2, and the transcription below makes it 3.
    stt->preload();
    ASSERT_TRUE(eventually([&] { return stt->generation() == 2; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[local-stt] preload: model ready while recording\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("[local-stt] preload: already warm\n")) << log;

    auto text = stt->transcribe_wav(bytes_of(tone_wav()));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Olá mundo capítulo 3");
    EXPECT_EQ(stt->generation(), 3u);
}

TEST_F(ParakeetLifecycle, APreloadAheadLoadsAndIsDroppedAfterTheIdleTimeUnlessADictationFollows) {
    const auto idle = 400ms;
    auto stt = front(true, idle);
    testing::internal::CaptureStderr();
    // Taken before the request, so the time measured below includes the load as well as the idle
    // time. The log gives whole seconds, which is why 400 ms appears there as 0s.
    const auto asked = Clock::now();
    stt->preload_ahead();
    ASSERT_TRUE(eventually([&] { return stt->engine_loaded(); }));
    EXPECT_EQ(stt->generation(), 1u);
    // Nothing used it: released after the idle time, as after a transcription.
    ASSERT_TRUE(eventually([&] { return !stt->engine_loaded(); }));
    EXPECT_GE(Clock::now() - asked, idle);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[local-stt] preload ahead: model ready before the key press\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[local-stt] model unloaded after 0s idle (RAM released)\n"), std::string::npos) << log;

    // Loaded ahead, then a dictation: the key press finds it warm, no second load, and the
    // pending unload gives way to the transcription's own.
    stt->preload_ahead();
    ASSERT_TRUE(eventually([&] { return stt->engine_loaded(); }));
    stt->preload();
    ASSERT_TRUE(eventually([&] { return stt->generation() == 3; }));
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    // One load came before the idle unload and one after it. The generation went to 1 and 2 with
    // the two preloads ahead, to 3 with the key press and to 4 with the transcription.
    EXPECT_EQ(script->loads, 2u);
    EXPECT_EQ(stt->generation(), 4u);
}

TEST_F(ParakeetLifecycle, APreloadAheadNeverDownloads) {
    // A reachable hub that records requests, so an attempt to download would be seen. With a
    // refusing address it would only fail unnoticed.
    voxtera::testutil::FakeHub hub;
    ScopedEnv env(kModelDirEnv, std::nullopt);
    Options o;
    o.hub_url = hub.base_url();
    o.temp_dir = temp.path();
    o.source_tree_model_dir = temp.path() / "source";
    o.load_engine = scripted_loader(script);
    auto stt = ParakeetStt::create(o);
    ASSERT_FALSE(stt->is_ready());
    stt->preload_ahead();
    // Nothing to wait for: it finds no model and does nothing, which a while shows.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_EQ(stt->generation(), 0u);
    }
    EXPECT_EQ(script->loads, 0u);
}

TEST_F(ParakeetLifecycle, ATranscriptionWaitsForAPreloadThatIsLoading) {
    // Set before the front exists, so whichever call loads first stops in the loader. The other
    // has to wait for the engine lock, and no text may arrive until release_loads().
    script->hold_loads = true;
    auto stt = front(true);
    stt->preload();
    auto pending = std::async(std::launch::async, [&] { return stt->transcribe_wav(bytes_of(tone_wav())); });
    EXPECT_EQ(pending.wait_for(150ms), std::future_status::timeout);
    script->release_loads();
    auto text = pending.get();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "texto");
    // Whichever took the engine lock first loaded the engine; the other found it warm.
    ASSERT_TRUE(eventually([&] { return stt->generation() == 2; }));
    EXPECT_EQ(script->loads, 1u);
    // The WAV is already 16 kHz mono, so the engine must get exactly as many samples as were
    // written into it.
    EXPECT_EQ(script->last_sample_count, voxtera::testutil::four_tone_samples().size());
}

TEST_F(ParakeetLifecycle, IdleUnloadAfterTheLastTranscriptionThenReload) {
    const auto idle = 200ms;
    auto stt = front(true, idle);
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    // The second call moves the deadline: the idle time runs from the last use, not from the load.
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    const auto second = Clock::now();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(eventually([&] { return !stt->engine_loaded(); }));
    const auto unloaded = Clock::now();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[local-stt] model unloaded after 0s idle (RAM released)\n");
    EXPECT_GE(unloaded - second, idle) << "released only after the idle time since the last use";
    EXPECT_EQ(stt->generation(), 2u) << "an idle unload leaves the generation";

    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    EXPECT_EQ(script->loads, 2u);
    EXPECT_EQ(stt->generation(), 3u);
}

TEST_F(ParakeetLifecycle, APreloadCancelsThePendingIdleUnload) {
    auto stt = front(true, 400ms);
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    stt->preload();  // a recording that never reaches transcription
    ASSERT_TRUE(eventually([&] { return stt->generation() == 2; }));
    // Twice the idle time, so the unload scheduled by the transcription would have come by now.
    // The single load checked below also rules out an unload followed by a reload.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(stt->engine_loaded());
    EXPECT_EQ(script->loads, 1u);
}

TEST_F(ParakeetLifecycle, RunMemoryIsGivenBackOnceTheEngineIdles) {
    // Long enough for the preload below to come first on a loaded machine.
    const auto release = 1000ms;
    auto stt = front(true, 300s, release);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    const auto transcribed = Clock::now();
    ASSERT_TRUE(eventually([&] { return script->releases() == 1; }));
    EXPECT_GE(Clock::now() - transcribed, release);
    // A second full period shows that the release does not repeat by itself.
    std::this_thread::sleep_for(release);
    EXPECT_EQ(script->releases(), 1u) << "once per transcription";
    EXPECT_TRUE(stt->engine_loaded()) << "the engine stays loaded";
    EXPECT_EQ(stt->generation(), 1u);

    // A dictation in a row: the next recording starts (the preload) before the release is due,
    // and the memory stays for its transcription; that one schedules the next release.
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    stt->preload();
    ASSERT_TRUE(eventually([&] { return stt->generation() == 3; }));
    // 1500 ms, one and a half times the delay: the release planned by the second transcription
    // would be overdue if the preload had not called it off.
    std::this_thread::sleep_for(3 * release / 2);
    EXPECT_EQ(script->releases(), 1u);
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    ASSERT_TRUE(eventually([&] { return script->releases() == 2; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("run memory"), std::string::npos);
}

TEST_F(ParakeetLifecycle, AFailedReleaseIsLoggedAndTheIdleUnloadStillComes) {
    script->release_error = quillon::Error::OnnxRuntime("out of memory");
    // The release is due after 100 ms and the unload after 600 ms, so the failure comes first. It
    // must neither stop the idle timer nor be tried again: one call, then the unload line directly
    // after the error.
    auto stt = front(true, 600ms, 100ms);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    ASSERT_TRUE(eventually([&] { return !stt->engine_loaded(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("\n[local-stt] run memory not released: "), std::string::npos) << log;
    EXPECT_NE(log.find("out of memory\n[local-stt] model unloaded after 0s idle (RAM released)\n"), std::string::npos)
        << log;
    EXPECT_EQ(script->releases(), 1u);
}

TEST_F(ParakeetLifecycle, ManualUnload) {
    auto stt = front(true);
    testing::internal::CaptureStderr();
    // With no engine loaded, unload is silent and leaves the generation alone. With one loaded it
    // raises it, here from 1 to 2, unlike the idle unload, which does not change it.
    stt->unload();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stt->generation(), 0u);

    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    testing::internal::CaptureStderr();
    stt->unload();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[local-stt] model unloaded (manual)\n");
    EXPECT_FALSE(stt->engine_loaded());
    EXPECT_EQ(stt->generation(), 2u);
}

TEST_F(ParakeetLifecycle, EveryUnloadGivesTheEnginesMemoryBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    // 256 MiB, large enough for the bounds below to stand clear of ordinary changes in the
    // process: more than 192 MiB must appear with the load, and the size must end less than 64 MiB
    // above the start. The 16 survivors of a round take about 1 MiB of that margin.
    constexpr std::size_t kEngineBytes = 256u << 20;
    script->ballast_bytes = kEngineBytes;
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        std::function<void(ParakeetStt&)> unload;
    };
    const Case cases[] = {
        {"manual", 300s, [](ParakeetStt& stt) { stt.unload(); }},
        {"idle", 100ms, [](ParakeetStt& stt) { ASSERT_TRUE(eventually([&] { return !stt.engine_loaded(); })); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stt = front(true, c.idle);
        // Measured anew in each round, because the survivors of the round before stay allocated.
        const std::size_t before = resident_bytes();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
        const std::size_t loaded = resident_bytes();
        ASSERT_GT(loaded, before + kEngineBytes * 3 / 4) << "the engine's heap is resident while it is loaded";
        c.unload(*stt);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(stt->engine_loaded());
        EXPECT_LT(resident_bytes(), before + kEngineBytes / 4) << "what the engine held is no longer resident";
        EXPECT_NE(log.find(c.idle == 300s ? "[local-stt] model unloaded (manual)\n"
                                          : "[local-stt] model unloaded after 0s idle (RAM released)\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(ParakeetLifecycle, PreloadFailureIsLoggedAndTheTranscriptionTriesAgain) {
    script->load_error = quillon::Error::Config("vocab.txt not found in /x");
    auto stt = front(true);
    testing::internal::CaptureStderr();
    stt->preload();
    // A failed preload still raises the generation. The load count is read under the lock because
    // the preload runs on another thread, and the short sleep leaves that thread time to write its
    // line before the capture ends.
    ASSERT_TRUE(eventually([&] { return stt->generation() == 1; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->loads == 1;
    }));
    std::this_thread::sleep_for(20ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[local-stt] preload failed: Falha ao carregar Parakeet local: Config error: vocab.txt not "
                       "found in /x\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(stt->engine_loaded());
    // The front does not hold on to the failure: with the error gone the next call runs the loader
    // again, and the count reaches 2.
    script->load_error.reset();
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    EXPECT_EQ(script->loads, 2u);
}

TEST_F(ParakeetLifecycle, ErrorTextsAndTheirKinds) {
    struct Case {
        const char* name;
        std::function<void(ParakeetLifecycle&)> arrange;
        std::string text;  // the error text, or its beginning when it ends with "…"
        SttError::Kind kind;
        // A run that gives a result counts even if the call then fails: the white-space answer
        // leaves 1, while a failed load, run or download leaves 0.
        std::uint64_t generation;  // after the call
    };
    const Case cases[] = {
        {"engine cannot load",
         [](ParakeetLifecycle& t) { t.script->load_error = quillon::Error::Config("vocab.txt not found in /m"); },
         "Falha ao carregar Parakeet local: Config error: vocab.txt not found in /m", SttError::Kind::ModelMissing, 0},
        {"engine fails",
         [](ParakeetLifecycle& t) {
             std::lock_guard lock(t.script->mu);
             t.script->answers.push_back(
                 []() -> voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error> {
                     return voxtera::unexpected(quillon::Error::OnnxRuntime("Run failed"));
                 });
         },
         "STT local falhou: ONNX Runtime error: Run failed", SttError::Kind::Infer, 0},
        {"only white space", [](ParakeetLifecycle& t) { t.script->answer_text(" \u00a0\t "); },
         "STT local retornou texto vazio.", SttError::Kind::EmptyTranscript, 1},
        {"no model and no hub", [](ParakeetLifecycle&) { ::setenv(kModelDirEnv, "", 1); },
         "download encoder-model.int8.onnx: …", SttError::Kind::Download, 0},
        {"temporary folder is a link",
         [](ParakeetLifecycle& t) {
             // The expected folder name exists as a link to a real directory. The front must
             // refuse it and not write the recording through the link.
             fs::create_directories(t.temp.path() / "elsewhere");
             fs::create_directory_symlink(t.temp.path() / "elsewhere", t.temp.path() / "voxtera-local-stt");
         },
         "temp dir: …", SttError::Kind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetLifecycle& self = *this;
        // A new script, so errors and unused answers of one case do not reach the next. The folder
        // left by the round before is removed, and the error code keeps a missing one from
        // throwing. The variable is set again because one case overwrites it. arrange has to
        // follow all this and precede front(), which takes the script.
        script = std::make_shared<Script>();
        std::error_code ec;
        fs::remove(temp.path() / "voxtera-local-stt", ec);
        ScopedEnv env(kModelDirEnv, voxtera::testutil::synthetic_model_dir("tone").string());
        c.arrange(self);
        auto stt = front(true);
        testing::internal::CaptureStderr();
        auto result = stt->transcribe_wav(bytes_of(tone_wav()));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result);
        const std::string& error = result.error();
        if (c.text.ends_with("…")) {
            // Cuts the mark off by its length in bytes: it is one character but three bytes in
            // UTF-8.
            EXPECT_TRUE(error.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << error;
        } else {
            EXPECT_EQ(error, c.text);
        }
        // The kind is derived from the words of the error, so rewording a text in the front can
        // change how it is classified.
        EXPECT_EQ(SttError::from_local_message(error).kind(), c.kind) << error;
        EXPECT_EQ(stt->generation(), c.generation);
        if (c.kind == SttError::Kind::EmptyTranscript) {
            EXPECT_NE(log.find("[local-stt] ok chars=0 stt_ms="), std::string::npos) << log;
        }
        EXPECT_FALSE(temp_wavs_left());
    }
}

// Another local user who creates the folder name first (in a shared temporary directory, as
// /tmp is) must not block anyone's dictation.
TEST_F(ParakeetLifecycle, AnotherUsersFolderInTheSharedTempDirectoryBlocksNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second local user (nobody) needs root";
    constexpr uid_t kNobody = 65534;
    TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);  // world-writable and sticky, like /tmp
    const fs::path squatted = shared.path() / "voxtera-local-stt";
    // The folder has to belong to another user, so a child gives up root and makes it. The group
    // goes first, since after setuid the process may no longer change it. The child leaves by
    // _exit, which runs no destructors or exit handlers, so it does not delete the parent's
    // temporary folders. Exit code 2 means the change of user failed, 1 the mkdir.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(::mkdir(squatted.c_str(), 0700) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could not create the folder";
    struct stat st {};
    ASSERT_EQ(::stat(squatted.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kNobody);

    TempDir runtime;  // mode 0700, ours
    TempDir open_runtime;
    ASSERT_EQ(::chmod(open_runtime.path().c_str(), 0755), 0);
    // in_runtime_dir tells where the WAV belongs: in the runtime directory only if one is given
    // and it is closed to others. Mode 0755 lets others enter, so that directory is passed over
    // like a missing one.
    const struct {
        const char* name;
        fs::path runtime_dir;
        bool in_runtime_dir;
    } cases[] = {
        {"the user's runtime directory", runtime.path(), true},
        {"no runtime directory", fs::path(), false},
        {"a runtime directory others may enter", open_runtime.path(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the engine finds the WAV file while it transcribes.
        auto seen = std::make_shared<std::vector<fs::path>>();
        {
            std::lock_guard lock(script->mu);
            // The file exists only during the call, so the search has to run inside the engine's
            // answer. It covers all three roots, which also catches a file in the wrong one.
            script->answers.push_back(
                [&, seen]() -> voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error> {
                    for (const fs::path& root : {shared.path(), runtime.path(), open_runtime.path()}) {
                        for (const auto& entry : fs::recursive_directory_iterator(root)) {
                            if (entry.path().filename().string().starts_with("dictation-"))
                                seen->push_back(entry.path());
                        }
                    }
                    return quillon::decoder::TranscriptionResult{"ditado", {}};
                });
        }
        Options o;
        o.hub_url = voxtera::testutil::refused_base_url();
        o.runtime_dir = c.runtime_dir;
        o.temp_dir = shared.path();
        o.load_engine = scripted_loader(script);
        auto stt = ParakeetStt::create(o);
        auto text = stt->transcribe_wav(bytes_of(tone_wav()));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text.value(), "ditado");

        ASSERT_EQ(seen->size(), 1u);
        const fs::path folder = seen->front().parent_path();
        // In the runtime directory the folder has a fixed name and stays, with mode 0700. In the
        // shared directory it gets a name with a suffix, which the other user's folder cannot
        // block, and is removed with its file.
        if (c.in_runtime_dir) {
            EXPECT_EQ(folder, runtime.path() / "voxtera-local-stt");
        } else {
            EXPECT_EQ(folder.parent_path(), shared.path());
            EXPECT_TRUE(folder.filename().string().starts_with("voxtera-local-stt-")) << folder;
            EXPECT_FALSE(fs::exists(folder)) << "the private folder goes with its file";
        }
        if (c.in_runtime_dir) {
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        // The other user's folder is left as it was, and nothing of ours is left beside it.
        ASSERT_EQ(::stat(squatted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_TRUE(fs::is_empty(squatted));
        EXPECT_EQ(std::distance(fs::directory_iterator(shared.path()), fs::directory_iterator()), 1);
    }
}

TEST_F(ParakeetLifecycle, AnEngineThatThrowsPoisonsTheLock) {
    {
        std::lock_guard lock(script->mu);
        script->answers.push_back([]() -> voxtera::expected<quillon::decoder::TranscriptionResult, quillon::Error> {
            throw std::runtime_error("engine bug");
        });
    }
    auto stt = front(true);
    EXPECT_THROW(stt->transcribe_wav(bytes_of(tone_wav())), std::runtime_error);
    EXPECT_FALSE(temp_wavs_left());
    // The script has no answer left, so the engine itself would now say "texto". The refusal comes
    // from the front, which accepts no further transcription after an exception has left a run
    // unfinished.
    auto again = stt->transcribe_wav(bytes_of(tone_wav()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Local STT lock poisoned.");
    EXPECT_EQ(SttError::from_local_message(again.error()).kind(), SttError::Kind::Other);
    testing::internal::CaptureStderr();
    stt->unload();
    stt->preload();
    // A preload works in the background, so this gives it time for a line it must not write.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "preload and unload do nothing";
}

TEST_F(ParakeetLifecycle, ADictationWithoutAModelDownloadsItFirst) {
    voxtera::testutil::FakeHub hub;
    for (auto f : kModelFiles) {
        std::ifstream in(voxtera::testutil::synthetic_model_dir("tone") / f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // These are the real files of the tone model, and no scripted loader is set below, so the
        // expected text proves that the downloaded copies load and run.
        hub.serve(std::string(f), voxtera::testutil::HubAnswer::ok(ss.str()));
    }
    ScopedEnv env(kModelDirEnv, std::nullopt);
    Options o;
    o.hub_url = hub.base_url();
    o.temp_dir = temp.path();
    o.source_tree_model_dir = temp.path() / "source";
    auto stt = ParakeetStt::create(o);
    EXPECT_FALSE(stt->is_ready());
    auto text = stt->transcribe_wav(bytes_of(tone_wav()));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "Olá mundo capítulo 3");
    EXPECT_TRUE(stt->is_ready());
    EXPECT_EQ(hub.requests().size(), 3u);
}

// The idle unload holds the front while it releases the engine; when every other reference has
// gone meanwhile, the front ends on the timer's own thread, which is let go and ends by itself.
TEST_F(ParakeetLifecycle, TheLastReferenceMayGoWithTheIdleUnload) {
    auto stt = front(true, 50ms);
    {
        std::lock_guard lock(script->mu);
        // Stops the idle unload inside the engine's destructor, so stt can be dropped while the
        // unload still holds its own reference to the front.
        script->hold_engine_ends = true;
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->engine_ending;
    })) << "the idle unload is releasing the engine";
    std::weak_ptr<ParakeetStt> weak = stt->weak_self();
    stt.reset();
    EXPECT_FALSE(weak.expired()) << "the unload's own reference is the last";
    // Only now can the unload finish. It then lets go of the last reference, which destroys the
    // front, and the weak pointer expires.
    script->release_engine_ends();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    testing::internal::GetCapturedStderr();
}

TEST_F(ParakeetLifecycle, BackgroundWorkNeverKeepsTheFrontAlive) {
    auto stt = front(true, 300s);
    ASSERT_TRUE(stt->transcribe_wav(bytes_of(tone_wav())));  // an idle unload is now pending
    std::weak_ptr<ParakeetStt> weak = stt->weak_self();
    EXPECT_FALSE(weak.expired());
    const auto start = Clock::now();
    stt.reset();
    // Expired at once: an unload that is still waiting for its time holds no owning reference. The
    // 5 s bound is far below the 300 s idle time, so the end of the front has to cut the timer's
    // wait short.
    EXPECT_TRUE(weak.expired());
    EXPECT_LT(Clock::now() - start, 5s) << "dropping the front does not wait for the idle time";
}
