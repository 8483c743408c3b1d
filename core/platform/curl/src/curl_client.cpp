/*
 * Turns a Request into one blocking libcurl exchange and returns either a Response or an Error
 * that tells how far the exchange got. send checks the request, leases an easy handle from the
 * client's pool, sets its options and runs it. Meanwhile on_write and on_progress work on a
 * Transfer on send's stack, and the flags they leave there decide which error is reported. Handles
 * are reset and offered back to the pool when the exchange ends, while a share object spreads DNS
 * results and TLS sessions between them. Concurrent calls coordinate through the pool mutex and
 * the share's locks.
 */
#include "voxtera/http/curl.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

namespace voxtera::http {

namespace {

// The constructor calls this before its other libcurl calls; call_once makes clients built on
// several threads at once wait for the single initialisation.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Follows HTTP's token rule: control characters, space, DEL, bytes above ASCII and the listed
// separators are out.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}': return false;
        default: return true;
    }
}

// Used for methods and header names. Since a colon, CR or LF is no token character, a name that
// passes cannot end its header line early or start another.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// State of one exchange, reached from libcurl's callbacks.
struct Transfer {
    std::string* body = nullptr;     // collecting mode
    const BodySink* sink = nullptr;  // streaming mode
    bool sink_refused = false;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

// Enforces the size limit on the bytes that really arrive, which also covers answers that announce
// no length. received never exceeds max_body_bytes, so the subtraction cannot wrap: with a limit
// of 100 and 90 received, a piece of 10 passes and one of 11 stops the transfer before any of it
// is delivered.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->max_body_bytes - t->received) {
        t->too_large = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    t->received += n;
    if (t->sink != nullptr) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->sink_refused = true;
            return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
        }
        return n;
    }
    t->body->append(data, n);
    return n;
}

// The cancel flag is polled, so a cancellation takes effect the next time libcurl makes this call,
// not at the moment the flag is set.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel != nullptr && t->cancel->load()) {
        t->cancelled = true;
        return 1;  // CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

// A stop requested by on_write comes in as CURLE_WRITE_ERROR and falls to Network here; send then
// replaces that error from the Transfer flags.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidRequest;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Aborted;
        default: return ErrorKind::Network;
    }
}

// Must run after the transfer and before the handle is reset, because it reads the connect time
// from the handle. The codes that name a failed lookup or connect are tested first; a time above 0
// then proves that a connection was made.
Error::Reach reach_of(CURL* h, CURLcode code) {
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return Error::Reach::HostNotFound;
    if (code == CURLE_COULDNT_CONNECT) return Error::Reach::NoConnection;
    curl_off_t connected_us = 0;
    if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us) == CURLE_OK && connected_us > 0) {
        return Error::Reach::Connected;
    }
    // A time limit that passed before any connection was made.
    if (code == CURLE_OPERATION_TIMEDOUT) return Error::Reach::NoConnection;
    return Error::Reach::Unknown;
}

// Owns the header list. libcurl keeps only the pointer, so this object has to outlive
// curl_easy_perform.
struct CurlHeaders {
    curl_slist* list = nullptr;
    ~CurlHeaders() {
        if (list != nullptr) curl_slist_free_all(list);
    }
    bool add(const std::string& line) {
        // A failed append returns null and leaves the old list as it was, so list is replaced only
        // on success and the destructor can still free it.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

bool has_web_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return (scheme == "http" || scheme == "https") && url.substr(colon + 1, 2) == "//";
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidRequest, std::move(message)}; }

// Only whole mebibytes are shortened: 1048576 gives "1 MiB", 1048577 gives "1048577 bytes".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

// Idle easy handles keep their live connections between exchanges: a handle taken from the
// pool reuses its warm connection. (libcurl's shared connection cache is not safe across
// concurrent threads, so connections are pooled by handle; DNS and TLS sessions are shared.)
struct CurlClient::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's curl_lock_data value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mu;
    // Guarded by pool_mu. Holds only handles that are reset and in no exchange.
    std::vector<CURL*> idle;

    // Limits the idle handles kept, not the exchanges running at once; zero or a negative setting
    // means 4.
    std::size_t pool_limit() const {
        return options.max_idle_connections > 0 ? static_cast<std::size_t>(options.max_idle_connections) : 4;
    }

    // Takes the handle given back last. The inner block releases the mutex before a new handle is
    // created; the result is null when libcurl cannot make one.
    CURL* take() {
        {
            std::lock_guard lock(pool_mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;  // reset when given back: options gone, live connection kept
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        // The reset comes before the push, since another thread may take the handle as soon as the
        // mutex is free.
        curl_easy_reset(h);  // drops pointers into the finished exchange
        {
            std::lock_guard lock(pool_mu);
            if (idle.size() < pool_limit()) {
                idle.push_back(h);
                return;
            }
        }
        // Reached when the pool is full; closing the handle and its connection happens outside the
        // lock.
        curl_easy_cleanup(h);
    }

    // A handle taken from the pool for one exchange, given back when it ends.
    class Lease {
    public:
        explicit Lease(Impl& impl) : impl_(impl), h_(impl.take()) {}
        ~Lease() {
            if (h_ != nullptr) impl_.give_back(h_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        CURL* get() const { return h_; }

    private:
        Impl& impl_;
        CURL* h_;
    };

    // The access kind is ignored, so readers lock each other out as well as writers.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
};

CurlClient::CurlClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
    impl_->share = curl_share_init();
    // Without a share object the client still works; its handles just don't exchange DNS results
    // and TLS sessions. The lock callbacks are set before any data is shared, and their user
    // pointer stays valid because Impl lives on the heap.
    if (impl_->share != nullptr) {
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

CurlClient::~CurlClient() {
    if (!impl_) return;
    // Handles go before the share: a reset leaves them attached to it, and libcurl refuses to
    // clean up a share still in use. No send may be running at this point.
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
    if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

const ClientOptions& CurlClient::options() const { return impl_->options; }

expected<Response, Error> CurlClient::send(const Request& request, const BodySink& sink) const {
    const ClientOptions& o = impl_->options;
    // All checks come before the lease, so a malformed request fails as InvalidRequest without
    // touching the pool or the network.
    if (!is_token(request.method)) return unexpected(invalid("invalid request method"));
    for (const Header& h : request.headers) {
        if (!is_token(h.name)) return unexpected(invalid("invalid header name"));
        // The value is left out of the description on purpose: it may be a secret.
        if (!header_value_allowed(h.value)) {
            return unexpected(invalid("header " + h.name + " holds a control character"));
        }
    }
    if (!header_value_allowed(o.user_agent)) return unexpected(invalid("user agent holds a control character"));
    if (!has_web_scheme(request.url)) return unexpected(invalid("only http and https addresses are allowed"));

    Impl::Lease handle(*impl_);
    if (handle.get() == nullptr) return unexpected(Error{ErrorKind::Network, "cannot create a libcurl handle"});
    CURL* h = handle.get();

    Response response;
    Transfer transfer;
    transfer.cancel = request.cancel;
    transfer.max_body_bytes = o.max_body_bytes;
    if (sink)
        transfer.sink = &sink;
    else
        transfer.body = &response.body;

    // Starts empty so that the error path can tell whether libcurl wrote a message of its own.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl's default write callback prints the body to standard output: always set ours.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl skips the progress callback unless this is 0, and cancellation depends on that
    // callback.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);

    // For each of these limits, zero sets no option and leaves libcurl's default in force.
    if (o.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    }
    if (o.request_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
    }
    if (o.stall_timeout.count() > 0) {
        // Fails the transfer when it stays below 1 byte per second for the given time. This count
        // is passed as seconds, unlike the two millisecond limits above.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
    }
    if (o.idle_connection_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);  // one live connection per pooled handle
    // An answer that announces a longer body is refused before the body is read.
    curl_easy_setopt(
        h, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(o.max_body_bytes, std::numeric_limits<curl_off_t>::max())));
    switch (o.redirects) {
        case Redirects::Refuse: curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L); break;
        case Redirects::Follow:
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
            break;
        case Redirects::FollowHttpsOnly:
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
            break;
    }
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // NOBODY, unlike a mere change of method name, tells libcurl not to wait for a body after
        // the headers.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets a body hold zero bytes. POSTFIELDS does not copy, so request.body
        // must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // CURLOPT_POST turns the request into a POST; this puts back the caller's method, for
        // example for a GET with a body.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CurlHeaders headers;
    for (const Header& hd : request.headers) {
        if (!headers.add(hd.name + ": " + hd.value)) {
            return unexpected(Error{ErrorKind::Network, "out of memory building headers"});
        }
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!headers.add("Expect:")) return unexpected(Error{ErrorKind::Network, "out of memory building headers"});
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
        ErrorKind kind = kind_of(rc);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
            // The first address was checked above, so a followed redirect pointed elsewhere.
            kind = ErrorKind::Network;
            message = "redirect refused (" + message + ")";
        }
        // Stays 0 when no status line arrived, so a caller can tell a failure before the answer
        // from one during its body.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        Error error{kind, std::move(message), status};
        error.reach = reach_of(h, rc);
        // The later tests win: cancelled over too large, too large over a refusing sink, and each
        // of them over libcurl's own error. The replacements are new Error objects, so the reach
        // set above is not carried over.
        if (transfer.sink_refused) error = Error{ErrorKind::Aborted, "the receiver refused the body", status};
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            error = Error{ErrorKind::TooLarge,
                          "the answer body is larger than the limit of " + size_text(o.max_body_bytes), status};
        }
        if (transfer.cancelled) error = Error{ErrorKind::Aborted, "request cancelled", status};
        return unexpected(std::move(error));
    }
    // An HTTP error status is no failure here: a 404 returns a Response with status 404, and the
    // caller has to test it.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* final_url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url != nullptr) {
        // The string belongs to the handle, so it is copied before the lease gives the handle
        // back.
        response.final_url = final_url;
    }
    return response;
}

// Each call of the factory builds a separate client with its own pool and share.
ClientFactory curl_clients() {
    return
        [](const ClientOptions& options) -> std::unique_ptr<Client> { return std::make_unique<CurlClient>(options); };
}

}  // namespace voxtera::http
