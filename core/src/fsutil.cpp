/*
 * Writes files so that readers see either the old content or the complete new one, clears away
 * temporary copies left behind, and reads regular files without getting stuck on pipes. A writer
 * fills a randomly named copy beside the target, holds a lock on it and renames it into place; the
 * clean-up recognises such copies by name and leaves locked ones alone. The reading side opens a
 * descriptor, checks what it refers to and then reads it to the end.
 */
#include "voxtera/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace voxtera::fsutil {

std::string errno_text(int err) { return std::strerror(err); }

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";

// Each thread has its own generator, so no locking is needed. Names need not be unique, since the
// exclusive open in write_file_atomic rejects one that is taken. The `- 1` leaves out the string's
// closing zero byte.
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
        // EEXIST is also reported when a plain file has that name, so the folder check after the
        // loop is what catches this case.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create " + partial.string() + ": " + errno_text(errno);
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return "cannot create " + dir.string() + ": not a folder";
    return {};
}

}  // namespace

// Returns an empty string on success and otherwise the error text. The copy lies in the target's
// own folder because a rename cannot cross file systems. If `path` is a symbolic link, the link
// itself is replaced, not the file it points to.
std::string write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    if (path.empty()) return "no file name given";
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        if (auto err = create_private_dirs(dir); !err.empty()) return err;
    }
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = path;
        tmp += std::string(kTemporaryInfix) + random_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
        if (fd < 0) continue;
        // Locked while it is written, so that a clean-up of stale copies leaves it alone; one
        // removed between its creation and the lock is given up for another name.
        struct stat st {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            fd = -1;
            // Leads to another attempt, and gives the message below a reason if all 16 are used
            // up.
            errno = EEXIST;
        }
    }
    if (fd < 0) return "cannot create " + tmp.string() + ": " + errno_text(errno);
    ::fchmod(fd, mode);  // umask may have narrowed or widened nothing; make the mode exact.

    // The error number is passed in by value, as close and unlink may change errno.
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
        // A write may take fewer bytes than asked, so the loop goes on with the remainder.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // Renamed while still open and locked: a clean-up never takes it between write and rename.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        return "cannot replace " + path.string() + ": " + errno_text(err);
    }
    ::close(fd);  // the data reached the disk with fsync above
    // Syncing the folder makes the rename itself last through a crash. Its result is ignored,
    // because the new file is already in place.
    if (!dir.empty()) {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

// The system drops a lock when its process ends, so copies from a crashed writer can be taken. For
// "a.json" it looks at names starting with "a.json.tmp-". A folder that cannot be read gives 0.
int remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + std::string(kTemporaryInfix);
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec), end;
    int removed = 0;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Only a regular file no writer holds: a writer keeps its copy locked until the rename.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

// Returns a descriptor the caller must close, or -1 with `error` set. `err` stays 0 when the file
// opened but is not a regular one, so success has to be judged by the return value.
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode, std::string& error, int* err) {
    if (err) *err = 0;
    // O_NONBLOCK: opening a FIFO would otherwise wait for its other end for ever.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        if (err) *err = errno;
        error = errno_text(errno);
        return -1;
    }
    struct stat st {};
    // Checking the open descriptor instead of the path means the file tested is the one that will
    // be read.
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        if (err) *err = e;
        error = errno_text(e);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        error = S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string(kNotRegularFile);
        return -1;
    }
    if (flags & O_NONBLOCK) return fd;
    // Non-blocking mode was needed for the open alone, so it is taken off again unless the caller
    // asked for it.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool read_fd(int fd, std::string& out, std::string& error) {
    out.clear();
    char buf[65536];
    for (off_t offset = 0;;) {
        // Reads by explicit offset, so it starts at the beginning wherever the descriptor stands
        // and leaves that position unchanged. After a failure `out` keeps the part read so far.
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
}

bool read_file(const std::filesystem::path& path, std::string& out, std::string& error, bool* not_found) {
    if (not_found) *not_found = false;
    int err = 0;
    const int fd = open_regular_file(path, O_RDONLY, 0, error, &err);
    if (fd < 0) {
        // ENOTDIR counts as well: a parent in the path is a plain file, so nothing can exist below
        // it. When opening fails, `out` is left as it was.
        if (not_found) *not_found = (err == ENOENT || err == ENOTDIR);
        return false;
    }
    const bool read = read_fd(fd, out, error);
    ::close(fd);
    return read;
}

}  // namespace voxtera::fsutil
