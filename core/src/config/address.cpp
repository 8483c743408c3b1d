// The host of an address, the allowlist of hosts, and the endpoint rule built on them.
#include "voxtera/config.hpp"

#include <curl/curl.h>

#include <memory>

#include "config/slashes.hpp"
#include "voxtera/build_config.hpp"
#include "voxtera/text.hpp"

namespace voxtera::config {

namespace {

constexpr std::string_view must_be_https = "transcription endpoint must be https (or localhost for dev)";

// Host of an address as the endpoint rule reads it; empty when it has none.
std::string rule_host(std::string_view address) { return parse_url_host(address).value_or(std::string()); }

}  // namespace

std::optional<std::string> parse_url_host(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = address.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    return text::ascii_lower(rest);
}

std::string default_worker_host() { return parse_url_host(build::default_endpoint_url).value_or(std::string()); }

bool host_in_domain(std::string_view host, std::string_view domain) {
    const std::string name = text::ascii_lower(domain);
    if (name.empty()) return false;
    if (host == name) return true;
    return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

namespace {

bool host_allowed(std::string_view host) {
    const std::string worker = default_worker_host();
    for (std::string_view allowed :
         {build::api_host, std::string_view(worker), std::string_view("localhost"), std::string_view("127.0.0.1")}) {
        if (host_in_domain(host, allowed)) return true;
    }
    return false;
}

// The host libcurl will connect to for `url`, lower-cased; nothing when libcurl refuses the URL.
std::optional<std::string> curl_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
    std::string out = text::ascii_lower(host);
    curl_free(host);
    return out;
}

}  // namespace

bool url_host_unambiguous(std::string_view address) {
    const auto host = parse_url_host(address);
    if (!host) return false;
    const auto scheme_end = address.find("://");
    const std::string_view after = address.substr(scheme_end + 3);
    const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    if (authority.find('\\') != std::string_view::npos) return false;
    if (host->find('%') != std::string::npos) return false;
    // Only the scheme and authority go to libcurl: the rest cannot move the host, and libcurl
    // refuses some characters a browser takes in a path.
    const auto client = curl_host(std::string(address.substr(0, scheme_end + 3)) + std::string(authority) + "/");
    return client && *client == *host;
}

expected<std::string, std::string> validate_transcription_endpoint(std::string_view endpoint) {
    if (!text::is_valid_utf8(endpoint)) return unexpected("transcription endpoint is not valid UTF-8 text");
    const std::string address(strip_trailing_slashes(text::trim(endpoint)));
    if (address.empty()) return default_endpoint_url();

    const std::string lowered = text::ascii_lower(address);
    if (!lowered.starts_with("https://") && !lowered.starts_with("http://localhost") &&
        !lowered.starts_with("http://127.0.0.1")) {
        return unexpected(std::string(must_be_https));
    }
    const std::string host = rule_host(address);
    // Control characters are refused anywhere, also on an approved host. The rule's own texts
    // come first, except that a host holding one is never quoted back.
    constexpr std::string_view control = "transcription endpoint must not contain control characters";
    if (text::has_control_character(host)) return unexpected(std::string(control));
    if (!host_allowed(host))
        return unexpected(fmt::format("transcription endpoint host `{}` is not allowlisted", text::excerpt(host)));
    if (text::has_control_character(address)) return unexpected(std::string(control));

    // The host checked above must be the host the HTTP client will connect to, also once a
    // request path is appended; otherwise the bearer token could reach another host.
    for (const std::string& url : {address, address + "/transform"}) {
        const auto client_host = curl_host(url);
        if (!client_host) return unexpected("transcription endpoint is not a valid URL");
        if (*client_host != host) {
            return unexpected(fmt::format("transcription endpoint host is ambiguous: `{}` or `{}`", text::excerpt(host),
                                          text::excerpt(*client_host)));
        }
    }
    return address;
}

}  // namespace voxtera::config
