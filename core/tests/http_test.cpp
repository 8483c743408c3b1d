/*
 * Drives CurlClient against FakeCloud, a fake HTTP server. Tests set up an answer for a path, send
 * a Request, then check the result and, where it matters, what the fake recorded. An answer with
 * an error status such as 500 is still a value; refused requests, transport failures, oversized
 * bodies and cancelled transfers come back as an error with a kind. The error's status is 0 when
 * no answer had begun.
 */
#include "voxtera/http/curl.hpp"

#include "fake_cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace voxtera::http {
namespace {

using Client = CurlClient;

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeCloud;
using testutil::ScriptedAnswer;

// Leaves the other fields at their defaults, so a test sets only what it needs on top, such as
// hold, chunked or promised_length.
ScriptedAnswer answer(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Changes the redirect rule alone; the timeouts and the body limit stay at their defaults.
ClientOptions with_redirects(Redirects r) {
    ClientOptions o;
    o.redirects = r;
    return o;
}

TEST(HttpClient, JsonPostCarriesMethodPathHeadersAndBody) {
    FakeCloud cloud;
    cloud.script("/echo", answer(201, R"({"ok":true})"));
    Client client;
    auto r = client.send(json_post(cloud.base_url() + "/echo", R"({"a":1})", "tok-123"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    // Without a redirect the final address is the one that was asked for.
    EXPECT_EQ(r->final_url, cloud.base_url() + "/echo");

    auto reqs = cloud.requests();
    // Guards reqs[0] and also shows that the POST went out exactly once.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/echo");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for the server
    // before it sends the body.
    EXPECT_FALSE(reqs[0].header("Expect").has_value());
    // No agent is named unless ClientOptions::user_agent is set, as the streaming test does.
    EXPECT_FALSE(reqs[0].header("User-Agent").has_value());
}

// libcurl writes a body to standard output when it has no write callback, so the output is
// captured around the send.
TEST(HttpClient, ErrorStatusesAreAnswersAndBodiesNeverReachStandardOutput) {
    FakeCloud cloud;
    cloud.script("/x", answer(500, "server body that must not be printed"));
    Client client;
    ::testing::internal::CaptureStdout();
    auto r = client.send(Request{"GET", cloud.base_url() + "/x", {}, "", nullptr});
    // Ends the capture as well, so it runs before the assertions; their failure messages would
    // otherwise be swallowed.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "server body that must not be printed");
    EXPECT_EQ(printed, "");
}

TEST(HttpClient, RefusesUnsafeRequestsWithoutSendingOrLeakingTheSecret) {
    FakeCloud cloud;
    Client client;
    struct Case {
        const char* name;
        Request request;
    };
    const std::string url = cloud.base_url() + "/x";
    // CR LF in a token would end the Authorization header and start a second one, here
    // "X-Injected: 1". The NUL case passes its length of 7, since a plain C string would stop
    // after "sec". The remaining rows have a good token or none, and fail on the scheme or the
    // method.
    const std::vector<Case> cases = {
        {"token with CR LF", json_post(url, "{}", "secret\r\nX-Injected: 1")},
        {"token with NUL byte", json_post(url, "{}", std::string("sec\0ret", 7))},
        {"token with DEL", json_post(url, "{}", "secret\x7f")},
        {"file scheme", Request{"GET", "file:///etc/passwd", {}, "", nullptr}},
        {"ftp scheme", Request{"GET", "ftp://127.0.0.1/", {}, "", nullptr}},
        {"no scheme", Request{"GET", "127.0.0.1/x", {}, "", nullptr}},
        {"bad method", Request{"GE T", url, {}, "", nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client.send(c.request);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
        // Error messages may end up in logs, so they must not quote the token.
        EXPECT_THAT(r.error().message, Not(HasSubstr("secret")));
    }
    // Checked after the loop, so it covers all the cases: they were refused before anything was
    // sent, not after the server answered.
    EXPECT_EQ(cloud.request_count(), 0u);
    // Tab is the control character that HTTP permits inside a header value, so a blanket ban on
    // control characters would be too strict.
    EXPECT_TRUE(header_value_allowed("Bearer abc\tdef"));
    EXPECT_FALSE(header_value_allowed("a\nb"));
}

TEST(HttpClient, TransportFailures) {
    ClientOptions limits;
    limits.connect_timeout = std::chrono::seconds(2);
    // Short, because the held answer below makes the test wait for this limit in full.
    limits.request_timeout = std::chrono::milliseconds(300);
    Client fast(limits);

    auto refused = fast.send(Request{"GET", testutil::refused_base_url() + "/x", {}, "", nullptr});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Network);
    // No answer began, so there is no HTTP status to report.
    EXPECT_EQ(refused.error().status, 0);

    FakeCloud cloud;
    ScriptedAnswer slow = answer(200, "late");
    // The fake keeps this answer back until release(), so the 300 ms limit runs out first.
    slow.hold = true;
    cloud.script("/slow", slow);
    auto timed_out = fast.send(Request{"GET", cloud.base_url() + "/slow", {}, "", nullptr});
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(timed_out.error().status, 0);
    cloud.release();

    ScriptedAnswer cut = answer(200, "only part");
    // Promises 100 bytes while the body has 9, so the transfer ends 91 bytes short.
    cut.promised_length = 100;
    cloud.script("/cut", cut);
    auto broken = fast.send(Request{"GET", cloud.base_url() + "/cut", {}, "", nullptr});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().status, 200);  // the answer began, then its body broke off
}

// The limit is inclusive: 1000 bytes pass and 1001 fail. An announced length can be refused from
// the header, but a chunked answer carries none, so the client has to count the bytes as they
// arrive. An error status gets no exemption from the limit.
TEST(HttpClient, AnswerBodiesAreCappedWhetherAnnouncedOrNot) {
    FakeCloud cloud;
    const std::string limit_body(1000, 'a');
    const std::string over(1001, 'b');
    auto chunked = [](ScriptedAnswer a) {
        a.chunked = true;
        return a;
    };
    cloud.set_default("/at-limit", answer(200, limit_body));
    cloud.set_default("/announced", answer(200, over));
    cloud.set_default("/chunked", chunked(answer(200, over)));
    cloud.set_default("/error-answer", chunked(answer(500, over)));
    // One byte over the default limit. The size follows the constant, but the expected message
    // spells out 4 MiB, so a new default means changing both.
    cloud.set_default("/default-cap", chunked(answer(200, std::string(kDefaultMaxBodyBytes + 1, 'c'))));
    ClientOptions small;
    small.max_body_bytes = 1000;
    const Client capped(small);
    const Client by_default;

    const struct {
        const char* path;
        // A reference, so both clients must outlive the table.
        const Client& client;
        bool streamed;
        const char* error;  // nullptr: the whole body arrives
    } cases[] = {
        {"/at-limit", capped, false, nullptr},
        {"/at-limit", capped, true, nullptr},
        {"/announced", capped, false, "the answer body is larger than the limit of 1000 bytes"},
        {"/announced", capped, true, "the answer body is larger than the limit of 1000 bytes"},
        {"/chunked", capped, false, "the answer body is larger than the limit of 1000 bytes"},
        {"/chunked", capped, true, "the answer body is larger than the limit of 1000 bytes"},
        {"/error-answer", capped, false, "the answer body is larger than the limit of 1000 bytes"},
        {"/default-cap", by_default, false, "the answer body is larger than the limit of 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.streamed ? " streamed" : " collected"));
        // Stays 0 in the collected cases, where no sink is passed.
        std::size_t streamed = 0;
        const Request request{"GET", cloud.base_url() + c.path, {}, "", nullptr};
        auto r = c.streamed ? c.client.send(request,
                                            [&](std::string_view piece) {
                                                streamed += piece.size();
                                                return true;
                                            })
                            : c.client.send(request);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            // With a sink the bytes are counted there, because the result's body stays empty.
            EXPECT_EQ(c.streamed ? streamed : r->body.size(), limit_body.size());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_NE(r.error().status, 0) << "the answer began";
        // Pieces within the limit may already have been delivered when the excess shows up, so a
        // receiver can hold part of a body that then fails.
        EXPECT_LE(streamed, 1000u) << "nothing beyond the limit reaches the receiver";
    }
}

// Userinfo runs to the last `@` before the path or query starts: "a@b:c@host?x=1" loses all of
// "a@b:c@", while the `@` in "host?mail=a@b" stays. A missing scheme is accepted, and a present
// one keeps its case.
TEST(HttpClient, UserinfoIsLeftOutOfAddressesForLogs) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:pw@api.example.com/transform", "https://api.example.com/transform"},
        {"http://user@127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://a@b:c@host?x=1", "https://host?x=1"},
        {"HTTP://u:p@[::1]:9/#f", "HTTP://[::1]:9/#f"},
        {"u:p@host/path", "host/path"},
        {"https://host/path@not-userinfo", "https://host/path@not-userinfo"},
        {"https://host?mail=a@b", "https://host?mail=a@b"},
        {"https://host", "https://host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.url), c.shown) << c.url;
}

TEST(HttpClient, RedirectRules) {
    FakeCloud cloud;
    ScriptedAnswer to_target = answer(302, "");
    // An absolute http address, which the https-only client below depends on for its refusal.
    to_target.headers.emplace("Location", cloud.base_url() + "/target");
    cloud.set_default("/moved", to_target);
    cloud.set_default("/target", answer(200, "arrived"));

    // A default client doesn't follow: the 302 itself is the answer, and a successful one.
    auto refused = Client().send(Request{"GET", cloud.base_url() + "/moved", {}, "", nullptr});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 302);

    auto followed =
        Client(with_redirects(Redirects::Follow)).send(Request{"GET", cloud.base_url() + "/moved", {}, "", nullptr});
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->final_url, cloud.base_url() + "/target");

    // The fake speaks plain http, so an https-only client must refuse to follow there.
    auto https_only = Client(with_redirects(Redirects::FollowHttpsOnly))
                          .send(Request{"GET", cloud.base_url() + "/moved", {}, "", nullptr});
    // Unlike the default client, this one was asked to follow, so a target it may not visit is an
    // error and the 302 is not handed back.
    ASSERT_FALSE(https_only.has_value());
    EXPECT_EQ(https_only.error().kind, ErrorKind::Network);
    EXPECT_THAT(https_only.error().message, HasSubstr("redirect refused"));
}

TEST(HttpClient, StreamsTheBodyToASinkThatMayStopIt) {
    FakeCloud cloud;
    // Well past libcurl's default 16 KB buffer, so the sink is expected to get several pieces and
    // has to join them in order.
    const std::string big(200000, 'z');
    cloud.set_default("/file", answer(200, big));
    ClientOptions agent;
    agent.user_agent = "voxtera-test/1";
    Client client(agent);

    std::string received;
    auto r = client.send(Request{"GET", cloud.base_url() + "/file", {}, "", nullptr}, [&](std::string_view piece) {
        received.append(piece);
        return true;
    });
    ASSERT_TRUE(r.has_value());
    // The bytes go to the sink alone and are not collected a second time.
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(received, big);
    EXPECT_EQ(cloud.requests().back().header("user-agent"), "voxtera-test/1");

    // A sink that returns false ends the transfer with the same error kind as the cancel flag.
    auto stopped = client.send(Request{"GET", cloud.base_url() + "/file", {}, "", nullptr},
                               [](std::string_view) { return false; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, ErrorKind::Aborted);
}

TEST(HttpClient, ReusesWarmConnectionsAndServesSeveralThreads) {
    FakeCloud cloud;
    cloud.set_default("/x", answer(200, "ok"));
    ClientOptions pool;
    // Fewer idle connections than the four threads below, so the client also has to cope when the
    // pool can't supply every thread.
    pool.max_idle_connections = 2;
    Client client(pool);
    ASSERT_TRUE(client.send(Request{"GET", cloud.base_url() + "/x", {}, "", nullptr}).has_value());
    ASSERT_TRUE(client.send(Request{"GET", cloud.base_url() + "/x", {}, "", nullptr}).has_value());
    auto reqs = cloud.requests();
    // remote_port is the client's end of the connection as the fake sees it; the same port twice
    // means the second request reused the first connection.
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);

    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto r = client.send(Request{"GET", cloud.base_url() + "/x", {}, "", nullptr});
                // The threads only count, through an atomic they share; the verdict is left to the
                // main thread: 4 threads times 5 requests make 20.
                if (r.has_value() && r->body == "ok") ++succeeded;
            }
        });
    }
    // Joined before the count is read, and before the client and counter they hold by reference go
    // away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 20);
}

TEST(HttpClient, CancelFlagAbandonsAWaitingRequest) {
    FakeCloud cloud;
    ScriptedAnswer held = answer(200, "never");
    held.hold = true;
    cloud.script("/wait", held);
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Waits until the fake is holding the request, so the flag is raised during the wait for
        // an answer and not before the send.
        cloud.wait_for_held(1);
        cancel = true;
    });
    // The request carries a pointer to the flag, so the flag must outlive the send.
    auto r = Client().send(Request{"GET", cloud.base_url() + "/wait", {}, "", &cancel});
    // Comes before the ASSERT, which returns from the test on failure; destroying a thread that is
    // still joinable would terminate the whole program.
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
}

}  // namespace
}  // namespace voxtera::http
