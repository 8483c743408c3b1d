#pragma once
// Making an optimised copy in a short-lived process of its own.
//
// Saving a copy opens a second, unoptimised session of the model beside the engine's (the model
// read whole, its optimised graph, the saved form and the session's weights at once): with the
// full-size encoder about 2 GB on top of the loaded engine, for several seconds. The copy is
// therefore made by the same executable started again for that one job, at a lower priority, so
// that its memory is counted apart from the application's, goes back to the system in full when
// it ends, and is the first the kernel gives up when memory runs out. The executable recognises
// that job before its own `main` runs (see optimized_model_apart.cpp).

#include <cstddef>
#include <filesystem>
#include <optional>

#include "quillon/error.hpp"
#include "quillon/execution.hpp"

namespace quillon::optimized_model::apart {

struct Made {
    voxtera::expected<std::filesystem::path, Error> result;
    // The most memory the process held, in bytes (0 when unknown).
    std::size_t peak_bytes = 0;
};

// Makes the copy of `model` as `optimized_model::make` does, in a process of its own. Nothing
// when no such process can be started (the caller then makes it itself).
std::optional<Made> make(const std::filesystem::path& model, const execution::ModelConfig& config,
                         const execution::SessionTuning& tuning);

}  // namespace quillon::optimized_model::apart
