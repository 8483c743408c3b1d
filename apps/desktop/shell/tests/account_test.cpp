// The account status and the style gate against a real HTTP server standing in for the account
// service: every kind of answer, with and without a cached answer, with and without a forced
// request; and the microphone-name cache.
#include "fake_cloud.hpp"
#include "shell_harness.hpp"

#include <shell/account.hpp>
#include <shell/commands.hpp>
#include <shell/commands/records.hpp>

#include <voxtera/text.hpp>

#include <gtest/gtest.h>

namespace {

using namespace voxtera::desktop;
using voxtera::testutil::FakeCloud;
using voxtera::testutil::ScriptedAnswer;
using Cache = std::optional<AccountTierCache::Entry>;

// What the service does with the one request of a case.
struct Service {
    // When false, AccountShell points the shell at an address that refuses connections and never
    // installs `answer`, so the tests also skip their request counts.
    bool reachable = true;
    ScriptedAnswer answer;
};

// The JSON content type is only a default. Cases with an HTML body pass "text/html" as well, so
// body and header agree.
Service answers(int status, std::string body, std::string content_type = "application/json") {
    Service s;
    s.answer.status = status;
    s.answer.body = std::move(body);
    s.answer.content_type = std::move(content_type);
    return s;
}
Service unreachable() { return Service{false, {}}; }

// The `id` has no counterpart in the expected AccountStatus, which carries only whether it is
// connected, the email and the name.
const std::string user_body = R"({"user":{"id":7,"email":"ana@example.com","name":"Ana"}})";
const std::string html = "<html><body>Unauthorized</body></html>";
// The default token is the one the cases send, so `positive()` is an entry that applies to them,
// and `positive("tok-2")` is one left by a different token.
AccountTierCache::Entry positive(std::string token = "tok-1") { return {std::move(token), true}; }
// A stored "not recognised". It is not the same as an empty cache: the status command can answer
// from it when the service fails.
AccountTierCache::Entry negative(std::string token = "tok-1") { return {std::move(token), false}; }

// A shell whose account service is `service`, with `token` in config.toml and `cache` set.
struct AccountShell {
    // The config is completed inside the lambda because the harness takes it at construction. The
    // cache is set last and even when `cache` is empty, so each case starts from exactly the entry
    // it names.
    AccountShell(const Service& service, const std::string& token, Cache cache)
        : h([&] {
              auto c = voxtera::config::default_config();
              c.api_token = token;
              return c;
          }()),
          base(service.reachable ? cloud.base_url() : voxtera::testutil::refused_base_url()),
          handle(h.app, h.state, Services{h.audio_host, {}, base, shelltest::fast_timings()}, h.settings_worker) {
        // Set as the path's default answer. That no more than one request was made is checked
        // separately, by expect_one_request_for.
        if (service.reachable) cloud.set_default("/auth/me", service.answer);
        h.state.account_tier_cache->set(AccountTierCache{std::move(cache)});
    }
    Cache cache() const { return h.state.account_tier_cache->copy().entry; }

    // Members are initialised in this order whatever the constructor's list says: `base` asks
    // `cloud` for its address, and `handle` needs both `h` and `base`. They are destroyed in
    // reverse, so `handle` goes before the app and state it was built from. Keep the order when
    // adding a member.
    FakeCloud cloud;
    shelltest::ShellHarness h;
    std::string base;
    AppHandle handle;
};

// Presence is compared first, so past that line either both are empty, which counts as equal, or
// both can be dereferenced.
bool same(const Cache& a, const Cache& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->token == b->token && a->answer == b->answer);
}

// Text for failure messages: `positive()` prints as {tok-1,true}, no entry as "empty".
std::string describe(const Cache& c) {
    return c ? "{" + c->token + "," + (c->answer ? "true" : "false") + "}" : "empty";
}

// The size is an ASSERT because the lines after it index the first request. It leaves only this
// helper, so the calling test goes on and can report more.
void expect_one_request_for(const FakeCloud& cloud, const std::string& token) {
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/auth/me");
    // `token` is the trimmed one: a gate case called with spaces and a newline around tok-1 must
    // still send exactly "Bearer tok-1".
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].body, "");
}

// ---- get_account_status -----------------------------------------------------------------

struct StatusCase {
    // Becomes part of the test's name in googletest, so it must be unique in its table and made of
    // letters, digits or underscores.
    std::string name;
    Service service;
    Cache cache_before;
    std::optional<AccountStatus> status;  // nothing: fails with `error` (a prefix when it ends in ": ")
    // Looked at only when `status` is empty.
    std::string error;
    // Compared after failures as well as successes, since a failed request must not disturb what
    // was known.
    Cache cache_after;
};

// The plain TESTs further down share this name but not this fixture: googletest registers the
// parameterised ones under "Table/AccountStatusCommand".
class AccountStatusCommand : public testing::TestWithParam<StatusCase> {};

// The configured token is tok-1 in every case. A case about someone else's cached answer gets its
// mismatch from `cache_before` instead.
TEST_P(AccountStatusCommand, AnswersAndCaches) {
    const auto& c = GetParam();
    AccountShell shell(c.service, "tok-1", c.cache_before);
    auto r = get_account_status(shell.handle);
    if (c.status) {
        ASSERT_TRUE(r) << r.error();
        // Compared as the JSON a page receives, which also makes a mismatch readable in the log.
        EXPECT_EQ(commands::to_json(*r), commands::to_json(*c.status));
    } else {
        ASSERT_FALSE(r);
        // The text after such a prefix is detail from the failure itself, so it is not pinned
        // down, but it must be there: the length has to exceed the prefix alone.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            EXPECT_GT(r.error().size(), c.error.size());
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(same(shell.cache(), c.cache_after)) << describe(shell.cache());
    // One request is expected even where the cache already held a positive answer. This command
    // asks first and uses the cache only as a fallback.
    if (c.service.reachable) expect_one_request_for(shell.cloud, "tok-1");
}

// What a positive entry can give back: the cache keeps a token and a yes or no, so email and name
// are gone. A success without usable texts yields the same value.
const AccountStatus connected_only{true, std::nullopt, std::nullopt};
const AccountStatus not_connected{};

// Two kinds of answer settle the matter and overwrite the cache: a 200 with valid JSON, and a 401
// whatever its body. Anything else leaves the cache alone and falls back to an entry for the same
// token. So a 500 with error "x" gives connected_only over `positive()`, not_connected over
// `negative()`, and fails with "x" over `positive("tok-2")`. A 200 without a user object reports
// connected but stores a negative, because the entry records whether a user was recognised.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountStatusCommand,
    testing::Values(
        StatusCase{"UserObject", answers(200, user_body), std::nullopt, AccountStatus{true, "ana@example.com", "Ana"},
                   "", positive()},
        StatusCase{"UserWithoutTexts", answers(200, R"({"user":{"email":5,"name":null}})"), std::nullopt,
                   connected_only, "", positive()},
        StatusCase{"SuccessWithoutUserStoresNegative", answers(200, R"({"ok":true})"), positive(), connected_only, "",
                   negative()},
        StatusCase{"SuccessWithUserNotAnObject", answers(200, R"({"user":"ana"})"), std::nullopt, connected_only, "",
                   negative()},
        StatusCase{"SuccessNotJson", answers(200, html, "text/html"), std::nullopt, std::nullopt,
                   "Resposta inválida da conta: ", std::nullopt},
        StatusCase{"SuccessNotJsonFallsBackToTheCache", answers(200, html, "text/html"), positive(), connected_only, "",
                   positive()},
        StatusCase{"UnauthorizedJson", answers(401, R"({"error":"invalid token"})"), positive(), not_connected, "",
                   negative()},
        StatusCase{"UnauthorizedEmptyBody", answers(401, ""), positive(), not_connected, "", negative()},
        StatusCase{"UnauthorizedHtml", answers(401, html, "text/html"), std::nullopt, not_connected, "", negative()},
        StatusCase{"ErrorText", answers(500, R"({"error":"serviço fora do ar"})"), std::nullopt, std::nullopt,
                   "serviço fora do ar", std::nullopt},
        StatusCase{"EmptyErrorText", answers(503, R"({"error":""})"), std::nullopt, std::nullopt, "", std::nullopt},
        StatusCase{"ErrorNotAText", answers(500, R"({"error":{"code":1}})"), std::nullopt, std::nullopt,
                   "Falha ao carregar conta", std::nullopt},
        StatusCase{"ErrorStatusHtml", answers(502, html, "text/html"), std::nullopt, std::nullopt,
                   "Falha ao carregar conta", std::nullopt},
        StatusCase{"RedirectIsNotFollowed", answers(302, ""), std::nullopt, std::nullopt, "Falha ao carregar conta",
                   std::nullopt},
        StatusCase{"ErrorUsesThePositiveCache", answers(500, R"({"error":"x"})"), positive(), connected_only, "",
                   positive()},
        StatusCase{"ErrorUsesTheNegativeCache", answers(500, R"({"error":"x"})"), negative(), not_connected, "",
                   negative()},
        StatusCase{"ErrorIgnoresAnotherTokensCache", answers(500, R"({"error":"x"})"), positive("tok-2"), std::nullopt,
                   "x", positive("tok-2")},
        StatusCase{"UnreachableWithoutCache", unreachable(), std::nullopt, std::nullopt,
                   "Não foi possível verificar a conta: ", std::nullopt},
        StatusCase{"UnreachableUsesTheCache", unreachable(), positive(), connected_only, "", positive()}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// However large the answer, the page's error text quotes a few hundred bytes of it.
TEST(AccountStatusCommand, QuotesABoundedPieceOfTheAnswer) {
    // 1 << 20 is 1,048,576 bytes, far above the 400 allowed below.
    const std::string huge(1 << 20, 'a');
    struct Case {
        Service service;
        std::string prefix;
    };
    // The first two bodies are broken JSON, an unclosed string and a bare run of letters where a
    // value belongs, so the parser's complaint is what must stay short. The last two are valid
    // JSON whose error text is itself huge, once with a two-byte character in front.
    const std::vector<Case> cases = {
        {answers(200, "\"" + huge), "Resposta inválida da conta: "},
        {answers(200, "{\"user\":" + huge + "}"), "Resposta inválida da conta: "},
        {answers(500, R"({"error":")" + huge + R"("})"), "aaaa"},
        {answers(500, R"({"error":"ç)" + huge + R"("})"), "çaaa"},
    };
    for (const auto& c : cases) {
        // The cache starts empty because a positive entry would turn the two broken 200 answers
        // and the two 500s into successes, leaving no error text to measure.
        AccountShell shell(c.service, "tok-1", std::nullopt);
        auto r = get_account_status(shell.handle);
        ASSERT_FALSE(r);
        // Only 80 bytes are printed, so a failure of the limit does not put a megabyte in the log.
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error().substr(0, 80);
        EXPECT_LE(r.error().size(), 400u);
        // A cut made inside a multi-byte character would leave invalid UTF-8.
        EXPECT_TRUE(voxtera::text::is_valid_utf8(r.error()));
    }
}

TEST(AccountStatusCommand, NoTokenEmptiesTheCacheWithoutARequest) {
    // The server is up and would recognise the user, so a count of zero shows the command chose
    // not to ask. The entry belongs to tok-2, yet it is dropped too: without a token no entry is
    // kept.
    AccountShell shell(answers(200, user_body), "", positive("tok-2"));
    auto r = get_account_status(shell.handle);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, not_connected);
    EXPECT_FALSE(shell.cache().has_value());
    EXPECT_EQ(shell.cloud.request_count(), 0u);
}

// ---- The style gate ---------------------------------------------------------------------

struct GateCase {
    std::string name;
    // Handed straight to the gate, as typed, including surrounding blanks.
    std::string token;
    // True makes the gate ask even when a positive entry for this token is cached.
    bool force;
    Service service;
    Cache cache_before;
    bool recognised;
    // Whether the service must see a request. It is checked only when the service is reachable, so
    // the value in the unreachable cases has no effect.
    bool asks;
    Cache cache_after;
};

class AccountGate : public testing::TestWithParam<GateCase> {};

TEST_P(AccountGate, RecognisesAndCaches) {
    const auto& c = GetParam();
    // The configured token is left empty on purpose: the gate has to work from the token it is
    // given, not from the settings.
    AccountShell shell(c.service, "", c.cache_before);
    EXPECT_EQ(resolve_account_tier_cached(shell.handle, c.token, c.force), c.recognised);
    EXPECT_TRUE(same(shell.cache(), c.cache_after)) << describe(shell.cache());
    if (c.service.reachable) {
        if (c.asks) {
            expect_one_request_for(shell.cloud, "tok-1");
        } else {
            EXPECT_EQ(shell.cloud.request_count(), 0u);
        }
    }
}

// Without force, only a positive entry for the same token saves the request. A negative one is
// asked again, so an account recognised since then gets through: `negative()` with a 200 and a
// user gives true and `positive()`. With force, a 401 turns `positive()` into `negative()`, while
// a 500, a 200 that is not JSON or a dead connection keeps the positive and still returns true.
// With no positive entry to fall back on, those failures return false.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountGate,
    testing::Values(
        GateCase{"CachedPositiveIsUsed", "tok-1", false, answers(401, ""), positive(), true, false, positive()},
        GateCase{"ForcedAsksAgain", "tok-1", true, answers(401, ""), positive(), false, true, negative()},
        GateCase{"ForcedUnauthorizedHtml", "tok-1", true, answers(401, html, "text/html"), positive(), false, true,
                 negative()},
        GateCase{"CachedNegativeIsAskedAgain", "tok-1", false, answers(200, user_body), negative(), true, true,
                 positive()},
        GateCase{"AnotherTokensAnswerIsNotUsed", "tok-1", false, answers(200, user_body), positive("tok-2"), true, true,
                 positive()},
        GateCase{"TokenIsTrimmed", "  tok-1 \n", false, answers(200, user_body), std::nullopt, true, true, positive()},
        GateCase{"SuccessWithoutUser", "tok-1", false, answers(200, "{}"), std::nullopt, false, true, negative()},
        GateCase{"SuccessNotJsonLeavesTheCache", "tok-1", false, answers(200, html, "text/html"), negative(), false,
                 true, negative()},
        GateCase{"SuccessNotJsonFallsBackToPositive", "tok-1", true, answers(200, html, "text/html"), positive(), true,
                 true, positive()},
        GateCase{"ErrorStatusFallsBack", "tok-1", true, answers(500, R"({"error":"x"})"), positive(), true, true,
                 positive()},
        GateCase{"ErrorStatusWithoutCache", "tok-1", false, answers(500, R"({"error":"x"})"), std::nullopt, false, true,
                 std::nullopt},
        GateCase{"UnreachableFallsBack", "tok-1", true, unreachable(), positive(), true, true, positive()},
        GateCase{"UnreachableWithoutCache", "tok-1", false, unreachable(), std::nullopt, false, true, std::nullopt},
        GateCase{"EmptyTokenEmptiesTheCache", "  ", false, answers(200, user_body), positive(), false, false,
                 std::nullopt}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(AccountCache, StoresTrimmedAndAnswersOnlyForItsToken) {
    shelltest::ShellHarness h;
    store_account_tier_cache(h.state, "  tok-1  ", true);
    EXPECT_TRUE(same(h.state.account_tier_cache->copy().entry, positive()));
    EXPECT_EQ(cached_account_status(h.state, "tok-1"), connected_only);
    EXPECT_FALSE(cached_account_status(h.state, "tok-2").has_value());
    // There is a single entry, not one per token: storing tok-2 displaces tok-1, whose status is
    // then unknown rather than negative.
    store_account_tier_cache(h.state, "tok-2", false);
    EXPECT_FALSE(cached_account_status(h.state, "tok-1").has_value());
    EXPECT_EQ(cached_account_status(h.state, "tok-2"), not_connected);
    // A token that is blank after trimming clears the entry, even though the answer passed with it
    // is true.
    store_account_tier_cache(h.state, " ", true);
    EXPECT_FALSE(h.state.account_tier_cache->copy().entry.has_value());
}

// A 401 with an HTML body would fail as JSON, so it can only come back as a plain "not connected"
// if the status is looked at before the body.
TEST(AccountFetch, ReadsTheStatusFirst) {
    FakeCloud cloud;
    // Scripted answers are used up in order: the first request gets the 401, the second the 200.
    cloud.script("/auth/me", answers(401, html, "text/html").answer);
    cloud.script("/auth/me", answers(200, user_body).answer);
    auto unauthorized = fetch_account_status(cloud.base_url(), " tok-1 ");
    // A 401 is a value here, not an error. Errors are left for answers that say nothing about the
    // account.
    ASSERT_TRUE(unauthorized) << unauthorized.error();
    EXPECT_EQ(*unauthorized, not_connected);
    auto known = fetch_account_status(cloud.base_url(), "tok-1");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (AccountStatus{true, "ana@example.com", "Ana"}));
    EXPECT_EQ(cloud.requests().at(0).header("Authorization"), "Bearer tok-1");
}

// ---- The microphone-name cache ----------------------------------------------------------

TEST(MicrophoneCache, NothingReadIsNotAnEmptyList) {
    shelltest::ShellHarness h;
    // The harness starts with one device, "Fake Mic", which would hide the difference between an
    // empty list and no list.
    h.audio_host->devices.clear();
    EXPECT_FALSE(h.state.microphones->copy().has_value());

    // A read that found no device is cached like any other list...
    EXPECT_TRUE(list_input_devices_cached(h.handle, false).empty());
    ASSERT_TRUE(h.state.microphones->copy().has_value());
    EXPECT_TRUE(h.state.microphones->copy()->empty());

    // ...and used until a refresh is asked for.
    h.audio_host->devices.push_back({"usb", "USB Mic", {16000, 1, voxtera::audio::host::SampleFormat::I16, {}}, {}});
    // Had an empty list been taken for "not read yet", this call would enumerate again and return
    // the new device.
    EXPECT_TRUE(list_input_devices_cached(h.handle, false).empty());
    EXPECT_EQ(list_input_devices_cached(h.handle, true), std::vector<std::string>{"USB Mic"});
    EXPECT_EQ(h.state.microphones->copy(), std::vector<std::string>{"USB Mic"});

    // A failed enumeration reads as no device.
    h.audio_host->enumeration_error = "server gone";
    // The refresh is forced because a plain call would return the cached "USB Mic". The failure
    // replaces that list with an empty one instead of keeping the old names.
    EXPECT_TRUE(list_input_devices_cached(h.handle, true).empty());
    EXPECT_EQ(h.state.microphones->copy(), std::vector<std::string>{});
}

TEST(MicrophoneCache, SettingsStateRefreshesOnlyWhenAsked) {
    shelltest::ShellHarness h;
    commands::register_page_commands(h.handle);
    h.create_windows();
    // Nothing is cached yet, so this call reads the devices although no refresh was asked for, and
    // the loop below then meets a filled cache.
    auto first = h.invoke("get_settings_state");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value["microphones"], fw::Json::array({"Fake Mic"}));

    h.audio_host->devices.push_back({"usb", "USB Mic", {16000, 1, voxtera::audio::host::SampleFormat::I16, {}}, {}});
    // A missing, null or false argument all mean the same: answer from the cache, which does not
    // know the device just added.
    for (const fw::Json& args :
         {fw::Json::object(), fw::Json{{"refreshMicrophones", nullptr}}, fw::Json{{"refreshMicrophones", false}}}) {
        auto cached = h.invoke("get_settings_state", args);
        ASSERT_TRUE(cached.ok) << cached.error;
        EXPECT_EQ(cached.value["microphones"], fw::Json::array({"Fake Mic"})) << args.dump();
    }
    auto refreshed = h.invoke("get_settings_state", {{"refreshMicrophones", true}});
    ASSERT_TRUE(refreshed.ok);
    EXPECT_EQ(refreshed.value["microphones"], fw::Json::array({"Fake Mic", "USB Mic"}));
    // The refresh also replaced the stored list, so later calls without the argument see both
    // devices.
    EXPECT_EQ(h.state.microphones->copy(), (std::vector<std::string>{"Fake Mic", "USB Mic"}));
}

}  // namespace
