#pragma once
// Grouping token timings into words or sentences, and the text of a grouped list.

#include <optional>
#include <string>
#include <vector>

#include "quillon/decoder.hpp"

namespace quillon::timestamps {

enum class TimestampGrouping { PerToken = 0, PerWord = 1, PerSentence = 2 };

// PerToken: a copy; PerWord: `group_by_words`; PerSentence: words gathered into sentences.
std::vector<decoder::TimedToken> process_timestamps(const std::vector<decoder::TimedToken>& tokens,
                                                    std::optional<TimestampGrouping> grouping);

std::vector<decoder::TimedToken> group_by_words(const std::vector<decoder::TimedToken>& tokens);

// Appends the sentence made of `words` (when its text is not empty) and clears `words`.
void push_sentence(std::vector<decoder::TimedToken>& sentences, std::vector<decoder::TimedToken>& words);

// PerToken: texts joined and trimmed; PerWord: joined by spaces, a lone ! ) , . : ; ? attached
// to the previous text; PerSentence: joined by spaces.
std::string rebuild_text(const std::vector<decoder::TimedToken>& items, std::optional<TimestampGrouping> grouping);

// Unicode helpers shared by the text steps.
std::string trim_unicode(const std::string& s);

}  // namespace quillon::timestamps
