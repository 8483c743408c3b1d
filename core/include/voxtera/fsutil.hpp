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
// The temporary file is locked while it is written (see remove_stale_temporaries).
std::string write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Removes the temporary copies of `path` that write_file_atomic left behind when its process was
// killed ("<name>.tmp-*" beside it). A copy another writer is still filling is left alone. Gives
// how many were removed.
int remove_stale_temporaries(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errno_text(int err);

// The error text given for something that is not a regular file (a FIFO, a socket, a device).
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Opens `path` with `flags` (and `mode` when O_CREAT creates it) without ever blocking on what
// is found there: a FIFO or a device in place of the file is refused (closed again) with
// kNotRegularFile, a folder with the system's "Is a directory". Gives the descriptor (close-on-
// exec, blocking reads and writes as usual), or -1 and sets `error`; `err` gets the errno value
// of a system failure (0 when the file was refused for its type).
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode, std::string& error,
                      int* err = nullptr);

// Reads a whole regular file (see open_regular_file: a FIFO in its place is refused, never
// waited on). Returns false and sets `error` on failure; `not_found` tells whether the failure
// was that the file does not exist (nothing at the path, or a folder on the way is missing or
// is a file).
bool read_file(const std::filesystem::path& path, std::string& out, std::string& error, bool* not_found = nullptr);

// Reads the whole content of an open file from its start, whatever its current offset.
bool read_fd(int fd, std::string& out, std::string& error);

}  // namespace voxtera::fsutil
