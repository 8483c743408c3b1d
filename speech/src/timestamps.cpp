/*
 * Turns token strings into readable text and groups timed tokens into words and sentences. Helpers
 * that need whole characters step through a string by code point, forwards or backwards.
 * process_timestamps returns tokens as they are, merges them into words, or merges those words
 * into sentences, so sentence output depends on the word rules. rebuild_text turns the result back
 * into one string and has to be given the grouping that produced the items, because the levels
 * space their texts differently. No state is kept between calls.
 */
#include "quillon/timestamps.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstring>

#include "unicode_text.hpp"

namespace quillon::text {

namespace {

// Code point at byte i (advancing i); malformed bytes give U+FFFD.
UChar32 next(const std::string& s, std::size_t& i) {
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(p, pos, n, c);
    i = static_cast<std::size_t>(pos);
    // A negative code from U8_NEXT marks ill-formed bytes; U+FFFD is neither white space nor
    // alphabetic, so trimming and letter counting stop there.
    return c < 0 ? 0xFFFD : c;
}

// The backward twin of next: i must be above 0 and ends on the first byte of the code point read.
UChar32 prev(const std::string& s, std::size_t& i) {
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto pos = static_cast<int32_t>(i);
    U8_PREV(p, 0, pos, c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? 0xFFFD : c;
}

}  // namespace

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Bounds for the second byte, narrowed below where the lead byte alone would let in bad
        // values: ED A0 80 would be surrogate U+D800, and hi = 0x9F stops it.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Checked before a continuation byte is read, so a sequence cut off by the end of the
        // string is refused.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::string trim(const std::string& s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!u_isUWhiteSpace(next(s, j))) break;
        begin = j;
    }
    std::size_t end = s.size();
    // Stopping at begin keeps end from passing it, so a string of nothing but white space gives an
    // empty result.
    while (end > begin) {
        std::size_t j = end;
        if (!u_isUWhiteSpace(prev(s, j))) break;
        end = j;
    }
    return s.substr(begin, end - begin);
}

std::size_t trailing_alphabetic(const std::string& s, std::size_t limit) {
    std::size_t count = 0;
    std::size_t i = s.size();
    while (i > 0 && count < limit) {
        if (!u_isUAlphabetic(prev(s, i))) break;
        ++count;
    }
    return count;
}

std::string lower(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const UChar32 c = u_tolower(next(s, i));
        char buf[4];
        int32_t len = 0;
        // The unchecked append needs a valid code point, which next provides; four bytes hold the
        // longest UTF-8 form.
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, c);
        out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
}

std::string replace_word_marks(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 3, kWordMark) == 0) {
            out.push_back(' ');
            i += 3;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

std::string strip_leading_marks(const std::string& s) {
    std::size_t i = 0;
    for (;;) {
        // compare accepts i == s.size() and then finds no match, so a string made up of marks
        // alone ends in the break.
        if (s.compare(i, 3, kWordMark) == 0) {
            i += 3;
        } else if (i < s.size() && s[i] == ' ') {
            ++i;
        } else {
            break;
        }
    }
    return s.substr(i);
}

}  // namespace quillon::text

namespace quillon::timestamps {

using decoder::TimedToken;

namespace {

bool is_lone_punct(const std::string& t) { return t.size() == 1 && std::strchr("!),.:;?", t[0]) != nullptr; }

bool all_ascii_punct(const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
        // The range test comes first so that ispunct, which depends on the locale, sees ASCII
        // alone.
        if (c >= 0x80 || !std::ispunct(c)) return false;
    }
    return true;
}

std::string join_words(const std::vector<TimedToken>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && !is_lone_punct(items[i].text)) out.push_back(' ');
        out += items[i].text;
    }
    return out;
}

}  // namespace

std::vector<TimedToken> group_by_words(const std::vector<TimedToken>& tokens) {
    std::vector<TimedToken> words;
    std::string last_lower;
    bool have_last = false;
    TimedToken current;
    bool open = false;

    auto close = [&] {
        if (!open) return;
        open = false;
        const std::string l = text::lower(current.text);
        // A word equal to the last recorded one, case aside, is dropped together with its times:
        // "again", "Again", "!" gives "again", "!".
        if (have_last && l == last_lower) return;
        last_lower = l;
        have_last = true;
        words.push_back(current);
    };

    for (const TimedToken& tok : tokens) {
        if (text::trim(tok.text).empty()) {
            close();
            continue;
        }
        const std::string stripped = text::strip_leading_marks(tok.text);
        // Overrides starts_word, since ' and - are punctuation themselves: " well", "-", "known"
        // becomes "well-known", as "known" carries no leading space.
        const bool joins = !stripped.empty() && (stripped[0] == '\'' || stripped[0] == '-');
        const bool starts_word =
            tok.text.starts_with(' ') || tok.text.starts_with(text::kWordMark) || all_ascii_punct(tok.text);
        if (!open || (starts_word && !joins)) {
            close();
            current = TimedToken{stripped, tok.start, tok.end};
            open = true;
        } else {
            current.text += stripped;
            current.end = tok.end;
        }
    }
    close();
    return words;
}

void push_sentence(std::vector<TimedToken>& sentences, std::vector<TimedToken>& words) {
    if (!words.empty()) {
        std::string t = join_words(words);
        if (!t.empty()) sentences.push_back(TimedToken{std::move(t), words.front().start, words.back().end});
    }
    // Cleared in either case so that the caller can reuse the vector for the next sentence.
    words.clear();
}

std::vector<TimedToken> process_timestamps(const std::vector<TimedToken>& tokens,
                                           std::optional<TimestampGrouping> grouping) {
    switch (grouping.value_or(TimestampGrouping::PerToken)) {
        case TimestampGrouping::PerToken: return tokens;
        case TimestampGrouping::PerWord: return group_by_words(tokens);
        case TimestampGrouping::PerSentence: {
            std::vector<TimedToken> sentences;
            std::vector<TimedToken> pending;
            for (const TimedToken& w : group_by_words(tokens)) {
                pending.push_back(w);
                // One of these marks anywhere in the word ends the sentence; the word itself goes
                // in first, so the mark stays with its sentence.
                if (w.text.find_first_of(".?!") != std::string::npos) push_sentence(sentences, pending);
            }
            // Words after the last end mark form a final sentence; with none pending this adds
            // nothing.
            push_sentence(sentences, pending);
            return sentences;
        }
    }
    return tokens;
}

std::string rebuild_text(const std::vector<TimedToken>& items, std::optional<TimestampGrouping> grouping) {
    switch (grouping.value_or(TimestampGrouping::PerToken)) {
        case TimestampGrouping::PerToken: {
            std::string out;
            // Tokens carry their own spaces, so they are joined without adding more: " Olá", "
            // mundo", " " gives "Olá mundo".
            for (const TimedToken& t : items) out += t.text;
            return text::trim(out);
        }
        case TimestampGrouping::PerWord: return join_words(items);
        case TimestampGrouping::PerSentence: {
            std::string out;
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out.push_back(' ');
                out += items[i].text;
            }
            return out;
        }
    }
    return {};
}

std::string trim_unicode(const std::string& s) { return text::trim(s); }

}  // namespace quillon::timestamps
