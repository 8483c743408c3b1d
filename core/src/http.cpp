/*
 * Helpers for HTTP requests: removing credentials from a URL, checking a header value, and
 * building a JSON POST with a bearer token.
 */
#include "voxtera/http.hpp"

#include <algorithm>

namespace voxtera::http {

std::string without_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // Limits the search to the host part, so an "@" in the path or query stays: "u:p@host/x@y"
    // becomes "host/x@y".
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += url.substr(start + at + 1);
    return out;
}

bool header_value_allowed(std::string_view value) {
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below; as
        // unsigned values they pass.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
    }
    return true;
}

Request json_post(std::string url, std::string body, std::string_view bearer_token) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {
        {"content-type", "application/json"},
        {"authorization", "Bearer " + std::string(bearer_token)},
        {"accept", "application/json"},
    };
    return r;
}

}  // namespace voxtera::http
