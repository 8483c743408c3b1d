#pragma once
// Small file helpers shared by every module that keeps a file of the user's.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace voxtera::fsutil {

// Replaces `path` with `bytes` atomically: a temporary file in the same folder is written with
// `mode`, flushed to disk and renamed over `path`. On failure the old file is left untouched
// and the error text is returned (empty on success). Creates missing parent folders (0700).
std::string write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                              mode_t mode = 0600);

// Reads a whole file. Returns false and sets `error` (errno text) on failure; `not_found` tells
// whether the failure was that the file does not exist.
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error,
               bool* not_found = nullptr);

}  // namespace voxtera::fsutil
