#include "voxtera/stt/parakeet.hpp"

#include "voxtera/build_config.hpp"
#include "voxtera/fsutil.hpp"
#include "voxtera/http.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

#include <quillon/parakeet_tdt.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

namespace voxtera::stt::parakeet {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

using fsutil::errno_text;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the close's errno (0 when it succeeded).
    int close_checked() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Writes all of `data`; 0 or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void fsync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

std::string hub_base(const Options& options) {
    std::string base = options.hub_url.empty() ? std::string(build::model_hub_url) : options.hub_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool starts_with_https(std::string_view url) {
    return text::ascii_lower(url.substr(0, 8)) == "https://";
}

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

// A folder that belongs to this user and that nobody else may enter.
bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0077) == 0;
}

// Downloads into one model directory are serialised inside the process by this mutex, and
// between processes by an advisory lock on a file in the directory.
std::mutex& download_mutex() {
    static std::mutex m;
    return m;
}

class DownloadLock {
public:
    explicit DownloadLock(const fs::path& dir) : process_lock_(download_mutex()), path_(dir / kDownloadLockFile) {
        // Without the lock file (a read-only folder) the download itself fails with its own text.
        for (int attempt = 0; attempt < 100; ++attempt) {
            fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd_.valid()) return;
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
            // The holder before us removes the file before it lets go: a lock on a file that is
            // no longer the one in the folder locks nothing, so take the new one.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_.get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                return;
            }
        }
        fd_.reset();
    }
    // The lock file goes with the lock, so a finished download leaves nothing behind.
    ~DownloadLock() {
        if (fd_.valid()) ::unlink(path_.c_str());
    }
    DownloadLock(const DownloadLock&) = delete;
    DownloadLock& operator=(const DownloadLock&) = delete;

private:
    std::lock_guard<std::mutex> process_lock_;
    fs::path path_;
    Fd fd_;  // closing it releases the advisory lock
};

// The answer body of one model file, gathered into pieces of at most 256 KiB and written to
// the temporary file. The file is created when the first piece is written, which is after the
// answer's status line has been received.
class PartialFile {
public:
    PartialFile(fs::path path, std::string_view file) : path_(std::move(path)), file_(file) {
        buffer_.reserve(kDownloadPieceBytes);
    }

    // The body sink: false stops the transfer (the write failed).
    bool take(std::string_view data) {
        received_any_ = true;
        while (!data.empty()) {
            const std::size_t room = kDownloadPieceBytes - buffer_.size();
            const std::size_t n = std::min(room, data.size());
            buffer_.append(data.data(), n);
            data.remove_prefix(n);
            if (buffer_.size() == kDownloadPieceBytes && !write_piece()) return false;
        }
        return true;
    }

    // Writes what is left (and creates the file when the body was empty).
    bool finish() {
        if (!buffer_.empty()) return write_piece();
        return open_file();
    }

    // Removes the file when this download created it; a failure to remove is ignored.
    void discard() {
        fd_.reset();
        if (created_) ::unlink(path_.c_str());
        created_ = false;
    }

    // Flushes the data to disk, closes the file and renames it to `dest`.
    Status commit(const fs::path& dest) {
        if (::fsync(fd_.get()) != 0) return fail(errno_text(errno));
        if (int err = fd_.close_checked(); err != 0) return fail(errno_text(err));
        if (::rename(path_.c_str(), dest.c_str()) != 0) return fail(errno_text(errno));
        fsync_dir(dest.parent_path());
        return {};
    }

    std::uint64_t total() const { return total_; }
    bool received_any() const { return received_any_; }
    bool created() const { return created_; }
    // The error text of a failure to create or write the file, with its prefix.
    const std::optional<std::string>& failure() const { return failure_; }
    // The failure to create or write the file, with its cause.
    ModelFailure typed_failure() const {
        const bool full = failure_errno_ == ENOSPC || failure_errno_ == EDQUOT;
        return ModelFailure{full ? ModelProblem::DiskFull : ModelProblem::Other, failure_.value_or(""), {}};
    }

private:
    bool open_file() {
        if (fd_.valid()) return true;
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd_.valid()) {
            failure_errno_ = errno;
            failure_ = fmt::format("criar {}: {}", file_, errno_text(errno));
            return false;
        }
        created_ = true;
        return true;
    }

    bool write_piece() {
        if (!open_file()) return false;
        if (int err = write_all(fd_.get(), buffer_.data(), buffer_.size()); err != 0) {
            failure_errno_ = err;
            failure_ = fmt::format("gravar {}: {}", file_, errno_text(err));
            return false;
        }
        const std::uint64_t n = buffer_.size();
        buffer_.clear();
        total_ += n;
        if (total_ % kProgressLogStepBytes < n) {
            log::line("[local-stt]   {}: {:.1f} MB\u2026", file_, static_cast<double>(total_) / 1048576.0);
        }
        return true;
    }

    fs::path path_;
    std::string file_;
    std::string buffer_;
    Fd fd_;
    std::uint64_t total_ = 0;
    bool received_any_ = false;
    bool created_ = false;
    std::optional<std::string> failure_;
    int failure_errno_ = 0;
};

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

std::string random_name_part() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(digits[rng() % (sizeof(digits) - 1)]);
    return s;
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

// One thread that runs the idle unload. Only the latest scheduled unload can ever act (every
// newer transcription changes the generation), so only that one is kept. The thread holds the
// timer state and a weak reference to the front, never the front itself.
struct ParakeetStt::IdleTimer {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::optional<std::pair<SteadyClock::time_point, std::uint64_t>> pending;
    std::thread thread;

    static void run(std::shared_ptr<IdleTimer> timer, std::weak_ptr<ParakeetStt> weak) {
        std::unique_lock lock(timer->mutex);
        while (!timer->stop) {
            if (!timer->pending) {
                timer->wake.wait(lock);
                continue;
            }
            const auto [deadline, generation] = *timer->pending;
            if (SteadyClock::now() < deadline) {
                timer->wake.wait_until(lock, deadline);
                continue;
            }
            timer->pending.reset();
            lock.unlock();
            ParakeetStt::idle_unload(weak, generation);
            lock.lock();
        }
    }
};

EngineLoader parakeet_tdt_loader() {
    return [](const fs::path& dir) -> voxtera::expected<std::unique_ptr<quillon::transcriber::Transcriber>, quillon::Error> {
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
    std::thread thread;
    {
        std::lock_guard lock(idle_timer_->mutex);
        idle_timer_->stop = true;
        thread = std::move(idle_timer_->thread);
    }
    idle_timer_->wake.notify_all();
    if (!thread.joinable()) return;
    // The last reference may be dropped by the timer thread itself, at the end of an unload.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

std::weak_ptr<ParakeetStt> ParakeetStt::weak_self() const {
    std::lock_guard lock(self_mutex_);
    return self_;
}

// ---------------------------------------------------------------------------------------------
// Model directory

std::optional<fs::path> ParakeetStt::env_model_dir() const {
    const char* raw = std::getenv(kModelDirEnv);
    if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
    return fs::path(std::string(text::trim(raw)));
}

std::optional<fs::path> ParakeetStt::resource_dir() const {
    std::lock_guard lock(resource_mutex_);
    return resource_dir_;
}

Outcome<fs::path> ParakeetStt::model_cache_dir() const {
    if (auto env = env_model_dir(); env && !env->empty()) return *env;
    const fs::path data = paths::data_dir();
    if (data.empty()) return fail("Não foi possível resolver o diretório de dados do app.");
    return data / "Voxtera" / "models" / kModelDirName;
}

std::vector<fs::path> ParakeetStt::bundled_candidates() const {
    std::vector<fs::path> out;
    if (auto dir = resource_dir()) {
        out.push_back(*dir);
        out.push_back(*dir / kModelDirName);
        out.push_back(*dir / "resources" / kModelDirName);
    }
    if (options_.source_tree_model_dir && !options_.source_tree_model_dir->empty()) {
        out.push_back(*options_.source_tree_model_dir);
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        out.push_back(cwd / "apps" / "desktop" / "resources" / kModelDirName);
        out.push_back(cwd / "resources" / kModelDirName);
    }
    return out;
}

bool ParakeetStt::dir_has_complete_model(const fs::path& dir) {
    for (std::string_view file : kModelFiles) {
        struct stat st {};
        if (::stat((dir / file).c_str(), &st) != 0) return false;
        if (!S_ISREG(st.st_mode)) return false;
        if (static_cast<std::uintmax_t>(st.st_size) <= kMinModelFileBytes) return false;
    }
    return true;
}

std::optional<fs::path> ParakeetStt::damaged_model_file(const fs::path& dir) {
    bool any = false;
    std::optional<fs::path> broken;
    for (std::string_view file : kModelFiles) {
        const fs::path path = dir / file;
        struct stat link_st {};
        if (::lstat(path.c_str(), &link_st) != 0) {
            if (!broken) broken = path;
            continue;
        }
        any = true;
        struct stat st {};
        const bool complete = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              static_cast<std::uintmax_t>(st.st_size) > kMinModelFileBytes;
        if (!complete && !broken) broken = path;
    }
    if (!any) return std::nullopt;
    return broken;
}

Outcome<fs::path> ParakeetStt::ensure_model_dir() const {
    auto located = locate_model();
    if (!located) return fail(std::move(located).error().message);
    return std::move(located).value();
}

Outcome<fs::path, ModelFailure> ParakeetStt::locate_model() const {
    auto remember = [this](std::optional<ModelFailure> failure) {
        std::lock_guard lock(failure_mutex_);
        last_failure_ = std::move(failure);
    };
    auto failed = [&remember](ModelFailure failure) -> Outcome<fs::path, ModelFailure> {
        remember(failure);
        return fail(std::move(failure));
    };

    if (auto env = env_model_dir(); env && dir_has_complete_model(*env)) {
        log::line("[local-stt] using VOXTERA_PARAKEET_MODEL_DIR");
        remember(std::nullopt);
        return *env;
    }
    const std::vector<fs::path> candidates = bundled_candidates();
    for (const fs::path& candidate : candidates) {
        if (dir_has_complete_model(candidate)) {
            log::line("[local-stt] using bundled model at {}", candidate.string());
            remember(std::nullopt);
            return candidate;
        }
    }
    auto cache = model_cache_dir();
    if (!cache) return failed(ModelFailure{ModelProblem::Other, cache.error(), {}});
    const fs::path& dir = cache.value();
    if (dir_has_complete_model(dir)) {
        log::line("[local-stt] using cache at {}", dir.string());
        remember(std::nullopt);
        return cache.value();
    }
    // A model put in place by hand (a packaged or development folder) that is broken is not
    // replaced by a download somewhere else: the user is told which file is broken.
    for (const fs::path& candidate : candidates) {
        if (candidate == dir) continue;
        if (auto broken = damaged_model_file(candidate)) {
            std::error_code ec;
            const auto size = fs::file_size(*broken, ec);
            const std::string message =
                ec ? fmt::format("modelo danificado: {} está faltando ou não é um arquivo", broken->string())
                   : fmt::format("modelo danificado: {} tem só {} bytes", broken->string(), size);
            log::line("[local-stt] {}", message);
            return failed(ModelFailure{ModelProblem::Damaged, message, *broken});
        }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        const bool full = ec == std::errc::no_space_on_device;
        return failed(ModelFailure{full ? ModelProblem::DiskFull : ModelProblem::Other,
                                   fmt::format("criar pasta do modelo: {}", ec.message()), {}});
    }
    log::line("[local-stt] model missing; one-time download into {}", dir.string());
    DownloadLock lock(dir);
    for (std::string_view file : kModelFiles) {
        if (auto downloaded = fetch_model_file(dir, file); !downloaded) return failed(std::move(downloaded).error());
    }
    remember(std::nullopt);
    return cache.value();
}

Status ParakeetStt::download_model_file(const fs::path& dir, std::string_view file) const {
    if (auto fetched = fetch_model_file(dir, file); !fetched) return fail(std::move(fetched).error().message);
    return {};
}

Outcome<void, ModelFailure> ParakeetStt::fetch_model_file(const fs::path& dir, std::string_view file) const {
    const fs::path dest = dir / file;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kMinModelFileBytes) {
        return {};
    }
    auto failure = [](ModelProblem problem, std::string message) {
        return fail(ModelFailure{problem, std::move(message), {}});
    };

    const std::string base = hub_base(options_);
    const std::string url = fmt::format("{}/{}/resolve/main/{}?download=true", base, kHubRepository, file);
    log::line("[local-stt] downloading {} \u2026", file);
    const auto start = SteadyClock::now();

    http::ClientOptions client_options;
    // No limit on the whole transfer (the model is ~640 MB); only a connection that is never
    // made, or a transfer that stops making progress, fails it.
    client_options.connect_timeout = std::min(options_.download_connect_limit, options_.download_stall_limit);
    client_options.stall_timeout = options_.download_stall_limit;
    // The hub answers with redirects to its storage. From an https:// hub they are followed to
    // https:// only, never downgraded.
    client_options.redirects =
        starts_with_https(base) ? http::Redirects::FollowHttpsOnly : http::Redirects::Follow;
    client_options.user_agent = std::string(kUserAgent);
    // The body streams to disk, so its limit is the size no model file comes near.
    client_options.max_body_bytes = options_.max_model_file_bytes;
    const http::Client client(client_options);

    http::Request request;
    request.method = "GET";
    request.url = url;

    fs::path partial_path = dest;
    partial_path.replace_extension("partial");
    PartialFile partial(partial_path, file);
    auto outcome = client.send(request, [&](std::string_view piece) { return partial.take(piece); });

    if (!outcome) {
        if (partial.failure()) return fail(partial.typed_failure());
        const http::Error& error = outcome.error();
        if (error.status >= 400 && error.status <= 599) {
            partial.discard();
            return failure(ModelProblem::ServerError, fmt::format("download {}: HTTP status {} for {}", file,
                                                                  error.status, http::without_userinfo(url)));
        }
        if (error.kind == http::ErrorKind::TooLarge) {
            partial.discard();
            return failure(ModelProblem::ServerError, fmt::format("download {}: {}", file, error.message));
        }
        // A failure once the body has begun is a read failure; before it (no connection, a
        // refused redirect) it is the request's.
        if (partial.received_any() || (error.status >= 200 && error.status <= 299)) {
            // What did arrive is kept in the temporary file; the next attempt starts over.
            if (partial.received_any() && !partial.finish()) return fail(partial.typed_failure());
            return failure(ModelProblem::Interrupted, fmt::format("ler {}: {}", file, error.message));
        }
        ModelProblem problem = ModelProblem::Other;
        switch (error.reach) {
            case http::Error::Reach::HostNotFound: problem = ModelProblem::NoConnection; break;
            case http::Error::Reach::NoConnection: problem = ModelProblem::Unreachable; break;
            case http::Error::Reach::Connected:
                // Connected, then nothing came back (a server that hangs, a connection cut).
                problem = error.kind == http::ErrorKind::Network && error.message.starts_with("redirect refused")
                              ? ModelProblem::ServerError
                              : ModelProblem::Interrupted;
                break;
            case http::Error::Reach::Unknown:
                problem = error.kind == http::ErrorKind::Network ? ModelProblem::Unreachable : ModelProblem::Other;
                break;
        }
        return failure(problem, fmt::format("download {}: {}", file, error.message));
    }
    const long status = outcome->status;
    if (status >= 400 && status <= 599) {
        partial.discard();
        return failure(ModelProblem::ServerError,
                       fmt::format("download {}: HTTP status {} for {}", file, status, http::without_userinfo(url)));
    }
    if (!partial.finish()) return fail(partial.typed_failure());

    if (partial.total() < kMinModelFileBytes) {
        partial.discard();
        return failure(ModelProblem::ServerError,
                       fmt::format("download de {} parece inválido ({} bytes). Verifique a rede.", file,
                                   partial.total()));
    }
    if (auto committed = partial.commit(dest); !committed) {
        const bool full = committed.error().find(errno_text(ENOSPC)) != std::string::npos;
        return failure(full ? ModelProblem::DiskFull : ModelProblem::Other,
                       fmt::format("finalizar {}: {}", file, committed.error()));
    }
    log::line("[local-stt] downloaded {} in {:.1f}s", file, seconds_since(start));
    return {};
}

bool ParakeetStt::is_ready() {
    if (auto env = env_model_dir(); env && dir_has_complete_model(*env)) return true;
    for (const fs::path& candidate : bundled_candidates()) {
        if (dir_has_complete_model(candidate)) return true;
    }
    auto cache = model_cache_dir();
    return cache && dir_has_complete_model(cache.value());
}

Status ParakeetStt::ensure_model_downloaded() {
    if (auto prepared = prepare_model(); !prepared) return fail(std::move(prepared).error().message);
    return {};
}

Outcome<void, ModelFailure> ParakeetStt::prepare_model() {
    auto dir = locate_model();
    if (!dir) return fail(std::move(dir).error());
    if (!dir_has_complete_model(dir.value())) {
        ModelFailure failure{ModelProblem::ServerError, "Modelo incompleto após o download.", {}};
        std::lock_guard lock(failure_mutex_);
        last_failure_ = failure;
        return fail(std::move(failure));
    }
    return {};
}

std::optional<ModelFailure> ParakeetStt::last_model_failure() const {
    std::lock_guard lock(failure_mutex_);
    return last_failure_;
}

void ParakeetStt::set_bundled_model_dir(fs::path dir) {
    log::line("[local-stt] bundled model dir candidate: {}", dir.string());
    std::lock_guard lock(resource_mutex_);
    resource_dir_ = std::move(dir);
}

// ---------------------------------------------------------------------------------------------
// Engine lifecycle

Outcome<std::unique_ptr<quillon::transcriber::Transcriber>> ParakeetStt::load_engine() const {
    auto dir = ensure_model_dir();
    if (!dir) return fail(dir.error());
    log::line("[local-stt] loading Parakeet TDT from {}", dir.value().string());
    const auto start = SteadyClock::now();
    auto engine = options_.load_engine(dir.value());
    if (!engine) return fail(fmt::format("Falha ao carregar Parakeet local: {}", engine.error().display()));
    log::line("[local-stt] model ready in {:.2f}s", seconds_since(start));
    return std::move(engine).value();
}

Outcome<std::string> ParakeetStt::transcribe_wav_file(const fs::path& wav) const {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::unique_lock lock(slot_->mutex);
        if (slot_->poisoned) return fail("Local STT lock poisoned.");
        PoisonOnUnwind poison(slot_->poisoned);
        if (!slot_->engine) {
            auto engine = load_engine();
            if (!engine) return fail(engine.error());
            slot_->engine = std::move(engine).value();
        }
        const auto start = SteadyClock::now();
        auto result = slot_->engine->transcribe_file(wav, std::nullopt);
        if (!result) return fail(fmt::format("STT local falhou: {}", result.error().display()));
        text = std::string(text::trim(text::decode_lossy(result->text)));
        const auto stt_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
        log::line("[local-stt] ok chars={} stt_ms={}", text::char_count(text), stt_ms);
        slot_->last_used = SteadyClock::now();
        generation = ++slot_->generation;
    }
    schedule_idle_unload(generation);
    if (text.empty()) return fail("STT local retornou texto vazio.");
    return text;
}

Outcome<std::string> ParakeetStt::transcribe_wav(std::span<const unsigned char> wav) {
    auto folder = temp_wav_folder(*options_.runtime_dir, options_.temp_dir);
    if (!folder) return fail(fmt::format("temp dir: {}", folder.error()));
    // Removed whatever happens, also when the engine throws.
    struct RemoveFolder {
        const TempWavFolder& folder;
        ~RemoveFolder() {
            if (folder.remove_after) ::rmdir(folder.path.c_str());
        }
    } remove_folder{folder.value()};
    auto file = write_temp_wav(folder->path, wav);
    if (!file) return fail(fmt::format("write temp wav: {}", file.error()));
    struct RemoveFile {
        const fs::path& path;
        ~RemoveFile() { ::unlink(path.c_str()); }
    } remove_file{file.value()};
    auto text = transcribe_wav_file(file.value());
    return text;
}

void ParakeetStt::schedule_idle_unload(std::uint64_t generation) const {
    std::lock_guard lock(idle_timer_->mutex);
    if (idle_timer_->stop) return;
    idle_timer_->pending.emplace(SteadyClock::now() + options_.idle_unload_after, generation);
    if (!idle_timer_->thread.joinable()) {
        // Failing to start the thread ends the calling thread (std::system_error).
        idle_timer_->thread = std::thread(&IdleTimer::run, idle_timer_, weak_self());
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

void ParakeetStt::preload() {
    // Failing to start the thread ends the calling thread (std::system_error).
    std::thread(&ParakeetStt::run_preload, weak_self()).detach();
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
        auto engine = self->load_engine();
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

// ---------------------------------------------------------------------------------------------
// Temporary WAV files

Outcome<fs::path> private_temp_folder(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    const fs::path folder = parent / kTempWavFolder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));

    struct stat link_st {};
    if (::lstat(folder.c_str(), &link_st) != 0) return fail(errno_text(errno));
    if (S_ISLNK(link_st.st_mode)) return fail(fmt::format("{} is a symbolic link", folder.string()));
    if (!S_ISDIR(link_st.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
    // Checked again on the open folder itself, so a swap after lstat is caught too.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", folder.string()));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(errno_text(errno));
    return folder;
}

Outcome<TempWavFolder> temp_wav_folder(const fs::path& runtime_dir, const fs::path& system_temp) {
    if (is_private_dir(runtime_dir)) {
        // Nobody else can have put anything there: a failure is reported, not worked around.
        auto folder = private_temp_folder(runtime_dir);
        if (!folder) return fail(std::move(folder).error());
        return TempWavFolder{std::move(folder).value(), false};
    }
    std::error_code ec;
    fs::create_directories(system_temp, ec);
    if (ec) return fail(ec.message());
    std::string name = (system_temp / fmt::format("{}-XXXXXX", kTempWavFolder)).string();
    if (::mkdtemp(name.data()) == nullptr) return fail(errno_text(errno));  // created with mode 0700
    return TempWavFolder{fs::path(name), true};
}

Outcome<fs::path> write_temp_wav(const fs::path& folder, std::span<const unsigned char> bytes) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    fs::path path;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        path = folder / fmt::format("dictation-{}-{}.wav", ms, random_name_part());
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) return fail(errno_text(errno));
    int err = write_all(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (err == 0) err = fd.close_checked();
    if (err != 0) {
        fd.reset();
        ::unlink(path.c_str());
        return fail(errno_text(err));
    }
    return path;
}

}  // namespace voxtera::stt::parakeet
