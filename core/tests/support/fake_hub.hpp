#pragma once
// A stand-in for the model hub: a real HTTP server on 127.0.0.1 (cpp-httplib) serving the
// model files by path, with scripted failures (error status, redirect, a body that stalls).
//
//     FakeHub hub;
//     hub.serve("vocab.txt", HubAnswer::ok(std::string(4096, 'v')));
//     ... ParakeetStt with Options{.hub_url = hub.base_url()} ...
//     hub.requests_for("vocab.txt");   // how often it was asked for

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace voxtera::testutil {

struct HubAnswer {
    int status = 200;
    std::string body;
    // When set: the answer is a 302 to this address (absolute, or a path on this server).
    std::string redirect_to;
    // When smaller than the body: this many bytes are sent, then nothing more until the server
    // stops (a transfer that makes no progress).
    std::size_t stall_after = static_cast<std::size_t>(-1);
    // The body is sent in pieces of this size with this pause between them (to make two
    // transfers overlap in time if nothing serialised them).
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};

    static HubAnswer ok(std::string body, std::size_t piece = 64 * 1024,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        HubAnswer a;
        a.body = std::move(body);
        a.piece = piece;
        a.pause = pause;
        return a;
    }
    static HubAnswer error(int status, std::string body) {
        HubAnswer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }
    static HubAnswer redirect(std::string to) {
        HubAnswer a;
        a.redirect_to = std::move(to);
        return a;
    }
    static HubAnswer stalled(std::string body, std::size_t after, std::size_t piece) {
        HubAnswer a = ok(std::move(body), piece);
        a.stall_after = after;
        return a;
    }
};

struct HubRequest {
    std::string path;   // without the query
    std::string query;  // "download=true"
    std::string user_agent;
};

class FakeHub {
public:
    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // The path the front asks for a model file: "/{repository}/resolve/main/{file}".
    static std::string file_path(const std::string& file);

    // Answers requests for a model file (or, with a leading "/", for any path). Unknown paths
    // get 404.
    void serve(const std::string& file_or_path, HubAnswer answer);

    std::vector<HubRequest> requests() const;
    std::size_t requests_for(const std::string& file_or_path) const;
    // The most answers that were being sent at the same time.
    std::size_t max_in_flight() const;
    // Waits until `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace voxtera::testutil
