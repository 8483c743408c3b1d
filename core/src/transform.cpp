/*
 * Posts a text as JSON to the `/transform` address under the given endpoint and returns the
 * rewritten text, or an error made of a kind and a detail. transform_text checks the endpoint and
 * the token before it builds anything, sends through the caller's client, then sorts the outcome
 * into transport failure, success answer and HTTP failure. Success bodies go through parse_answer,
 * the remaining ones through cut_body, which bounds what the log and the error detail carry.
 * TransformError::user_message later turns the kind into the sentence shown to the user. No state
 * is kept here between calls.
 */
#include "voxtera/transform.hpp"

#include "voxtera/log.hpp"
#include "voxtera/text.hpp"

#include <fmt/format.h>

namespace voxtera::transform {

namespace {

constexpr std::size_t kBodyCutChars = 300;

// Invalid UTF-8 is decoded lossily before counting, so the logged number is in characters for
// damaged text too; valid text is counted without that extra decoding.
std::size_t chars_of(std::string_view s) {
    return text::is_valid_utf8(s) ? text::char_count(s) : text::char_count(text::decode_lossy(s));
}

// The answer body as the log and the error details show it: decoded lossily, cut after 300
// characters.
std::string cut_body(std::string_view body) {
    std::string decoded = text::decode_lossy(body);
    // The limit counts characters, not bytes, so a multi-byte character is not split. Exactly 300
    // characters pass unchanged; 301 become the first 300 plus the marker.
    if (text::char_count(decoded) > kBodyCutChars) {
        return fmt::format("{}...<truncated>", text::first_chars(decoded, kBodyCutChars));
    }
    return decoded;
}

// Reads a success answer: a JSON object with exactly one "text" member holding a string.
expected<std::string, std::string> parse_answer(std::string_view body) {
    using nlohmann::json;
    // A parsed object keeps one value per key, so a repeated "text" can't be seen afterwards and
    // has to be counted while parsing.
    int text_members = 0;
    json::parser_callback_t count_text = [&](int depth, json::parse_event_t event, json& parsed) {
        // Keys of the outermost object are reported at depth 1. In {"text":"a","x":{"text":"b"}}
        // the inner key has depth 2 and the count stays 1.
        if (event == json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            parsed.get_ref<const std::string&>() == "text") {
            ++text_members;
        }
        // Returning false would drop the element from the result; the callback counts and filters
        // nothing.
        return true;
    };
    json answer;
    try {
        answer = json::parse(body.begin(), body.end(), count_text);
    } catch (const json::exception& e) {
        return unexpected(std::string(e.what()));
    }
    if (!answer.is_object()) return unexpected(std::string("expected a JSON object"));
    // Tested before the lookup, because find would return the one surviving value and hide the
    // duplicate.
    if (text_members > 1) return unexpected(std::string("duplicate field `text`"));
    auto it = answer.find("text");
    if (it == answer.end()) return unexpected(std::string("missing field `text`"));
    if (!it->is_string()) return unexpected(std::string("field `text` is not a string"));
    return it->get<std::string>();
}

TransformError other(std::string detail) { return {TransformError::Kind::Other, std::move(detail)}; }

}  // namespace

std::string TransformError::user_message() const {
    switch (kind) {
        case Kind::Unauthorized: return "Conta não conectada para estilos com IA.";
        case Kind::QuotaExceeded: return "Limite de ajustes com IA atingido nesta semana.";
        // Falls out of the switch to the general sentence, the one that shows the detail. The two
        // kinds above have fixed sentences and leave their detail to the caller.
        case Kind::Other: break;
    }
    return fmt::format("Ajuste com IA falhou: {}", detail);
}

http::ClientOptions client_options() {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(8);
    o.request_timeout = std::chrono::seconds(40);
    o.idle_connection_timeout = std::chrono::seconds(90);
    o.max_idle_connections = 2;
    o.redirects = http::Redirects::Refuse;
    return o;
}

TransformResult transform_text(const http::Client& client, std::string_view text, std::string_view endpoint,
                               std::string_view prompt_mode, const std::vector<std::string>& dictionary_terms,
                               std::string_view api_token, const std::optional<nlohmann::json>& telemetry) {
    const std::string_view base_trimmed = text::trim_lenient(endpoint);
    if (base_trimmed.empty()) return unexpected(other("Nenhum endpoint de API configurado."));
    const std::string_view token = text::trim_lenient(api_token);
    // A missing token and an unusable one share the kind, so the user reads the same sentence; the
    // detail tells them apart.
    if (token.empty()) return unexpected(TransformError{TransformError::Kind::Unauthorized, "API token missing"});
    // A token that cannot travel as a header value is refused rather than sent.
    if (!http::header_value_allowed(token)) {
        log::line("[transform] token refused: it holds a control character");
        return unexpected(TransformError{TransformError::Kind::Unauthorized, "API token invalid"});
    }

    // Trailing slashes go so that the address has a single one: `host/api//` becomes `host/api`
    // and then `host/api/transform`.
    std::string_view base = base_trimmed;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string address = fmt::format("{}/transform", base);

    // A user name and password written into the endpoint are sent, never logged.
    log::line("[transform] attempt: endpoint={} prompt_mode={} chars={} has_token=true",
              http::without_userinfo(address), prompt_mode, chars_of(text));

    nlohmann::json body = nlohmann::json::object();  // keys come out sorted
    // Terms and telemetry are left out when there are none, rather than sent as an empty array or
    // null.
    if (!dictionary_terms.empty()) body["dictionaryTerms"] = dictionary_terms;
    body["promptMode"] = std::string(prompt_mode);
    if (telemetry) body["telemetry"] = *telemetry;
    body["text"] = std::string(text);
    // Invalid UTF-8 in the text is replaced rather than failing the request.
    std::string json_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto sent = client.send(http::json_post(address, std::move(json_text), token));
    // An HTTP status such as 500 does not land here if its body could be read; it arrives as a
    // response and is sorted further down.
    if (!sent) {
        const std::string& description = sent.error().message;
        if (sent.error().status != 0) {
            // The answer began but its body could not be read in full.
            log::line("[transform] read_body error={}", description);
            return unexpected(other(fmt::format("resposta: {}", description)));
        }
        log::line("[transform] network error={}", description);
        return unexpected(other(fmt::format("rede: {}", description)));
    }
    const http::Response& response = *sent;

    if (response.status >= 200 && response.status <= 299) {
        auto parsed = parse_answer(response.body);
        if (!parsed) {
            log::line("[transform] invalid_json error={}", parsed.error());
            return unexpected(other(fmt::format("JSON inválido: {}", parsed.error())));
        }
        // This is a view into the string held by `parsed`, so the return below copies it before
        // `parsed` goes away.
        const std::string_view rewritten = text::trim(*parsed);
        if (rewritten.empty()) {
            log::line("[transform] empty text");
            return unexpected(other("resposta vazia do servidor"));
        }
        log::line("[transform] ok: chars={}", text::char_count(rewritten));
        return std::string(rewritten);
    }

    const std::string cut = cut_body(response.body);
    log::line("[transform] failed: status={} body={}", response.status, cut);
    // The kind picks the user's sentence, so 401 and 402 are singled out. A 500 with body `x`
    // gives the detail `HTTP 500: x`.
    if (response.status == 401) return unexpected(TransformError{TransformError::Kind::Unauthorized, cut});
    if (response.status == 402) return unexpected(TransformError{TransformError::Kind::QuotaExceeded, cut});
    return unexpected(other(fmt::format("HTTP {}: {}", response.status, cut)));
}

}  // namespace voxtera::transform
