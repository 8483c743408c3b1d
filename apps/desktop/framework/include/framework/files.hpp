// Files and folders the framework keeps: whole-file replacement and private folders.
#pragma once

#include <voxtera/expected.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace voxtera::framework {

// Replaces `path` with `bytes` (mode `mode`) so that a crash leaves the old file or the new one,
// never a part: a temporary file in the same folder is written, flushed to disk and renamed over
// `path`. The folder must exist. The error text is for the user.
expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode);

// Creates `dir` (its parent must exist) as a folder only this user can enter, or accepts it when
// it already is one: a real folder (not a symbolic link), owned by this user, mode 0700.
// Anything else is refused with an error text and left alone.
expected<std::filesystem::path, std::string> private_folder(const std::filesystem::path& dir);

}  // namespace voxtera::framework
