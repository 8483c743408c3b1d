#include "voxtera/paths.hpp"

#include <cstdlib>

namespace voxtera::paths {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

namespace {

std::filesystem::path xdg_dir(const char* variable, const char* home_relative) {
    if (auto v = env(variable); v && std::filesystem::path(*v).is_absolute()) {
        return std::filesystem::path(*v);
    }
    if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
        return std::filesystem::path(*home) / home_relative;
    }
    return {};
}

}  // namespace

std::filesystem::path config_dir() {
    auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base / "voxtera";
}

std::filesystem::path data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace voxtera::paths
