/*
 * Talks to the desktop portal over a bus connection of its own: blocking method calls, the
 * portal's request and response exchange, and signal subscriptions. Calls block the calling
 * thread, while signals are delivered through the bus's GLib loop; a request joins the two by
 * subscribing to the response, making the call and then sleeping until the signal handler fills a
 * shared slot. A request must therefore not run on the loop's own thread, where its response could
 * not be delivered. GLib errors are sorted into failure kinds, so that callers can tell a stop, a
 * timeout and an absent service apart. The mutex guards the token counter and the list of
 * subscriptions, and is not held across a GDBus call.
 */
#include "portal/bus.hpp"

#include <voxtera/log.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <optional>

namespace voxtera::portal {

namespace {

struct CancellableUnref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
};

// A cancellable cancelled when `stop` is requested.
class StopCancellable {
public:
    // If the stop was requested earlier, the stop callback runs right here in the constructor, so
    // the GDBus call that follows gets a cancelled cancellable and fails with the cancelled error
    // instead of waiting.
    explicit StopCancellable(const std::stop_token& stop)
        : cancellable_(g_cancellable_new()), on_stop_(stop, [c = cancellable_.get()] { g_cancellable_cancel(c); }) {}
    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, CancellableUnref> cancellable_;
    // Must stay declared after the cancellable: it is then destroyed first, and its destructor
    // waits for a callback running on another thread, so the raw pointer captured in the callback
    // is still valid whenever it is used.
    std::stop_callback<std::function<void()>> on_stop_;
};

// The limit does not bound anything here, it is just quoted in the timeout text. Cancellation is
// tested first because callers leave the text of a Stopped failure unadorned.
Failure failure_of(const GError* error, std::chrono::milliseconds limit) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {Failure::Kind::Stopped, "stopped"};
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)) {
        return {Failure::Kind::TimedOut, fmt::format("no answer within {} ms", limit.count())};
    }
    // Missing covers both a name nobody owns and a running portal that lacks the object,
    // interface, method or property asked for.
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY)) {
        return {Failure::Kind::Missing, error_text(error)};
    }
    return {Failure::Kind::Failed, error_text(error)};
}

// Where a request's response lands.
struct ResponseSlot {
    // Held through a shared pointer by the waiting request and by the signal handler, so a
    // response that arrives after the request gave up still writes into live memory. An empty code
    // means that no response has come yet; code and results are written together under the mutex.
    // The condition variable is the "any" kind because its wait accepts a stop token.
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::uint32_t> code;
    Variant results;
};

}  // namespace

std::string error_text(const GError* error) {
    if (error == nullptr) return "unknown error";
    std::string text = error->message != nullptr ? error->message : "unknown error";
    if (text.starts_with("GDBus.Error:")) {
        // "GDBus.Error:org.example.Error.Name: message"
        if (const auto colon = text.find(": "); colon != std::string::npos) {
            // The prefix is 12 characters long and its own colon is not followed by a space, so
            // the first ": " found ends the error's name. The example above becomes "message
            // (org.example.Error.Name)". The name has to stay in the text: register_app searches
            // for "ServiceUnknown" in it.
            text = text.substr(colon + 2) + " (" + text.substr(12, colon - 12) + ")";
        }
    }
    return text;
}

// An empty address means the session bus, looked up through GLib. Failing to find the bus and
// failing to connect to it are both reported as Missing. When the connection fails, the half-built
// object is destroyed on return, which its destructor allows for.
Result<std::unique_ptr<Bus>> Bus::open(const std::string& address, const std::string& loop_name) {
    GError* raw = nullptr;
    std::string where = address;
    if (where.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        if (found == nullptr) {
            ErrorPtr error(raw);
            return unexpected(Failure{Failure::Kind::Missing, "no session bus: " + error_text(error.get())});
        }
        where = found;
        g_free(found);
    }
    auto bus = std::unique_ptr<Bus>(new Bus());
    bus->loop_ = std::make_unique<GlibLoop>(loop_name);
    // A private connection rather than GLib's shared one, so closing it in the destructor disturbs
    // no other user of the bus in this process. The message-bus flag makes GDBus say hello to the
    // bus, which is what yields the unique name read below.
    bus->connection_ = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (bus->connection_ == nullptr) {
        ErrorPtr error(raw);
        return unexpected(Failure{Failure::Kind::Missing, "cannot connect to the session bus: " + error_text(raw)});
    }
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus->connection_, FALSE);
    const char* name = g_dbus_connection_get_unique_name(bus->connection_);
    bus->unique_name_ = name != nullptr ? name : "";
    // Puts the unique name into the form the portal uses in its object paths: ":1.42" becomes
    // "1_42".
    for (char c : bus->unique_name_) {
        if (c == ':') continue;
        bus->path_part_ += c == '.' ? '_' : c;
    }
    return bus;
}

Bus::~Bus() {
    // A connection that was never made has nothing to end.
    if (connection_ == nullptr) return;
    // The list is taken out under the lock and worked through without it. The order after that
    // matters: subscriptions end first, then the connection is closed, then the loop is destroyed
    // while the connection's reference is still held, and that reference is dropped last.
    std::vector<unsigned> ids;
    {
        std::lock_guard lock(mutex_);
        ids.swap(subscriptions_);
    }
    for (unsigned id : ids) g_dbus_connection_signal_unsubscribe(connection_, id);
    // Leaving the bus ends our sessions with the portal.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    loop_.reset();
    g_object_unref(connection_);
}

// The counter is shared by all prefixes, so no token repeats on this connection whatever the
// prefix. With the counter at 4, the prefix "r" gives "voxtera_r5".
std::string Bus::new_token(const char* prefix) {
    std::lock_guard lock(mutex_);
    return fmt::format("voxtera_{}{}", prefix, ++next_token_);
}

// Predicts the object path on which the portal will answer, so that request() can listen there
// before it calls. For the unique name ":1.42" and the token "voxtera_r5" it ends in
// "/request/1_42/voxtera_r5".
std::string Bus::request_path(const std::string& token) const {
    return fmt::format("{}/request/{}/{}", kPortalPath, path_part_, token);
}

std::string Bus::session_path(const std::string& token) const {
    return fmt::format("{}/session/{}/{}", kPortalPath, path_part_, token);
}

// Blocks until the reply, the limit or a stop. A floating args value is consumed by GDBus, so the
// caller must not release it. A reply whose type differs from the expected one comes back as an
// error, so callers can unpack a successful answer without checking its type again.
Result<Variant> Bus::call(const char* interface, const char* method, GVariant* args, const GVariantType* reply,
                          std::chrono::milliseconds limit, const std::stop_token& stop, const char* path) {
    StopCancellable cancel(stop);
    GError* raw = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(connection_, kPortalName, path, interface, method, args, reply,
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), cancel.get(), &raw);
    if (answer == nullptr) {
        ErrorPtr error(raw);
        Failure f = failure_of(raw, limit);
        if (f.kind != Failure::Kind::Stopped) f.text = fmt::format("{}.{}: {}", interface, method, f.text);
        return unexpected(std::move(f));
    }
    return Variant(answer);
}

Result<void> Bus::register_app(const std::string& app_id, const char* log_tag, std::chrono::milliseconds limit,
                               const std::stop_token& stop) {
    auto registered =
        call("org.freedesktop.host.portal.Registry", "Register",
             g_variant_new("(s@a{sv})", app_id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
             G_VARIANT_TYPE("()"), limit, stop);
    if (registered) return {};
    const Failure& f = registered.error();
    // Just these two kinds fail the registration. Anything else ends in success, with or without a
    // log line, and the session is set up regardless.
    if (f.kind == Failure::Kind::Stopped || f.kind == Failure::Kind::TimedOut) return unexpected(f);
    // An older portal has no registry (it knows the application otherwise); a refusal leaves the
    // application unnamed, which the portal may or may not accept.
    if (f.kind != Failure::Kind::Missing || f.text.find("ServiceUnknown") == std::string::npos) {
        log::line("{} Portal host registry: {}", log_tag, f.text);
    }
    return {};
}

Result<std::string> Bus::create_session(const char* interface, const std::string& session_token,
                                        std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit,
                                        const std::stop_token& stop, GVariant* extra) {
    // Held for the whole function because the entries are read later, inside the argument builder
    // that request() calls once it has made its token.
    const Variant owned_extra = own(extra);
    auto created = request(
        interface, "CreateSession",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
            if (owned_extra.get() != nullptr) {
                GVariantIter it;
                g_variant_iter_init(&it, owned_extra.get());
                const char* key = nullptr;
                GVariant* value = nullptr;
                // The key is borrowed from the dictionary, but the value comes with a new
                // reference on each round, hence the unref after the builder has taken its own.
                while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
                    g_variant_builder_add(&b, "{sv}", key, value);
                    g_variant_unref(value);
                }
            }
            return g_variant_new("(@a{sv})", g_variant_builder_end(&b));
        },
        call_limit, response_limit, stop);
    if (!created) return unexpected(created.error());
    // The handle is accepted as an object path or as a plain string; a lookup with the wrong type
    // simply returns false and the next is tried. The pointer borrows from the results, so it is
    // copied into a string before they go. An empty handle counts as none.
    const char* handle = nullptr;
    if (g_variant_lookup(created->results.get(), "session_handle", "&o", &handle) ||
        g_variant_lookup(created->results.get(), "session_handle", "&s", &handle)) {
        if (handle != nullptr && *handle != '\0') return std::string(handle);
    }
    const std::string name(interface);
    // Shortens the interface to its last part: "org.freedesktop.portal.RemoteDesktop" gives
    // "RemoteDesktop.CreateSession: ...". A name without a dot is kept whole, since npos + 1 wraps
    // to 0.
    return unexpected(Failure{Failure::Kind::Failed,
                              name.substr(name.rfind('.') + 1) + ".CreateSession: no session handle in the response"});
}

// The method's reply merely names a request object; the real answer is that object's Response
// signal. The two waits have separate limits, so the whole can take up to their sum. No reply to
// the call is TimedOut, while a reply without a later response is Unanswered.
Result<Response> Bus::request(const char* interface, const char* method,
                              const std::function<GVariant*(const std::string&)>& make_args,
                              std::chrono::milliseconds call_limit, std::chrono::milliseconds response_limit,
                              const std::stop_token& stop) {
    const std::string token = new_token("r");
    std::string path = request_path(token);
    auto slot = std::make_shared<ResponseSlot>();
    auto listen = [&](const std::string& at) {
        return subscribe("org.freedesktop.portal.Request", "Response", at.c_str(), [slot](GVariant* parameters) {
            // Anything but the documented arguments is no answer.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            std::uint32_t code = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            std::lock_guard lock(slot->mutex);
            // The first response wins. A further one is dropped, and its dictionary released,
            // because unpacking with "@" handed over a reference.
            if (slot->code) {
                g_variant_unref(results);
                return;
            }
            slot->code = code;
            slot->results = Variant(results);
            slot->changed.notify_all();
        });
    };
    // Subscribes before calling, because the portal may send the response as soon as it has the
    // call, and a signal nobody listens for is lost.
    unsigned id = listen(path);
    auto handle = call(interface, method, make_args(token), G_VARIANT_TYPE("(o)"), call_limit, stop);
    if (!handle) {
        unsubscribe(id);
        return unexpected(handle.error());
    }
    const char* returned = nullptr;
    g_variant_get(handle->get(), "(&o)", &returned);
    if (path != returned) {
        // A portal that does not follow the handle token answers on its own path.
        unsubscribe(id);
        path = returned;
        id = listen(path);
    }
    std::optional<std::uint32_t> code;
    Variant results;
    {
        std::unique_lock lock(slot->mutex);
        // Wakes on a response, on the limit or on a stop. The predicate is tested before sleeping
        // too, so a response that came during the call is picked up at once.
        slot->changed.wait_for(lock, stop, response_limit, [&] { return slot->code.has_value(); });
        code = slot->code;
        results = std::move(slot->results);
    }
    unsubscribe(id);
    // No code means the limit passed or a stop was requested. The Close is sent without a callback
    // and its reply is not awaited, so a stop is not held up by it.
    if (!code) {
        // Nobody is waiting for it any more: the portal may drop its dialog.
        g_dbus_connection_call(connection_, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(call_limit.count()), nullptr,
                               nullptr, nullptr);
        if (stop.stop_requested()) return unexpected(Failure{Failure::Kind::Stopped, "stopped"});
        return unexpected(Failure{Failure::Kind::Unanswered, fmt::format("{}.{}: no response within {} ms",
                                                                         interface, method, response_limit.count())});
    }
    // Code 0 is success and 1 is the user's cancellation. Other codes, such as 2, become Failed,
    // so a caller can tell a user who declined from a portal that gave up.
    if (*code == 1) {
        return unexpected(
            Failure{Failure::Kind::Refused, fmt::format("{}.{}: cancelled by the user", interface, method)});
    }
    if (*code != 0) {
        return unexpected(
            Failure{Failure::Kind::Failed, fmt::format("{}.{}: the portal answered {}", interface, method, *code)});
    }
    return Response{std::move(results)};
}

Result<Variant> Bus::property(const char* interface, const char* name, std::chrono::milliseconds limit,
                              const std::stop_token& stop) {
    StopCancellable cancel(stop);
    GError* raw = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), cancel.get(), &raw);
    if (answer == nullptr) {
        ErrorPtr error(raw);
        // The properties of an interface the object lacks are "invalid arguments".
        if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) {
            return unexpected(Failure{Failure::Kind::Missing, fmt::format("{}: {}", interface, error_text(raw))});
        }
        return unexpected(failure_of(raw, limit));
    }
    GVariant* value = nullptr;
    // Unpacking the variant box gives a new reference to the inner value, so the answer can be
    // released before the value is handed on.
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return Variant(value);
}

// Hears signals sent by the portal's name alone, and passes on just their parameters. The id is
// recorded so that the destructor can end subscriptions that were not ended before.
unsigned Bus::subscribe(const char* interface, const char* member, const char* path,
                        std::function<void(GVariant*)> callback) {
    const unsigned id =
        subscribe_signal(*loop_, connection_, kPortalName, interface, member, path, nullptr,
                         [callback = std::move(callback)](const char*, const char*, GVariant* p) { callback(p); });
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(id);
    return id;
}

void Bus::unsubscribe(unsigned id) {
    {
        // Taken off the list before GDBus is told, so the destructor will not unsubscribe the same
        // id a second time.
        std::lock_guard lock(mutex_);
        std::erase(subscriptions_, id);
    }
    g_dbus_connection_signal_unsubscribe(connection_, id);
}

// Subscribes directly rather than through subscribe(), because this signal comes from the bus
// itself and not from the portal.
unsigned Bus::watch_portal(std::function<void(bool)> callback) {
    const unsigned id = subscribe_signal(*loop_, connection_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
                                         [callback = std::move(callback)](const char*, const char*, GVariant* p) {
                                             const char* name = nullptr;
                                             const char* before = nullptr;
                                             const char* after = nullptr;
                                             g_variant_get(p, "(&s&s&s)", &name, &before, &after);
                                             // An empty string stands for no owner, and the two
                                             // tests are independent. A portal that appears gives
                                             // one call with true, one that leaves gives one with
                                             // false, and a direct change from ":1.5" to ":1.9"
                                             // gives false and then true, so a restart is always
                                             // seen as a loss first.
                                             if (before != nullptr && *before != '\0') callback(false);
                                             if (after != nullptr && *after != '\0') callback(true);
                                         });
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(id);
    return id;
}

Result<void> Bus::start_portal(const std::stop_token& stop) {
    StopCancellable cancel(stop);
    GError* raw = nullptr;
    // No limit of our own: the bus answers once the service runs, or fails it at its activation
    // limit.
    GVariant* answer = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel.get(),
        &raw);
    if (answer == nullptr) {
        ErrorPtr error(raw);
        // Used for the kind alone: the text built with the zero limit is replaced on the next line
        // unless the failure is a stop, whose text does not mention the limit.
        Failure f = failure_of(raw, std::chrono::milliseconds(0));
        if (f.kind != Failure::Kind::Stopped) f.text = "starting the desktop portal: " + error_text(raw);
        return unexpected(std::move(f));
    }
    // The number in the answer tells a service just started from one already running; both are
    // success here.
    g_variant_unref(answer);
    return {};
}

// The namespace match takes the given name itself and those below it:
// "org.freedesktop.impl.portal.desktop" also matches "org.freedesktop.impl.portal.desktop.gnome".
// Unlike watch_portal, a change of owner is one call, with flags for whether the name had an owner
// before and has one now, so a direct replacement arrives as true, true.
unsigned Bus::watch_names(const char* name_space, std::function<void(const std::string&, bool, bool)> callback) {
    const unsigned id = subscribe_signal(
        *loop_, connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        name_space,
        [callback = std::move(callback)](const char*, const char*, GVariant* p) {
            // The check also guarantees that the three strings below are set, which is why they
            // are read without null tests.
            if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(sss)"))) return;
            const char* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            g_variant_get(p, "(&s&s&s)", &name, &before, &after);
            callback(name, *before != '\0', *after != '\0');
        },
        G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE);
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(id);
    return id;
}

// Asks the bus and not the portal, so the question does not start a portal that is not running, as
// a method call to its name could. An absent portal is a successful answer of false; a failure
// means that the bus itself gave no answer.
Result<bool> Bus::portal_present(std::chrono::milliseconds limit, const std::stop_token& stop) {
    StopCancellable cancel(stop);
    GError* raw = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(limit.count()), cancel.get(), &raw);
    if (answer == nullptr) {
        ErrorPtr error(raw);
        return unexpected(failure_of(raw, limit));
    }
    gboolean has = FALSE;
    g_variant_get(answer, "(b)", &has);
    g_variant_unref(answer);
    return has == TRUE;
}

}  // namespace voxtera::portal
