#pragma once
// A temporary folder removed at the end of the test, and scoped environment variables.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace voxtera::testutil {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points XDG_CONFIG_HOME and XDG_DATA_HOME into a fresh temporary folder for one test.
class ScopedXdgHome {
public:
    ScopedXdgHome();
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    // $XDG_CONFIG_HOME/voxtera
    std::filesystem::path app_dir() const { return config_home() / "voxtera"; }

private:
    TempDir dir_;
    ScopedEnv config_;
    ScopedEnv data_;
};

}  // namespace voxtera::testutil
