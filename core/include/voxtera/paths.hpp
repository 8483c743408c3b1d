#pragma once
// Where the user's files live on this platform.

#include <filesystem>
#include <optional>
#include <string>

namespace voxtera::paths {

// The user's home: HOME when it is an absolute folder, otherwise the home folder the password
// database gives this user. Empty when there is none.
std::filesystem::path home_dir();

// $XDG_CONFIG_HOME/voxtera, or ~/.config/voxtera when XDG_CONFIG_HOME is unset, empty or relative.
// Empty when neither that variable nor home_dir() gives an absolute folder.
std::filesystem::path config_dir();

// $XDG_DATA_HOME, or ~/.local/share: the per-user data directory (models live below it).
std::filesystem::path data_dir();

// The folder config.toml, history.jsonl and telemetry-queue.json share (same as config_dir).
inline std::filesystem::path app_files_dir() { return config_dir(); }

// A non-empty environment variable, or nothing.
std::optional<std::string> env(const char* name);

}  // namespace voxtera::paths
