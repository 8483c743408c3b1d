/*
 * Makes and removes a test's temporary folder and overrides environment variables for an object's
 * lifetime; ScopedXdgHome combines both, restoring its variables before its folder is deleted.
 */
#include "temp_dir.hpp"

#include <stdexcept>

namespace voxtera::testutil {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voxtera-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights off this folder, which would stop remove_all from
    // emptying it; ec keeps failures from throwing out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedXdgHome::ScopedXdgHome()
    : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()) {}

}  // namespace voxtera::testutil
