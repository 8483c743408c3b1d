/*
 * Runs a real HTTP server on a loopback port and lets a test decide what each path answers. A
 * request is recorded on a server thread, matched to a queued answer, then to the path's default,
 * then to a 404, and may be held until release(). The test thread reads the records and waits for
 * counts through the same mutex and condition variable. The constructor returns only once the
 * server runs, and the destructor releases held requests before it stops the server.
 */
#include "fake_cloud.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace voxtera::testutil {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string name) const {
    // The stored names were lower-cased on arrival, so the lookup has to fold the asked name the
    // same way.
    auto it = headers.find(lower(std::move(name)));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// State shared by the test thread and the server's handler threads; mu guards the records, the
// answers, held and released.
struct FakeCloud::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<RecordedRequest> requests;
    std::map<std::string, std::deque<ScriptedAnswer>> scripted;
    std::map<std::string, ScriptedAnswer> defaults;
    std::size_t held = 0;
    bool released = false;

    void handle(const httplib::Request& req, httplib::Response& res) {
        ScriptedAnswer answer;
        {
            std::unique_lock lock(mu);
            RecordedRequest r;
            r.method = req.method;
            r.path = req.path;
            r.body = req.body;
            r.remote_port = req.remote_port;
            for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
            requests.push_back(std::move(r));

            auto queued = scripted.find(req.path);
            // A used-up queue stays in the map as an empty deque, so finding the path is not
            // enough. With one scripted 500 and a default of 200, the first request gets 500 and
            // the second falls through to 200.
            if (queued != scripted.end() && !queued->second.empty()) {
                answer = std::move(queued->second.front());
                queued->second.pop_front();
            } else if (auto d = defaults.find(req.path); d != defaults.end()) {
                // Copied, not moved: the default has to serve later requests as well.
                answer = d->second;
            } else {
                answer = ScriptedAnswer{};
                answer.status = 404;
                answer.content_type = "text/plain";
            }
            // Announced before any hold, so wait_for_requests() sees a request that is still
            // unanswered.
            cv.notify_all();
            if (answer.hold) {
                ++held;
                cv.notify_all();
                // The wait gives up the mutex, so other requests are still recorded and answered
                // meanwhile. released is never reset: after release() a held answer passes
                // straight through.
                cv.wait(lock, [&] { return released; });
                --held;
            }
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        // With a 5-byte body and a promise of 10, the first call writes 5 bytes and the next, at
        // offset 5, returns false, leaving the client 5 bytes short. A promise no larger than the
        // body is ignored, and this case wins over chunked.
        if (answer.promised_length > answer.body.size()) {
            // The provider runs after this function has returned and answer is gone, so the body
            // needs shared ownership.
            auto body = std::make_shared<std::string>(answer.body);
            res.set_content_provider(answer.promised_length, answer.content_type.c_str(),
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < body->size()) {
                                             sink.write(body->data() + offset, body->size() - offset);
                                             return true;
                                         }
                                         return false;  // closes the connection short of the promise
                                     });
            return;
        }
        if (answer.chunked) {
            auto body = std::make_shared<std::string>(answer.body);
            res.set_chunked_content_provider(
                answer.content_type.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // Pieces are at most 64 KiB: a body of 70000 bytes goes out as 65536 and then
                    // 4464, and a third call at offset 70000 ends the transfer.
                    const std::size_t n = std::min<std::size_t>(65536, body->size() - offset);
                    return sink.write(body->data() + offset, n);
                });
            return;
        }
        res.set_content(answer.body, answer.content_type.c_str());
    }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Patch(".*", handler);
    // Binding happens before the thread starts, so the port is known and fixed when the
    // constructor returns.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake cloud: cannot bind 127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // stop() only stops a server that already runs: wait for it, so an early stop never hangs.
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    // This must come before the join: a handler still waiting on a hold would keep the server
    // thread from finishing.
    release();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeCloud::port() const { return impl_->port; }

void FakeCloud::script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->scripted[path].push_back(std::move(answer));
}

void FakeCloud::set_default(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->defaults[path] = std::move(answer);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakeCloud::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Counts from construction, not from this call: if 2 requests have already arrived, n = 3
    // waits for one more and n = 2 returns at once.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeCloud::held_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->held;
}

bool FakeCloud::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    // Useful before release(), to be sure the client is really waiting; held drops again as the
    // handlers resume.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

void FakeCloud::release() {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
    impl_->cv.notify_all();
}

std::string refused_base_url() {
    // Bind a free port, then close it: nothing listens there afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace voxtera::testutil
