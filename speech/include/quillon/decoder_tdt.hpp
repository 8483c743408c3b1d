#pragma once
// Decoded token ids to text and token timings.

#include <cstddef>
#include <vector>

#include "quillon/decoder.hpp"
#include "quillon/vocab.hpp"

namespace quillon::decoder_tdt {

class ParakeetTDTDecoder {
public:
    explicit ParakeetTDTDecoder(vocab::Vocabulary vocabulary) : vocab_(std::move(vocabulary)) {}

    // Text and timed tokens: U+2581 becomes a space, a run of digits after a word gets a space
    // ("capítulo 3", "a 3", but "x3" and "123"), bracketed special tokens other than "<unk>" are
    // dropped, and the text is trimmed. Each encoder frame is 8 hops; a token ends where the next
    // decoded one starts, the last 0.01 s after its start. `durations` are not used.
    decoder::TranscriptionResult decode_with_timestamps(const std::vector<std::size_t>& tokens,
                                                        const std::vector<std::size_t>& frames,
                                                        const std::vector<std::size_t>& durations,
                                                        std::size_t hop_samples, std::size_t sample_rate) const;

    const vocab::Vocabulary& vocabulary() const { return vocab_; }

private:
    vocab::Vocabulary vocab_;
};

}  // namespace quillon::decoder_tdt
