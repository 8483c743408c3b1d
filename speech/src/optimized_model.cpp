#include "quillon/optimized_model.hpp"

#include <fcntl.h>
#include <malloc.h>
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
#include <system_error>

#include <fmt/format.h>

#include "onnxruntime_api.hpp"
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

// A whole file mapped read-only; unmapped when the last owner lets go.
struct Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
    const std::byte* bytes() const { return static_cast<const std::byte*>(address); }
};

enum class Check { Usable, Stale, Broken };

struct Checked {
    Check check = Check::Broken;
    std::string why;
    std::shared_ptr<Mapping> mapping;
    std::size_t model_bytes = 0;
};

std::uint64_t read_u64(const std::byte* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Checked check_copy(const fs::path& path, const std::string& expected) {
    Checked out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.why = system_message(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.why = "not a regular file";
        ::close(fd);
        return out;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < kFooterBytes) {
        out.why = fmt::format("{} bytes is too short", size);
        ::close(fd);
        return out;
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const int map_error = errno;
    ::close(fd);  // the mapping keeps the file
    if (mapping->address == MAP_FAILED) {
        out.why = fmt::format("cannot map it: {}", system_message(map_error));
        return out;
    }
    mapping->size = size;
    const std::byte* footer = mapping->bytes() + size - kFooterBytes;
    if (std::memcmp(footer, kMagic, kMagicBytes) != 0) {
        out.why = "no record at its end (truncated or not ours)";
        return out;
    }
    const std::uint64_t model_bytes = read_u64(footer + kMagicBytes);
    const std::uint64_t record_bytes = read_u64(footer + kMagicBytes + 8);
    if (model_bytes == 0 || record_bytes > size || model_bytes > size - kFooterBytes - record_bytes ||
        model_bytes + record_bytes + kFooterBytes != size) {
        out.why = "its sizes do not add up (truncated or damaged)";
        return out;
    }
    const std::string record(reinterpret_cast<const char*>(mapping->bytes() + model_bytes), record_bytes);
    if (record != expected) {
        out.check = Check::Stale;
        out.why = "made for another runtime, model, settings or processor";
        return out;
    }
    // The session reads nearly every page of the copy on its first run: map them all now, during
    // the load, so that the first transcription does not fault them in one by one and the loaded
    // size is the real one. A kernel without this leaves them to be read on first use.
    (void)::madvise(mapping->address, size, MADV_POPULATE_READ);
    out.check = Check::Usable;
    out.mapping = std::move(mapping);
    out.model_bytes = model_bytes;
    return out;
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

// Saves the copy into `final_path`'s folder. Gives false (nothing written) when the folder
// cannot be written to.
voxtera::expected<bool, Error> make_at(const fs::path& model, const execution::ModelConfig& config,
                                       const execution::SessionTuning& tuning, const std::string& record,
                                       const fs::path& final_path) {
    const fs::path dir = final_path.parent_path();
    const fs::path tmp =
        dir / fmt::format(".{}.{}-{}.tmp", final_path.filename().string(), ::getpid(), temp_counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM || err == EROFS || err == ENOENT) return false;
        return voxtera::unexpected(Error::Io(fmt::format("{}: {}", tmp.string(), system_message(err))));
    }
    ::close(fd);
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
        return voxtera::unexpected(Error::Io(fmt::format("{}: {}", final_path.string(), system_message(errno))));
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
        std::vector<fs::path> candidates{beside_path(model)};
        if (auto user = user_cache_path(model)) candidates.push_back(*user);
        for (const fs::path& path : candidates) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(path, ec))) continue;
            Checked c = check_copy(path, expected.value());
            if (c.check == Check::Usable) {
                const std::span<const std::byte> bytes(c.mapping->bytes(), c.model_bytes);
                auto session = config.build_session_from_optimized(c.mapping, bytes, tuning);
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
    if (made.value()) return beside;
    const auto user = user_cache_path(model);
    if (!user)
        return voxtera::unexpected(
            Error::Io(fmt::format("{} cannot be written and there is no per-user cache", beside.string())));
    std::error_code ec;
    fs::create_directories(user->parent_path(), ec);
    if (ec) return voxtera::unexpected(Error::Io(fmt::format("{}: {}", user->parent_path().string(), ec.message())));
    made = make_at(model, config, tuning, record.value(), *user);
    if (!made) return voxtera::unexpected(made.error());
    if (!made.value())
        return voxtera::unexpected(
            Error::Io(fmt::format("neither {} nor {} can be written", beside.string(), user->string())));
    return *user;
}

voxtera::expected<void, Error> Job::run() const {
    std::optional<Error> first;
    for (const auto& [model, tuning] : models) {
        const auto start = std::chrono::steady_clock::now();
        auto made = make(model, config, tuning);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (made) {
            log_line(fmt::format("optimised copy of {} saved to {} in {:.2f}s", model.filename().string(),
                                 made->string(), seconds));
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
