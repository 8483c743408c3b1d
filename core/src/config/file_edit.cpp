/*
 * Rewrites chosen values inside a TOML text without reprinting the document. The text is parsed
 * only to find where values and tables lie; those line and column positions are turned into byte
 * offsets, and each change becomes an edit against the original text. Edits are applied once all
 * are gathered, and the result is not parsed again.
 */
#include "config/file_edit.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace voxtera::config::detail {

namespace {

// Byte offsets of the start of each line (1-based line n starts at starts[n - 1]).
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    return starts;
}

// The byte offset of a reader position (1-based line, 1-based column counted in code points).
std::size_t offset_of(std::string_view text, const std::vector<std::size_t>& starts, const toml::source_position& p) {
    // A position outside the text maps to its end, which also keeps the index below in range.
    if (p.line == 0 || p.line > starts.size()) return text.size();
    std::size_t at = starts[p.line - 1];
    for (std::size_t column = 1; column < p.column && at < text.size() && text[at] != '\n'; ++column) {
        // One column may span several bytes: in `a = "é" # x` the value ends at column 8, which is
        // byte 8 rather than 7.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;  // continuation
    }
    return at;
}

// A blank line is no comment, so it ends the upward walk over a table's comments.
bool is_comment_line(std::string_view line) {
    const auto first = line.find_first_not_of(" \t\r");
    return first != std::string_view::npos && line[first] == '#';
}

}  // namespace

std::optional<std::string> set_top_level_keys(std::string_view text, const std::vector<KeyValue>& keys) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const auto starts = line_starts(text);

    // A half-open byte range of the original text; equal ends make a pure insertion.
    struct Edit {
        std::size_t from;
        std::size_t to;
        std::string replacement;
    };
    std::vector<Edit> edits;
    std::vector<const KeyValue*> missing;
    // The first line that belongs to a table: top-level keys must come before it.
    std::size_t first_table_line = std::numeric_limits<std::size_t>::max();
    // Iteration follows key order, not file order, hence the minimum. Inline tables are ordinary
    // values and do not end the top-level part.
    for (auto&& [key, node] : root) {
        const bool table = (node.is_table() && !node.as_table()->is_inline()) || node.is_array_of_tables();
        if (table) first_table_line = std::min<std::size_t>(first_table_line, node.source().begin.line);
    }
    for (const KeyValue& kv : keys) {
        const toml::node* node = root.get(kv.first);
        if (node == nullptr) {
            missing.push_back(&kv);
            continue;
        }
        const std::size_t from = offset_of(text, starts, node->source().begin);
        const std::size_t to = offset_of(text, starts, node->source().end);
        // The value goes in verbatim, so the caller must have quoted and escaped it already.
        edits.push_back({from, to, kv.second});
    }

    if (!missing.empty()) {
        std::string added;
        // All missing keys share one insertion, which keeps their given order; the sort below is
        // not stable for equal offsets.
        for (const KeyValue* kv : missing) added += kv->first + " = " + kv->second + "\n";
        std::size_t at = text.size();
        if (first_table_line != std::numeric_limits<std::size_t>::max() && first_table_line <= starts.size()) {
            std::size_t line = first_table_line;
            // The comments right above a table's header describe the table: the keys go above them.
            while (line > 1) {
                const std::size_t begin = starts[line - 2];
                const std::string_view previous = text.substr(begin, starts[line - 1] - begin);
                if (!is_comment_line(previous)) break;
                --line;
            }
            at = starts[line - 1];
        } else if (!text.empty() && text.back() != '\n') {
            // Without this newline the first added key would join the unfinished last line.
            added.insert(0, "\n");
        }
        edits.push_back({at, at, std::move(added)});
    }

    // Working from the end backwards keeps the remaining offsets valid when a replacement changes
    // the length.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from > b.from; });
    std::string out(text);
    for (const Edit& e : edits) out.replace(e.from, e.to - e.from, e.replacement);
    return out;
}

}  // namespace voxtera::config::detail
