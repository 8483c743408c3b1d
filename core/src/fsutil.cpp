#include "voxtera/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace voxtera::fsutil {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(digits[rng() % (sizeof(digits) - 1)]);
    return s;
}

// Creates `dir` and any missing parents with mode 0700 (existing folders are left as they are).
std::string create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create " + partial.string() + ": " + errno_text(errno);
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return "cannot create " + dir.string() + ": not a folder";
    return {};
}

}  // namespace

std::string write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        if (auto err = create_private_dirs(dir); !err.empty()) return err;
    }
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path;
        tmp += ".tmp-" + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return "cannot create " + tmp.string() + ": " + errno_text(errno);
    ::fchmod(fd, mode);  // umask may have narrowed or widened nothing; make the mode exact.

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return "cannot write " + path.string() + ": " + errno_text(err);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return "cannot write " + path.string() + ": " + errno_text(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return "cannot replace " + path.string() + ": " + errno_text(err);
    }
    if (!dir.empty()) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string& error, bool* not_found) {
    if (not_found) *not_found = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (not_found) *not_found = (errno == ENOENT);
        error = errno_text(errno);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace voxtera::fsutil
