#include "voxtera/history.hpp"

#include "voxtera/fsutil.hpp"
#include "other_user.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace voxtera::history {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FixedClock final : public clock::Clock {
public:
    explicit FixedClock(std::int64_t secs, std::int64_t extra_ms = 0)
        : t_(std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::milliseconds(extra_ms))) {}
    std::chrono::system_clock::time_point now() const override { return t_; }

private:
    std::chrono::system_clock::time_point t_;
};

// Monday 2023-11-13 00:00:00 UTC.
constexpr std::int64_t kMonday = 1699833600;
constexpr std::int64_t kWeek = 604800;

std::string read_all(const std::filesystem::path& p) {
    std::string out, err;
    EXPECT_TRUE(fsutil::read_file(p, out, err)) << err;
    return out;
}

void write_raw(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string entry_line(int i, std::int64_t created = 1700000000) {
    return R"({"id":"e)" + std::to_string(i) + R"(","text":"t)" + std::to_string(i) +
           R"(","promptMode":"fast","wordCount":1,"durationSecs":1.0,"createdAt":")" + std::to_string(created) + "\"}";
}

HistoryEntry entry(std::uint64_t words, double secs, std::string created = "1700000000") {
    HistoryEntry e;
    e.id = "x";
    e.text = "t";
    e.prompt_mode = "fast";
    e.word_count = words;
    e.duration_secs = secs;
    e.created_at = std::move(created);
    return e;
}

class HistoryTest : public ::testing::Test {
protected:
    testutil::ScopedXdgHome home_;
    std::filesystem::path file_ = home_.app_dir() / "history.jsonl";
};

TEST_F(HistoryTest, AppendStoresOneOrderedRecordPerLine) {
    EXPECT_EQ(history_path(), file_);
    const FixedClock clock(1700000000, 123);
    auto first = append_transcript("  olá   mundo\tde novo \n", "formal", 2.5, clock);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = append_transcript("segundo", "translate_en", 0.0, clock);
    ASSERT_TRUE(second.has_value());

    EXPECT_EQ(first->text, "olá   mundo\tde novo");
    EXPECT_EQ(first->word_count, 4u);
    EXPECT_EQ(first->created_at, "1700000000");
    // "{ms}-{counter}", the counter counting up by one per entry in this run.
    ASSERT_THAT(first->id, StartsWith("1700000000123-"));
    const auto n = std::stoull(first->id.substr(14));
    EXPECT_EQ(second->id, "1700000000123-" + std::to_string(n + 1));

    EXPECT_EQ(
        read_all(file_),
        R"({"id":")" + first->id +
            R"(","text":"olá   mundo\tde novo","promptMode":"formal","wordCount":4,"durationSecs":2.5,"createdAt":"1700000000"})"
            "\n"
            R"({"id":")" +
            second->id +
            R"(","text":"segundo","promptMode":"translate_en","wordCount":1,"durationSecs":0.0,"createdAt":"1700000000"})"
            "\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    nlohmann::ordered_json page = *second;
    EXPECT_EQ(
        page.dump(),
        R"({"id":")" + second->id +
            R"(","text":"segundo","promptMode":"translate_en","wordCount":1,"durationSecs":0.0,"createdAt":"1700000000"})");
}

TEST_F(HistoryTest, DurationsThatAreNotPositiveAndFiniteAreStoredAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double d : {-1.0, 0.0, inf, -inf, nan}) {
        auto e = append_transcript("x", "fast", d);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->duration_secs, 0.0) << d;
    }
    EXPECT_EQ(append_transcript("x", "fast", 0.25)->duration_secs, 0.25);
    EXPECT_EQ(count_words(" a\u00a0b\u3000c  "), 3u);  // no-break and ideographic spaces separate too
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(append_transcript("   ", "fast", 1.0)->word_count, 0u);
}

TEST_F(HistoryTest, DurationsAreWrittenInTheShortestPlainForm) {
    const struct {
        double secs;
        std::string written;
    } cases[] = {
        {0.0, "0.0"},
        {30.0, "30.0"},
        {2.5, "2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-07, "0.0000001"},
        {1e21, "1000000000000000000000.0"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::filesystem::remove(file_);
        ASSERT_TRUE(append_transcript("x", "fast", c.secs).has_value());
        EXPECT_THAT(read_all(file_), HasSubstr(R"("durationSecs":)" + c.written + R"(,"createdAt")"));
        auto all = load_all();
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), 1u);
        EXPECT_EQ(all->at(0).duration_secs, c.secs);  // reads back as the same value
    }
}

// Appends from threads of one process and from separate processes race the 200-line trim:
// every append that reports success is in the file, which holds exactly the newest 200.
TEST_F(HistoryTest, ConcurrentAppendsAcrossTheTrimLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kEach = 100;
    auto text = [](int writer, int i) { return fmt::format("w{} {}", writer, i); };
    auto append_all = [&](int writer) {
        int stored = 0;
        for (int i = 0; i < kEach; ++i) stored += append_transcript(text(writer, i), "fast", 1.0).has_value() ? 1 : 0;
        return stored;
    };
    for (const bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        std::filesystem::remove(file_);
        if (processes) {
            std::vector<pid_t> children;
            for (int w = 0; w < kWriters; ++w) {
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) ::_exit(append_all(w) == kEach ? 0 : 1);
                children.push_back(pid);
            }
            for (const pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's append failed";
            }
        } else {
            std::vector<int> stored(kWriters);
            std::vector<std::thread> threads;
            for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { stored[w] = append_all(w); });
            for (auto& t : threads) t.join();
            EXPECT_EQ(stored, std::vector<int>(kWriters, kEach));
        }

        const std::string content = read_all(file_);
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), static_cast<long>(kMaxLines));
        EXPECT_EQ(content.find("\n\n"), std::string::npos);
        auto all = load_all();
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), kMaxLines);
        // The newest 200 appends are kept: of each writer, its last ones, in its order.
        std::vector<std::vector<std::string>> kept(kWriters);
        for (const auto& e : *all) kept.at(static_cast<std::size_t>(e.text[1] - '0')).push_back(e.text);
        for (int w = 0; w < kWriters; ++w) {
            const auto& mine = kept[static_cast<std::size_t>(w)];
            for (std::size_t k = 0; k < mine.size(); ++k) {
                EXPECT_EQ(mine[k], text(w, kEach - static_cast<int>(mine.size()) + static_cast<int>(k)));
            }
        }
    }
}

TEST_F(HistoryTest, AnExistingWiderFileBecomesOwnerOnly) {
    for (const mode_t mode : {0644, 0666, 0640, 0604}) {
        SCOPED_TRACE(mode);
        write_raw(file_, entry_line(1) + "\n");
        ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
        ASSERT_TRUE(append_transcript("x", "fast", 1.0).has_value());  // far below the trim: no rewrite
        struct stat st {};
        ASSERT_EQ(::stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(load_all()->size(), 2u);
    }
}

// A FIFO in place of the file is refused at once: nothing waits for a writer or a reader.
TEST_F(HistoryTest, AFifoInPlaceOfTheFileIsRefused) {
    std::filesystem::create_directories(home_.app_dir());
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    const std::string refused = "failed to open history at " + file_.string() + ": not a regular file";
    auto appended = append_transcript("x", "fast", 1.0);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), refused);
    auto all = load_all();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), refused);
    EXPECT_EQ(list_recent(5).error(), refused);
    EXPECT_EQ(compute_stats().error(), refused);
    EXPECT_EQ(std::filesystem::status(file_).type(), std::filesystem::file_type::fifo);
}

TEST_F(HistoryTest, AppendCutsTheFileToTheNewest200ReadableLines) {
    std::string content;
    for (int i = 0; i < 200; ++i) content += entry_line(i) + "\n";
    write_raw(file_, content);
    ASSERT_TRUE(append_transcript("newest", "fast", 1.0).has_value());

    const std::string after = read_all(file_);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 200);
    EXPECT_THAT(after, StartsWith(entry_line(1) + "\n"));
    auto recent = list_recent(1);
    ASSERT_TRUE(recent.has_value());
    EXPECT_EQ(recent->at(0).text, "newest");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, BlankAndUnreadableLinesAreDroppedOnlyByARewrite) {
    // 199 entries with blank lines and an invalid UTF-8 line between them: after one append
    // there are 200 readable non-blank lines, so nothing is rewritten.
    std::string content = "\n  \n\xff\xfe\n";
    for (int i = 0; i < 198; ++i) content += entry_line(i) + "\n";
    content += "not json but readable\n";
    write_raw(file_, content);
    ASSERT_TRUE(append_transcript("a", "fast", 1.0).has_value());
    EXPECT_THAT(read_all(file_), StartsWith("\n  \n\xff\xfe\n"));

    // The next append passes 200: the rewrite drops blank and unreadable lines and keeps the
    // 200 newest readable ones, the non-entry line included.
    ASSERT_TRUE(append_transcript("b", "fast", 1.0).has_value());
    const std::string after = read_all(file_);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 200);
    EXPECT_THAT(after, StartsWith(entry_line(1) + "\n"));
    EXPECT_THAT(after, HasSubstr("\nnot json but readable\n"));
    EXPECT_EQ(after.find("\n\n"), std::string::npos);
}

TEST_F(HistoryTest, ALineCutShortEarlierDoesNotSwallowTheNextEntry) {
    write_raw(file_, entry_line(1) + "\n" + R"({"id":"half","te)");
    ASSERT_TRUE(append_transcript("inteiro", "fast", 1.0).has_value());
    auto all = load_all();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at(1).text, "inteiro");
}

TEST_F(HistoryTest, AFailedRewriteLeavesTheFileWhole) {
    std::string content;
    for (int i = 0; i < 200; ++i) content += entry_line(i) + "\n";
    write_raw(file_, content);
    // The folder becomes read-only for the appending process: the line can still be appended
    // to the existing file, but the trim's temporary file cannot be created beside it.
    testutil::give_to_other_user(home_.app_dir(), home_.config_home().parent_path());
    if (testutil::running_as_root()) {
        ASSERT_EQ(::chown(file_.c_str(), testutil::kNobody, testutil::kNobody), 0);
    }
    ASSERT_EQ(::chmod(home_.app_dir().c_str(), 0555), 0);
    const auto step = testutil::run_as_other_user(
        [](std::string&) { return append_transcript("kept", "fast", 1.0).has_value() ? 0 : 1; });
    ::chmod(home_.app_dir().c_str(), 0700);
    ASSERT_TRUE(step.exited);
    ASSERT_EQ(step.status, 0);

    const std::string after = read_all(file_);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 201);
    EXPECT_THAT(after, StartsWith(content));
}

// What the home page is told: whether a record can be stored now, and why not, in agreement with
// what an append then does (run as another user, whom permission bits stop).
TEST_F(HistoryTest, SaveProblemSaysWhyARecordCannotBeStored) {
    std::filesystem::create_directories(home_.app_dir());
    testutil::give_to_other_user(home_.app_dir(), home_.config_home().parent_path());
    const auto probe_then_append = [](std::string& out) {
        const auto problem = save_problem();
        const bool appended = append_transcript("x", "fast", 1.0).has_value();
        out = problem.value_or("none") + (appended ? " | stored" : " | lost");
        return 0;
    };
    const std::string denied = std::strerror(EACCES);
    const uid_t owner = testutil::running_as_root() ? testutil::kNobody : ::geteuid();

    // A settings folder that cannot be written, before the first record.
    ASSERT_EQ(::chmod(home_.app_dir().c_str(), 0555), 0);
    auto step = testutil::run_as_other_user(probe_then_append);
    EXPECT_EQ(step.output, fmt::format("{}: {} | lost", home_.app_dir().string(), denied));

    // A file that cannot be written.
    ASSERT_EQ(::chmod(home_.app_dir().c_str(), 0755), 0);
    write_raw(file_, entry_line(1) + "\n");
    ASSERT_EQ(::chown(file_.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
    step = testutil::run_as_other_user(probe_then_append);
    EXPECT_EQ(step.output, fmt::format("{}: {} | lost", file_.string(), denied));

    // Writable again.
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    step = testutil::run_as_other_user(probe_then_append);
    EXPECT_EQ(step.output, "none | stored");
}

TEST_F(HistoryTest, AppendErrors) {
    // history.jsonl is a folder: it cannot be opened for appending.
    std::filesystem::create_directories(file_);
    auto e = append_transcript("x", "fast", 1.0);
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error(), StartsWith("failed to open history at " + file_.string() + ": "));
    // Reading fails the same way and is reported.
    auto all = load_all();
    ASSERT_FALSE(all.has_value());
    EXPECT_THAT(all.error(), StartsWith("failed to open history at " + file_.string() + ": "));
    EXPECT_FALSE(compute_stats().has_value());
    EXPECT_FALSE(list_recent(5).has_value());
    std::filesystem::remove(file_);

    // The configuration folder's place is taken by a file.
    std::filesystem::remove_all(home_.app_dir());
    write_raw(home_.app_dir(), "");
    auto no_dir = append_transcript("x", "fast", 1.0);
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_THAT(no_dir.error(), StartsWith("failed to create history dir " + home_.app_dir().string() + ": "));

    // Text that is not UTF-8 cannot be serialised.
    std::filesystem::remove(home_.app_dir());
    auto bad = append_transcript("a\xff", "fast", 1.0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error(), StartsWith("failed to serialize history entry: "));
}

TEST_F(HistoryTest, ReadersSkipDamagedLines) {
    write_raw(file_,
              entry_line(1) + "\n" +
                  "{broken\n"
                  "\n"
                  "\xff\n" +
                  R"({"id":"nd","text":"no duration","promptMode":"fast","wordCount":2,"createdAt":"1"})"
                  "\n"
                  R"({"id":"nc","text":"no createdAt","promptMode":"fast","wordCount":2,"durationSecs":1.0})"
                  "\n"
                  R"({"id":"neg","text":"x","promptMode":"fast","wordCount":-1,"createdAt":"1"})"
                  "\n"
                  R"({"id":"flt","text":"x","promptMode":"fast","wordCount":1.5,"createdAt":"1"})"
                  "\n"
                  R"({"id":"ds","text":"x","promptMode":"fast","wordCount":1,"durationSecs":"1","createdAt":"1"})"
                  "\n"
                  R"({"id":"extra","text":"x","promptMode":"fast","wordCount":1,"createdAt":"1","more":true})" +
                  "\n" + entry_line(2));
    auto all = load_all();
    ASSERT_TRUE(all.has_value());
    std::vector<std::string> ids;
    for (const auto& e : *all) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("e1", "nd", "extra", "e2"));
    EXPECT_EQ(all->at(1).duration_secs, 0.0);

    auto recent = list_recent(50);
    ASSERT_TRUE(recent.has_value());
    ids.clear();
    for (const auto& e : *recent) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("e2", "extra", "nd", "e1"));
    EXPECT_TRUE(list_recent(0)->empty());
    EXPECT_EQ(list_recent(1)->size(), 1u);
}

TEST_F(HistoryTest, MissingFileGivesEmptyResults) {
    auto all = list_recent(50);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->empty());
    auto st = compute_stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, HistoryStats{});
    nlohmann::ordered_json j = *st;
    EXPECT_EQ(j.dump(), R"({"totalWords":0,"totalDurationSecs":0.0,"timeSavedMinutes":0.0,"wordsPerMinute":0.0,)"
                        R"("speedMultiplier":0.0,"weekMinutes":[0.0,0.0,0.0,0.0,0.0,0.0],"weekWords":[0,0,0,0,0,0],)"
                        R"("recentTotalMinutes":0.0})");
}

TEST(HistoryStatsTotals, Formulas) {
    struct Case {
        const char* name;
        std::vector<HistoryEntry> entries;
        double duration, saved, wpm, multiplier;
        std::uint64_t words;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"measured", {entry(65, 30)}, 30, 1.125, 130, 3.25, 65},
        {"estimated", {entry(65, 0)}, 30, 1.125, 130, 3.25, 65},
        {"too short for a speed", {entry(1, 0)}, 60.0 / 130, 1.0 / 40 - (60.0 / 130) / 60, 0, 0, 1},
        {"measured sum wins", {entry(65, 30), entry(65, 0)}, 30, 2.75, 260, 6.5, 130},
        {"sum at most 0.05 counts as none", {entry(0, 0.05)}, 0, 0, 0, 0, 0},
        {"bad durations count as 0", {entry(0, -3), entry(0, nan), entry(0, 10)}, 10, 0, 0, 0, 0},
        {"slow dictation saves nothing", {entry(10, 600)}, 600, 0, 1, 0.025, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = compute_stats_of(c.entries, kMonday);
        EXPECT_EQ(s.total_words, c.words);
        EXPECT_NEAR(s.total_duration_secs, c.duration, 1e-9);
        EXPECT_NEAR(s.time_saved_minutes, c.saved, 1e-9);
        EXPECT_NEAR(s.words_per_minute, c.wpm, 1e-9);
        EXPECT_NEAR(s.speed_multiplier, c.multiplier, 1e-9);
    }
    // Each of the two 65-word entries counts half a minute in its week.
    const auto s = compute_stats_of({entry(65, 30, "1699833600"), entry(65, 0, "1699833600")}, kMonday + 5);
    EXPECT_NEAR(s.week_minutes[5], 1.0, 1e-12);
    EXPECT_EQ(s.week_words[5], 130u);
    EXPECT_NEAR(s.recent_total_minutes, 1.0, 1e-12);
}

TEST(HistoryStatsWeeks, BucketsAcrossWeekBoundaries) {
    const std::int64_t now = kMonday + 2 * 86400 + 3600;  // Wednesday 01:00 UTC
    struct Case {
        const char* name;
        std::string created;
        int index;  // -1: in no week
    };
    const std::vector<Case> cases = {
        {"a second after this Monday", std::to_string(kMonday + 1), -1},
        {"exactly this Monday 00:00", std::to_string(kMonday), 5},
        {"a second before", std::to_string(kMonday - 1), 5},
        {"one week earlier", std::to_string(kMonday - kWeek), 4},
        {"a second before that", std::to_string(kMonday - kWeek - 1), 4},
        {"oldest counted second", std::to_string(kMonday - 6 * kWeek + 1), 0},
        {"six weeks earlier", std::to_string(kMonday - 6 * kWeek), -1},
        {"past the six weeks", std::to_string(kMonday - 6 * kWeek - 1), -1},
        {"plus sign and spaces", " +" + std::to_string(kMonday - 10) + " ", 5},
        {"below the bound", "1000000000", -1},
        {"negative", "-5", -1},
        {"letters", "12a", -1},
        {"empty", "", -1},
        {"too large", "18446744073709551616", -1},
        {"far future", "18446744073709551615", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = compute_stats_of({entry(3, 120, c.created)}, static_cast<std::uint64_t>(now));
        EXPECT_EQ(s.total_words, 3u);  // every entry counts in the totals
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(s.week_words[i], i == c.index ? 3u : 0u) << i;
            EXPECT_EQ(s.week_minutes[i], i == c.index ? 2.0 : 0.0) << i;
        }
        EXPECT_EQ(s.recent_total_minutes, c.index >= 0 ? 2.0 : 0.0);
    }
}

TEST(HistoryStatsWeeks, ClockInTheFirstDaysOf1970) {
    // Until Sunday 1970-01-04 the current week began on a Monday before the epoch; no stamp the
    // bound lets through lies in the six weeks before it, however large.
    for (std::uint64_t now : {0ull, 86400ull, 3 * 86400ull + 86399}) {
        SCOPED_TRACE(now);
        const auto s = compute_stats_of({entry(3, 120, "18446744073709292415"), entry(2, 60, "1700000000")}, now);
        EXPECT_EQ(s.total_words, 5u);
        EXPECT_EQ(s.week_words, (std::array<std::uint64_t, 6>{}));
        EXPECT_EQ(s.recent_total_minutes, 0.0);
    }
}

TEST_F(HistoryTest, WeeksFollowUtcWhateverTheLocalTimeZone) {
    // Monday 01:00 UTC is still Sunday evening in São Paulo: the week has turned all the same.
    testutil::ScopedEnv tz("TZ", "America/Sao_Paulo");
    ::tzset();
    write_raw(file_, entry_line(1, kMonday - 3600) + "\n" + entry_line(2, kMonday + 1800) + "\n");
    auto s = compute_stats(FixedClock(kMonday + 3600));
    ::tzset();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->total_words, 2u);
    EXPECT_EQ(s->week_words[5], 1u);  // only the entry before Monday 00:00 UTC
    EXPECT_NEAR(s->week_minutes[5], 1.0 / 60, 1e-12);
}

}  // namespace
}  // namespace voxtera::history
