#pragma once
// One private connection to the session bus for talking to the desktop portal: bounded method
// calls, the request/response exchange the portal answers most calls with, signal subscriptions
// and the portal's presence on the bus.

#include "portal/glib_loop.hpp"

#include <voxtera/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace voxtera::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Why a call gave no answer.
struct Failure {
    enum class Kind {
        Missing,   // the portal, or the interface or method, does not exist here
        Refused,   // the user said no (response 1)
        Failed,    // the portal reported a failure (response 2, or an error reply)
        TimedOut,  // no answer within the limit
        Unanswered,  // the request was made but its response (the user's answer) did not come in time
        Stopped,   // the caller stopped waiting (the owner is shutting down)
    };
    Kind kind = Kind::Failed;
    std::string text;
};

template <typename T>
using Result = expected<T, Failure>;

// The answer of a portal request (the Request::Response signal): code 0, with its results.
struct Response {
    Variant results;  // a{sv}
};

struct Limits {
    // A method call's reply.
    std::chrono::milliseconds call{10000};
    // The response of a request that asks the user nothing.
    std::chrono::milliseconds response{10000};
    // The response of a request that may show the user a dialog.
    std::chrono::milliseconds consent{std::chrono::minutes(3)};
};

class Bus {
public:
    // A new connection of its own to the bus at `address` (empty: the session bus), its signals
    // delivered on a loop named `loop_name`.
    static Result<std::unique_ptr<Bus>> open(const std::string& address, const std::string& loop_name);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& unique_name() const { return unique_name_; }
    // A token not used before on this connection ("voxtera_<prefix><n>").
    std::string new_token(const char* prefix);
    // The object paths the portal gives a request or a session made with `token`.
    std::string request_path(const std::string& token) const;
    std::string session_path(const std::string& token) const;

    // Calls a portal method (`args` may be floating; it is consumed). Waits at most `limit`, or
    // until `stop` is requested.
    // `path` is the object called (default: the portal's own).
    Result<Variant> call(const char* interface, const char* method, GVariant* args, const GVariantType* reply,
                         std::chrono::milliseconds limit, const std::stop_token& stop, const char* path = kPortalPath);
    // Calls a method that answers through a Request object: listens for the response on the
    // handle path first, then calls with `make_args(handle_token)`, then waits at most
    // `response_limit` for the response. Response 1 is Refused, 2 Failed; a request that times
    // out is closed.
    Result<Response> request(const char* interface, const char* method,
                             const std::function<GVariant*(const std::string& handle_token)>& make_args,
                             std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit,
                             const std::stop_token& stop);
    // Names the application to the portal (the host registry), before any other call on this
    // connection. Success also where the portal has no registry or refuses the name (then told as
    // "<log_tag> Portal host registry: ..."): the portal may know the application otherwise. Fails
    // only when stopped or when the portal does not answer within `limit`.
    Result<void> register_app(const std::string& app_id, const char* log_tag, std::chrono::milliseconds limit,
                              const std::stop_token& stop);
    // `interface`'s CreateSession request with `session_token` as the session's handle token: the
    // session's object path, or why there is none (a response without a handle is Failed).
    // `extra` (a{sv}, may be floating; consumed) adds options of the interface's own.
    Result<std::string> create_session(const char* interface, const std::string& session_token,
                                       std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit,
                                       const std::stop_token& stop, GVariant* extra = nullptr);
    // A property of the portal object (a `version`, say).
    Result<Variant> property(const char* interface, const char* name, std::chrono::milliseconds limit,
                             const std::stop_token& stop);

    // Signals from the portal, delivered on this connection's own thread; `path` null for any.
    unsigned subscribe(const char* interface, const char* member, const char* path,
                       std::function<void(GVariant* parameters)> callback);
    void unsubscribe(unsigned id);
    // Called (on this connection's thread) with true when the portal's name gets an owner and
    // false when its owner goes away (a restart is the one, then the other).
    unsigned watch_portal(std::function<void(bool present)> callback);
    // Whether the portal's name has an owner now.
    Result<bool> portal_present(std::chrono::milliseconds limit, const std::stop_token& stop);
    // Asks the bus to start the portal (D-Bus activation) and waits for it as long as the bus's own
    // activation limit allows, or until `stop`. Success when it runs (already or now).
    Result<void> start_portal(const std::stop_token& stop);
    // Called (on this connection's thread) when a name in `name_space` ("a.b" covers "a.b" and
    // "a.b.c") changes owner: the name, and whether it had an owner and has one now.
    unsigned watch_names(const char* name_space,
                         std::function<void(const std::string& name, bool had_owner, bool has_owner)> callback);

private:
    Bus() = default;

    std::unique_ptr<GlibLoop> loop_;
    GDBusConnection* connection_ = nullptr;
    std::string unique_name_;
    std::string path_part_;  // the unique name as an object path element
    std::mutex mutex_;
    unsigned next_token_ = 0;
    std::vector<unsigned> subscriptions_;
};

// The text of a D-Bus error without its remote-error prefix.
std::string error_text(const GError* error);

}  // namespace voxtera::portal
