#pragma once
// The cloud style and translation client: sends one transcript to the cloud service's
// `/transform` request to be rewritten in an output style or translated.

#include "voxtera/http.hpp"
#include "voxtera/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::transform {

// The failure of one style request.
struct TransformError {
    enum class Kind {
        Unauthorized,   // no usable token, or the service answered 401
        QuotaExceeded,  // the service answered 402
        Other,          // every other failure
    };
    Kind kind = Kind::Other;
    // "API token missing", the cut answer body, or the failure's own text (for Other).
    std::string detail;

    // The Portuguese text the dictation pipeline logs and shows:
    // "Conta não conectada para estilos com IA.", "Limite de ajustes com IA atingido nesta
    // semana." or "Ajuste com IA falhou: {detail}".
    std::string user_message() const;
};

using TransformResult = expected<std::string, TransformError>;

// Time limits and pool of the process-wide style client: 8 s to connect, 40 s for the whole
// exchange, idle connections kept at most 2 and for 90 s, redirects refused.
http::ClientOptions client_options();

// Sends `text` to "{endpoint}/transform" with the style `prompt_mode` and returns the rewritten
// text, trimmed and never empty, or the failure. Blocks the calling thread for the exchange.
//  - `endpoint`: the configured transcription endpoint (trailing "/" removed here).
//  - `dictionary_terms`: sent as "dictionaryTerms" only when not empty.
//  - `api_token`: the account token, trimmed here; an empty token, or one holding a control
//    character, fails as Unauthorized without sending anything. The token is never logged.
//  - `telemetry`: the usage object from telemetry::transform_payload, sent as "telemetry".
// Uses one libcurl client for the whole process, built on first use (defined with the other
// default bindings in core/bindings).
TransformResult transform_text(std::string_view text, std::string_view endpoint, std::string_view prompt_mode,
                               const std::vector<std::string>& dictionary_terms, std::string_view api_token,
                               const std::optional<nlohmann::json>& telemetry);

// Same, over a caller's client (tests use clients with short time limits).
TransformResult transform_text(const http::Client& client, std::string_view text, std::string_view endpoint,
                               std::string_view prompt_mode, const std::vector<std::string>& dictionary_terms,
                               std::string_view api_token, const std::optional<nlohmann::json>& telemetry);

}  // namespace voxtera::transform
