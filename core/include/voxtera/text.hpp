#pragma once
// UTF-8 and Unicode white-space helpers shared by the whole core.

#include <cstddef>
#include <string>
#include <string_view>

namespace voxtera::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s`, replacing each maximal ill-formed subpart by U+FFFD (the Unicode-recommended
// substitution, as used by browsers and most standard libraries).
std::string decode_lossy(std::string_view s);

// Unicode White_Space property (the 25 code points).
bool is_unicode_whitespace(char32_t c);

// Removes leading and trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// trim() for any bytes: text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_lenient(std::string_view s);

// Lower-cases ASCII A-Z only, leaving every other byte as it is.
std::string ascii_lower(std::string_view s);

// Number of code points in valid UTF-8 `s`.
std::size_t char_count(std::string_view s);

// The first `n` code points of valid UTF-8 `s`.
std::string_view first_chars(std::string_view s, std::size_t n);

// Bytes of outside text (a page's argument, a server's answer) that an error text quotes.
inline constexpr std::size_t quote_limit = 256;

// `s` as an error text may quote it: at most `limit` bytes, cut on a UTF-8 boundary and then
// followed by "…" when anything was left out. Bytes that are not UTF-8 are replaced first.
std::string excerpt(std::string_view s, std::size_t limit = quote_limit);

// True when valid UTF-8 `s` holds a control character (general category Cc: the C0 controls,
// NUL and TAB included, DEL and the C1 controls).
bool has_control_character(std::string_view s);

// Decodes one code point of valid UTF-8 at `pos`, advancing it.
char32_t next_char(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace voxtera::text
