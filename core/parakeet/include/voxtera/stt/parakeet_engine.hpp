#pragma once
// The speech front's seam to the speech engine, for tests and benchmarks that load an engine of
// their own (a scripted one, or the real one with counters):
//
//     Options o;
//     o.load_engine = [](const std::filesystem::path& dir) -> LoadResult { ... };
//
// The only header of the front that names the engine's types; whoever includes it links the
// engine (`quillon`) too.

#include "voxtera/stt/parakeet.hpp"

#include <quillon/error.hpp>
#include <quillon/transcriber.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace voxtera::stt::parakeet {

using LoadResult = quillon::Result<std::unique_ptr<quillon::transcriber::Transcriber>>;
using LoadEngine = std::function<LoadResult(const std::filesystem::path& model_dir)>;

struct EngineLoader::Impl {
    LoadEngine load;
};

template <typename F, typename>
EngineLoader::EngineLoader(F load) : impl_(std::make_shared<const Impl>(Impl{LoadEngine(std::move(load))})) {}

// The real loader: `quillon::parakeet_tdt::ParakeetTDT::from_pretrained` with the engine's
// default configuration.
EngineLoader parakeet_tdt_loader();

}  // namespace voxtera::stt::parakeet
