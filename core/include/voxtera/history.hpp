#pragma once
// The transcript history (`history.jsonl`, one JSON record per line, oldest first, at most 200
// readable lines after each append) and the usage statistics computed from it.
//
// Every operation reads the file anew; nothing is cached. Errors are English texts that the
// page commands pass on unchanged.

#include "voxtera/clock.hpp"
#include "voxtera/expected.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::history {

// Most readable non-blank lines kept in the file after an append.
inline constexpr std::size_t kMaxLines = 200;

// One stored transcript. JSON keys, in this order, in the file and in page answers:
// "id", "text", "promptMode", "wordCount", "durationSecs", "createdAt".
struct HistoryEntry {
    std::string id;           // "{unix ms}-{per-run counter}"
    std::string text;         // the final transcript, trimmed
    std::string prompt_mode;  // the style's text form as the caller gave it
    std::uint64_t word_count = 0;
    double duration_secs = 0.0;  // recording length; 0 when unknown
    std::string created_at;      // unix seconds as decimal digits

    bool operator==(const HistoryEntry&) const = default;
};

// The usage statistics. JSON keys, in this order: "totalWords", "totalDurationSecs",
// "timeSavedMinutes", "wordsPerMinute", "speedMultiplier", "weekMinutes", "weekWords",
// "recentTotalMinutes".
struct HistoryStats {
    std::uint64_t total_words = 0;
    double total_duration_secs = 0.0;
    double time_saved_minutes = 0.0;  // against typing at 40 words per minute
    double words_per_minute = 0.0;
    double speed_multiplier = 0.0;  // words_per_minute / 40
    // The six complete weeks (Monday 00:00 UTC to Monday 00:00 UTC) before the current one,
    // oldest first.
    std::array<double, 6> week_minutes{};
    std::array<std::uint64_t, 6> week_words{};
    double recent_total_minutes = 0.0;

    bool operator==(const HistoryStats&) const = default;
};

// JSON forms with the keys in declaration order (use nlohmann::ordered_json).
void to_json(nlohmann::ordered_json& j, const HistoryEntry& e);
void to_json(nlohmann::ordered_json& j, const HistoryStats& s);

// Reads one line of the file; false for a line that is not a valid entry.
bool parse_entry(std::string_view line, HistoryEntry& out);

// history.jsonl beside config.toml ("voxtera/history.jsonl" relative to the working directory
// when no configuration folder is known). Computed anew on each call.
std::filesystem::path history_path();

// Stores one new entry (text trimmed, words counted, a duration that is not a positive finite
// number stored as 0, numbers written in their shortest plain decimal form) and returns it, or an
// error text. Afterwards the file is cut back to its newest 200 readable non-blank lines when it
// holds more; that rewrite is atomic, and a failure in it leaves the file as it was. Appends and
// trims are serialised, between threads and between processes (an advisory lock on the file), so
// every entry returned is in the file. The file is kept owner-only (mode 0600); something other
// than a regular file in its place is refused, never waited on.
expected<HistoryEntry, std::string> append_transcript(std::string_view text, std::string_view prompt_mode,
                                                      double duration_secs,
                                                      const clock::Clock& clock = clock::system());

// Why a record could not be stored now (the file, or before the first record the folder that
// would take it, cannot be written: "{path}: {system error}"), or nothing when it can. Nothing is
// created or written.
std::optional<std::string> save_problem();

// Every readable entry, oldest first; a missing file gives an empty list.
expected<std::vector<HistoryEntry>, std::string> load_all();

// The newest entries first, at most `limit` of them.
expected<std::vector<HistoryEntry>, std::string> list_recent(std::size_t limit);

// The statistics of every readable entry; the weeks are counted back from the clock's now.
expected<HistoryStats, std::string> compute_stats(const clock::Clock& clock = clock::system());

// The statistics of the given entries at the given moment (unix seconds).
HistoryStats compute_stats_of(const std::vector<HistoryEntry>& entries, std::uint64_t now_secs);

// Words separated by any Unicode white space.
std::uint64_t count_words(std::string_view text);

}  // namespace voxtera::history
