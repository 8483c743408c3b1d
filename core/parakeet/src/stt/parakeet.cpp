// The engine's lifecycle: loading on first use or in the background (preload), the engine
// lock, and the idle timer that drops an engine left unused.

#include "voxtera/stt/parakeet_engine.hpp"

#include "parakeet_detail.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"
#include "voxtera/threads.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <thread>

namespace voxtera::stt::parakeet {

namespace fs = std::filesystem;
using detail::seconds_since;
using detail::SteadyClock;

namespace {

fs::path default_source_tree_model_dir() {
#ifdef VOXTERA_CORE_SOURCE_DIR
    return (fs::path(VOXTERA_CORE_SOURCE_DIR) / ".." / "apps" / "desktop" / "resources" / kModelDirName)
        .lexically_normal();
#else
    return {};
#endif
}

fs::path system_temp_dir() {
    if (auto t = paths::env("TMPDIR"); t && fs::path(*t).is_absolute()) return fs::path(*t);
    return "/tmp";
}

fs::path user_runtime_dir() {
    if (auto r = paths::env("XDG_RUNTIME_DIR"); r && fs::path(*r).is_absolute()) return fs::path(*r);
    return {};
}

// Marks the engine lock poisoned when an exception leaves the locked section, so that later
// calls fail with their error text instead of using a half-updated slot.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    bool& poisoned_;
    int exceptions_;
};

// Loads the engine from the model directory (downloading it first when needed).
expected<std::unique_ptr<quillon::transcriber::Transcriber>, std::string> load_engine(const ParakeetStt& front,
                                                                                      const EngineLoader& loader) {
    auto dir = front.ensure_model_dir();
    if (!dir) return unexpected(dir.error());
    log::line("[local-stt] loading Parakeet TDT from {}", dir.value().string());
    const auto start = SteadyClock::now();
    auto engine = loader.impl_->load(dir.value());
    if (!engine) return unexpected(fmt::format("Falha ao carregar Parakeet local: {}", engine.error().display()));
    log::line("[local-stt] model ready in {:.2f}s", seconds_since(start));
    return std::move(engine).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine slot and idle timer

struct ParakeetStt::Slot {
    std::mutex mutex;  // the engine lock: held for a whole load or transcription
    bool poisoned = false;
    std::unique_ptr<quillon::transcriber::Transcriber> engine;
    SteadyClock::time_point last_used = SteadyClock::now();
    std::uint64_t generation = 0;
};

// One thread that runs what a transcription schedules for when the engine stays idle: the
// release of its run memory, then the unload. Only the latest schedule can ever act (every
// newer transcription changes the generation), so only that one is kept. The thread holds the
// timer state and a weak reference to the front, never the front itself.
struct ParakeetStt::IdleTimer {
    struct Pending {
        std::uint64_t generation = 0;
        std::optional<SteadyClock::time_point> release_at;  // reset once the release ran
        SteadyClock::time_point unload_at;
        bool operator==(const Pending&) const = default;
    };

    std::mutex mutex;
    std::condition_variable_any wake;
    bool stop = false;
    std::optional<Pending> pending;
    StoppableLoop thread;
    std::thread::id thread_id;  // the loop's, once it runs

    static void run(const std::stop_token& token, const std::shared_ptr<IdleTimer>& timer,
                    const std::weak_ptr<ParakeetStt>& weak) {
        std::unique_lock lock(timer->mutex);
        timer->thread_id = std::this_thread::get_id();
        while (!timer->stop && !token.stop_requested()) {
            // Woken by a stop or by a newer schedule.
            const auto was = timer->pending;
            const auto changed = [&] { return timer->stop || timer->pending != was; };
            if (!timer->pending) {
                timer->wake.wait(lock, token, changed);
                continue;
            }
            const Pending next = *timer->pending;
            // A release due after the unload has nothing left to release.
            const bool release = next.release_at && *next.release_at < next.unload_at;
            const auto deadline = release ? *next.release_at : next.unload_at;
            if (SteadyClock::now() < deadline) {
                timer->wake.wait_until(lock, token, deadline, changed);
                continue;
            }
            if (release) {
                timer->pending->release_at.reset();
            } else {
                timer->pending.reset();
            }
            lock.unlock();
            if (release) {
                ParakeetStt::idle_release(weak, next.generation);
            } else {
                ParakeetStt::idle_unload(weak, next.generation);
            }
            lock.lock();
        }
    }
};

EngineLoader parakeet_tdt_loader() {
    return [](const fs::path& dir) -> LoadResult {
        auto engine = quillon::parakeet_tdt::ParakeetTDT::from_pretrained(dir);
        if (!engine) return voxtera::unexpected(engine.error());
        return std::unique_ptr<quillon::transcriber::Transcriber>(
            std::make_unique<quillon::parakeet_tdt::ParakeetTDT>(std::move(engine).value()));
    };
}

std::shared_ptr<ParakeetStt> ParakeetStt::create(Options options) {
    auto stt = std::make_shared<ParakeetStt>(PrivateTag{}, std::move(options));
    std::lock_guard lock(stt->self_mutex_);
    stt->self_ = stt;
    return stt;
}

ParakeetStt::ParakeetStt(PrivateTag, Options options)
    : options_(std::move(options)), slot_(std::make_unique<Slot>()), idle_timer_(std::make_shared<IdleTimer>()) {
    if (!options_.load_engine) options_.load_engine = parakeet_tdt_loader();
    if (!options_.source_tree_model_dir) options_.source_tree_model_dir = default_source_tree_model_dir();
    if (options_.temp_dir.empty()) options_.temp_dir = system_temp_dir();
    if (!options_.runtime_dir) options_.runtime_dir = user_runtime_dir();
}

ParakeetStt::~ParakeetStt() {
    StoppableLoop thread;
    bool on_timer_thread = false;
    {
        std::lock_guard lock(idle_timer_->mutex);
        idle_timer_->stop = true;
        thread = std::move(idle_timer_->thread);
        on_timer_thread = idle_timer_->thread_id == std::this_thread::get_id();
    }
    idle_timer_->wake.notify_all();
    // The last reference may be dropped by the timer thread itself, at the end of an unload: that
    // thread is let go, and ends on its own once the unload returns.
    (void)thread.stop(on_timer_thread ? std::chrono::milliseconds::zero() : std::chrono::milliseconds::max());
}

std::weak_ptr<ParakeetStt> ParakeetStt::weak_self() const {
    std::lock_guard lock(self_mutex_);
    return self_;
}

// ---------------------------------------------------------------------------------------------
// Engine lifecycle

expected<std::string, std::string> ParakeetStt::transcribe_wav_file(const fs::path& wav) const {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::unique_lock lock(slot_->mutex);
        if (slot_->poisoned) return unexpected("Local STT lock poisoned.");
        PoisonOnUnwind poison(slot_->poisoned);
        if (!slot_->engine) {
            auto engine = load_engine(*this, options_.load_engine);
            if (!engine) return unexpected(engine.error());
            slot_->engine = std::move(engine).value();
        }
        const auto start = SteadyClock::now();
        auto result = slot_->engine->transcribe_file(wav, std::nullopt);
        if (!result) return unexpected(fmt::format("STT local falhou: {}", result.error().display()));
        text = std::string(text::trim(text::decode_lossy(result->text)));
        const auto stt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
        log::line("[local-stt] ok chars={} stt_ms={}", text::char_count(text), stt_ms);
        slot_->last_used = SteadyClock::now();
        generation = ++slot_->generation;
    }
    schedule_idle_steps(generation);
    if (text.empty()) return unexpected("STT local retornou texto vazio.");
    return text;
}

expected<std::string, std::string> ParakeetStt::transcribe_wav(std::span<const unsigned char> wav) {
    auto folder = temp_wav_folder(*options_.runtime_dir, options_.temp_dir);
    if (!folder) return unexpected(fmt::format("temp dir: {}", folder.error()));
    // Removed whatever happens, also when the engine throws.
    struct RemoveFolder {
        const TempWavFolder& folder;
        ~RemoveFolder() {
            if (folder.remove_after) ::rmdir(folder.path.c_str());
        }
    } remove_folder{folder.value()};
    auto file = write_temp_wav(folder->path, wav);
    if (!file) return unexpected(fmt::format("write temp wav: {}", file.error()));
    struct RemoveFile {
        const fs::path& path;
        ~RemoveFile() { ::unlink(path.c_str()); }
    } remove_file{file.value()};
    auto text = transcribe_wav_file(file.value());
    return text;
}

void ParakeetStt::schedule_idle_steps(std::uint64_t generation) const {
    std::lock_guard lock(idle_timer_->mutex);
    if (idle_timer_->stop) return;
    const auto now = SteadyClock::now();
    idle_timer_->pending.emplace(
        IdleTimer::Pending{generation, now + options_.release_run_memory_after, now + options_.idle_unload_after});
    if (!idle_timer_->thread.running()) {
        // Failing to start the thread ends the calling thread (std::system_error).
        idle_timer_->thread = StoppableLoop(
            "idle unload",
            [timer = idle_timer_, weak = weak_self()](std::stop_token token) { IdleTimer::run(token, timer, weak); });
    }
    idle_timer_->wake.notify_all();
}

namespace {

// Drops the engine and hands the memory it leaves behind back to the system. Freed heap
// otherwise stays with the C allocator for later allocations: about half of a released model
// (hundreds of megabytes) would stay resident until the process ends.
void release_engine(std::unique_ptr<quillon::transcriber::Transcriber>& engine) {
    engine.reset();
    ::malloc_trim(0);
}

}  // namespace

void ParakeetStt::idle_unload(const std::weak_ptr<ParakeetStt>& weak, std::uint64_t generation) {
    std::shared_ptr<ParakeetStt> self = weak.lock();
    if (!self) return;
    {
        Slot& slot = *self->slot_;
        std::lock_guard lock(slot.mutex);
        if (slot.poisoned) return;
        const auto idle = SteadyClock::now() - slot.last_used;
        if (slot.generation == generation && slot.engine && idle >= self->options_.idle_unload_after) {
            release_engine(slot.engine);
            log::line("[local-stt] model unloaded after {}s idle (RAM released)",
                      std::chrono::duration_cast<std::chrono::seconds>(self->options_.idle_unload_after).count());
        }
    }
}

void ParakeetStt::idle_release(const std::weak_ptr<ParakeetStt>& weak, std::uint64_t generation) {
    std::shared_ptr<ParakeetStt> self = weak.lock();
    if (!self) return;
    Slot& slot = *self->slot_;
    std::lock_guard lock(slot.mutex);
    if (slot.poisoned || slot.generation != generation || !slot.engine) return;
    // A failed release keeps the memory and the engine; the unload gives both back later.
    if (auto released = slot.engine->release_run_memory(); !released) {
        log::line("[local-stt] run memory not released: {}", released.error().display());
    }
}

void ParakeetStt::preload() {
    // Refused (the application is quitting), there is no preload: a transcription loads the
    // model itself.
    (void)shared_executor().submit([weak = weak_self()] { run_preload(weak); });
}

void ParakeetStt::run_preload(const std::weak_ptr<ParakeetStt>& weak) {
    std::shared_ptr<ParakeetStt> self = weak.lock();
    if (!self) return;
    Slot& slot = *self->slot_;
    try {
        std::lock_guard lock(slot.mutex);
        if (slot.poisoned) return;
        PoisonOnUnwind poison(slot.poisoned);
        ++slot.generation;
        slot.last_used = SteadyClock::now();
        if (slot.engine) {
            log::line("[local-stt] preload: already warm");
            return;
        }
        auto engine = load_engine(*self, self->options_.load_engine);
        if (!engine) {
            log::line("[local-stt] preload failed: {}", engine.error());
            return;
        }
        slot.engine = std::move(engine).value();
        slot.last_used = SteadyClock::now();
        log::line("[local-stt] preload: model ready while recording");
    } catch (...) {
        // The lock is marked poisoned; the thread just ends.
    }
}

void ParakeetStt::preload_ahead() {
    (void)shared_executor().submit([weak = weak_self()] { run_preload_ahead(weak); });
}

void ParakeetStt::run_preload_ahead(const std::weak_ptr<ParakeetStt>& weak) {
    std::shared_ptr<ParakeetStt> self = weak.lock();
    if (!self) return;
    Slot& slot = *self->slot_;
    std::uint64_t generation = 0;
    try {
        std::lock_guard lock(slot.mutex);
        if (slot.poisoned) return;
        PoisonOnUnwind poison(slot.poisoned);
        if (!slot.engine) {
            // Only a model already here: a download is for the user to start.
            if (!self->is_ready()) return;
            auto engine = load_engine(*self, self->options_.load_engine);
            if (!engine) {
                log::line("[local-stt] preload ahead failed: {}", engine.error());
                return;
            }
            slot.engine = std::move(engine).value();
            log::line("[local-stt] preload ahead: model ready before the key press");
        }
        // Counts as a use: a pending unload is replaced by one from now.
        slot.last_used = SteadyClock::now();
        generation = ++slot.generation;
    } catch (...) {
        // The lock is marked poisoned; the thread just ends.
        return;
    }
    self->schedule_idle_steps(generation);
}

void ParakeetStt::unload() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->poisoned || !slot_->engine) return;
    release_engine(slot_->engine);
    ++slot_->generation;
    log::line("[local-stt] model unloaded (manual)");
}

void ParakeetStt::warm_up() {
    log::line("[local-stt] idle: model unloaded until hold-to-talk (unload after {}s)",
              std::chrono::duration_cast<std::chrono::seconds>(options_.idle_unload_after).count());
}

bool ParakeetStt::engine_loaded() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->engine != nullptr;
}

std::uint64_t ParakeetStt::generation() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->generation;
}

}  // namespace voxtera::stt::parakeet
