/*
 * Checks how a vocab.txt file becomes a table of tokens indexed by id, which entry counts as the
 * blank, and which error text a bad file gives. Tests of the content go through load, which writes
 * the text to a temporary folder and reads it back. The last test calls from_file itself, because
 * its results depend on the path or the kind of file. Error texts are compared whole, so a change
 * of wording breaks these tests.
 */
#include "quillon/vocab.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"

namespace quillon::vocab {
namespace {

using quillon::testing::TempDir;
using quillon::testing::write_file;

// The folder is removed on return, so the result must own its tokens and not go back to the file.
voxtera::expected<Vocabulary, Error> load(const std::string& content) {
    TempDir dir;
    write_file(dir.path() / "vocab.txt", content);
    return Vocabulary::from_file(dir.path() / "vocab.txt");
}

TEST(Vocabulary, ReadsEntriesByIdAndFindsTheBlank) {
    // Mixes forms that must load: a CRLF line end, gaps between the ids, and a line without a
    // space, which is skipped.
    auto v = load("<unk> 0\r\n\xE2\x96\x81the 5\nno-space-line\n<blk> 8192\n");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    // The size is the highest id plus one, 8192 + 1, not the number of lines. Ids that no line
    // names, such as 1, hold empty strings.
    ASSERT_EQ(v->size(), 8193u);
    EXPECT_EQ(v->tokens[0], "<unk>");
    EXPECT_EQ(v->tokens[5], "\xE2\x96\x81the");
    EXPECT_EQ(v->tokens[1], "");
    EXPECT_EQ(v->blank_id, 8192u);
}

TEST(Vocabulary, BlankRules) {
    struct Case {
        const char* content;
        std::size_t size;
        std::size_t blank;
    };
    // In the third case the blank is 2 although the last id is 3, because a named blank beats the
    // fallback. In the fourth, the single id 3 still makes a table of 4 entries.
    const Case cases[] = {
        {"a 0\nb 1\nc 2\n", 3, 2},            // none: last id
        {"<blank> 0\nb 1\nc 2\n", 3, 2},      // found at 0 counts as none
        {"<blk> 1\n<blank> 2\nz 3\n", 4, 2},  // the last such line wins
        {"a +3\na 3\n", 4, 3},                // "+" allowed; later text replaces earlier
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = load(cases[i].content);
        ASSERT_TRUE(v.has_value()) << cases[i].content;
        EXPECT_EQ(v->size(), cases[i].size) << cases[i].content;
        EXPECT_EQ(v->blank_id, cases[i].blank) << cases[i].content;
    }
}

TEST(Vocabulary, ErrorsAreConfigErrorsWithTheirTexts) {
    struct Case {
        std::string content;
        std::string text;
    };
    // The id is everything after the first space: "a b 7" tries to parse "b 7", and "a 7 " trips
    // over its trailing space. 18446744073709551616 is 2^64 and does not fit in 64 bits, while one
    // less parses and is stopped by the id limit. In the last case C3 opens a two-byte sequence
    // that 28 cannot continue, and that one line fails the whole file.
    const Case cases[] = {
        {"a b 7\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
        {"a 7 \n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
        {"a \n", "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
        {"a -1\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
        {"a 18446744073709551616\n", "Config error: Invalid token ID in vocab: number too large to fit in target type"},
        // Ids that would make the table absurdly large, or wrap when 1 is added.
        {"a 4000000000\n",
         "Config error: Invalid token ID in vocab: 4000000000 is above the largest allowed id 1048575"},
        {"a 18446744073709551615\n",
         "Config error: Invalid token ID in vocab: 18446744073709551615 is above the largest allowed id 1048575"},
        {"ok 1\nbad \xC3\x28 2\n", "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto v = load(c.content);
        ASSERT_FALSE(v.has_value()) << c.content;
        EXPECT_EQ(v.error().kind(), Error::Kind::Config);
        EXPECT_EQ(v.error().display(), c.text) << c.content;
    }
}

TEST(Vocabulary, EmptyOrMissingFileIsAConfigError) {
    TempDir dir;
    // Lines without a space are skipped silently, so a file made only of them ends up like an
    // empty one.
    for (const char* content : {"", "only-lines-without-a-space\n"}) {
        write_file(dir.path() / "vocab.txt", content);
        auto v = Vocabulary::from_file(dir.path() / "vocab.txt");
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().display(),
                  "Config error: Vocab file has no tokens: " + (dir.path() / "vocab.txt").string());
    }
    auto v = Vocabulary::from_file(dir.path() / "absent.txt");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), "Config error: Failed to open vocab file: No such file or directory (os error 2)");
    // A directory must give the system's own reason, not pass for a vocabulary without tokens.
    v = Vocabulary::from_file(dir.path());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), "Config error: Failed to open vocab file: Is a directory (os error 21)");
    // A FIFO is refused, not waited on for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.txt").c_str(), 0600), 0);
    // Mode 0600 lets the owner read the FIFO, so the refusal comes from the file type, not from
    // permissions.
    v = Vocabulary::from_file(dir.path() / "fifo.txt");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), "Config error: Failed to open vocab file: not a regular file");
}

}  // namespace
}  // namespace quillon::vocab
