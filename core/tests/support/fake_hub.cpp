/*
 * Serves model files over a real loopback HTTP server and measures how clients fetch them. Each
 * GET is recorded, looked up by path, and answered with a 404, a redirect, or a body sent in paced
 * pieces that may stall partway. Handlers and the test share one state block under a single mutex,
 * whose condition variable announces new requests and also wakes stalled or pausing transfers at
 * shutdown. Destruction therefore sets the stop flag before it stops the server.
 */
#include "fake_hub.hpp"

#include "voxtera/stt/parakeet.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace voxtera::testutil {

struct FakeHub::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    std::map<std::string, HubAnswer> answers;
    std::vector<HubRequest> requests;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;

    static std::string key(const std::string& file_or_path) {
        // A bare name such as "vocab.txt" becomes the full repository path, while "/other" is kept
        // as it is, so serve() and requests_for() agree on the key.
        return file_or_path.starts_with("/") ? file_or_path : FakeHub::file_path(file_or_path);
    }
};

FakeHub::FakeHub() : impl_(std::make_shared<Impl>()) {
    // The server is a member of Impl and stores this handler; a shared pointer here would form a
    // cycle and Impl would never be freed.
    std::weak_ptr<Impl> weak = impl_;
    impl_->server.Get(".*", [weak](const httplib::Request& req, httplib::Response& res) {
        auto impl = weak.lock();
        if (!impl) return;
        HubAnswer answer;
        {
            std::lock_guard lock(impl->mu);
            std::string query;
            for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
            // Recorded before the lookup, so requests that end in a 404 count as well.
            impl->requests.push_back({req.path, query, req.get_header_value("User-Agent")});
            impl->cv.notify_all();
            auto it = impl->answers.find(req.path);
            if (it == impl->answers.end()) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            // A copy leaves the stored answer ready for repeated requests and lets the body be
            // sent without holding the mutex.
            answer = it->second;
        }
        if (!answer.redirect_to.empty()) {
            res.status = 302;
            res.set_header("Location", answer.redirect_to);
            return;
        }
        res.status = answer.status;
        // An empty body has no pieces to pace or stall, and it does not count as in flight.
        if (answer.body.empty()) {
            res.set_content("", "application/octet-stream");
            return;
        }
        auto body = std::make_shared<std::string>(std::move(answer.body));
        // The default stall_after is the largest size, so the limit is then the whole body. With a
        // body of 4096, stall_after 1000 and pieces of 600, the client gets 600, then 400, then
        // nothing.
        const std::size_t limit = std::min(answer.stall_after, body->size());
        {
            std::lock_guard lock(impl->mu);
            impl->max_in_flight = std::max(impl->max_in_flight, ++impl->in_flight);
        }
        // An answer stops counting as in flight when its last piece is handed over, before the
        // client can have it all: the client's next request must not seem to overlap with it.
        auto counted = std::make_shared<bool>(true);
        auto finished = [impl, counted] {
            std::lock_guard lock(impl->mu);
            // This runs both at the last piece and when the provider is released; the flag makes
            // sure the count drops just once.
            if (std::exchange(*counted, false)) --impl->in_flight;
        };
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [impl, body, limit, answer, finished](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= limit) {
                    // Stalled: nothing more until the server stops.
                    std::unique_lock lock(impl->mu);
                    impl->cv.wait(lock, [&] { return impl->stopping; });
                    return false;
                }
                if (answer.pause.count() > 0) {
                    std::unique_lock lock(impl->mu);
                    // The pause comes before every piece, the first included. Waiting on the
                    // condition variable instead of sleeping lets shutdown cut it short.
                    if (impl->cv.wait_for(lock, answer.pause, [&] { return impl->stopping; })) return false;
                }
                const std::size_t n = std::min(answer.piece, limit - offset);
                if (offset + n >= body->size()) finished();
                return sink.write(body->data() + offset, n);
            },
            [finished](bool) { finished(); });
    });
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
    impl_->thread = std::thread([impl = impl_] { impl->server.listen_after_bind(); });
    // A stop() before the server runs would be lost and leave it accepting forever.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
    {
        std::lock_guard lock(impl_->mu);
        // Set before stop(), since a stalled provider waits for this flag and would otherwise hold
        // up the join below.
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHub::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeHub::file_path(const std::string& file) {
    return "/" + std::string(stt::parakeet::kHubRepository) + "/resolve/main/" + file;
}

void FakeHub::serve(const std::string& file_or_path, HubAnswer answer) {
    std::lock_guard lock(impl_->mu);
    // Replaces any earlier answer for the path; answers are not queued or used up.
    impl_->answers[Impl::key(file_or_path)] = std::move(answer);
}

std::vector<HubRequest> FakeHub::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakeHub::requests_for(const std::string& file_or_path) const {
    const std::string path = Impl::key(file_or_path);
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const HubRequest& r) { return r.path == path; }));
}

std::size_t FakeHub::max_in_flight() const {
    std::lock_guard lock(impl_->mu);
    // A high-water mark that is never reset: 1 means that no two bodies were being sent at once.
    return impl_->max_in_flight;
}

bool FakeHub::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace voxtera::testutil
