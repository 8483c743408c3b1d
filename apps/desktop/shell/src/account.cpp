/*
 * Asks the account service whether an API token belongs to a user, and keeps two small caches in
 * AppState: the answer for one token and the list of input device names. Both account paths trim
 * the token, send one blocking GET, turn the reply into an AccountReading and store its recognised
 * flag under the trimmed token. A request that fails stores nothing, so an earlier answer for the
 * same token can stand in for it. An empty token is never sent; it clears the cached answer
 * instead.
 */
#include <shell/account.hpp>

#include <voxtera/audio/devices.hpp>
#include <voxtera/config.hpp>
#include <voxtera/http/curl.hpp>
#include <voxtera/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace voxtera::desktop {

namespace {

using Json = nlohmann::json;

http::ClientOptions account_client_options() {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(3);
    o.request_timeout = std::chrono::seconds(4);
    o.redirects = http::Redirects::Refuse;  // the bearer token never follows a redirect
    return o;
}

// Invalid UTF-8 is decoded lossily before trimming. The cache compares tokens exactly, so storing
// and looking up must both use this form.
std::string trimmed(std::string_view token) {
    if (!text::is_valid_utf8(token)) return std::string(text::trim(text::decode_lossy(token)));
    return std::string(text::trim(token));
}

// What one answered account request says: the page's status, and whether the token counts as
// recognised (a success carrying a `user` object).
struct AccountReading {
    AccountStatus status;
    // Can be false while status.connected is true: a 200 with body {} connects but names no user.
    bool recognised = false;
};

// Gives nothing for a body that is not an object (an array, say), a missing key, or a value that
// is not a string, such as null.
std::optional<std::string> text_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The status decides first: a 401 is "not recognised" whatever its body (empty, HTML, JSON),
// another error status is a failure with the service's `error` text when it sent one, and only a
// success needs a JSON body.
expected<AccountReading, std::string> read_account_answer(const http::Response& answer) {
    if (answer.status == 401) return AccountReading{};
    const bool success = answer.status >= 200 && answer.status <= 299;
    Json body;
    try {
        body = Json::parse(answer.body);
    } catch (const Json::exception& e) {
        // Only a success needs readable JSON; a 502 with an HTML page falls through to the general
        // failure text.
        if (success) return unexpected(fmt::format("Resposta inválida da conta: {}", text::excerpt(e.what())));
        return unexpected(std::string("Falha ao carregar conta"));
    }
    if (!success) return unexpected(text::excerpt(text_member(body, "error").value_or("Falha ao carregar conta")));

    AccountReading r;
    r.status.connected = true;
    if (body.is_object()) {
        if (auto user = body.find("user"); user != body.end() && user->is_object()) {
            r.recognised = true;
            r.status.email = text_member(*user, "email");
            r.status.name = text_member(*user, "name");
        }
    }
    return r;
}

// One request with the trimmed token; a failure is the page's error text.
expected<AccountReading, std::string> ask_account_service(std::string_view base_url, const std::string& token) {
    // A client of its own: account requests are rare, and no idle connection is kept for them.
    const http::CurlClient client(account_client_options());
    http::Request request;
    request.method = "GET";
    request.url = fmt::format("{}/auth/me", base_url);
    request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    auto sent = client.send(request);
    if (!sent) return unexpected(fmt::format("Não foi possível verificar a conta: {}", sent.error().message));
    return read_account_answer(sent.value());
}

// A remembered negative counts the same as no entry, so such a token is asked about again.
bool cached_positive(AppState& state, const std::string& token) {
    auto cached = cached_account_status(state, token);
    return cached && cached->connected;
}

}  // namespace

expected<AccountStatus, std::string> fetch_account_status(std::string_view base_url, std::string_view token) {
    auto reading = ask_account_service(base_url, trimmed(token));
    if (!reading) return unexpected(std::move(reading).error());
    return reading->status;
}

AccountTier ask_account_tier(const AppHandle& app, std::string_view token, bool force) {
    const std::string t = trimmed(token);
    AppState& state = app.state();
    if (t.empty()) {
        store_account_tier_cache(state, "", false);
        return AccountTier::NotRecognised;
    }
    if (!force && cached_positive(state, t)) return AccountTier::Recognised;
    auto reading = ask_account_service(app.services().account_base_url, t);
    // With force the cache has not been consulted yet, so a remembered positive still wins over a
    // failed request. Without one the result is Unknown, which keeps "could not ask" apart from
    // "the service said no".
    if (!reading) return cached_positive(state, t) ? AccountTier::Recognised : AccountTier::Unknown;
    store_account_tier_cache(state, t, reading->recognised);
    return reading->recognised ? AccountTier::Recognised : AccountTier::NotRecognised;
}

// Unknown becomes false here; callers that must tell a failed request from a refusal need
// ask_account_tier.
bool resolve_account_tier_cached(const AppHandle& app, std::string_view token, bool force) {
    return ask_account_tier(app, token, force) == AccountTier::Recognised;
}

// The token must already be trimmed, as it is compared as given. Email and name stay empty because
// the cache does not hold them.
std::optional<AccountStatus> cached_account_status(AppState& state, std::string_view token) {
    return state.account_tier_cache->with_lock([&](const AccountTierCache& cache) -> std::optional<AccountStatus> {
        if (!cache.entry || cache.entry->token != token) return std::nullopt;
        AccountStatus s;
        s.connected = cache.entry->answer;
        return s;
    });
}

void store_account_tier_cache(AppState& state, std::string_view token, bool answer) {
    const std::string t = trimmed(token);
    state.account_tier_cache->with_lock([&](AccountTierCache& cache) {
        if (t.empty()) {
            cache.entry.reset();
        } else {
            // There is a single entry, so storing another token replaces the previous one.
            cache.entry = AccountTierCache::Entry{t, answer};
        }
    });
}

expected<AccountStatus, std::string> get_account_status(const AppHandle& app) {
    const std::string token = trimmed(config::load_config().api_token);
    AppState& state = app.state();
    if (token.empty()) {
        store_account_tier_cache(state, "", false);
        return AccountStatus{};
    }
    auto reading = ask_account_service(app.services().account_base_url, token);
    if (!reading) {
        // Unlike ask_account_tier, a remembered negative is also returned here; the error text
        // goes out only when nothing is cached for this token.
        if (auto cached = cached_account_status(state, token)) return *cached;
        return unexpected(std::move(reading).error());
    }
    store_account_tier_cache(state, token, reading->recognised);
    return reading->status;
}

std::vector<std::string> list_input_devices_cached(const AppHandle& app, bool refresh) {
    auto& cache = *app.state().microphones;
    if (!refresh) {
        // A cached empty list is a hit too; only a cache never filled leads to a new read.
        if (auto names = cache.copy()) return *names;
    }
    auto names = audio::devices::list_input_devices(*app.services().audio_host);
    cache.set(names);
    return names;
}

}  // namespace voxtera::desktop
