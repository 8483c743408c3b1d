/*
 * Turns decoded token ids and their frame numbers into text plus a start and end time for each
 * kept token, passing each id through a vocabulary lookup, a spacing step that looks at the text
 * built so far, and a filter for bracketed marker tokens.
 */
#include "quillon/decoder_tdt.hpp"

#include "unicode_text.hpp"

namespace quillon::decoder_tdt {

namespace {

// Encoder frames are 8 feature hops apart.
constexpr std::size_t kSubsampling = 8;

bool all_ascii_digits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

decoder::TranscriptionResult ParakeetTDTDecoder::decode_with_timestamps(const std::vector<std::size_t>& tokens,
                                                                        const std::vector<std::size_t>& frames,
                                                                        const std::vector<std::size_t>& /*durations*/,
                                                                        std::size_t hop_samples,
                                                                        std::size_t sample_rate) const {
    decoder::TranscriptionResult result;
    const std::size_t n = std::min(tokens.size(), frames.size());
    auto seconds = [&](std::size_t frame) {
        // Frame 10 with a hop of 160 samples at 16000 Hz gives 10 * 160 * 8 / 16000 = 0.8 s.
        return static_cast<float>(frame * hop_samples * kSubsampling) / static_cast<float>(sample_rate);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t id = tokens[i];
        if (id >= vocab_.tokens.size()) continue;
        const float start = seconds(frames[i]);
        // The next frame ends this token even if the token there is skipped later; the last one
        // gets 0.01 s.
        const float end = i + 1 < n ? seconds(frames[i + 1]) : start + 0.01f;
        const std::string& raw = vocab_.tokens[id];
        std::string token_text = text::replace_word_marks(raw);

        if (!result.text.empty() && !token_text.starts_with(' ') && all_ascii_digits(token_text)) {
            // Digits after a word are set apart, so "room" and "12" become "room 12", while a lone
            // letter other than 'a' keeps them joined, as in "B12".
            const std::size_t letters = text::trailing_alphabetic(result.text, 2);
            if (letters >= 2 || (letters == 1 && result.text.back() == 'a')) token_text.insert(token_text.begin(), ' ');
        }
        if (!raw.empty() && raw.front() == '<' && raw.back() == '>' && raw != "<unk>") continue;
        result.text += token_text;
        result.tokens.push_back(decoder::TimedToken{std::move(token_text), start, end});
    }
    result.text = text::trim(result.text);
    return result;
}

}  // namespace quillon::decoder_tdt
