/*
 * Checks how telemetry events are built, written as JSON, read back, queued on disk and uploaded.
 * An event passes through record_local into memory and the queue file, and a background upload
 * takes the batch once 8 events wait or 900 seconds have passed since the last attempt. Success
 * drops the uploaded events, failure puts them back in front. The queue tests run against a fake
 * HTTP service and a clock moved by hand, and call wait_idle before they look at what an upload
 * left behind. One test restarts this binary as a child process so that it can be killed in the
 * middle of an upload.
 */
#include "voxtera/telemetry.hpp"
#include "voxtera/http/curl.hpp"

#include "voxtera/fsutil.hpp"
#include "fake_cloud.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

namespace voxtera::telemetry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeCloud;
using testutil::ScriptedAnswer;

ScriptedAnswer answer(int status, std::string body = "") {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// A wall clock that stands still, so upload bodies can be compared byte for byte: its time appears
// in them as "sentAt":1700000000.
class FixedClock final : public clock::Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }
};

// A missing file gives "<missing>", which is not JSON, so file_words() throws on it and the test
// fails instead of seeing an empty queue.
std::string read_all(const std::filesystem::path& p) {
    std::string out, err;
    if (!fsutil::read_file(p, out, err)) return "<missing>";
    return out;
}

// The temporary stream is closed at the end of its statement, so the bytes can be read by the time
// this returns.
void write_raw(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The word count serves as the event's identity in the queue tests. Start at 1: a count of 0 is
// stored as no count at all. The duration of 1.0 s becomes "durationMs":1000.
TelemetryEvent numbered(std::uint32_t i) { return TelemetryEvent::now("fast", true, i, std::nullopt, 1.0); }

// An event without a word count shows up as 0, a value numbered() events starting at 1 never give,
// so it stands out in a comparison.
std::vector<std::uint32_t> words_of(const std::vector<TelemetryEvent>& events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.words.value_or(0));
    return out;
}

// The "words" of the events of an upload request, in order.
std::vector<std::uint32_t> upload_words(const testutil::RecordedRequest& request) {
    // A body that is not JSON or lacks "events" throws here and fails the test, while an event
    // without "words" is listed as 0.
    const auto body = nlohmann::json::parse(request.body);
    std::vector<std::uint32_t> out;
    for (const auto& e : body.at("events")) out.push_back(e.value("words", 0u));
    return out;
}

// Both ends are included: range(2, 81) holds 80 numbers.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
}

// One queue over a temporary file, a fake service and a hand-moved monotonic clock.
class QueueTest : public ::testing::Test {
protected:
    // The options point into the fixture (the wall clock by address, the monotonic clock through
    // this), so a queue made from them must end before the fixture does. Queues that are locals of
    // a test body do. The path is captured by value.
    QueueOptions options(http::ClientOptions client = upload_client_options()) {
        QueueOptions o;
        o.path = [p = file_] { return p; };
        o.upload_client = client;
        o.make_client = http::curl_clients();
        o.wall_clock = &wall_;
        o.monotonic_now = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
        return o;
    }
    // Loads and stores in two steps, so only one thread may advance the clock, although others may
    // read it meanwhile.
    void advance(std::chrono::seconds s) { now_ = now_.load() + s; }
    std::vector<std::uint32_t> file_words() {
        auto j = nlohmann::json::parse(read_all(file_));
        std::vector<std::uint32_t> out;
        for (const auto& e : j) out.push_back(e.value("words", 0u));
        return out;
    }

    // Must stay declared before file_, whose initializer uses it. Each test gets a fresh fixture
    // and with it a directory of its own.
    testutil::TempDir dir_;
    // The "voxtera" directory does not exist at first, so the tests also show when the queue
    // creates it.
    std::filesystem::path file_ = dir_.path() / "voxtera" / "telemetry-queue.json";
    FixedClock wall_;
    // Time moves only through advance(), so the 900 second rule cannot fire by itself in a slow
    // test run. It is atomic because the queue may read it from a thread other than the test's.
    std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1)};
    FakeCloud cloud_;
};

TEST(TelemetryEvent, Building) {
    struct Case {
        const char* name;
        std::uint32_t words;
        double secs;
        std::optional<std::uint32_t> want_words, want_ms;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Durations are rounded to whole milliseconds and left out when the result is not positive:
    // 0.0004 s is 0.4 ms and vanishes, 0.0005 s is 0.5 ms and becomes 1. 5000000 s would be
    // 5000000000 ms, over the 32-bit maximum, so it is held at 4294967295.
    const std::vector<Case> cases = {
        {"zero words", 0, 2.0, std::nullopt, 2000},
        {"under half a millisecond", 3, 0.0004, 3, std::nullopt},
        {"half a millisecond rounds up", 3, 0.0005, 3, 1},
        {"negative", 3, -2.0, 3, std::nullopt},
        {"not a number", 3, nan, 3, std::nullopt},
        {"capped at 32 bits", 3, 5000000.0, 3, 4294967295u},
        {"infinite", 3, std::numeric_limits<double>::infinity(), 3, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = TelemetryEvent::now("formal", true, c.words, std::nullopt, c.secs);
        EXPECT_EQ(e.words, c.want_words);
        EXPECT_EQ(e.duration_ms, c.want_ms);
    }
    // Zero words, so neither JSON form below has a "words" member, and 1.25 s gives 1250.
    const auto failed = TelemetryEvent::now("translate_en", false, 0, "speech_gate.too_short", 1.25);
    // The same event has two key orders: ordered_json keeps the order in which the members were
    // written, which is the file's form, while plain json sorts them, which is the upload's form.
    nlohmann::ordered_json file_form = failed;
    EXPECT_EQ(file_form.dump(),
              R"({"mode":"translate_en","ok":false,"durationMs":1250,"errorCode":"speech_gate.too_short",)"
              R"("os":"linux","appVersion":")" +
                  app_version() + R"("})");
    nlohmann::json upload_form = failed;
    EXPECT_EQ(
        upload_form.dump(),
        R"({"appVersion":")" + app_version() +
            R"(","durationMs":1250,"errorCode":"speech_gate.too_short","mode":"translate_en","ok":false,"os":"linux"})");
}

TEST(TelemetryEvent, ReadingToleratesMissingAndNullOptionalMembers) {
    struct Case {
        const char* json;
        bool valid;
    };
    // mode, ok and os are required and must have the right type. The other members may be absent
    // or null, but a value of the wrong type or out of range rejects the event: 4294967296 is one
    // more than 32 bits can hold. Unknown members are ignored.
    const std::vector<Case> cases = {
        {R"({"mode":"fast","ok":true,"os":"linux"})", true},
        {R"({"mode":"fast","ok":true,"os":"linux","words":null,"durationMs":null,"errorCode":null,"appVersion":null})",
         true},
        {R"({"mode":"fast","ok":true,"os":"linux","extra":[1,2]})", true},
        {R"({"mode":"fast","ok":true})", false},
        {R"({"mode":"fast","ok":"yes","os":"linux"})", false},
        {R"({"ok":true,"os":"linux"})", false},
        {R"({"mode":"fast","ok":true,"os":"linux","words":-1})", false},
        {R"({"mode":"fast","ok":true,"os":"linux","words":4294967296})", false},
        {R"({"mode":"fast","ok":true,"os":"linux","errorCode":5})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        TelemetryEvent e;
        EXPECT_EQ(read_event(nlohmann::json::parse(c.json), e), c.valid);
    }
}

// Unlike a queued event, this payload writes zeros instead of leaving members out, and a negative
// duration becomes 0.
TEST(TelemetryPayload, AlwaysCarriesWordsAndDuration) {
    EXPECT_EQ(transform_payload(0, 0.0).dump(),
              R"({"appVersion":")" + app_version() + R"(","durationMs":0,"ok":true,"os":"linux","words":0})");
    // 1.2345 s is 1234.5 ms, rounded up to 1235.
    EXPECT_EQ(transform_payload(7, 1.2345)["durationMs"], 1235);
    EXPECT_EQ(transform_payload(7, -3.0)["durationMs"], 0);
    EXPECT_EQ(transform_payload(7, 5000000.0)["durationMs"], 5000000000ull);  // not capped at 32 bits
}

TEST(TelemetryUploadBody, SortedKeysAndSentAt) {
    EXPECT_EQ(
        upload_body({numbered(1)}, FixedClock()),
        R"({"appVersion":")" + app_version() + R"(","events":[{"appVersion":")" + app_version() +
            R"(","durationMs":1000,"mode":"fast","ok":true,"os":"linux","words":1}],"os":"linux","sentAt":1700000000})");
    const auto o = upload_client_options();
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(6));
    EXPECT_EQ(o.request_timeout, std::chrono::seconds(12));
}

TEST_F(QueueTest, NothingIsQueuedOrSentWithoutTokenAndEndpoint) {
    Queue q(options());
    const std::string url = cloud_.base_url();
    // A blank token or endpoint, or a token with a line break that would split the HTTP header,
    // drops the event before anything touches the disk: not even the directory is created.
    q.record_local(url, "", numbered(1));
    q.record_local(url, "  \t", numbered(1));
    q.record_local("  ", "tok", numbered(1));
    q.record_local(url, "tok\r\nX-Evil: 1", numbered(1));  // a token that cannot be sent
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));

    // Three valid events stay under the limit of 8, so recording them starts no upload, and the
    // flush calls that follow lack a usable token or endpoint. They must leave the events queued
    // instead of discarding them.
    for (int i = 0; i < 3; ++i) q.record_local(url, "tok", numbered(1));
    q.flush(url, "");
    q.flush("", "tok");
    q.flush(url, "tok\nX");
    q.wait_idle();
    EXPECT_EQ(cloud_.request_count(), 0u);
    EXPECT_EQ(q.events().size(), 3u);
}

TEST_F(QueueTest, EighthEventUploadsTheBatch) {
    cloud_.set_default("/telemetry", answer(200));
    Queue q(options());
    // The trailing slash and the spaces around the token are deliberate: the request must still go
    // to "/telemetry" with "Bearer tok".
    for (std::uint32_t i = 1; i <= 7; ++i) q.record_local(cloud_.base_url() + "/", " tok ", numbered(i));
    q.wait_idle();
    EXPECT_EQ(cloud_.request_count(), 0u);
    EXPECT_EQ(file_words(), range(1, 7));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Only the owner may read or write the queue file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(read_all(file_),
                StartsWith(R"([{"mode":"fast","ok":true,"words":1,"durationMs":1000,"os":"linux","appVersion":)"));

    q.record_local(cloud_.base_url() + "/", " tok ", numbered(8));
    q.wait_idle();
    const auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/telemetry");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    std::vector<TelemetryEvent> expected;
    for (std::uint32_t i = 1; i <= 8; ++i) expected.push_back(numbered(i));
    // Events carry no time of their own and wall_ stands still, so a body built afresh from equal
    // events must match the sent one exactly.
    EXPECT_EQ(reqs[0].body, upload_body(expected, wall_));
    EXPECT_FALSE(std::filesystem::exists(file_));  // a successful upload removes the file
    EXPECT_TRUE(q.events().empty());
}

TEST_F(QueueTest, FewerEventsWaitFor900SecondsSinceTheLastAttempt) {
    cloud_.set_default("/telemetry", answer(204));
    Queue q(options());  // its last attempt counts from the first use
    for (std::uint32_t i = 1; i <= 6; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    advance(std::chrono::seconds(899));
    // Seven events at 899 seconds: one short of both limits, so neither starts an upload.
    q.record_local(cloud_.base_url(), "tok", numbered(7));
    q.wait_idle();
    EXPECT_EQ(cloud_.request_count(), 0u);
    EXPECT_EQ(q.events().size(), 7u);
}

TEST_F(QueueTest, UploadAfter900Seconds) {
    cloud_.set_default("/telemetry", answer(204));
    Queue q(options());
    for (std::uint32_t i = 1; i <= 6; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    advance(std::chrono::seconds(900));
    // The time limit is checked when an event is recorded, and exactly 900 seconds is enough.
    // Seven events alone would not have been sent.
    q.record_local(cloud_.base_url(), "tok", numbered(7));
    q.wait_idle();
    ASSERT_EQ(cloud_.request_count(), 1u);
    EXPECT_EQ(words_of(q.events()), std::vector<std::uint32_t>{});
}

TEST_F(QueueTest, FailedUploadsKeepTheEvents) {
    http::ClientOptions quick = upload_client_options();
    // Shorter than the held answer will take, so the second upload ends by its time limit without
    // slowing the test.
    quick.request_timeout = std::chrono::milliseconds(300);
    Queue q(options(quick));
    ScriptedAnswer slow = answer(200);
    slow.hold = true;
    // One answer for each upload that reaches the service: 500 for the first, none in time for the
    // second, 200 for the flush at the end. The attempt at the refused address in between uses up
    // none of them.
    cloud_.script("/telemetry", answer(500, "down"));
    cloud_.script("/telemetry", slow);
    cloud_.script("/telemetry", answer(200));

    ::testing::internal::CaptureStderr();
    for (std::uint32_t i = 1; i <= 8; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    q.wait_idle();
    EXPECT_EQ(file_words(), range(1, 8));  // 500: rewritten with the events

    q.record_local(cloud_.base_url(), "tok", numbered(9));  // 8 or more wait: tries again at once
    q.wait_idle();
    EXPECT_EQ(file_words(), range(1, 9));  // time limit passed: kept

    q.record_local(testutil::refused_base_url(), "tok", numbered(10));  // no connection: kept
    q.wait_idle();
    EXPECT_EQ(file_words(), range(1, 10));
    const std::string log = ::testing::internal::GetCapturedStderr();
    cloud_.release();
    EXPECT_THAT(log, HasSubstr("[telemetry] flush failed: status=500\n"));
    EXPECT_THAT(log, HasSubstr("[telemetry] flush network error="));

    // Needs no wait_idle: the file is already gone when flush returns. The request carries all 10
    // events, so the three failures neither lost nor doubled one.
    q.flush(cloud_.base_url(), "tok");  // blocking upload, succeeds
    EXPECT_FALSE(std::filesystem::exists(file_));
    const auto last = nlohmann::json::parse(cloud_.requests().back().body);
    EXPECT_EQ(last["events"].size(), 10u);
}

TEST_F(QueueTest, TheQueueKeepsTheNewest80) {
    Queue q(options());
    ::testing::internal::CaptureStderr();
    // From the 8th event on uploads are tried and fail, so events move out of the queue and back
    // while more are recorded. The limit of 80 must hold through that, and of 81 events only
    // number 1 is dropped.
    for (std::uint32_t i = 1; i <= 81; ++i) q.record_local(testutil::refused_base_url(), "tok", numbered(i));
    q.wait_idle();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(words_of(q.events()), range(2, 81));
    EXPECT_EQ(file_words(), range(2, 81));
}

TEST_F(QueueTest, RestoredEventsGoInFrontAndTheOldestGoFirst) {
    Queue q(options());
    for (std::uint32_t i = 101; i <= 103; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    std::vector<TelemetryEvent> unsent;
    for (std::uint32_t i = 1; i <= 80; ++i) unsent.push_back(numbered(i));
    // 80 restored events in front of 3 queued ones make 83, so the 3 oldest go. Those are restored
    // events 1 to 3, which leaves 4 to 80 followed by 101 to 103.
    q.restore_events(unsent);
    auto want = range(4, 80);
    for (std::uint32_t i = 101; i <= 103; ++i) want.push_back(i);
    EXPECT_EQ(words_of(q.events()), want);
    EXPECT_EQ(file_words(), want);
}

TEST_F(QueueTest, CorruptQueueFilesCountAsEmpty) {
    const std::string ok = R"({"mode":"fast","ok":true,"os":"linux","words":5,"extra":1})";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::uint32_t> loaded;
    };
    // The file is accepted or rejected as a whole: one bad element empties the queue even if the
    // others are valid.
    const std::vector<Case> cases = {
        {"valid with an unknown member", "[" + ok + "]", {5}},
        {"not JSON", "{{{", {}},
        {"not an array", ok, {}},
        {"one element lacks os", "[" + ok + R"(,{"mode":"fast","ok":true}])", {}},
        {"not UTF-8", "[\"\xff\"]", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(file_, c.content);
        Queue q(options());
        EXPECT_EQ(words_of(q.events()), c.loaded);
        EXPECT_EQ(read_all(file_), c.content);  // untouched until the next write
        q.record_local(cloud_.base_url(), "tok", numbered(9));
        auto want = c.loaded;
        want.push_back(9);
        EXPECT_EQ(file_words(), want);
        // The file is rewritten from the parsed events, so members the reader does not know are
        // lost at the next write.
        EXPECT_THAT(read_all(file_), ::testing::Not(HasSubstr("extra")));
    }
}

// The fault this design mends: a slow or unreachable service must not hold up the dictation
// that recorded the event, and an event recorded during an upload must survive it.
TEST_F(QueueTest, RecordingNeverWaitsForTheUpload) {
    ScriptedAnswer held = answer(200);
    held.hold = true;
    cloud_.script("/telemetry", held);
    Queue q(options());
    // The 8th call starts the upload, which the service holds until release().
    for (std::uint32_t i = 1; i <= 8; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    // record_local has returned while the service still holds the upload.
    ASSERT_TRUE(cloud_.wait_for_held(1));
    EXPECT_TRUE(q.events().empty());  // taken by the upload in flight

    q.record_local(cloud_.base_url(), "tok", numbered(9));  // recorded during the upload
    EXPECT_EQ(cloud_.request_count(), 1u);                  // one upload at a time
    EXPECT_EQ(file_words(), range(1, 9));                   // the file holds what the service has not accepted yet
    cloud_.release();
    q.wait_idle();
    // Event 9 stays queued after the upload succeeds because one event is under the limit of 8 and
    // the clock has not moved.
    EXPECT_EQ(words_of(q.events()), std::vector<std::uint32_t>{9});
    EXPECT_EQ(file_words(), std::vector<std::uint32_t>{9});  // success did not remove it
}

TEST_F(QueueTest, FailedUploadPutsEventsBeforeThoseRecordedMeanwhile) {
    ScriptedAnswer held = answer(503);
    held.hold = true;
    cloud_.script("/telemetry", held);
    // Nine waiting events are enough for another attempt, so any further upload must fail as well
    // to leave the same result.
    cloud_.set_default("/telemetry", answer(503));
    Queue q(options());
    ::testing::internal::CaptureStderr();
    for (std::uint32_t i = 1; i <= 8; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
    ASSERT_TRUE(cloud_.wait_for_held(1));
    q.record_local(cloud_.base_url(), "tok", numbered(9));
    cloud_.release();
    q.wait_idle();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_words(), range(1, 9));
}

TEST_F(QueueTest, ClosingDuringAnUploadKeepsItsEvents) {
    ScriptedAnswer held = answer(200);
    held.hold = true;
    cloud_.script("/telemetry", held);
    ::testing::internal::CaptureStderr();
    {
        Queue q(options());
        for (std::uint32_t i = 1; i <= 8; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
        ASSERT_TRUE(cloud_.wait_for_held(1));
    }  // the upload is abandoned, not waited for
    ::testing::internal::GetCapturedStderr();
    // Read after the queue is destroyed: events taken by the abandoned upload are still in the
    // file, so the next run can send them.
    EXPECT_EQ(file_words(), range(1, 8));
}

// The upload loop waiting for its next upload (or never started, or refused after a failure)
// ends when the queue does, and what is queued stays in the file.
TEST_F(QueueTest, EndingTheQueueStopsAnIdleUploadLoop) {
    struct Case {
        const char* name;
        int status;        // the endpoint's answer; 0: no upload is asked for
        std::size_t kept;  // events left in the file
    };
    for (const Case& c : {Case{"never started", 0, 3}, Case{"after an accepted upload", 200, 0},
                          Case{"after a refused upload", 500, 8}}) {
        SCOPED_TRACE(c.name);
        // Without this the 3 events left by the first case would be loaded by the next queue and
        // change its count.
        std::filesystem::remove(file_);
        if (c.status != 0) cloud_.set_default("/telemetry", answer(c.status));
        ::testing::internal::CaptureStderr();
        {
            Queue q(options());
            const std::uint32_t count = c.status == 0 ? 3 : 8;
            for (std::uint32_t i = 1; i <= count; ++i) q.record_local(cloud_.base_url(), "tok", numbered(i));
            q.wait_idle();
        }  // joins the loop; a loop left running would keep the test from ending
        ::testing::internal::GetCapturedStderr();
        // An accepted upload removes the file, and file_words() would throw on a missing one, so
        // that case counts as 0.
        EXPECT_EQ(std::filesystem::exists(file_) ? file_words().size() : 0u, c.kept);
    }
}

// The program of the child process below: this test binary started again with only this test,
// which records 8 events (an upload starts), tells the parent on kChildDoneFd, waits for its word
// on kChildGoFd, records a 9th during the upload, tells the parent again and waits to be ended.
constexpr const char* kChildFileEnv = "VOXTERA_TEST_TELEMETRY_CHILD_FILE";
constexpr const char* kChildUrlEnv = "VOXTERA_TEST_TELEMETRY_CHILD_URL";
// The parent places the pipe ends at these numbers before the child starts, so both processes must
// agree on them.
constexpr int kChildGoFd = 10;
constexpr int kChildDoneFd = 11;

// The DISABLED_ prefix keeps this out of normal runs. The parent names it in a filter and enables
// disabled tests, and the two environment variables tell the child which file and service to use.
TEST(TelemetryChildProcess, DISABLED_RecordsDuringAnUpload) {
    const char* file = std::getenv(kChildFileEnv);
    const char* url = std::getenv(kChildUrlEnv);
    if (file == nullptr || url == nullptr) GTEST_SKIP() << "runs only as the child of a test";
    QueueOptions o;
    o.path = [p = std::filesystem::path(file)] { return p; };
    o.make_client = http::curl_clients();
    Queue q(o);
    char c = 0;
    for (std::uint32_t i = 1; i <= 8; ++i) q.record_local(url, "tok", numbered(i));
    // The byte is sent after the 8th record_local returns, and the read holds the child until the
    // parent has seen the upload arrive. _exit skips destructors, so the queue gets no chance to
    // tidy up on a failed handshake.
    if (::write(kChildDoneFd, "1", 1) != 1 || ::read(kChildGoFd, &c, 1) != 1) ::_exit(1);
    q.record_local(url, "tok", numbered(9));
    if (::write(kChildDoneFd, "2", 1) != 1) ::_exit(1);
    // Blocks while the parent keeps its end of the pipe open. If the parent goes away, read
    // returns 0 and the child ends instead of lingering.
    while (::read(kChildGoFd, &c, 1) > 0) {}
    ::_exit(2);  // not reached: the test ends the process first
}

// A process that ends during an upload the service never answers (a crash, SIGKILL, or the
// SIGTERM of a logout) leaves every event it recorded in the file: those being uploaded and those
// recorded meanwhile. The next run uploads them.
TEST_F(QueueTest, EndedDuringAnUnansweredUploadKeepsEveryEvent) {
    // The child installs no handler here, and a queue destructor does not run for either signal,
    // so only what was already written to the file can survive.
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(file_);
        FakeCloud cloud;
        ScriptedAnswer held = answer(200);
        held.hold = true;
        cloud.script("/telemetry", held);
        cloud.set_default("/telemetry", answer(200));

        // Two pipes, their child ends placed at kChildGoFd and kChildDoneFd in the child (the
        // copies above 64 never collide with those numbers).
        int go[2], done[2];
        // Close-on-exec keeps the parent's own pipe ends out of the child. If the child inherited
        // go[1], its last read would never see the end of the pipe. The copies made by dup2 at the
        // agreed numbers do not carry the flag.
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
        // Takes the lowest free descriptor from 64 up. Had done[1] been 10, for example, placing
        // the first pipe at 10 would have overwritten it before it was copied.
        const int child_go = ::fcntl(go[0], F_DUPFD_CLOEXEC, 64);
        const int child_done = ::fcntl(done[1], F_DUPFD_CLOEXEC, 64);
        ::close(go[0]);
        ::close(done[1]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, child_go, kChildGoFd);
        ::posix_spawn_file_actions_adddup2(&actions, child_done, kChildDoneFd);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // its test report
        // Set before the spawn, which hands the current environ to the child.
        testutil::ScopedEnv file_env(kChildFileEnv, file_.string());
        testutil::ScopedEnv url_env(kChildUrlEnv, cloud.base_url());
        // On Linux this link names the running executable, so the child is the same test binary
        // wherever it was built.
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=TelemetryChildProcess.DISABLED_RecordsDuringAnUpload";
        std::string disabled = "--gtest_also_run_disabled_tests";
        // argv needs writable char pointers, which is why the arguments are std::string objects.
        // They must live until posix_spawn returns.
        char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
        pid_t pid = -1;
        // posix_spawn returns its error number instead of setting errno. The result is checked
        // only after the clean-up, so a failed spawn leaves no child ends open.
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(child_go);
        ::close(child_done);
        ASSERT_EQ(spawned, 0);
        struct Reap {  // a failed step below must not leave the child behind
            pid_t pid;
            ~Reap() {
                if (pid <= 0) return;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reap{pid};

        char c = 0;
        // The parent has closed its copy of the write end, so a child that dies early makes this
        // read return 0 and fail the check instead of blocking forever.
        ASSERT_EQ(::read(done[0], &c, 1), 1);
        ASSERT_TRUE(cloud.wait_for_held(1, std::chrono::minutes(2)));  // the upload is under way
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        // The second byte means record_local has returned for event 9, so all nine must be on disk
        // before the signal is sent.
        ASSERT_EQ(::read(done[0], &c, 1), 1);
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child has been collected and its pid may be reused, so the destructor must not
        // signal it any more.
        reap.pid = -1;
        // Proves that the signal ended the child, not one of its _exit calls.
        ASSERT_TRUE(WIFSIGNALED(status));
        ::close(go[1]);
        ::close(done[0]);

        EXPECT_EQ(file_words(), range(1, 9));
        cloud.release();
        // A new queue on the same file stands for the next run of the program: it loads the nine
        // events, and flush sends them in one request, in order.
        Queue next(options());
        next.flush(cloud.base_url(), "tok");
        EXPECT_EQ(upload_words(cloud.requests().back()), range(1, 9));
        EXPECT_FALSE(std::filesystem::exists(file_));
    }
}

// A FIFO in place of the queue file is not waited on: the queue starts empty and the next write
// replaces it with the queue.
TEST_F(QueueTest, AFifoInPlaceOfTheQueueFileIsNotWaitedOn) {
    std::filesystem::create_directories(file_.parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does,
    // so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    Queue q(options());
    EXPECT_TRUE(q.events().empty());
    // Loading leaves the FIFO in place. Only the write that follows puts a regular file there.
    EXPECT_EQ(std::filesystem::status(file_).type(), std::filesystem::file_type::fifo);
    q.record_local(cloud_.base_url(), "tok", numbered(1));
    EXPECT_EQ(file_words(), std::vector<std::uint32_t>{1});
}

TEST(TelemetryProcessQueue, AppVersionAndFilePlace) {
    testutil::ScopedXdgHome home;
    EXPECT_EQ(queue_path(), home.app_dir() / "telemetry-queue.json");
    EXPECT_EQ(app_version(), "0.1.0");
    EXPECT_EQ(TelemetryEvent::now("fast", true, 1, std::nullopt, 1).app_version, "0.1.0");
    // The first call wins and the second is ignored. The version belongs to the whole process and
    // stays set for tests that run later, which is why the others compare with app_version() and
    // not with a literal. The checks for "0.1.0" must come before this call.
    set_app_version("0.2.32");
    set_app_version("9.9.9");
    EXPECT_EQ(app_version(), "0.2.32");
    EXPECT_EQ(transform_payload(1, 1)["appVersion"], "0.2.32");

    // The free function follows the same rule as Queue::record_local: a blank token means nothing
    // is written.
    record_local("http://127.0.0.1:1", "", TelemetryEvent::now("fast", true, 1, std::nullopt, 1));
    EXPECT_FALSE(std::filesystem::exists(queue_path()));
    write_queue_file({TelemetryEvent::now("fast", true, 1, std::nullopt, 1)});
    EXPECT_EQ(read_all(queue_path()),
              R"([{"mode":"fast","ok":true,"words":1,"durationMs":1000,"os":"linux","appVersion":"0.2.32"}])");
    // Writing an empty list removes the file instead of leaving "[]" in it.
    write_queue_file({});
    EXPECT_FALSE(std::filesystem::exists(queue_path()));
}

}  // namespace
}  // namespace voxtera::telemetry
