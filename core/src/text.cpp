/*
 * Checks, repairs, trims and shortens UTF-8 text held in plain byte strings. Two decoders carry
 * the work: valid_prefix is strict and serves validation and repair, while next_char trusts its
 * input and serves the functions that walk through characters. Text that may be malformed
 * therefore has to be validated or repaired before its decoded characters mean anything, as
 * trim_lenient and excerpt do. Functions that return a view point into the caller's string, which
 * must outlive the result.
 */
#include "voxtera/text.hpp"

namespace voxtera::text {

namespace {

// Length of the longest valid prefix of a sequence starting at s[i] (0 when s[i] itself is
// not a valid lead byte), and whether that prefix is a complete character.
struct Prefix {
    std::size_t length;
    bool complete;
};

// Needs i to be inside s. A sequence cut short reports the bytes that fitted: E2 82 at the end of
// the text gives length 2, not complete.
Prefix valid_prefix(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {1, true};
    std::size_t need;
    // The bounds apply to the second byte alone. The narrower ones refuse overlong forms after E0
    // and F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 and above cannot start a
        // character.
        return {0, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {len, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) return {len, false};
        ++len;
    }
    return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto p = valid_prefix(s, i);
        if (!p.complete) return false;
        i += p.length;
    }
    return true;
}

// A broken prefix becomes one replacement character as a whole: E2 82 41 gives one replacement
// followed by "A".
std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto p = valid_prefix(s, i);
        if (p.complete) {
            out.append(s.substr(i, p.length));
            i += p.length;
        } else {
            out.append("\xEF\xBF\xBD");
            // A bad lead byte has length 0 and must still be stepped over, or the loop would not
            // end.
            i += p.length == 0 ? 1 : p.length;
        }
    }
    return out;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The zero width space U+200B lies just outside this range and does not count.
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Needs pos inside s and moves it past the character. The bytes are not checked, but reading stops
// at the end of the text.
char32_t next_char(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    // The shift leaves the payload bits of the lead byte: masks 1F, 0F and 07 for 1, 2 and 3
    // further bytes. E2 82 AC starts with 2, then becomes 82 and finally 20AC.
    char32_t c = b0 & (0x3F >> extra);
    ++pos;
    for (int k = 0; k < extra && pos < s.size(); ++k, ++pos) {
        c = (c << 6) | (static_cast<unsigned char>(s[pos]) & 0x3F);
    }
    return c;
}

bool has_control_character(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = next_char(s, pos);
        // Tests decoded characters, because bytes 80 to 9F also occur inside ordinary letters. Tab
        // and newline count as control characters.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

// Does not check for surrogates or values above U+10FFFF. U+00E9 takes the two-byte branch and
// gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_char(s, next))) break;
        begin = next;
    }
    // UTF-8 is walked forwards here, so end moves past each character that is not white space. For
    // " a b " begin is 1 and end stops at 4, giving "a b".
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        char32_t c = next_char(s, pos);
        if (!is_unicode_whitespace(c)) end = pos;
    }
    return s.substr(begin, end - begin);
}

std::string_view trim_lenient(std::string_view s) {
    if (is_valid_utf8(s)) return trim(s);
    // Broken text would decode to wrong characters, so only ASCII white space is cut from it.
    constexpr std::string_view ascii_space = " \t\n\v\f\r";
    const auto begin = s.find_first_not_of(ascii_space);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(ascii_space) - begin + 1);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Counts the bytes that are not continuation bytes, so a two-byte letter counts once.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string excerpt(std::string_view s, std::size_t limit) {
    // The limit then applies to the repaired text, which can be longer than the input.
    if (!is_valid_utf8(s)) return excerpt(decode_lossy(s), limit);
    if (s.size() <= limit) return std::string(s);
    // The limit is in bytes and leaves out the ellipsis. The cut moves back to the start of a
    // character: "aé" with limit 2 would split the "é", so it becomes "a…".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "…";
}

// Counts code points, not bytes; a shorter text is returned whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_char(s, pos);
    return s.substr(0, pos);
}

}  // namespace voxtera::text
