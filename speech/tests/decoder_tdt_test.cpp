#include "quillon/decoder_tdt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillon/timestamps.hpp"

namespace quillon::decoder_tdt {
namespace {

using decoder::TimedToken;
using timestamps::TimestampGrouping;

const std::string M = "\xE2\x96\x81";  // U+2581

ParakeetTDTDecoder make_decoder(std::vector<std::string> tokens) {
    vocab::Vocabulary v;
    v.tokens = std::move(tokens);
    v.blank_id = v.tokens.size() - 1;
    return ParakeetTDTDecoder(std::move(v));
}

// Decodes ids placed at frames 0, 1, 2, ...
std::string text_of(const ParakeetTDTDecoder& d, const std::vector<std::size_t>& ids) {
    std::vector<std::size_t> frames(ids.size());
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = i;
    return d.decode_with_timestamps(ids, frames, std::vector<std::size_t>(ids.size(), 0), 160, 16000).text;
}

TEST(TokenText, SpacesDigitsAndSpecialTokens) {
    const auto d = make_decoder({"<unk>", M + "Olá", M + "mundo", M + "capítulo", "3", M + "a", M + "1", "2", M + "x",
                                 "<pad>", M + "página", "", "<blk>"});
    struct Case {
        std::vector<std::size_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{1, 2}, "Olá mundo"},
        {{3, 4}, "capítulo 3"},  // two or more letters before the digits
        {{10, 7}, "página 2"},
        {{5, 4}, "a 3"},               // a lone lower-case a
        {{8, 4}, "x3"},                // any other lone letter
        {{6, 7, 4}, "123"},            // digits after digits
        {{4}, "3"},                    // nothing before
        {{0, 9, 12, 1}, "<unk> Olá"},  // <unk> stays, other bracketed tokens go
        {{3, 9, 4}, "capítulo 3"},     // a dropped token adds nothing
        {{3, 11}, "capítulo"},         // an empty text counts as digits: one space, trimmed
        {{99, 1}, "Olá"},              // ids past the table are skipped
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(d, c.ids), c.text) << c.text;
}

TEST(TokenText, TimingsFollowTheNextDecodedToken) {
    const auto d = make_decoder({M + "a", M + "b", "<blk>"});
    // The dropped blank still marks where the token before it ends.
    const auto r = d.decode_with_timestamps({0, 2, 1}, {25, 30, 31}, {0, 0, 0}, 160, 16000);
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].text, " a");
    EXPECT_FLOAT_EQ(r.tokens[0].start, 2.0f);
    EXPECT_FLOAT_EQ(r.tokens[0].end, 2.4f);
    EXPECT_FLOAT_EQ(r.tokens[1].start, 2.48f);
    EXPECT_FLOAT_EQ(r.tokens[1].end, 2.48f + 0.01f);
    EXPECT_EQ(r.text, "a b");
}

std::vector<TimedToken> timed(const std::vector<std::string>& texts) {
    std::vector<TimedToken> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out.push_back({texts[i], static_cast<float>(i), static_cast<float>(i) + 0.5f});
    }
    return out;
}

std::vector<std::string> texts(const std::vector<TimedToken>& items) {
    std::vector<std::string> out;
    for (const auto& t : items) out.push_back(t.text);
    return out;
}

TEST(Grouping, PerTokenIsACopyJoinedAndTrimmed) {
    const auto tokens = timed({" Olá", " mundo", " "});
    const auto grouped = timestamps::process_timestamps(tokens, std::nullopt);
    EXPECT_EQ(texts(grouped), texts(tokens));
    EXPECT_EQ(timestamps::rebuild_text(grouped, std::nullopt), "Olá mundo");
    EXPECT_EQ(timestamps::rebuild_text(grouped, TimestampGrouping::PerToken), "Olá mundo");
}

TEST(Grouping, WordsAndSentences) {
    const auto tokens =
        timed({" Hel", "lo", " world", ".", " it", "'s", " well", "-", "known", " ", " again", " Again", "!", " end"});
    const auto words = timestamps::process_timestamps(tokens, TimestampGrouping::PerWord);
    // "Again" repeats "again" (case aside) and is not recorded; "!" is a word of its own.
    EXPECT_THAT(texts(words), ::testing::ElementsAre("Hello", "world", ".", "it's", "well-known", "again", "!", "end"));
    EXPECT_FLOAT_EQ(words[0].start, 0.0f);
    EXPECT_FLOAT_EQ(words[0].end, 1.5f);
    EXPECT_EQ(timestamps::rebuild_text(words, TimestampGrouping::PerWord), "Hello world. it's well-known again! end");

    const auto sentences = timestamps::process_timestamps(tokens, TimestampGrouping::PerSentence);
    EXPECT_THAT(texts(sentences), ::testing::ElementsAre("Hello world.", "it's well-known again!", "end"));
    EXPECT_FLOAT_EQ(sentences[1].start, 4.0f);
    EXPECT_FLOAT_EQ(sentences[1].end, 12.5f);
    EXPECT_EQ(timestamps::rebuild_text(sentences, TimestampGrouping::PerSentence),
              "Hello world. it's well-known again! end");
}

}  // namespace
}  // namespace quillon::decoder_tdt
