#pragma once
// Results of a transcription.

#include <string>
#include <vector>

namespace quillon::decoder {

// One piece of text (token, word or sentence) with its time span in seconds from the start.
struct TimedToken {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
};

struct TranscriptionResult {
    std::string text;
    std::vector<TimedToken> tokens;
};

}  // namespace quillon::decoder
