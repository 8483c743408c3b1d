#pragma once
// Custom dictionary correction: replaces runs of one to three words of a transcript by the
// user's closest custom term, compared on their letters and digits with a normalised edit
// distance and a Soundex discount. Pure functions; nothing is kept between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxtera::dictionary {

// Threshold the dictation pipeline passes: a run is replaced only when its score is below it.
inline constexpr double kPipelineThreshold = 0.18;
// Longest run of words compared.
inline constexpr std::size_t kMaxWindowWords = 3;
// Longest normalised run compared (characters).
inline constexpr std::size_t kMaxCandidateChars = 50;
// Factor applied to the score when both sides have the same Soundex code.
inline constexpr double kSoundexDiscount = 0.3;

// One comparison key of a term: ASCII lower-case letters and digits, never empty.
struct CustomWordMatchKey {
    std::string key;
    std::size_t term_index = 0;  // position of the term in the cleaned term list

    friend bool operator==(const CustomWordMatchKey&, const CustomWordMatchKey&) = default;
};

// Corrects `text` (UTF-8) against `terms`. Every run of white space in the text becomes one
// space (also when nothing is replaced); a text or term list that is empty, or terms that give
// no key, leave the text unchanged. Never fails.
std::string apply_dictionary_terms_with_threshold(std::string_view text, const std::vector<std::string>& terms,
                                                  double threshold);

// The keys of one term: its normalised form, and for a term with '&' the normalised form with
// every '&' read as " and ". Only keys made of ASCII letters and digits are kept.
std::vector<CustomWordMatchKey> build_custom_word_match_keys(std::string_view term, std::size_t term_index);

// American Soundex of the text's ASCII letters: one upper-case letter and three digits, or
// nothing when the text has no ASCII letter.
std::optional<std::string> soundex_code(std::string_view text);

// The part of `word` before its first alphanumeric character and the part after its last one
// (both empty when it has none).
std::pair<std::string, std::string> extract_punctuation(std::string_view word);

// The text's alphanumeric characters (any script), each lower-cased, concatenated.
std::string normalize(std::string_view text);

// Edit distance with unit costs over bytes (callers compare ASCII keys only).
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace voxtera::dictionary
