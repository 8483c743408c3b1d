#include "voxtera/dictionary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace voxtera::dictionary;

namespace {
std::string fix(const std::string& text, const std::vector<std::string>& terms) {
    return apply_dictionary_terms_with_threshold(text, terms, kPipelineThreshold);
}
}  // namespace

TEST(Dictionary, Corrections) {
    struct Case {
        std::string why;
        std::vector<std::string> terms;
        std::string in, out;
    };
    const Case cases[] = {
        {"one-word window beats the two-word one",
         {"Kubernetes"},
         "deploy to kubernets now",
         "deploy to Kubernetes now"},
        {"two words, trailing stop kept, term's own capitals", {"New York"}, "I love new york.", "I love New York."},
        {"all upper case", {"New York"}, "I love NEW YORK!", "I love NEW YORK!"},
        // Surprising but intended: the first letter of the spoken word is capital, so the term's
        // first letter is raised.
        {"capital first letter raises the term's first letter", {"iPhone"}, "Iphone is great", "IPhone is great"},
        {"R&D by its spelled key; larger window wins the tie", {"R&D"}, "the r and d team", "the R&D team"},
        {"punctuation inside a window blocks it", {"New York"}, "new, york", "new, york"},
        {"Soundex discount", {"PostgreSQL"}, "the postgres database", "the PostgreSQL database"},
        {"two-word run with the discount", {"Blue Harbor"}, "meet at blu harber", "meet at Blue Harbor"},
        {"white space collapses even with no replacement", {"Kubernetes"}, "a  b\nc", "a b c"},
        {"leading and trailing punctuation carried over", {"Kubernetes"}, "(kubernets),", "(Kubernetes),"},
        {"punctuation inside the window disappears", {"New York"}, "new (york)", "New York)"},
        {"a lone capital counts as all upper case", {"ok"}, "O K", "OK"},
        {"digits never change the case", {"v8engine"}, "8 engine", "v8engine"},
        {"non-ASCII term never matches", {"café"}, "cafe", "cafe"},
        {"non-ASCII word never forms a candidate", {"cafe"}, "café", "café"},
        {"non-Latin script word is kept", {"moskva"}, "москва", "москва"},
        {"ties go to the earlier term", {"abcdefghiz", "abcdefghiy"}, "abcdefghix", "abcdefghiz"},
        {"terms differing only in case: the first wins", {"GitHub", "github"}, "githab", "GitHub"},
        {"empty and blank terms are dropped", {"", "  ", " Kubernetes "}, "kubernets", "Kubernetes"},
        {"exact match keeps the term as written", {"Kubernetes"}, "kubernetes", "Kubernetes"},
        {"too far away", {"Kubernetes"}, "cabernet", "cabernet"},
        {"line breaks and tabs are white space", {"x"}, "a\tb\r\nc\u00A0d", "a b c d"},
    };
    for (const auto& c : cases) EXPECT_EQ(fix(c.in, c.terms), c.out) << c.why;
}

TEST(Dictionary, UnchangedInputs) {
    EXPECT_EQ(fix("", {"Kubernetes"}), "");
    EXPECT_EQ(fix("keep  this", {}), "keep  this");
    EXPECT_EQ(fix("keep  this", {"", " "}), "keep  this");
    EXPECT_EQ(fix("keep  this", {"café", "!!"}), "keep  this");  // no term gives a key
}

TEST(Dictionary, FiftyCharacterCap) {
    const std::string fifty(50, 'a');
    const std::string term = fifty;
    // 50 normalised characters are compared; 51 are not.
    EXPECT_EQ(fix(std::string(49, 'a') + "b", {term}), term);
    const std::string fifty_one = fifty + "b";
    const std::string term51 = fifty + "c";
    EXPECT_EQ(fix(fifty_one, {term51}), fifty_one);
}

TEST(Dictionary, ThresholdIsStrict) {
    // "bakes" vs "baker": 1/5 = 0.2 and the codes differ (B200, B260): no discount.
    EXPECT_EQ(apply_dictionary_terms_with_threshold("bakes", {"baker"}, 0.2), "bakes");
    EXPECT_EQ(apply_dictionary_terms_with_threshold("bakes", {"baker"}, 0.2001), "baker");
}

TEST(Dictionary, Keys) {
    EXPECT_EQ(build_custom_word_match_keys("R&D", 3), (std::vector<CustomWordMatchKey>{{"rd", 3}, {"randd", 3}}));
    EXPECT_EQ(build_custom_word_match_keys("New York", 0), (std::vector<CustomWordMatchKey>{{"newyork", 0}}));
    EXPECT_TRUE(build_custom_word_match_keys("Zürich", 0).empty());
    // The '&' key stands alone when the plain key has a non-ASCII letter.
    EXPECT_EQ(build_custom_word_match_keys("é&B", 1), (std::vector<CustomWordMatchKey>{}));
    EXPECT_EQ(build_custom_word_match_keys("&", 2), (std::vector<CustomWordMatchKey>{{"and", 2}}));
    EXPECT_TRUE(build_custom_word_match_keys("--", 0).empty());
}

TEST(Dictionary, Soundex) {
    struct Case {
        std::string in;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"Robert", "R163"},      {"Rupert", "R163"},     {"Pfister", "P236"},    {"Lee", "L000"},
        {"Tymczak", "T520"},     {"Honeyman", "H500"},   {"kubernetes", "K165"}, {"postgresql", "P232"},
        {"42 ashcraft", "A261"}, {"1234", std::nullopt}, {"", std::nullopt},     {"éA", "A000"},
    };
    for (const auto& c : cases) EXPECT_EQ(soundex_code(c.in), c.code) << c.in;
}

TEST(Dictionary, PunctuationAndNormalisation) {
    EXPECT_EQ(extract_punctuation("«Olá»!"), (std::pair<std::string, std::string>{"«", "»!"}));
    EXPECT_EQ(extract_punctuation("..."), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(extract_punctuation("a-b"), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(normalize("Ça-Va 2½!"), "çava2½");
    EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
    EXPECT_EQ(levenshtein("", "abc"), 3u);
}
