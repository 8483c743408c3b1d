/*
 * Feeds raw byte strings to the UTF-8 and text helpers and compares exact results, mostly through
 * tables with one case a row. Validation and lossy decoding come first, then trimming, counting
 * and excerpts, which meet the same kinds of malformed or multi-byte input. The tests share no
 * state, so each can run alone.
 */
#include "voxtera/text.hpp"

#include <gtest/gtest.h>

using namespace voxtera::text;

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Ol\xC3\xA1 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xC3", false},              // truncated
        {"\x80", false},              // lone continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The number of replacements follows how far a sequence was well formed. F0 9F 98 is a good start
// of a four-byte character, so its three bytes become one mark; in ED A0 80 the second byte
// already breaks the sequence, so the three bytes are replaced one by one.
TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xF0\x9F\x98"
         "b",
         "a" + R + "b"},              // truncated 4-byte: one replacement
        {"\xE0\x80\xAF", R + R + R},  // E0 80: 80 is not a valid second byte
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\xC3\xA1\xC3", "\xC3\xA1" + R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.out);
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0"
                   "x"
                   "\xE3\x80\x80"),
              "x");  // NBSP and ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B"
                   "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not white space
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Text, TrimLenientAcceptsAnyBytes) {
    EXPECT_EQ(trim_lenient("\xC2\xA0 tok \t"), "tok");            // valid UTF-8: Unicode white space
    EXPECT_EQ(trim_lenient(" \xC2\xA0\xff \n"), "\xC2\xA0\xff");  // otherwise ASCII white space only
    EXPECT_EQ(trim_lenient(" \t\r\n"), "");
}

// Á stays as it is because only ASCII letters are lowered. Counts are in characters ("Olá mundo"
// is ten bytes but nine characters), while the position moved by next_char is in bytes.
TEST(Text, AsciiLowerAndCounting) {
    EXPECT_EQ(ascii_lower("ÁbC"), "Ábc");
    EXPECT_EQ(char_count("Olá mundo"), 9u);
    EXPECT_EQ(first_chars("Olá mundo", 3), "Olá");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    std::string s;
    append_utf8(s, U'\U0001F600');
    size_t pos = 0;
    EXPECT_EQ(next_char(s, pos), U'\U0001F600');
    EXPECT_EQ(pos, 4u);
}

// The limit counts the bytes kept before the ellipsis, whose own bytes come on top. In "ab€" with
// limit 4 the euro sign fills bytes 3 to 5, so the cut moves back to 2.
TEST(Text, ExcerptCutsOnACharacterBoundary) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd…"},
        {"a€", 4, "a€"},    // exactly four bytes
        {"ab€", 4, "ab…"},  // the cut would split the euro sign
        {"a😀", 4, "a…"},
        {"😀😀", 4, "😀…"},
        {"€€", 2, "…"},         // nothing whole fits
        {"a\xff", 8, "a" + R},  // stray bytes replaced first
        {"ab\xff\xff", 4, "ab…"},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.limit), c.out) << c.in;
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(excerpt(big), std::string(quote_limit, 'x') + "…");
}
