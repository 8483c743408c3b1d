/*
 * Replaces a file's contents in one step and prepares a folder that only the current user can
 * enter. The write goes to a temporary sibling that is filled, given its mode, synced and closed
 * before it is renamed over the target, so a reader sees either the old contents or the new. The
 * folder routine creates the directory if needed, then checks what is really there. Both report
 * failure as text built from errno.
 */
#include <framework/files.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxtera::framework {

namespace fs = std::filesystem;

expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto failed = [&](int e) { return "Não foi possível gravar " + path.string() + ": " + std::strerror(e); };
    fs::path dir = path.parent_path();
    // The sibling shares the target's folder because rename cannot cross filesystems: "a/b.json"
    // gives "a/.b.json.XXXXXX", whose X's mkostemp overwrites in place.
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return unexpected(failed(errno));
    auto discard = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed(e);
    };
    // A write may take only part of the bytes, so the offset advances by what was accepted; an
    // interrupted call is repeated.
    for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(discard(errno));
        off += static_cast<size_t>(n);
    }
    // mkostemp creates the file private to its owner, and fchmod sets `mode` unaffected by the
    // umask. Syncing must precede the rename, or a crash could leave the final name on incomplete
    // data.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return unexpected(discard(errno));
    if (::close(fd) != 0) {
        // Saved first, since unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return unexpected(failed(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return unexpected(failed(e));
    }
    // The rename itself reaches the disk with the folder.
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

expected<fs::path, std::string> private_folder(const fs::path& dir) {
    bool created = ::mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        return unexpected("cannot create the private folder " + dir.string() + ": " + std::strerror(errno));
    }
    // A folder made just now may have lost permissions to the umask; it has none too many.
    if (created) {
        if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and hide it from the check below.
    if (::lstat(dir.c_str(), &st) != 0) {
        return unexpected("cannot inspect the private folder " + dir.string() + ": " + std::strerror(errno));
    }
    auto refused = [&](const std::string& why) {
        return unexpected("refusing the folder " + dir.string() + ": " + why);
    };
    if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refused("it is not a folder");
    if (st.st_uid != ::geteuid()) return refused("it belongs to user id " + std::to_string(st.st_uid));
    // The mask keeps the setuid, setgid and sticky bits too, so 01700 is refused just like 0755.
    if ((st.st_mode & 07777) != 0700) {
        return refused(fmt::format("its mode is {:04o}, not 0700", static_cast<unsigned>(st.st_mode & 07777)));
    }
    return dir;
}

}  // namespace voxtera::framework
