// The model folder: where a model is looked for, the completeness test, and the one-time
// download from the model hub with its lock and its partial file.

#include "voxtera/stt/parakeet.hpp"

#include "parakeet_detail.hpp"
#include "voxtera/build_config.hpp"
#include "voxtera/fsutil.hpp"
#include "voxtera/http/curl.hpp"
#include "voxtera/log.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace voxtera::stt::parakeet {

namespace fs = std::filesystem;
using detail::Fd;
using detail::seconds_since;
using detail::SteadyClock;

namespace {

using detail::fsync_dir;
using detail::write_all;
using fsutil::errno_text;

std::string hub_base(const Options& options) {
    std::string base = options.hub_url.empty() ? std::string(build::model_hub_url) : options.hub_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool starts_with_https(std::string_view url) { return text::ascii_lower(url.substr(0, 8)) == "https://"; }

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
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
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
    expected<void, std::string> commit(const fs::path& dest) {
        if (::fsync(fd_.get()) != 0) return unexpected(errno_text(errno));
        if (int err = fd_.close_checked(); err != 0) return unexpected(errno_text(err));
        if (::rename(path_.c_str(), dest.c_str()) != 0) return unexpected(errno_text(errno));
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

}  // namespace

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

expected<fs::path, std::string> ParakeetStt::model_cache_dir() const {
    if (auto env = env_model_dir(); env && !env->empty()) return *env;
    const fs::path data = paths::data_dir();
    if (data.empty()) return unexpected("Não foi possível resolver o diretório de dados do app.");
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

expected<fs::path, std::string> ParakeetStt::ensure_model_dir() const {
    auto located = locate_model();
    if (!located) return unexpected(std::move(located).error().message);
    return std::move(located).value();
}

expected<fs::path, ModelFailure> ParakeetStt::locate_model() const {
    auto remember = [this](std::optional<ModelFailure> failure) {
        std::lock_guard lock(failure_mutex_);
        last_failure_ = std::move(failure);
    };
    auto failed = [&remember](ModelFailure failure) -> expected<fs::path, ModelFailure> {
        remember(failure);
        return unexpected(std::move(failure));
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
                                   fmt::format("criar pasta do modelo: {}", ec.message()),
                                   {}});
    }
    log::line("[local-stt] model missing; one-time download into {}", dir.string());
    DownloadLock lock(dir);
    for (std::string_view file : kModelFiles) {
        if (auto downloaded = fetch_model_file(dir, file); !downloaded) return failed(std::move(downloaded).error());
    }
    remember(std::nullopt);
    return cache.value();
}

expected<void, std::string> ParakeetStt::download_model_file(const fs::path& dir, std::string_view file) const {
    if (auto fetched = fetch_model_file(dir, file); !fetched) return unexpected(std::move(fetched).error().message);
    return {};
}

expected<void, ModelFailure> ParakeetStt::fetch_model_file(const fs::path& dir, std::string_view file) const {
    const fs::path dest = dir / file;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kMinModelFileBytes) {
        return {};
    }
    auto failure = [](ModelProblem problem, std::string message) {
        return unexpected(ModelFailure{problem, std::move(message), {}});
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
    client_options.redirects = starts_with_https(base) ? http::Redirects::FollowHttpsOnly : http::Redirects::Follow;
    client_options.user_agent = std::string(kUserAgent);
    // The body streams to disk, so its limit is the size no model file comes near.
    client_options.max_body_bytes = options_.max_model_file_bytes;
    const http::CurlClient client(client_options);

    http::Request request;
    request.method = "GET";
    request.url = url;

    fs::path partial_path = dest;
    partial_path.replace_extension("partial");
    PartialFile partial(partial_path, file);
    auto outcome = client.send(request, [&](std::string_view piece) { return partial.take(piece); });

    if (!outcome) {
        if (partial.failure()) return unexpected(partial.typed_failure());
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
            if (partial.received_any() && !partial.finish()) return unexpected(partial.typed_failure());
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
    if (!partial.finish()) return unexpected(partial.typed_failure());

    if (partial.total() < kMinModelFileBytes) {
        partial.discard();
        return failure(
            ModelProblem::ServerError,
            fmt::format("download de {} parece inválido ({} bytes). Verifique a rede.", file, partial.total()));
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

expected<void, std::string> ParakeetStt::ensure_model_downloaded() {
    if (auto prepared = prepare_model(); !prepared) return unexpected(std::move(prepared).error().message);
    return {};
}

expected<void, ModelFailure> ParakeetStt::prepare_model() {
    auto dir = locate_model();
    if (!dir) return unexpected(std::move(dir).error());
    if (!dir_has_complete_model(dir.value())) {
        ModelFailure failure{ModelProblem::ServerError, "Modelo incompleto após o download.", {}};
        std::lock_guard lock(failure_mutex_);
        last_failure_ = failure;
        return unexpected(std::move(failure));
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

}  // namespace voxtera::stt::parakeet
