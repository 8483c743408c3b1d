#include "voxtera/history.hpp"

#include "voxtera/fsutil.hpp"
#include "voxtera/paths.hpp"
#include "voxtera/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <mutex>

namespace voxtera::history {

namespace {

constexpr double kDictationWordsPerMinute = 130.0;
constexpr double kTypingWordsPerMinute = 40.0;
constexpr std::uint64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerWeek = 604800;
constexpr std::uint64_t kOldestCreatedAt = 1000000001;  // earlier stamps count in no week

std::atomic<std::uint64_t> COUNTER{0};

std::uint64_t unix_secs(const clock::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t unix_millis(const clock::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string new_entry_id(const clock::Clock& clock) {
    const std::uint64_t n = COUNTER.fetch_add(1);
    return fmt::format("{}-{}", unix_millis(clock), n);
}

using fsutil::errno_text;

double positive_finite_or_zero(double v) { return (std::isfinite(v) && v > 0) ? v : 0.0; }

// Serialises appends and trims within the process; the advisory lock on the file does it
// between processes (and also where that lock would not tell the process's threads apart).
std::mutex append_mutex;

// Splits file content into lines (without their line feeds); a final line without a line feed
// counts too.
std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const auto nl = content.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool is_kept_line(std::string_view line) { return text::is_valid_utf8(line) && !text::trim(line).empty(); }

// Cuts the file back to its newest kMaxLines readable non-blank lines; `fd` is the file, open and
// locked. Failures are ignored: the append already counts, and the atomic rewrite never leaves a
// shortened file behind.
void trim_file(int fd, const std::filesystem::path& path) {
    std::string content, error;
    if (!fsutil::read_fd(fd, content, error)) return;
    std::vector<std::string_view> kept;
    for (std::string_view line : split_lines(content)) {
        if (is_kept_line(line)) kept.push_back(line);
    }
    if (kept.size() <= kMaxLines) return;
    std::string out;
    for (std::size_t i = kept.size() - kMaxLines; i < kept.size(); ++i) {
        out.append(kept[i]);
        out.push_back('\n');
    }
    (void)fsutil::write_file_atomic(path, out, 0600);
}

// The history file, open for appending and reading, created when missing, and locked against
// every other append and trim. A trim replaces the file, so a lock taken on a file that has just
// been replaced is let go and taken again on the new one.
class LockedFile {
public:
    explicit LockedFile(const std::filesystem::path& path) {
        for (;;) {
            fd_ = fsutil::open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600, error_);
            if (fd_ < 0) return;
            int locked;
            do {
                locked = ::flock(fd_, LOCK_EX);
            } while (locked != 0 && errno == EINTR);
            if (locked != 0) {
                error_ = errno_text(errno);
                close();
                return;
            }
            struct stat held {
            }, now{};
            if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
                held.st_ino == now.st_ino) {
                // The words it holds are the user's: owner only, also for a file made wider.
                if ((held.st_mode & 07777) != 0600) (void)::fchmod(fd_, 0600);
                return;
            }
            close();
        }
    }
    ~LockedFile() { close(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    int fd() const { return fd_; }
    const std::string& error() const { return error_; }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);  // also lets the lock go
        fd_ = -1;
    }

    int fd_ = -1;
    std::string error_;
};

// The shortest decimal form of a finite number that reads back as the same value (the fewest
// significant digits), written out without an exponent; a whole number keeps a ".0" fraction.
std::string plain_number(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return "0.0";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    std::string_view exponent = sci.substr(e + 1);
    if (exponent.front() == '+') exponent.remove_prefix(1);
    int exp = 0;
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
    const long point = exp + 1L;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The file form of an entry: one compact JSON object, keys in declaration order. Throws the JSON
// library's error for text that is not valid UTF-8.
std::string file_line(const HistoryEntry& e) {
    auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
    return fmt::format(R"({{"id":{},"text":{},"promptMode":{},"wordCount":{},"durationSecs":{},"createdAt":{}}})",
                       text(e.id), text(e.text), text(e.prompt_mode), e.word_count,
                       plain_number(positive_finite_or_zero(e.duration_secs)), text(e.created_at));
}

// Writes all of `bytes` at the end of the open file.
bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True when the file is not empty and its last byte is not a line feed (an earlier write was
// cut short), so that a new line must not be glued to it.
bool ends_mid_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

bool parse_created_at(std::string_view raw, std::uint64_t& out) {
    std::string_view s = text::trim(raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// An entry's seconds for the weekly lists: its duration, or else an estimate from its words.
double entry_seconds(const HistoryEntry& e) {
    if (std::isfinite(e.duration_secs) && e.duration_secs > 0) return e.duration_secs;
    if (e.word_count > 0) return static_cast<double>(e.word_count) / kDictationWordsPerMinute * 60.0;
    return 0.0;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HistoryEntry& e) {
    j = nlohmann::ordered_json::object();
    j["id"] = e.id;
    j["text"] = e.text;
    j["promptMode"] = e.prompt_mode;
    j["wordCount"] = e.word_count;
    j["durationSecs"] = e.duration_secs;
    j["createdAt"] = e.created_at;
}

void to_json(nlohmann::ordered_json& j, const HistoryStats& s) {
    j = nlohmann::ordered_json::object();
    j["totalWords"] = s.total_words;
    j["totalDurationSecs"] = s.total_duration_secs;
    j["timeSavedMinutes"] = s.time_saved_minutes;
    j["wordsPerMinute"] = s.words_per_minute;
    j["speedMultiplier"] = s.speed_multiplier;
    j["weekMinutes"] = s.week_minutes;
    j["weekWords"] = s.week_words;
    j["recentTotalMinutes"] = s.recent_total_minutes;
}

bool parse_entry(std::string_view line, HistoryEntry& out) {
    if (!text::is_valid_utf8(line)) return false;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!j.is_object()) return false;
    auto text_of = [&](const char* key, std::string& dst) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        dst = it->get<std::string>();
        return true;
    };
    HistoryEntry e;
    if (!text_of("id", e.id) || !text_of("text", e.text) || !text_of("promptMode", e.prompt_mode) ||
        !text_of("createdAt", e.created_at)) {
        return false;
    }
    auto wc = j.find("wordCount");
    if (wc == j.end() || !wc->is_number_unsigned()) return false;
    e.word_count = wc->get<std::uint64_t>();
    if (auto d = j.find("durationSecs"); d != j.end()) {
        if (!d->is_number()) return false;
        e.duration_secs = d->get<double>();
    }
    out = std::move(e);
    return true;
}

std::filesystem::path history_path() {
    const std::filesystem::path dir = paths::config_dir();
    if (dir.empty()) return {};  // no home folder: nowhere to keep it
    return dir / "history.jsonl";
}

std::uint64_t count_words(std::string_view s) {
    if (!text::is_valid_utf8(s)) return 0;
    std::uint64_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = text::next_char(s, pos);
        if (text::is_unicode_whitespace(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

expected<HistoryEntry, std::string> append_transcript(std::string_view text_in, std::string_view prompt_mode,
                                                      double duration_secs, const clock::Clock& clock) {
    HistoryEntry entry;
    entry.created_at = std::to_string(unix_secs(clock));
    entry.id = new_entry_id(clock);
    // Text that is not valid UTF-8 is kept as given; serialising it fails below.
    entry.text = std::string(text::is_valid_utf8(text_in) ? text::trim(text_in) : text_in);
    entry.prompt_mode = std::string(prompt_mode);
    entry.word_count = count_words(entry.text);
    entry.duration_secs = positive_finite_or_zero(duration_secs);

    const std::filesystem::path path = history_path();
    const std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return unexpected(fmt::format("failed to create history dir {}: {}", dir.string(), ec.message()));
    }

    std::string line;
    try {
        line = file_line(entry);
    } catch (const nlohmann::json::exception& e) {
        return unexpected(fmt::format("failed to serialize history entry: {}", e.what()));
    }
    line.push_back('\n');

    std::lock_guard in_process(append_mutex);
    const LockedFile file(path);
    if (file.fd() < 0) return unexpected(fmt::format("failed to open history at {}: {}", path.string(), file.error()));
    // A line cut short by an earlier failed write would swallow this one: end it first.
    if (ends_mid_line(file.fd())) line.insert(line.begin(), '\n');
    int err = 0;
    if (!write_all(file.fd(), line, err)) {
        return unexpected(fmt::format("failed to write history at {}: {}", path.string(), errno_text(err)));
    }
    trim_file(file.fd(), path);
    return entry;
}

std::optional<std::string> save_problem() {
    const std::filesystem::path path = history_path();
    if (path.empty()) return std::string("no folder for the history (no home folder)");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (::access(path.c_str(), W_OK) != 0) return fmt::format("{}: {}", path.string(), errno_text(errno));
        return std::nullopt;
    }
    // Before the first record: the nearest folder that exists must take the file (and the
    // folders still missing).
    std::filesystem::path dir = path.parent_path();
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && dir != dir.parent_path()) dir = dir.parent_path();
    if (dir.empty()) dir = ".";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return fmt::format("{}: {}", dir.string(), errno_text(errno));
    return std::nullopt;
}

expected<std::vector<HistoryEntry>, std::string> load_all() {
    const std::filesystem::path path = history_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::vector<HistoryEntry>{};
    std::string content, error;
    if (!fsutil::read_file(path, content, error)) {
        return unexpected(fmt::format("failed to open history at {}: {}", path.string(), error));
    }
    std::vector<HistoryEntry> entries;
    for (std::string_view line : split_lines(content)) {
        HistoryEntry e;
        if (parse_entry(line, e)) entries.push_back(std::move(e));
    }
    return entries;
}

expected<std::vector<HistoryEntry>, std::string> list_recent(std::size_t limit) {
    auto all = load_all();
    if (!all) return all;
    std::vector<HistoryEntry> out;
    auto& entries = *all;
    for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it) out.push_back(std::move(*it));
    return out;
}

HistoryStats compute_stats_of(const std::vector<HistoryEntry>& entries, std::uint64_t now_secs) {
    HistoryStats st;
    double sum_secs = 0.0;
    for (const auto& e : entries) {
        st.total_words += e.word_count;
        sum_secs += positive_finite_or_zero(e.duration_secs);
    }
    const double words = static_cast<double>(st.total_words);
    if (sum_secs > 0.05)
        st.total_duration_secs = sum_secs;
    else if (st.total_words > 0)
        st.total_duration_secs = words / kDictationWordsPerMinute * 60.0;
    const double minutes = st.total_duration_secs / 60.0;
    st.time_saved_minutes = std::max(words / kTypingWordsPerMinute - minutes, 0.0);
    if (st.total_words == 0) st.time_saved_minutes = 0.0;
    st.words_per_minute = st.total_duration_secs > 0.5 ? words / minutes : 0.0;
    st.speed_multiplier = st.words_per_minute > 0 ? st.words_per_minute / kTypingWordsPerMinute : 0.0;

    // Monday 00:00:00 UTC of the current week (1970-01-01 was a Thursday).
    // Signed: in the first days of 1970 that Monday lies before the epoch.
    const auto days = static_cast<__int128>(now_secs / kSecondsPerDay);
    const __int128 weekday = (days + 3) % 7;
    const __int128 week_start = (days - weekday) * kSecondsPerDay;

    for (const auto& e : entries) {
        std::uint64_t created = 0;
        if (!parse_created_at(e.created_at, created) || created < kOldestCreatedAt) continue;
        const __int128 diff = week_start - static_cast<__int128>(created);
        const double k = std::floor(static_cast<double>(diff) / static_cast<double>(kSecondsPerWeek));
        if (!(k >= 0.0 && k <= 5.0)) continue;
        const auto index = 5 - static_cast<std::size_t>(k);
        st.week_minutes[index] += entry_seconds(e) / 60.0;
        st.week_words[index] += e.word_count;
    }
    for (double m : st.week_minutes) st.recent_total_minutes += m;
    return st;
}

expected<HistoryStats, std::string> compute_stats(const clock::Clock& clock) {
    auto all = load_all();
    if (!all) return unexpected(all.error());
    return compute_stats_of(*all, unix_secs(clock));
}

}  // namespace voxtera::history
