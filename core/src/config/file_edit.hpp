#pragma once
// Editing the top-level keys of a TOML text in place, keeping every other byte of it: comments,
// blank lines, keys and tables it does not know, their order and spacing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxtera::config::detail {

// A top-level key and the TOML text of its new value.
using KeyValue = std::pair<std::string, std::string>;

// `text` (valid UTF-8, a valid TOML document) with each given key set to its value: a key that
// is there has its value replaced where it stands (what follows the value on its last line, such
// as a comment, stays); a key that is not is added after the last top-level line, before the
// first table and the comments just above it. Nothing when `text` does not parse.
std::optional<std::string> set_top_level_keys(std::string_view text, const std::vector<KeyValue>& keys);

}  // namespace voxtera::config::detail
