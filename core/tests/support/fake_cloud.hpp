#pragma once
// A stand-in for the maker's cloud service: a real HTTP server on 127.0.0.1 (cpp-httplib) that
// records every request and answers as the test scripted it.
//
//     FakeCloud cloud;
//     cloud.script("/transform", {.status = 200, .body = R"({"text":"ok"})"});
//     ... call code with cloud.base_url() ...
//     auto r = cloud.requests();   // what arrived, in order

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxtera::testutil {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    // Header names lower-cased; a repeated header keeps every value in arrival order.
    std::multimap<std::string, std::string> headers;
    // The client's port: equal for requests that came over the same connection.
    int remote_port = 0;

    // The first value of a header (name in any case), or nothing.
    std::optional<std::string> header(std::string name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Extra answer headers, e.g. {"Location", "..."} for a redirect.
    std::multimap<std::string, std::string> headers;
    // Keeps the request waiting until `release()` (or the server stops) before answering:
    // a service slower than any time limit, without sleeping in the test.
    bool hold = false;
    // When larger than the body: the answer promises this many bytes (Content-Length) and the
    // connection closes after the body, so the body breaks off.
    std::size_t promised_length = 0;
    // Sends the body in chunks (chunked transfer encoding) without announcing its length.
    bool chunked = false;
};

class FakeCloud {
public:
    // Starts listening on 127.0.0.1 at a free port.
    FakeCloud();
    // Releases held requests and stops the server.
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    int port() const;

    // Queues one answer for the next request to `path`; queued answers are used in order.
    void script(const std::string& path, ScriptedAnswer answer);
    // The answer once a path's queue is empty (initially 404 with an empty body).
    void set_default(const std::string& path, ScriptedAnswer answer);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `n` requests have arrived (false when `timeout` passes first).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Number of requests currently held (ScriptedAnswer::hold) and not yet answered.
    std::size_t held_count() const;
    // Waits until at least `n` requests are being held.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets every held request (and every later one) answer.
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An address on 127.0.0.1 where nothing listens: connecting there is refused.
std::string refused_base_url();

}  // namespace voxtera::testutil
