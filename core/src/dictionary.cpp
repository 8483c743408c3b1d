/*
 * Replaces near-miss words in a text with terms from a custom list by fuzzy matching. The terms
 * are cleaned and turned into lower-case ASCII keys; the text is split into words and, from left
 * to right, neighbouring words are glued into windows and scored against the keys by edit
 * distance, with a discount when the Soundex codes agree. The lowest score under the threshold
 * wins: its term takes the window's place, keeping the outer punctuation and the first word's
 * casing, and the scan goes on behind that window.
 */
#include "voxtera/dictionary.hpp"

#include "voxtera/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace voxtera::dictionary {

namespace {

// Alphabetic characters and the three Unicode number classes count, so "½" passes as well as "5".
// Hyphens, ampersands and a separate combining acute accent do not, and normalize drops them.
bool is_alnum(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// Full (possibly multi-character) case mappings of one character or a text, without locale
// tailoring.
std::string lower_char(char32_t c) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string upper_char(char32_t c) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string lower_text(std::string_view t) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string upper_text(std::string_view t) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// An empty string passes as well, so callers test for emptiness themselves. The bytes of a
// non-ASCII letter such as "ç" fail.
bool is_ascii_alnum_lower(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
}

bool is_ascii_letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

// Soundex digit of an ASCII letter; '0' for the letters that carry none.
char soundex_digit(char upper) {
    switch (upper) {
        case 'B':
        case 'F':
        case 'P':
        case 'V': return '1';
        case 'C':
        case 'G':
        case 'J':
        case 'K':
        case 'Q':
        case 'S':
        case 'X':
        case 'Z': return '2';
        case 'D':
        case 'T': return '3';
        case 'L': return '4';
        case 'M':
        case 'N': return '5';
        case 'R': return '6';
        default: return '0';
    }
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

char ascii_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

// The words are views into `s`, so its storage must outlive them. A run of whitespace yields no
// empty words, because `start` stays npos until the next word begins.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t here = pos;
        const char32_t c = text::next_char(s, pos);
        if (text::is_unicode_whitespace(c)) {
            // `pos` is already past the whitespace character, so the word has to end at `here`.
            if (start != std::string_view::npos) words.push_back(s.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// The replacement text of `term`, cased after the window's first word.
std::string apply_case(std::string_view term, std::string_view first_word) {
    bool any = false, all_upper = true;
    std::optional<char32_t> first_alnum;
    for (std::size_t pos = 0; pos < first_word.size();) {
        const char32_t c = text::next_char(first_word, pos);
        if (!is_alnum(c)) continue;
        if (!first_alnum) first_alnum = c;
        any = true;
        // A digit is not upper case, so "GPT4" fails the all-capitals test and gets just the
        // first-letter treatment below.
        if (!is_upper(c)) all_upper = false;
    }
    if (any && all_upper) return upper_text(term);
    if (first_alnum && is_upper(*first_alnum) && !term.empty()) {
        std::size_t pos = 0;
        const char32_t t0 = text::next_char(term, pos);
        std::string out;
        // One character stands in for one: "ß" upper-cases to "SS", of which the first "S" is
        // kept. The rest of the term keeps its listed casing.
        const std::string up = upper_char(t0);
        std::size_t upos = 0;
        text::append_utf8(out, up.empty() ? t0 : text::next_char(up, upos));
        out.append(term.substr(pos));
        return out;
    }
    return std::string(term);
}

// A lower score is a closer match. `key` indexes the list of keys, not the terms; the term is
// reached through that key's term_index.
struct Match {
    double score;
    std::size_t key;
};

}  // namespace

// Gives the form in which words and terms are compared: "Vox-Tera!" becomes "voxtera". Text
// without letters or digits gives an empty string.
std::string normalize(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::next_char(s, pos);
        if (is_alnum(c)) out += lower_char(c);
    }
    return out;
}

// Edit distance over bytes, kept in a single row of the usual table. If one side is empty the
// result is the length of the other.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Until it is overwritten, row[j] holds the value for the previous byte of `a`. It is
            // saved because the next column needs it as its diagonal.
            const std::size_t up = row[j];
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

// Builds a letter and three digits: "robert" gives R163. Text without an ASCII letter has no code.
std::optional<std::string> soundex_code(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_ascii_letter(s[i])) ++i;
    if (i == s.size()) return std::nullopt;
    std::string code(1, ascii_upper(s[i]));
    char last = soundex_digit(code[0]);
    for (++i; i < s.size() && code.size() < 4; ++i) {
        if (!is_ascii_letter(s[i])) continue;
        const char d = soundex_digit(ascii_upper(s[i]));
        // Letters without a digit leave `last` alone, so equal digits on both sides of a vowel
        // collapse: "mama" gives M000.
        if (d == '0') continue;
        if (d != last) {
            code += d;
            last = d;
        }
    }
    code.resize(4, '0');
    return code;
}

// Returns what stands before the first and after the last letter or digit: "(vox-tera)," gives "("
// and "),", while the inner hyphen belongs to neither. A word of punctuation alone gives two empty
// strings.
std::pair<std::string, std::string> extract_punctuation(std::string_view word) {
    std::size_t first = std::string_view::npos, after_last = 0;
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t here = pos;
        const char32_t c = text::next_char(word, pos);
        if (is_alnum(c)) {
            if (first == std::string_view::npos) first = here;
            after_last = pos;
        }
    }
    if (first == std::string_view::npos) return {};
    return {std::string(word.substr(0, first)), std::string(word.substr(after_last))};
}

// A term gives up to two keys: "R&D" yields "rd" and, with the sign spelled out, "randd". A term
// with non-ASCII letters such as "ação" yields none and is therefore never matched.
std::vector<CustomWordMatchKey> build_custom_word_match_keys(std::string_view term, std::size_t term_index) {
    std::vector<CustomWordMatchKey> keys;
    const std::string plain = normalize(term);
    if (!plain.empty() && is_ascii_alnum_lower(plain)) keys.push_back({plain, term_index});
    if (term.find('&') != std::string_view::npos) {
        std::string spelled;
        for (char ch : term) {
            if (ch == '&')
                spelled += " and ";
            else
                spelled += ch;
        }
        std::string amp = normalize(spelled);
        if (!amp.empty() && is_ascii_alnum_lower(amp) && amp != plain) {
            keys.push_back({std::move(amp), term_index});
        }
    }
    return keys;
}

// Scores must be strictly below `threshold`, so at 0 even an exact match is left alone. The early
// returns hand back the input untouched; once the scan runs, words are rejoined with single spaces
// and the original spacing is lost.
std::string apply_dictionary_terms_with_threshold(std::string_view input, const std::vector<std::string>& raw_terms,
                                                  double threshold) {
    if (input.empty() || raw_terms.empty()) return std::string(input);
    // Work on well-formed UTF-8 only.
    std::string repaired;
    // The words below are views into this text, which is why `repaired` is declared outside the
    // branch that fills it.
    std::string_view text_view = input;
    if (!text::is_valid_utf8(input)) {
        repaired = text::decode_lossy(input);
        text_view = repaired;
    }

    // Clean the terms: trimmed, non-empty, the first of those equal ignoring case.
    std::vector<std::string> terms;
    std::unordered_set<std::string> seen_lower;
    for (const auto& raw : raw_terms) {
        std::string fixed = text::is_valid_utf8(raw) ? raw : text::decode_lossy(raw);
        const std::string_view t = text::trim(fixed);
        if (t.empty()) continue;
        if (!seen_lower.insert(lower_text(t)).second) continue;
        terms.emplace_back(t);
    }
    if (terms.empty()) return std::string(input);

    std::vector<CustomWordMatchKey> keys;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        auto k = build_custom_word_match_keys(terms[i], i);
        keys.insert(keys.end(), k.begin(), k.end());
    }
    if (keys.empty()) return std::string(input);
    // Key codes are worked out on first use and then shared by all windows of this call.
    std::vector<std::optional<std::string>> key_soundex(keys.size());
    std::vector<bool> key_soundex_done(keys.size(), false);

    const auto words = split_words(text_view);
    std::vector<std::string> normalized(words.size());
    std::vector<bool> has_trailing(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        normalized[i] = normalize(words[i]);
        has_trailing[i] = !extract_punctuation(words[i]).second.empty();
    }

    std::vector<std::string> out;
    std::size_t k = 0;
    while (k < words.size()) {
        std::optional<Match> best;
        std::size_t best_size = 0;
        // Larger windows come first, and a later one must score strictly better, so a tie goes to
        // the window that covers more words.
        for (std::size_t size = kMaxWindowWords; size >= 1; --size) {
            if (k + size > words.size()) continue;
            bool punct_inside = false;
            // Punctuation after any word but the last rules the window out, so "vox, tera" is not
            // joined while "vox tera," can be.
            for (std::size_t w = k; w + 1 < k + size; ++w) punct_inside |= has_trailing[w];
            if (punct_inside) continue;
            std::string candidate;
            for (std::size_t w = k; w < k + size; ++w) candidate += normalized[w];
            // Keys are lower-case ASCII, so a candidate with other letters is skipped. The size
            // cap also bounds the cost of the edit distance.
            if (candidate.empty() || !is_ascii_alnum_lower(candidate) || candidate.size() > kMaxCandidateChars) {
                continue;
            }
            const bool cand_letters = is_ascii_letters(candidate);
            std::optional<std::string> cand_soundex;
            bool cand_soundex_done = false;

            std::optional<Match> window_best;
            for (std::size_t ki = 0; ki < keys.size(); ++ki) {
                const std::string& key = keys[ki].key;
                const double p = static_cast<double>(candidate.size());
                const double q = static_cast<double>(key.size());
                const double m = std::max(p, q);
                // A cheap length test before the edit distance. Lengths 5 and 8 differ by 3, over
                // the limit of 2, and are skipped; 9 and 12 also differ by 3 but have a limit of 3
                // and go on.
                if (std::fabs(p - q) > std::max(0.25 * m, 2.0)) continue;
                // Dividing by the longer length makes scores comparable: "voxtra" against
                // "voxtera" is 1 edit over 7, about 0.14. Keys are never empty, so `m` is above
                // zero.
                double score = static_cast<double>(levenshtein(candidate, key)) / m;
                if (cand_letters && is_ascii_letters(key)) {
                    if (!cand_soundex_done) {
                        cand_soundex = soundex_code(candidate);
                        cand_soundex_done = true;
                    }
                    if (!key_soundex_done[ki]) {
                        key_soundex[ki] = soundex_code(key);
                        key_soundex_done[ki] = true;
                    }
                    if (cand_soundex && key_soundex[ki] && *cand_soundex == *key_soundex[ki]) {
                        score *= kSoundexDiscount;
                    }
                }
                // On equal scores the earlier key stays, which gives terms listed first priority.
                if (score < threshold && (!window_best || score < window_best->score)) {
                    window_best = Match{score, ki};
                }
            }
            if (window_best && (!best || window_best->score < best->score)) {
                best = window_best;
                best_size = size;
            }
        }
        if (best) {
            // For "(vox tera)," the lead comes from the first word and the trail from the last, so
            // the term ends up as "(Voxtera),".
            const auto lead = extract_punctuation(words[k]).first;
            const auto trail = extract_punctuation(words[k + best_size - 1]).second;
            const std::string& term = terms[keys[best->key].term_index];
            out.push_back(lead + apply_case(term, words[k]) + trail);
            k += best_size;
        } else {
            out.emplace_back(words[k]);
            k += 1;
        }
    }

    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += ' ';
        joined += out[i];
    }
    return joined;
}

}  // namespace voxtera::dictionary
