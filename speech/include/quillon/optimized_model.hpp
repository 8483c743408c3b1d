#pragma once
// Optimised copies of the model files.
//
// Building a session from a model file spends most of its time optimising the graph and laying
// out the weights. The result can be saved in ONNX Runtime's own format and, on later loads,
// read into memory and used in place, which more than halves the load. The saved form
// holds layout choices for one processor and one set of session settings, so a copy is reused
// only when everything it was made from is still the same:
//   - the ONNX Runtime version;
//   - the model file (size, modification and change times, inode and device);
//   - the session settings (ModelConfig::options_record);
//   - the processor (vendor, family, model, name and the instruction-set extensions the
//     runtime's kernels choose between).
// All of this is recorded at the end of the copy itself, after the model bytes:
//
//     [model bytes][record text]["quillon-optimized-v1" padded to 24 bytes][u64 model bytes][u64 record bytes]
//
// A copy is written to a temporary file beside its final name (".<copy name>.<pid>-<n>.tmp",
// locked by its writer until it is renamed), flushed to disk and renamed over it, so a reader
// sees either no copy or a whole one, whatever number of processes make it at once; temporary
// files no writer holds any more (a process killed mid-way) are removed at the next load and
// after a copy is made. A copy lives beside the model as "<model file name without .onnx>.ort",
// or, when that folder cannot be written, belongs to another user or can be written by other
// users, or the copy there cannot be replaced, in the per-user cache ($XDG_CACHE_HOME, else
// ~/.cache, then "quillon/optimized-models", made readable by the user alone).
//
// A copy is trusted only when it is a regular file of this user's, opened without following a
// symbolic link, that no other user can write, in a folder of this user's (or the system's)
// that no other user can write. Its sizes are checked without arithmetic that could wrap, its
// record before its model bytes are read, and its model bytes are read into memory of the
// process's own, so nothing done to the file afterwards (truncated, replaced) reaches a loaded
// session. A copy that is missing, out of date, truncated, damaged or not trusted is never used
// (one line on stderr says why): the model file is loaded instead and a new copy is made.
//
// Making a copy opens a second, unoptimised session of the model; with ModelConfig::
// make_copies_apart it is done by a short-lived process of its own (see
// optimized_model_apart.hpp), so that this memory never counts in the engine's process.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillon/error.hpp"
#include "quillon/execution.hpp"

namespace quillon::optimized_model {

// The copy's place beside the model ("encoder-model.int8.onnx" -> "encoder-model.int8.ort").
std::filesystem::path beside_path(const std::filesystem::path& model);
// The copy's place in the per-user cache, named after the model's absolute path; none when
// neither XDG_CACHE_HOME nor HOME gives an absolute folder.
std::optional<std::filesystem::path> user_cache_path(const std::filesystem::path& model);

// Where a copy of `model` is looked for, in order: beside it, then in the per-user cache.
std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& model);

// What a copy of `model` made now with these settings must record to be reused.
voxtera::expected<std::string, Error> expected_record(const std::filesystem::path& model,
                                                      const execution::ModelConfig& config,
                                                      const execution::SessionTuning& tuning);

// How a session was opened.
enum class Origin {
    ModelFile,  // from the model file: no usable copy, one should be made
    Copy,       // from an optimised copy
    NoCopy,     // from the model file, copies not used for this session
};

struct Opened {
    execution::Session session;
    Origin origin = Origin::ModelFile;
};

// A session for `model`: from its copy when one matches, else from the model file. A copy that
// cannot be used is reported in one line on stderr.
voxtera::expected<Opened, Error> open(const std::filesystem::path& model, const execution::ModelConfig& config,
                                      const execution::SessionTuning& tuning);

// Makes the copy of `model` (replacing any other): beside it, else in the per-user cache.
// Gives the path written.
voxtera::expected<std::filesystem::path, Error> make(const std::filesystem::path& model,
                                                     const execution::ModelConfig& config,
                                                     const execution::SessionTuning& tuning);

// The copies one engine wants made: value-only, so it can run on a thread of its own.
struct Job {
    execution::ModelConfig config;
    std::vector<std::pair<std::filesystem::path, execution::SessionTuning>> models;

    bool empty() const { return models.empty(); }
    // Makes each copy, reporting each result in one line on stderr, then hands the memory the
    // saving used back to the system. The first failure is returned after all were tried.
    voxtera::expected<void, Error> run() const;
};

}  // namespace quillon::optimized_model
