#pragma once
// Blocking HTTP(S) requests, shared by every part of the program that talks to a server (the
// cloud style client, the usage upload, the account status, the model download).
//
// A `Client` carries the settings of one kind of request (time limits, redirect rule, pool of
// idle connections) and may be used by several threads at once; each `send` blocks the calling
// thread for the whole exchange. Only http:// and https:// addresses are accepted. Nothing is
// logged here: callers log what their area needs, and no header value (the bearer token in
// particular) ever appears in an error description.

#include "voxtera/expected.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::http {

// What a client does with a 3xx answer.
// The default limit of an answer body: far above any answer of the cloud and account services.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 4ull * 1024 * 1024;

enum class Redirects {
    Refuse,           // hand the 3xx answer back to the caller as it is (the default)
    Follow,           // follow to http:// or https:// addresses
    FollowHttpsOnly,  // follow to https:// addresses only; any other target fails the request
};

struct ClientOptions {
    // Time to establish the connection (TCP and TLS); zero keeps libcurl's default (300 s).
    std::chrono::milliseconds connect_timeout{0};
    // Time for the whole exchange, from connecting until the answer body has been read; zero
    // means no limit.
    std::chrono::milliseconds request_timeout{0};
    // Fails the request when no body byte arrives for this long (whole seconds; zero: never).
    // Meant for long downloads that have no overall limit worth setting.
    std::chrono::seconds stall_timeout{0};
    // Idle pooled connections older than this are closed instead of reused; zero keeps
    // libcurl's default.
    std::chrono::seconds idle_connection_timeout{0};
    // Most idle connections kept in the pool; zero keeps libcurl's default.
    long max_idle_connections = 0;
    Redirects redirects = Redirects::Refuse;
    long max_redirects = 10;
    // Sent as User-Agent when not empty; otherwise no User-Agent header is sent.
    std::string user_agent;
    // The largest answer body read, collected or handed to a sink: an answer that announces
    // more fails before its body is read, one that sends more fails once it has (ErrorKind::
    // TooLarge). Streaming callers with larger bodies set their own limit.
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";   // "GET", "POST", or any other token
    std::string url;              // http:// or https:// only
    std::vector<Header> headers;  // sent in this order
    std::string body;             // sent when not empty, or always for POST
    // When set and it becomes true, the exchange is abandoned (checked at least once a second).
    const std::atomic<bool>* cancel = nullptr;
};

struct Response {
    long status = 0;
    std::string body;       // empty when the body went to a sink
    std::string final_url;  // the address that answered (differs after followed redirects)
};

enum class ErrorKind {
    InvalidRequest,  // the address does not parse, is not http/https, or a header is unsafe
    Timeout,         // a time limit passed
    Network,         // no connection, TLS failure, connection dropped, redirect refused, ...
    Aborted,         // the sink refused a piece of the body, or the request was cancelled
    TooLarge,        // the answer body is larger than ClientOptions::max_body_bytes
};

struct Error {
    ErrorKind kind = ErrorKind::Network;
    std::string message;  // English description, never holding a header value
    // The answer's status when the failure came after the answer began (its body broke off or
    // arrived too slowly); 0 when no answer began.
    long status = 0;
    // How far a failed exchange got before it failed, for callers that tell the user what to do.
    enum class Reach {
        Unknown,
        HostNotFound,  // the server's name could not be resolved (typically: no network at all)
        NoConnection,  // the name resolved but no connection was made (refused, timed out, filtered)
        Connected,     // a connection was made; the exchange failed after that
    };
    Reach reach = Reach::Unknown;
};

// Receives the answer body piece by piece; returning false abandons the exchange.
using BodySink = std::function<bool(std::string_view piece)>;

// A client of one kind of request (see `ClientOptions`). The logic only sees this interface;
// the libcurl client (`CurlClient`, voxtera/http/curl.hpp) is the one the program uses.
class Client {
public:
    virtual ~Client() = default;

    // Sends the request and collects the whole answer body. Any status is an answer; only a
    // failure to complete the exchange is an Error.
    expected<Response, Error> send(const Request& request) const { return send(request, BodySink{}); }

    // Same, handing the body to `sink` as it arrives instead of collecting it (an empty sink
    // collects it).
    virtual expected<Response, Error> send(const Request& request, const BodySink& sink) const = 0;

    virtual const ClientOptions& options() const = 0;
};

// Makes a client with the given settings (where a module makes its own clients).
using ClientFactory = std::function<std::unique_ptr<Client>(const ClientOptions& options)>;

// `url` without the user name and password its authority may carry ("https://user:pw@host/x"
// gives "https://host/x"): the form of an address for log lines and error texts.
std::string without_userinfo(std::string_view url);

// True when `value` may be sent as a header value: no control character other than tab.
bool header_value_allowed(std::string_view value);

// A POST of a JSON body with the headers the cloud service expects, in this order:
// "content-type: application/json", "authorization: Bearer {token}", "accept: application/json".
Request json_post(std::string url, std::string body, std::string_view bearer_token);

}  // namespace voxtera::http
