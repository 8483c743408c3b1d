/*
 * Resolves per-user directories from environment variables, falling back to the home directory.
 * The config and data lookups share one helper, which consults home_dir only when the XDG variable
 * is unusable. An empty path means no absolute location was found, so callers must check for it.
 */
#include "voxtera/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace voxtera::paths {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset, so callers take their fallback.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

namespace {

std::filesystem::path xdg_dir(const char* variable, const char* home_relative) {
    if (auto v = env(variable); v && std::filesystem::path(*v).is_absolute()) {
        return std::filesystem::path(*v);
    }
    const auto home = home_dir();
    // Joining onto an empty home would yield a relative path such as ".config", resolved against
    // the working directory.
    return home.empty() ? home : home / home_relative;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
        return std::filesystem::path(*home);
    }
    // Started without HOME (a service manager, `env -i`): the user's entry in the password
    // database says where their home is.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach the 1 MiB cap,
    // where one last attempt is made.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buffer, so the path must copy it before returning.
    std::filesystem::path dir(found->pw_dir);
    if (!dir.is_absolute()) return {};
    return dir;
}

std::filesystem::path config_dir() {
    auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base / "voxtera";
}

// Unlike config_dir, this adds no "voxtera" component.
std::filesystem::path data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace voxtera::paths
