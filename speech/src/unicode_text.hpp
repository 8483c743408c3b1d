#pragma once
// Small UTF-8 helpers shared by the text steps (internal).

#include <string>

namespace quillon::text {

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(const std::string& s);
// Removes leading and trailing Unicode white space.
std::string trim(const std::string& s);
// Number of consecutive alphabetic code points (any script) at the end of `s`, counting at
// most `limit`.
std::size_t trailing_alphabetic(const std::string& s, std::size_t limit);
// Simple per-code-point lower-case form.
std::string lower(const std::string& s);
// Replaces every U+2581 by a space.
std::string replace_word_marks(const std::string& s);
// Removes leading U+2581 marks and ASCII spaces.
std::string strip_leading_marks(const std::string& s);

inline constexpr const char* kWordMark = "\xE2\x96\x81";  // U+2581

}  // namespace quillon::text
