#pragma once
// The token vocabulary read from vocab.txt.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/error.hpp"

namespace quillon::vocab {

// vocab.txt: one "<token text> <id>" entry per line (UTF-8, line feeds, an optional carriage
// return before each). Token texts use U+2581 for a leading space; special tokens are written
// in angle brackets, the blank as "<blk>" or "<blank>".
struct Vocabulary {
    // Texts indexed by token id; ids no line names hold "".
    std::vector<std::string> tokens;
    // The last "<blk>"/"<blank>" id, or size() - 1 when there is none (or it is 0).
    std::size_t blank_id = 0;

    // The largest token id accepted. Real vocabularies have a few thousand entries; a larger
    // id is a broken file, refused before the table would grow to it.
    static constexpr std::size_t kMaxTokenId = (std::size_t{1} << 20) - 1;

    // Error::Config: "Failed to open vocab file: {}", "Failed to read vocab file: {}",
    // "Invalid token ID in vocab: {}", or "Vocab file has no tokens: {}" (an empty table).
    static voxtera::expected<Vocabulary, Error> from_file(const std::filesystem::path& path);

    std::size_t size() const { return tokens.size(); }
};

}  // namespace quillon::vocab
