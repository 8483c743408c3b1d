// Greedy TDT decoding speed without the model: the decoder-joint run is replaced by a stub
// that hands back precomputed logits and states of the real model's sizes (8193 tokens,
// 5 durations, D = 1024, two [2, 1, 640] states), so the time measured is the engine's own
// per-frame work (frame slicing, arg-max, state handling, bookkeeping). The "frames" counter
// is encoder frames decoded per second.

#include <benchmark/benchmark.h>

#include <vector>

#include "quillon/model_tdt.hpp"

namespace {

using quillon::model_tdt::DecoderState;
using quillon::model_tdt::JointOutput;

constexpr std::size_t kVocab = 8193;
constexpr std::size_t kDurations = 5;
constexpr std::size_t kDims = 1024;

// Alternates a token with duration 0, then a blank with duration 2: a typical mix of steps.
class StubJoint final : public quillon::model_tdt::JointRunner {
public:
    StubJoint() : token_(kVocab + kDurations, 0.0f), blank_(kVocab + kDurations, 0.0f) {
        token_[100] = 5.0f;
        token_[kVocab] = 1.0f;
        blank_[kVocab - 1] = 5.0f;
        blank_[kVocab + 2] = 1.0f;
    }
    voxtera::expected<void, quillon::Error> run(std::span<const float> frame, std::int32_t previous, DecoderState&,
                                                JointOutput& out) override {
        benchmark::DoNotOptimize(frame.data());
        const bool emit = previous == static_cast<std::int32_t>(kVocab - 1);
        out.logits = emit ? token_ : blank_;
        for (auto* s : {&out.first, &out.second}) {
            s->is_f32 = true;
            s->shape = {2, 1, 640};
            s->data.assign(2 * 640, 0.5f);
        }
        return {};
    }

private:
    std::vector<float> token_;
    std::vector<float> blank_;
};

void BM_GreedyDecode(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    quillon::tensor_utils::Array3f encoder(1, kDims, frames);
    StubJoint joint;
    for (auto _ : state) {
        auto r = quillon::model_tdt::greedy_decode(encoder, kVocab, joint);
        benchmark::DoNotOptimize(r);
    }
    state.counters["frames"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GreedyDecode)->Arg(125)->Arg(1500)->Unit(benchmark::kMillisecond);

}  // namespace
