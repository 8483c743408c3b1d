/*
 * Runs transform_text against a local fake server and checks both sides of the exchange: the
 * request that arrived, and the result, user message and log lines that came back. A test scripts
 * an answer for the path, makes the call, then looks at the recorded requests or the captured
 * standard error. Most tests share a fixture whose client has a short time limit; the size test
 * builds its own client with the normal limits.
 */
#include "voxtera/transform.hpp"
#include "voxtera/http/curl.hpp"

#include "fake_cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace voxtera::transform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::FakeCloud;
using testutil::ScriptedAnswer;
using Kind = TransformError::Kind;

ScriptedAnswer answer(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Repeats a whole piece, which may be several bytes long; the fill constructor of std::string can
// repeat only a single byte.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(piece);
    return s;
}

class TransformTest : public ::testing::Test {
protected:
    // The process-wide client's limits, with the whole exchange cut to 300 ms so that a held
    // answer runs past it quickly.
    static http::ClientOptions quick_options() {
        auto o = client_options();
        o.request_timeout = std::chrono::milliseconds(300);
        return o;
    }
    // Sends a text with ordinary settings to the fake server, so that a test names only what it
    // varies. Called with the text alone, it passes no terms and no telemetry.
    TransformResult run(std::string_view text, std::string_view token = "tok",
                        const std::vector<std::string>& terms = {}, std::optional<nlohmann::json> telemetry = {}) {
        return transform_text(client_, text, cloud_.base_url(), "formal", terms, token, telemetry);
    }

    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    // Keep the server declared first; the client's connections then close while it still exists.
    FakeCloud cloud_;
    http::CurlClient client_{quick_options()};
};

// Follows one successful call from arguments to log. The address and the token are tidied before
// use, but the text is sent with its outer spaces, because the body must hold exactly what was
// passed in.
TEST_F(TransformTest, SendsSortedCompactBodyWithBearerToken) {
    cloud_.script("/transform", answer(200, R"({"text":"ok"})"));
    const nlohmann::json usage = {
        {"appVersion", "0.2.32"}, {"durationMs", 1500}, {"ok", true}, {"os", "linux"}, {"words", 2}};
    ::testing::internal::CaptureStderr();
    auto r = transform_text(client_, "  olá mundo ", cloud_.base_url() + "//", "translate_en", {"Voxtera"},
                            "  secret-token \n", usage);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(*r, "ok");

    const auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/transform");  // two trailing slashes, one slash in the address
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    // Compared as a string, so the order of the keys and the lack of spaces between members count
    // too, inside telemetry as well.
    EXPECT_EQ(reqs[0].body, R"({"dictionaryTerms":["Voxtera"],"promptMode":"translate_en",)"
                            R"("telemetry":{"appVersion":"0.2.32","durationMs":1500,"ok":true,"os":"linux","words":2},)"
                            R"("text":"  olá mundo "})");

    // The count is in characters and includes the spaces: 2 before, 9 for "olá mundo" and 1 after
    // make 12, although the text is 13 bytes long.
    EXPECT_THAT(log, HasSubstr("[transform] attempt: endpoint=" + cloud_.base_url() +
                               "/transform prompt_mode=translate_en chars=12 has_token=true\n"));
    EXPECT_THAT(log, HasSubstr("[transform] ok: chars=2\n"));
    EXPECT_THAT(log, Not(HasSubstr("secret-token")));
}

// Empty terms and absent telemetry must leave no key behind, neither an empty list nor a null.
TEST_F(TransformTest, OptionalMembersAreLeftOut) {
    cloud_.script("/transform", answer(200, R"({"text":"ok"})"));
    ASSERT_TRUE(run("a b").has_value());
    EXPECT_EQ(cloud_.requests()[0].body, R"({"promptMode":"formal","text":"a b"})");
}

// One row for each kind of answer. The 401 and 402 rows expect the bare body as detail and a fixed
// user message, while other failing statuses put "HTTP", the number and the body in the detail,
// which the user message then repeats.
TEST_F(TransformTest, AnswersMapToResultsAndUserTexts) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        // When set, the call must succeed with this text and the remaining fields are ignored;
        // when empty, the call must fail.
        std::optional<std::string> text;  // the expected success
        Kind kind = Kind::Other;
        // Compared in full for most rows; the loop below picks the rows where only the beginning
        // has to match.
        std::string detail_prefix;
        // Empty means that the row does not check the user message.
        std::string user_text = "";
    };
    const std::string ascii_1000(1000, 'a');
    const std::string ascii_300(300, 'b');
    // One character over the limit of 300 but 602 bytes long. A cut by bytes would keep only 150
    // of the letters, so this row proves that characters are counted.
    const std::string two_byte_301 = repeat("é", 301);
    // A second "text" at the top level is refused, but one inside a nested object is no duplicate.
    // In the last row the stray FF and the unfinished C3 each become one replacement character,
    // and the "z" after them survives.
    const std::vector<Case> cases = {
        {"trimmed text", 200, "{\"text\":\"  Olá, mundo.\\n \"}", "Olá, mundo.", Kind::Other, "", ""},
        {"other members ignored", 201, R"({"id":7,"text":"x","extra":[1]})", "x", Kind::Other, "", ""},
        {"blank text",
         200,
         R"({"text":"   "})",
         {},
         Kind::Other,
         "resposta vazia do servidor",
         "Ajuste com IA falhou: resposta vazia do servidor"},
        {"empty object", 200, "{}", {}, Kind::Other, "JSON inválido: ", ""},
        {"not JSON", 200, "<html>", {}, Kind::Other, "JSON inválido: ", ""},
        {"text not a string", 200, R"({"text":5})", {}, Kind::Other, "JSON inválido: ", ""},
        {"duplicate text", 200, R"({"text":"a","text":"b"})", {}, Kind::Other, "JSON inválido: ", ""},
        {"array", 200, R"(["text"])", {}, Kind::Other, "JSON inválido: ", ""},
        {"nested text does not count twice", 200, R"({"meta":{"text":"n"},"text":"top"})", "top", Kind::Other, "", ""},
        {"401",
         401,
         "token revoked",
         {},
         Kind::Unauthorized,
         "token revoked",
         "Conta não conectada para estilos com IA."},
        {"402",
         402,
         R"({"error":"quota"})",
         {},
         Kind::QuotaExceeded,
         R"({"error":"quota"})",
         "Limite de ajustes com IA atingido nesta semana."},
        {"404", 404, "not here", {}, Kind::Other, "HTTP 404: not here", "Ajuste com IA falhou: HTTP 404: not here"},
        {"429", 429, "slow down", {}, Kind::Other, "HTTP 429: slow down", ""},
        {"redirect not followed", 302, "", {}, Kind::Other, "HTTP 302: ", ""},
        {"long body cut",
         500,
         ascii_1000,
         {},
         Kind::Other,
         "HTTP 500: " + std::string(300, 'a') + "...<truncated>",
         ""},
        {"300 characters kept", 500, ascii_300, {}, Kind::Other, "HTTP 500: " + ascii_300, ""},
        {"cut by characters",
         503,
         two_byte_301,
         {},
         Kind::Other,
         "HTTP 503: " + repeat("é", 300) + "...<truncated>",
         ""},
        {"invalid UTF-8 replaced", 500, "a\xff\xc3z", {}, Kind::Other, "HTTP 500: a\xEF\xBF\xBD\xEF\xBF\xBDz", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.script("/transform", answer(c.status, c.body));
        auto r = run("texto");
        if (c.text) {
            ASSERT_TRUE(r.has_value()) << r.error().detail;
            EXPECT_EQ(*r, *c.text);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        // What follows "JSON inválido: " depends on the kind of parse failure, so these rows do
        // not pin it down. The other rows must match to the last character, which also shows that
        // nothing is added after the truncation mark.
        if (c.detail_prefix.starts_with("JSON inválido") || c.detail_prefix == "HTTP 302: ") {
            EXPECT_THAT(r.error().detail, StartsWith(c.detail_prefix));
        } else {
            EXPECT_EQ(r.error().detail, c.detail_prefix);
        }
        if (!c.user_text.empty()) {
            EXPECT_EQ(r.error().user_message(), c.user_text);
        }
    }
}

// The line break inside the body is logged as a space, so one failure stays on one log line.
TEST_F(TransformTest, FailureLogLineShowsStatusAndCutBody) {
    cloud_.script("/transform", answer(500, "boom\nline"));
    ::testing::internal::CaptureStderr();
    auto r = run("x");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(log, HasSubstr("[transform] failed: status=500 body=boom line\n"));
}

// These checks come before any network use. With both values empty the endpoint error wins, which
// fixes the order of the checks.
TEST_F(TransformTest, MissingEndpointOrTokenSendsNothing) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string token;
        Kind kind;
        std::string detail;
    };
    // A line break at the end of a token is trimmed away, as the first test shows, but one inside
    // it would start a new header line in the request, so the whole token is refused.
    const std::vector<Case> cases = {
        {"empty endpoint and token", "", "", Kind::Other, "Nenhum endpoint de API configurado."},
        {"blank endpoint", " \t", "tok", Kind::Other, "Nenhum endpoint de API configurado."},
        {"empty token", cloud_.base_url(), "", Kind::Unauthorized, "API token missing"},
        {"blank token", cloud_.base_url(), " \n ", Kind::Unauthorized, "API token missing"},
        {"token with line break inside", cloud_.base_url(), "abc\r\nX-Evil: 1", Kind::Unauthorized,
         "API token invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // The process-wide client path: these checks come before it is even built.
        auto r = transform_text("texto", c.endpoint, "formal", {}, c.token, std::nullopt);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().detail, c.detail);
        // The refused token must not reach the log, and the lack of an attempt line shows that the
        // call stopped before it got that far.
        EXPECT_THAT(log, Not(HasSubstr("X-Evil")));
        EXPECT_THAT(log, Not(HasSubstr("attempt")));
    }
    // The user message for this kind is the fixed account text, so the technical detail stays out
    // of it.
    const TransformError missing{Kind::Unauthorized, "API token missing"};
    EXPECT_EQ(missing.user_message(), "Conta não conectada para estilos com IA.");
    EXPECT_EQ(cloud_.request_count(), 0u);
}

// The prefix of the detail tells where the exchange broke: "rede: " when no answer came, because
// the connection was refused or time ran out, and "resposta: " when an answer had begun but its
// body could not be read.
TEST_F(TransformTest, TransportFailures) {
    auto refused = transform_text(client_, "x", testutil::refused_base_url(), "formal", {}, "tok", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Other);
    EXPECT_THAT(refused.error().detail, StartsWith("rede: "));

    ScriptedAnswer slow = answer(200, R"({"text":"late"})");
    slow.hold = true;
    cloud_.script("/transform", slow);
    ::testing::internal::CaptureStderr();
    auto timed_out = run("x");
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Done before the assertions, because a failing ASSERT leaves the test at once and the held
    // answer would then not be released here.
    cloud_.release();
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_THAT(timed_out.error().detail, StartsWith("rede: "));
    EXPECT_THAT(timed_out.error().user_message(), StartsWith("Ajuste com IA falhou: rede: "));
    EXPECT_THAT(log, HasSubstr("[transform] network error="));

    ScriptedAnswer cut = answer(200, R"({"text":)");
    // The body is 8 bytes long while 64 are promised, so the client is left waiting for 56 bytes
    // that never come.
    cut.promised_length = 64;
    cloud_.script("/transform", cut);
    auto broken = run("x");
    ASSERT_FALSE(broken.has_value());
    EXPECT_THAT(broken.error().detail, StartsWith("resposta: "));
}

TEST_F(TransformTest, OversizedAnswersFailWithoutBeingReadInFull) {
    // The process-wide client's own limits (4 MiB), without the shortened time limit.
    const http::CurlClient client(client_options());
    // Five MiB of text plus the JSON around it, well over the limit of four.
    const std::string huge = R"({"text":")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
    ScriptedAnswer streamed = answer(200, huge);
    streamed.chunked = true;                             // no length announced: cut once 4 MiB have arrived
    const ScriptedAnswer announced = answer(500, huge);  // refused on its announced length
    // The two answers differ in status as well. The expected detail is the same for both, so going
    // over the size limit takes the place of the usual "HTTP 500" error.
    for (const auto& a : {streamed, announced}) {
        SCOPED_TRACE(a.status);
        cloud_.script("/transform", a);
        ::testing::internal::CaptureStderr();
        auto r = transform_text(client, "x", cloud_.base_url(), "formal", {}, "tok", std::nullopt);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::Other);
        EXPECT_EQ(r.error().detail, "resposta: the answer body is larger than the limit of 4 MiB");
        EXPECT_EQ(r.error().user_message(),
                  "Ajuste com IA falhou: resposta: the answer body is larger than the limit of 4 MiB");
        EXPECT_THAT(log, HasSubstr("[transform] read_body error=the answer body is larger than the limit of 4 MiB\n"));
    }
}

// An address may carry a user name and password before the host. Both forms, with and without a
// colon, must still reach the server, while the log shows the plain address and the user message
// shows no part of the password.
TEST_F(TransformTest, UserinfoInTheEndpointIsNeverLogged) {
    // The scheme is cut off so that the user part can be put between it and the host.
    const std::string host = cloud_.base_url().substr(std::string("http://").size());
    for (const std::string& endpoint : {"http://alice:s3cr3t-pw@" + host, "http://s3cr3t-pw@" + host + "/"}) {
        SCOPED_TRACE(endpoint);
        cloud_.script("/transform", answer(500, "nope"));
        ::testing::internal::CaptureStderr();
        auto r = transform_text(client_, "x", endpoint, "formal", {}, "tok", std::nullopt);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().detail, "HTTP 500: nope") << "the request itself went out";
        // Matches the address with the user part removed and a single slash before the path, for
        // the endpoint with a trailing slash too.
        EXPECT_THAT(log, HasSubstr("[transform] attempt: endpoint=" + cloud_.base_url() + "/transform "));
        EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(r.error().user_message(), Not(HasSubstr("s3cr3t")));
    }
}

// Pins the limits of the shared client, which the fixture partly overrides and so cannot vouch
// for. The size limit also appears in the error text expected by the oversized answer test, so a
// change has to be made in both places.
TEST(TransformClient, ProcessWideLimits) {
    const auto o = client_options();
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(8));
    EXPECT_EQ(o.request_timeout, std::chrono::seconds(40));
    EXPECT_EQ(o.idle_connection_timeout, std::chrono::seconds(90));
    EXPECT_EQ(o.max_idle_connections, 2);
    EXPECT_EQ(o.redirects, http::Redirects::Refuse);
    EXPECT_EQ(o.max_body_bytes, 4u * 1024 * 1024);
}

}  // namespace
}  // namespace voxtera::transform
