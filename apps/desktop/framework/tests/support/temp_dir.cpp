/*
 * Gives tests a temporary folder and environment changes that are undone by destructors, plus
 * whole-file reading and writing. The folder name and the old variable value are kept in the
 * objects for that clean-up.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace voxtera::framework::testing {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "voxtera-fw-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restores the owner's rights on the top folder before deleting; the error code keeps the
    // destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied at once, because setenv may invalidate the pointer.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool services_required() {
    const char* v = std::getenv("VOXTERA_REQUIRE_SERVICES");
    return v && std::string(v) == "1";
}

}  // namespace voxtera::framework::testing
