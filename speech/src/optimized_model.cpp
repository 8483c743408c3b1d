#include "quillon/optimized_model.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "onnxruntime_api.hpp"
#include "optimized_model_apart.hpp"
#include "quillon/graph_rewrite.hpp"

namespace quillon::optimized_model {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMagicBytes = 24;
constexpr char kMagic[kMagicBytes] = "quillon-optimized-v1";
constexpr std::size_t kFooterBytes = kMagicBytes + 2 * sizeof(std::uint64_t);

// The instruction-set extensions ONNX Runtime's CPU kernels choose their code paths by.
constexpr std::array<const char*, 27> kKernelFlags{
    "sse3",       "ssse3",         "sse4_1",         "sse4_2",      "avx",         "avx2",     "fma",
    "f16c",       "bmi2",          "avx512f",        "avx512bw",    "avx512dq",    "avx512vl", "avx512cd",
    "avx512vbmi", "avx512_vnni",   "avx_vnni",       "avx512_bf16", "avx512_fp16", "amx_tile", "amx_int8",
    "amx_bf16",   "avx_vnni_int8", "avx_ne_convert", "asimd",       "asimddp",     "sve"};

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

void log_line(const std::string& line) { std::fprintf(stderr, "[local-stt] %s\n", line.c_str()); }

// The first processor's description in /proc/cpuinfo.
std::string cpu_record() {
    std::ifstream in("/proc/cpuinfo");
    std::string vendor, family, model, name, flags;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!vendor.empty() || !flags.empty()) break;  // end of the first processor
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "vendor_id" || key == "CPU implementer")
            vendor = value;
        else if (key == "cpu family" || key == "CPU architecture")
            family = value;
        else if (key == "model" || key == "CPU part")
            model = value;
        else if (key == "model name")
            name = value;
        else if (key == "flags" || key == "Features")
            flags = value;
    }
    std::set<std::string> present;
    std::istringstream words(flags);
    for (std::string w; words >> w;) present.insert(w);
    std::string used;
    for (const char* f : kKernelFlags) {
        if (present.count(f)) used += used.empty() ? f : fmt::format(" {}", f);
    }
    return fmt::format("cpu.vendor={}\ncpu.family={}\ncpu.model={}\ncpu.name={}\ncpu.flags={}\n", vendor, family, model,
                       name, used);
}

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Memory of its own holding a copy's model bytes, so that nothing done to the file afterwards
// (truncated, rewritten) reaches the session reading them; unmapped when the last owner lets go.
struct Buffer {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    ~Buffer() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
    std::byte* bytes() const { return static_cast<std::byte*>(address); }
};

enum class Check { Usable, Stale, Broken };

struct Checked {
    Check check = Check::Broken;
    std::string why;
    std::shared_ptr<Buffer> buffer;
};

std::uint64_t read_u64(const std::byte* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads `size` bytes at `offset`; false when the file ends first (or cannot be read).
bool read_exactly(int fd, void* out, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Why a copy's folder cannot be trusted with this user's copies, or nothing when it can: it
// must belong to this user (or to the system) and be writable by nobody else, or another user
// could put a copy of theirs, or a link, in its place.
std::optional<std::string> untrusted_folder(int dir_fd) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) return system_message(errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return "its folder belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its folder can be written by other users";
    return std::nullopt;
}

// A copy is read only when it is a regular file of this user's, reached without a symbolic
// link, that nobody else can write; its record is checked before its model bytes are read, and
// the model bytes are read into memory of the process's own.
Checked check_copy(int dir_fd, const std::string& name, const std::string& expected) {
    Checked out;
    if (auto why = untrusted_folder(dir_fd)) {
        out.why = *why;
        return out;
    }
    Descriptor file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        out.why = errno == ELOOP ? "a symbolic link" : system_message(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.why = "not a regular file";
        return out;
    }
    if (st.st_uid != ::geteuid()) {
        out.why = "it belongs to another user";
        return out;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        out.why = "other users can write it";
        return out;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kFooterBytes) {
        out.why = fmt::format("{} bytes is too short", size);
        return out;
    }
    std::array<std::byte, kFooterBytes> footer{};
    if (!read_exactly(file.fd, footer.data(), footer.size(), size - kFooterBytes)) {
        out.why = "it changed while it was read";
        return out;
    }
    if (std::memcmp(footer.data(), kMagic, kMagicBytes) != 0) {
        out.why = "no record at its end (truncated or not ours)";
        return out;
    }
    const std::uint64_t model_bytes = read_u64(footer.data() + kMagicBytes);
    const std::uint64_t record_bytes = read_u64(footer.data() + kMagicBytes + 8);
    // Compared without a sum that could wrap: the two parts must fill what precedes the footer.
    const std::uint64_t body = size - kFooterBytes;
    if (record_bytes > body || model_bytes != body - record_bytes || model_bytes == 0) {
        out.why = "its sizes do not add up (truncated or damaged)";
        return out;
    }
    if (record_bytes != expected.size()) {
        out.check = Check::Stale;
        out.why = "made for another runtime, model, settings or processor";
        return out;
    }
    std::string record(record_bytes, '\0');
    if (!read_exactly(file.fd, record.data(), record.size(), model_bytes)) {
        out.why = "it changed while it was read";
        return out;
    }
    if (record != expected) {
        out.check = Check::Stale;
        out.why = "made for another runtime, model, settings or processor";
        return out;
    }
    auto buffer = std::make_shared<Buffer>();
    buffer->address = ::mmap(nullptr, model_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer->address == MAP_FAILED) {
        out.why = fmt::format("no memory for it: {}", system_message(errno));
        return out;
    }
    buffer->size = model_bytes;
    if (!read_exactly(file.fd, buffer->bytes(), model_bytes, 0)) {
        out.why = "it changed while it was read";
        return out;
    }
    out.check = Check::Usable;
    out.buffer = std::move(buffer);
    return out;
}

// The temporary files of copies into a folder: ".<copy name>.<pid>-<n>.tmp".
bool temporary_of(const std::string& file_name, const std::string& copy_name) {
    const std::string prefix = "." + copy_name + ".";
    return file_name.size() > prefix.size() + 4 && file_name.starts_with(prefix) && file_name.ends_with(".tmp");
}

// Removes the temporary files of `copy_name` in the folder that no process is writing: a writer
// holds an exclusive lock on its temporary file from its creation to its rename, so one that can
// be locked was left by a process that ended (killed, or ended without unwinding) mid-way.
void remove_stale_temporaries(const fs::path& dir, const std::string& copy_name) {
    Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.fd < 0 || untrusted_folder(dir_fd.fd)) return;
    DIR* listing = ::fdopendir(::dup(dir_fd.fd));
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        if (temporary_of(e->d_name, copy_name)) names.emplace_back(e->d_name);
    }
    ::closedir(listing);
    // The rewritten model a copy is made from lies beside the copy's temporary file while that
    // is being written (and locked): it belongs to that writer.
    constexpr std::string_view kScratch = ".rewritten.tmp";
    auto writer_alive = [&](const std::string& temporary) {
        Descriptor fd(::openat(dir_fd.fd, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0;
    };
    for (const std::string& name : names) {
        if (name.ends_with(kScratch) && writer_alive(name.substr(0, name.size() - kScratch.size()))) continue;
        Descriptor tmp(::openat(dir_fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (tmp.fd < 0 || ::fstat(tmp.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::flock(tmp.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
        struct stat now {};
        // Still the same file under that name (not renamed into place meanwhile).
        if (::fstatat(dir_fd.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev) {
            continue;
        }
        if (::unlinkat(dir_fd.fd, name.c_str(), 0) == 0) {
            log_line(fmt::format("removed {} ({} bytes), left by a copy that was not finished",
                                 (dir / name).string(), static_cast<long long>(st.st_size)));
        }
    }
}

bool copies_used(const execution::ModelConfig& config, const execution::SessionTuning& tuning) {
    // A hook may change anything in the settings, which the record cannot describe.
    return tuning.optimized_copy && !(config.builder_hook && *config.builder_hook);
}

voxtera::expected<void, Error> write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return voxtera::unexpected(Error::Io(system_message(errno)));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Appends the record and the footer to the saved model and flushes it to disk.
voxtera::expected<void, Error> seal(const fs::path& tmp, const std::string& record) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return voxtera::unexpected(Error::Io(fmt::format("{}: {}", tmp.string(), system_message(errno))));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return voxtera::unexpected(Error::Io(system_message(errno)));
    if (st.st_size <= 0) return voxtera::unexpected(Error::Io("ONNX Runtime wrote an empty file"));
    std::string tail = record;
    tail.append(kMagic, kMagicBytes);
    const std::uint64_t model_bytes = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t record_bytes = record.size();
    tail.append(reinterpret_cast<const char*>(&model_bytes), sizeof model_bytes);
    tail.append(reinterpret_cast<const char*>(&record_bytes), sizeof record_bytes);
    if (auto r = write_all(fd, tail.data(), tail.size()); !r) return r;
    if (::fsync(fd) != 0) return voxtera::unexpected(Error::Io(system_message(errno)));
    return {};
}

void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::atomic<unsigned> temp_counter{0};

// Creates the per-user cache's folders for copies: the cache itself as the system would, the
// two of our own readable by this user only.
voxtera::expected<void, Error> create_private_folders(const fs::path& copies) {
    const fs::path ours = copies.parent_path();
    std::error_code ec;
    fs::create_directories(ours.parent_path(), ec);
    if (ec) return voxtera::unexpected(Error::Io(fmt::format("{}: {}", ours.parent_path().string(), ec.message())));
    for (const fs::path& dir : {ours, copies}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return voxtera::unexpected(Error::Io(fmt::format("{}: {}", dir.string(), system_message(errno))));
    }
    return {};
}

// Creates the temporary file a copy is written to, locked for as long as the descriptor stays
// open (see remove_stale_temporaries). Gives -1 with errno set on failure.
int create_locked_temporary(const fs::path& tmp) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat mine {}, named {};
    // A sweep may have taken the file away between its creation and the lock.
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &mine) != 0 || ::stat(tmp.c_str(), &named) != 0 ||
        mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// Saves the copy into `final_path`'s folder. Gives false (nothing written) when the folder is
// not one to keep copies in (see untrusted_folder), cannot be written to, or the copy there
// cannot be replaced.
voxtera::expected<bool, Error> make_at(const fs::path& model, const execution::ModelConfig& config,
                                       const execution::SessionTuning& tuning, const std::string& record,
                                       const fs::path& final_path) {
    const fs::path dir = final_path.parent_path();
    {
        Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd.fd < 0 || untrusted_folder(dir_fd.fd)) return false;
    }
    const fs::path tmp =
        dir / fmt::format(".{}.{}-{}.tmp", final_path.filename().string(), ::getpid(), temp_counter.fetch_add(1));
    const int fd = create_locked_temporary(tmp);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT) return false;
        return voxtera::unexpected(Error::Io(fmt::format("{}: {}", tmp.string(), system_message(err))));
    }
    // The lock is held until the copy has its name (or is removed).
    const Descriptor locked(fd);
    struct Remove {
        const fs::path& p;
        bool keep = false;
        ~Remove() {
            if (!keep) ::unlink(p.c_str());
        }
    } remove{tmp};
    auto save = [&](const fs::path& source) { return config.save_optimized(source, tuning, tmp); };
    if (auto r = tuning.rewrite_graph ? graph_rewrite::save_rewritten(model, tmp.string() + ".rewritten.tmp", save)
                                      : save(model);
        !r) {
        return voxtera::unexpected(r.error());
    }
    if (auto r = seal(tmp, record); !r) return voxtera::unexpected(r.error());
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
        // Someone else's copy in a folder where only its owner may replace it, or a folder in
        // its place: the copy goes elsewhere.
        log_line(fmt::format("optimised copy {} cannot be replaced: {}", final_path.string(), system_message(errno)));
        return false;
    }
    remove.keep = true;
    sync_folder(dir);
    return true;
}

}  // namespace

fs::path beside_path(const fs::path& model) {
    fs::path p = model;
    return p.replace_extension(".ort");
}

std::optional<fs::path> user_cache_path(const fs::path& model) {
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
        base = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(model, ec);
    if (ec) absolute = model;
    const std::string text = absolute.lexically_normal().string();
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return base / "quillon" / "optimized-models" / fmt::format("{:016x}-{}", h, beside_path(model.filename()).string());
}

std::vector<fs::path> candidate_paths(const fs::path& model) {
    std::vector<fs::path> out{beside_path(model)};
    if (auto user = user_cache_path(model)) out.push_back(*user);
    return out;
}

voxtera::expected<std::string, Error> expected_record(const fs::path& model, const execution::ModelConfig& config,
                                                      const execution::SessionTuning& tuning) {
    auto version = ort::version();
    if (!version) return voxtera::unexpected(version.error());
    struct stat st {};
    if (::stat(model.c_str(), &st) != 0)
        return voxtera::unexpected(Error::Io(fmt::format("{}: {}", model.string(), system_message(errno))));
    return fmt::format(
        "format=1\nruntime={}\nmodel.size={}\nmodel.mtime={}\nmodel.ctime={}\nmodel.inode={}\n"
        "model.device={}\noptions={}\n{}",
        version.value(), static_cast<long long>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
        static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev),
        config.options_record(tuning), cpu_record());
}

voxtera::expected<Opened, Error> open(const fs::path& model, const execution::ModelConfig& config,
                                      const execution::SessionTuning& tuning) {
    if (!copies_used(config, tuning)) {
        auto session = config.build_session(model, tuning);
        if (!session) return voxtera::unexpected(session.error());
        return Opened{std::move(session.value()), Origin::NoCopy};
    }
    auto expected = expected_record(model, config, tuning);
    if (expected) {
        for (const fs::path& path : candidate_paths(model)) {
            const std::string name = path.filename().string();
            remove_stale_temporaries(path.parent_path(), name);
            Descriptor dir_fd(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (dir_fd.fd < 0 || ::fstatat(dir_fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Checked c = check_copy(dir_fd.fd, name, expected.value());
            if (c.check == Check::Usable) {
                const std::span<const std::byte> bytes(c.buffer->bytes(), c.buffer->size);
                auto session = config.build_session_from_optimized(c.buffer, bytes, tuning);
                if (session) return Opened{std::move(session.value()), Origin::Copy};
                c.why = session.error().message();
            }
            log_line(fmt::format("optimised copy {} not used ({}); loading {}", path.string(), c.why, model.string()));
        }
    }
    auto session = config.build_session(model, tuning);
    if (!session) return voxtera::unexpected(session.error());
    return Opened{std::move(session.value()), Origin::ModelFile};
}

voxtera::expected<fs::path, Error> make(const fs::path& model, const execution::ModelConfig& config,
                                        const execution::SessionTuning& tuning) {
    if (!copies_used(config, tuning))
        return voxtera::unexpected(Error::Config("optimised copies are not used with these settings"));
    auto record = expected_record(model, config, tuning);
    if (!record) return voxtera::unexpected(record.error());
    const fs::path beside = beside_path(model);
    auto made = make_at(model, config, tuning, record.value(), beside);
    if (!made) return voxtera::unexpected(made.error());
    if (made.value()) {
        remove_stale_temporaries(beside.parent_path(), beside.filename().string());
        return beside;
    }
    const auto user = user_cache_path(model);
    if (!user)
        return voxtera::unexpected(
            Error::Io(fmt::format("{} cannot be written and there is no per-user cache", beside.string())));
    if (auto r = create_private_folders(user->parent_path()); !r) return voxtera::unexpected(r.error());
    made = make_at(model, config, tuning, record.value(), *user);
    if (!made) return voxtera::unexpected(made.error());
    if (!made.value())
        return voxtera::unexpected(
            Error::Io(fmt::format("neither {} nor {} can be written", beside.string(), user->string())));
    remove_stale_temporaries(user->parent_path(), user->filename().string());
    return *user;
}

voxtera::expected<void, Error> Job::run() const {
    std::optional<Error> first;
    for (const auto& [model, tuning] : models) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<apart::Made> made_apart;
        if (config.make_copies_apart) made_apart = apart::make(model, config, tuning);
        auto made = made_apart ? std::move(made_apart->result) : make(model, config, tuning);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (made) {
            const std::string by = made_apart ? fmt::format(" by a process of its own ({} MB at most)",
                                                            made_apart->peak_bytes / (1024 * 1024))
                                              : std::string();
            log_line(fmt::format("optimised copy of {} saved to {} in {:.2f}s{}", model.filename().string(),
                                 made->string(), seconds, by));
        } else {
            log_line(fmt::format("optimised copy of {} not saved: {}", model.string(), made.error().display()));
            if (!first) first = made.error();
        }
    }
    if (!models.empty() && config.trim_after_load) ::malloc_trim(0);
    if (first) return voxtera::unexpected(*first);
    return {};
}

}  // namespace quillon::optimized_model
