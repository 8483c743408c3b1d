// The temporary WAV files handed to the speech engine: a private folder per user and a new
// file per transcription.

#include "voxtera/stt/parakeet.hpp"

#include "parakeet_detail.hpp"
#include "voxtera/fsutil.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace voxtera::stt::parakeet {

namespace fs = std::filesystem;
using detail::Fd;

namespace {

using detail::write_all;
using fsutil::errno_text;

// A folder that belongs to this user and that nobody else may enter.
bool is_private_dir(const fs::path& dir) {
    // Mask 0077 picks out the group and other permission bits: 0700 & 0077 is 0 and passes, 0750 &
    // 0077 is 0050 and fails. An empty path is refused before stat is tried.
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0077) == 0;
}

// Ten characters from a set of 36; sizeof counts the literal's closing NUL, hence the minus one.
// Each thread seeds its own generator, so no lock is needed.
std::string random_name_part() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(digits[rng() % (sizeof(digits) - 1)]);
    return s;
}

}  // namespace

expected<fs::path, std::string> private_temp_folder(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return unexpected(ec.message());
    const fs::path folder = parent / kTempWavFolder;
    // EEXIST is accepted because an earlier run may have left the folder; the checks below decide
    // whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno_text(errno));

    struct stat link_st {};
    if (::lstat(folder.c_str(), &link_st) != 0) return unexpected(errno_text(errno));
    if (S_ISLNK(link_st.st_mode)) return unexpected(fmt::format("{} is a symbolic link", folder.string()));
    if (!S_ISDIR(link_st.st_mode)) return unexpected(fmt::format("{} is not a folder", folder.string()));
    // Checked again on the open folder itself, so a swap after lstat is caught too.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(errno_text(errno));
    if (st.st_uid != ::geteuid()) return unexpected(fmt::format("{} belongs to another user", folder.string()));
    // Mask 07777 also covers setuid, setgid and sticky bits, so anything but exactly 0700 is put
    // right, through the descriptor that was just checked and not through the path.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return unexpected(errno_text(errno));
    return folder;
}

// A private runtime folder gives one fixed folder that is reused, marked false. Otherwise each
// call makes a fresh folder under system_temp, marked true.
expected<TempWavFolder, std::string> temp_wav_folder(const fs::path& runtime_dir, const fs::path& system_temp) {
    if (is_private_dir(runtime_dir)) {
        // Nobody else can have put anything there: a failure is reported, not worked around.
        auto folder = private_temp_folder(runtime_dir);
        if (!folder) return unexpected(std::move(folder).error());
        return TempWavFolder{std::move(folder).value(), false};
    }
    std::error_code ec;
    fs::create_directories(system_temp, ec);
    if (ec) return unexpected(ec.message());
    // mkdtemp overwrites the six X characters in place, which is why the name is kept in a mutable
    // string.
    std::string name = (system_temp / fmt::format("{}-XXXXXX", kTempWavFolder)).string();
    if (::mkdtemp(name.data()) == nullptr) return unexpected(errno_text(errno));  // created with mode 0700
    return TempWavFolder{fs::path(name), true};
}

expected<fs::path, std::string> write_temp_wav(const fs::path& folder, std::span<const unsigned char> bytes) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which is raised to 0.
    const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    fs::path path;
    Fd fd;
    // O_EXCL makes open fail on a name that is taken, so an existing file is never overwritten.
    // Only that case draws a new name, up to 16 times; another error ends the loop with its errno
    // intact for the return below.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        path = folder / fmt::format("dictation-{}-{}.wav", ms, random_name_part());
        fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) return unexpected(errno_text(errno));
    int err = write_all(fd.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Some write errors show up only at close, so its result counts as part of the write. After a
    // failed write the file is still open, and reset closes it before the partial file is removed.
    if (err == 0) err = fd.close_checked();
    if (err != 0) {
        fd.reset();
        ::unlink(path.c_str());
        return unexpected(errno_text(err));
    }
    return path;
}

}  // namespace voxtera::stt::parakeet
