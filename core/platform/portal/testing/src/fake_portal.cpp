#include <voxtera/portal/fake_portal.hpp>

#include "portal/glib_loop.hpp"
#include "test_bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Given to posix_spawnp, so that the daemon inherits this process's environment.
extern char** environ;

namespace voxtera::portal::testing {

namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// The host registry is newer than the interface descriptions installed here: our own short one.
constexpr const char* kRegistryXml = R"(<node>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// A file that cannot be opened gives "", which installed_interface reports as an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns a reference that the caller must release, or null with `error` set. FakePortal's
// destructor releases the ones it loaded.
GDBusInterfaceInfo* interface_from(const std::string& xml, const char* name, std::string& error) {
    GError* raw = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &raw);
    if (node == nullptr) {
        error = fmt::format("cannot read the description of {}: {}", name, raw != nullptr ? raw->message : "?");
        if (raw != nullptr) g_error_free(raw);
        return nullptr;
    }
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, name);
    // The node owns the interface description, so a reference of our own is taken before the node
    // is released; otherwise `info` would point to freed memory.
    if (info != nullptr) g_dbus_interface_info_ref(info);
    g_dbus_node_info_unref(node);
    if (info == nullptr) error = fmt::format("no interface {} in its description", name);
    return info;
}

// Expects one file per interface, named after it, in the folder fixed at build time.
GDBusInterfaceInfo* installed_interface(const char* name, std::string& error) {
    const std::string path = fmt::format("{}/{}.xml", VOXTERA_PORTAL_INTERFACES_DIR, name);
    const std::string xml = read_file(path);
    if (xml.empty()) {
        error = "cannot read " + path;
        return nullptr;
    }
    return interface_from(xml, name, error);
}

// Turns a unique bus name into the element the portal uses in handle paths: ":1.42" becomes
// "1_42". The client works out the same path, so it can subscribe to a response before it makes
// the request.
std::string path_element(const std::string& unique_name) {
    std::string out;
    for (char c : unique_name) {
        if (c == ':') continue;
        out += c == '.' ? '_' : c;
    }
    return out;
}

// "org.freedesktop.portal.RemoteDesktop" gives "RemoteDesktop", the form used in the record and as
// the key of set_answer. A name without a dot is returned whole.
std::string short_interface(const std::string& interface) {
    const auto dot = interface.rfind('.');
    return dot == std::string::npos ? interface : interface.substr(dot + 1);
}

}  // namespace

int FakePortalRecord::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// ---- PrivateBus ----------------------------------------------------------------------------

PrivateBus::PrivateBus() {
    // The bus's configuration and service folder: nothing installed on the machine starts on it.
    char folder[] = "/tmp/voxtera-bus.XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a constant. On failure
    // folder_ and pid_ keep their defaults, and the destructor has nothing to do.
    if (::mkdtemp(folder) == nullptr) {
        error_ = "cannot make the bus's folder";
        return;
    }
    // Stored at once, so that the destructor removes the folder even if a later step fails.
    folder_ = folder;
    const std::string config = "--config-file=" + testutil::write_test_bus_config(folder_).string();
    int out[2];
    if (::pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's standard output becomes the pipe, where --print-address=1 makes it write its
    // address.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its complaints (no permission to raise its file limit, say) are not the test's.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With --nofork the spawned process is the daemon itself, so pid_ is the right one to signal
    // and wait for.
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        error_ = "cannot start dbus-daemon";
        return;
    }
    // Kept before the address is read, so that a daemon that prints none is still stopped by the
    // destructor.
    pid_ = pid;
    // Reads byte by byte up to the newline, which waits until the daemon is ready. The parent's
    // copy of the write end is closed by now, so a daemon that exits early ends the loop with an
    // empty line instead of blocking it.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) {
        error_ = "dbus-daemon printed no address";
        return;
    }
    address_ = line;
}

std::string PrivateBus::set_activation_environment(const std::map<std::string, std::string>& env) const {
    if (address_.empty()) return "no bus";
    GError* e = nullptr;
    // A connection for this one call. The message-bus flag makes GIO say Hello to the daemon,
    // without which it would not accept the call.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    std::string error;
    if (c != nullptr) {
        GVariantBuilder vars;
        g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [k, v] : env) g_variant_builder_add(&vars, "{ss}", k.c_str(), v.c_str());
        // Waits up to 10 seconds. The "@a{ss}" takes over the finished builder's floating value.
        GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                  g_variant_new("(@a{ss})", g_variant_builder_end(&vars)), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
        if (r != nullptr) g_variant_unref(r);
        g_object_unref(c);
    }
    // Holds the error of either step: the call is made only when the connection succeeded, so `e`
    // is still null at that point.
    if (e != nullptr) {
        error = e->message;
        g_error_free(e);
    }
    return error;
}

// Waits for the daemon to exit before its folder is removed, which also leaves no zombie process
// behind.
PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// ---- FakePortal ----------------------------------------------------------------------------

struct FakePortal::Impl {
    FakePortalOptions options;
    std::string error;
    // The public methods return values that the function given to run has written, so they rely on
    // run not returning before that function is done.
    GlibLoop loop{"fake portal"};
    // Null until the constructor has loaded them, and kept across restarts, since connect exports
    // the same descriptions again.
    GDBusInterfaceInfo* registry_info = nullptr;
    GDBusInterfaceInfo* shortcuts_info = nullptr;
    GDBusInterfaceInfo* remote_info = nullptr;
    GDBusInterfaceInfo* session_info = nullptr;

    // Loop thread only.
    GDBusConnection* connection = nullptr;
    // Registration ids of the interfaces exported at kPath. Session objects keep their own id in
    // Session, because they come and go one by one.
    std::vector<unsigned> objects;
    struct Session {
        std::string owner;
        std::string kind;  // "GlobalShortcuts" or "RemoteDesktop"
        unsigned object = 0;
        // A session binds once; a second BindShortcuts is answered with response 2.
        bool bound = false;
        std::vector<BoundShortcut> shortcuts;
        DeviceSelection devices;
        bool started = false;
    };
    // Keyed by the session's object path, the handle that clients pass back in their calls.
    std::map<std::string, Session> sessions;
    std::set<std::string> registered;  // callers that registered with this instance
    std::set<std::string> used;        // callers that called anything else
    // Calls left without a reply. They are kept so that disconnect can finish them, as GDBus
    // expects of an invocation it hands out.
    std::vector<GDBusMethodInvocation*> hanging;
    std::map<std::string, std::vector<BoundShortcut>> kept;  // per app id, with keeps_bindings
    std::map<std::string, std::string> app_of;               // caller -> registered app id
    // Tokens issued and not yet used. Like `kept`, they outlive disconnect, so a consent or
    // binding given before a restart is still known after it.
    std::set<std::string> valid_tokens;
    // One counter for request handles, session names and restore tokens, never set back. Token
    // numbers therefore have gaps, and a test should read tokens_issued rather than predict them.
    int next_token = 0;

    // Shared with the test thread.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    FakePortalRecord record;
    // Keyed like "RemoteDesktop.Start"; a request without an entry is granted.
    std::map<std::string, Answer> answers;
    std::optional<std::string> chosen_trigger;
    bool sends_deactivated = true;
    bool accepts_tokens = true;
    std::function<void(const KeyEvent&)> key_listener;

    Answer answer_for(const std::string& request) {
        std::lock_guard lock(mutex);
        auto it = answers.find(request);
        return it == answers.end() ? Answer::Grant : it->second;
    }
    // Changes the record under the lock and then wakes wait_until. The caller must not hold the
    // mutex, which is not recursive.
    template <typename F>
    void note(F change) {
        {
            std::lock_guard lock(mutex);
            change(record);
        }
        changed.notify_all();
    }

    bool connect();
    void disconnect();
    void method(const std::string& sender, const std::string& interface, const std::string& name, GVariant* parameters,
                GDBusMethodInvocation* invocation);
    GVariant* property(const std::string& interface, const std::string& name);
    // Returns the request handle and, unless the answer says otherwise, its response.
    void answer_request(GDBusMethodInvocation* invocation, const std::string& sender, Answer answer, GVariant* options,
                        const std::function<GVariant*(std::uint32_t& code)>& results);
    std::string open_session(const std::string& sender, const std::string& kind, GVariant* options);
    Session* session_of(const std::string& sender, const char* path, const std::string& kind);
    void emit(const std::string& destination, const char* path, const char* interface, const char* signal,
              GVariant* parameters);
};

namespace {

// GDBus calls plain functions, so this and the property getter below pass on to the Impl that was
// registered as user data.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    static_cast<FakePortal::Impl*>(user_data)->method(sender, interface, method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError**, gpointer user_data) {
    return static_cast<FakePortal::Impl*>(user_data)->property(interface, name);
}

// No setter is given, as the portal has no writable properties. The same table serves the portal's
// own object and its session objects.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {nullptr}};

}  // namespace

// Must run on the loop thread. The interfaces are exported before the name is requested, so a
// client that sees the name appear can call at once. When a later step fails, the connection and
// the objects stay until disconnect clears them.
bool FakePortal::Impl::connect() {
    GError* raw = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (connection == nullptr) {
        error = std::string("cannot connect: ") + (raw != nullptr ? raw->message : "?");
        if (raw != nullptr) g_error_free(raw);
        return false;
    }
    // With exit-on-close set, GIO would end the whole test process when the bus goes away first.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    std::vector<GDBusInterfaceInfo*> served;
    // An interface that is switched off is not exported at all, so calls to it fail on the bus as
    // they do with a portal that lacks it.
    if (options.registry) served.push_back(registry_info);
    if (options.global_shortcuts) served.push_back(shortcuts_info);
    if (options.remote_desktop) served.push_back(remote_info);
    for (GDBusInterfaceInfo* info : served) {
        const unsigned id =
            g_dbus_connection_register_object(connection, kPath, info, &kVTable, this, nullptr, nullptr);
        if (id == 0) {
            error = std::string("cannot export ") + info->name;
            return false;
        }
        objects.push_back(id);
    }
    // Flag 4 is D-Bus's "do not queue": a name owned by someone else is answered at once instead
    // of being waited for. Only reply 1, primary owner, counts as success below.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
    if (reply == nullptr) {
        error = std::string("cannot own the portal's name: ") + (raw != nullptr ? raw->message : "?");
        if (raw != nullptr) g_error_free(raw);
        return false;
    }
    std::uint32_t code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1) {
        error = fmt::format("the portal's name is taken (RequestName answered {})", code);
        return false;
    }
    // Counted only once the name is owned, so `starts` tells a test that the portal can be
    // reached.
    note([](FakePortalRecord& r) { ++r.starts; });
    return true;
}

// Makes the portal vanish as if its process had ended. Does nothing when it is already off the
// bus, so going away twice, or destroying it afterwards, is fine.
void FakePortal::Impl::disconnect() {
    if (connection == nullptr) return;
    // Answered first, while there is still a connection to send on.
    for (GDBusMethodInvocation* invocation : hanging) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "gone");
    }
    hanging.clear();
    for (auto& [path, session] : sessions) {
        if (session.object != 0) g_dbus_connection_unregister_object(connection, session.object);
    }
    sessions.clear();
    for (unsigned id : objects) g_dbus_connection_unregister_object(connection, id);
    objects.clear();
    // Closing the connection makes the daemon take the name away, which is what clients watch for.
    // Dropping the reference alone could leave it open.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    // Unique names belong to the old instance: a client has to register again with the next one
    // and is allowed to.
    registered.clear();
    used.clear();
    app_of.clear();
    // sessions_closed stays as it is, since it counts the clients' Close calls only.
    note([](FakePortalRecord& r) { r.sessions_open = 0; });
}

// Sent to one receiver rather than broadcast, so a client sees only its own sessions. The floating
// `parameters` are taken over by the call.
void FakePortal::Impl::emit(const std::string& destination, const char* path, const char* interface, const char* signal,
                            GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, destination.c_str(), path, interface, signal, parameters, nullptr);
}

GVariant* FakePortal::Impl::property(const std::string& interface, const std::string& name) {
    if (name == "version") {
        if (interface == "org.freedesktop.portal.RemoteDesktop")
            return g_variant_new_uint32(options.remote_desktop_version);
        return g_variant_new_uint32(1);
    }
    // The mask of all three device types the portal knows: keyboard 1, pointer 2 and touchscreen
    // 4.
    if (name == "AvailableDeviceTypes") return g_variant_new_uint32(7);
    return nullptr;
}

// Plays the portal's two-step exchange: the method returns a request handle, then a Response
// signal on that handle carries the outcome. `results` runs only for Grant and before this
// returns, so callers may capture locals by reference. It may still change the code to report a
// failure.
void FakePortal::Impl::answer_request(GDBusMethodInvocation* invocation, const std::string& sender, Answer answer,
                                      GVariant* options_dict,
                                      const std::function<GVariant*(std::uint32_t& code)>& results) {
    if (answer == Answer::Hang) {
        hanging.push_back(invocation);
        return;
    }
    const char* token = nullptr;
    // The fallback name is used when the client sent no handle_token. The counter moves on either
    // way.
    std::string handle_token = fmt::format("fake{}", ++next_token);
    if (options_dict != nullptr && g_variant_lookup(options_dict, "handle_token", "&s", &token)) handle_token = token;
    // Sender ":1.42" with token "t7" gives /org/freedesktop/portal/desktop/request/1_42/t7.
    const std::string handle = fmt::format("{}/request/{}/{}", kPath, path_element(sender), handle_token);
    // Sent before the signal, so the client has the handle when the response comes. The reply uses
    // up the invocation, which must not be touched after this.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (answer == Answer::Silent) return;
    // Grant is 0 and Refuse 1; Fail is what remains and gives 2.
    std::uint32_t code = answer == Answer::Grant ? 0 : answer == Answer::Refuse ? 1 : 2;
    GVariant* body = code == 0 ? results(code) : nullptr;
    // The signal needs a dictionary whatever the outcome, so a refusal, a failure or a null result
    // carries an empty one.
    if (body == nullptr) body = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    emit(sender, handle.c_str(), "org.freedesktop.portal.Request", "Response", g_variant_new("(u@a{sv})", code, body));
}

// Called from the results of CreateSession, so a refused or silent request leaves no session
// behind.
std::string FakePortal::Impl::open_session(const std::string& sender, const std::string& kind, GVariant* options_dict) {
    const char* token = nullptr;
    std::string session_token = fmt::format("fakesession{}", ++next_token);
    if (g_variant_lookup(options_dict, "session_handle_token", "&s", &token)) session_token = token;
    const std::string path = fmt::format("{}/session/{}/{}", kPath, path_element(sender), session_token);
    Session s;
    s.owner = sender;
    s.kind = kind;
    // Each session is an object of its own on the bus, so that the client can call Close on its
    // path.
    s.object =
        g_dbus_connection_register_object(connection, path.c_str(), session_info, &kVTable, this, nullptr, nullptr);
    sessions[path] = std::move(s);
    note([](FakePortalRecord& r) { ++r.sessions_open; });
    return path;
}

// Null unless the session exists, belongs to the caller and is of the expected kind, so one client
// cannot use another's handle. The pointer goes into the map and is good until that session is
// erased.
FakePortal::Impl::Session* FakePortal::Impl::session_of(const std::string& sender, const char* path,
                                                        const std::string& kind) {
    auto it = sessions.find(path);
    if (it == sessions.end() || it->second.owner != sender || it->second.kind != kind) return nullptr;
    return &it->second;
}

// Takes the calls to all exported interfaces, on the loop thread. Each branch has to answer the
// invocation once or put it in `hanging`; a call that no branch knows gets UnknownMethod at the
// end.
void FakePortal::Impl::method(const std::string& sender, const std::string& interface, const std::string& name,
                              GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string call = short_interface(interface) + "." + name;
    // Recorded before anything is decided, so calls that are refused or left hanging show up too.
    // The two lists grow together: callers[i] made calls[i].
    note([&](FakePortalRecord& r) {
        r.calls.push_back(call);
        r.callers.push_back(sender);
    });
    // Checked for all calls and before any state changes, so a hanging call leaves sessions and
    // tokens untouched. This also covers the calls that have no response signal, such as Register
    // and Close.
    if (answer_for(call) == Answer::Hang) {
        hanging.push_back(invocation);
        return;
    }
    auto fail = [&](const char* message) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", message);
    };

    if (call == "Registry.Register") {
        // A connection registers once and before its other calls, otherwise it is refused. Reading
        // a property does not count as use, because it does not pass through this method.
        if (registered.count(sender) || used.count(sender)) {
            fail("Connection already associated with an application ID");
            return;
        }
        const char* app_id = nullptr;
        // "&s" borrows the text from the parameters, and the null leaves the options out.
        g_variant_get(parameters, "(&s@a{sv})", &app_id, nullptr);
        registered.insert(sender);
        app_of[sender] = app_id;
        note([&](FakePortalRecord& r) { r.registered_app_ids.emplace_back(app_id); });
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Reached by all calls but Register, whether they succeed or not.
    used.insert(sender);

    if (call == "Session.Close") {
        // Close has no arguments: the object it was called on names the session.
        const char* path = g_dbus_method_invocation_get_object_path(invocation);
        auto it = sessions.find(path);
        // Closing an unknown session, or another client's, is answered like a success but counts
        // nothing.
        if (it != sessions.end() && it->second.owner == sender) {
            // The registration id is stored in the entry, so the object is withdrawn before the
            // entry is erased.
            g_dbus_connection_unregister_object(connection, it->second.object);
            sessions.erase(it);
            note([](FakePortalRecord& r) {
                ++r.sessions_closed;
                --r.sessions_open;
            });
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }

    // Shared by both portal interfaces. The interface's short name becomes the session's kind,
    // which session_of checks later.
    if (name == "CreateSession") {
        GVariant* opts = nullptr;
        g_variant_get(parameters, "(@a{sv})", &opts);
        // "@a{sv}" hands out a reference, which `owned` holds while the results below still read
        // `opts`.
        Variant owned(opts);
        const std::string kind = short_interface(interface);
        answer_request(invocation, sender, answer_for(call), opts, [&](std::uint32_t&) {
            const std::string path = open_session(sender, kind, opts);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_object_path(path.c_str()));
            return g_variant_builder_end(&b);
        });
        return;
    }

    // Both calls answer with the session's list of shortcuts and differ in how it is filled.
    if (call == "GlobalShortcuts.BindShortcuts" || call == "GlobalShortcuts.ListShortcuts") {
        const char* path = nullptr;
        GVariant* shortcuts = nullptr;
        GVariant* opts = nullptr;
        if (name == "BindShortcuts") {
            g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &path, &shortcuts, nullptr, &opts);
        } else {
            g_variant_get(parameters, "(&o@a{sv})", &path, &opts);
        }
        Variant owned_shortcuts(shortcuts);
        Variant owned_opts(opts);
        Session* session = session_of(sender, path, "GlobalShortcuts");
        if (session == nullptr) {
            fail("Invalid session");
            return;
        }
        answer_request(invocation, sender, answer_for(call), opts, [&](std::uint32_t& code) -> GVariant* {
            if (name == "BindShortcuts") {
                if (session->bound) {
                    // The code changes from 0 to 2, and the null makes answer_request send an
                    // empty dictionary with it.
                    code = 2;  // a session binds once
                    return nullptr;
                }
                session->bound = true;
                std::optional<std::string> chosen;
                {
                    // Binding stands for the dialog in which the user picks a key, so the choice
                    // is read and the dialog counted under one lock.
                    std::lock_guard lock(mutex);
                    chosen = chosen_trigger;
                    ++record.consent_dialogs;
                }
                GVariantIter it;
                g_variant_iter_init(&it, shortcuts);
                const char* id = nullptr;
                GVariant* props = nullptr;
                // Each round borrows the id and takes a new reference to the properties, which
                // `owned` releases.
                while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
                    Variant owned(props);
                    BoundShortcut b;
                    b.id = id;
                    const char* text = nullptr;
                    if (g_variant_lookup(props, "description", "&s", &text)) b.description = text;
                    if (g_variant_lookup(props, "preferred_trigger", "&s", &text)) b.preferred_trigger = text;
                    // The test's choice wins over the preferred trigger, and without either the
                    // trigger is "". With "F9" chosen and "F8" preferred, the shortcut gets "F9".
                    b.trigger = chosen.value_or(b.preferred_trigger.value_or(std::string()));
                    session->shortcuts.push_back(b);
                    note([&](FakePortalRecord& r) { r.bound.push_back(b); });
                }
                // Kept by app id and not by caller, because a client that connects again has a new
                // unique name. An unregistered caller has no app id, so nothing is kept for it.
                if (options.keeps_bindings && app_of.count(sender)) kept[app_of[sender]] = session->shortcuts;
            } else if (options.keeps_bindings && session->shortcuts.empty() && app_of.count(sender)) {
                // An empty session takes over what the application bound earlier. It then counts
                // as bound, so a BindShortcuts on it is answered with 2.
                session->shortcuts = kept[app_of[sender]];
                session->bound = !session->shortcuts.empty();
            }
            // The answer holds the whole list. trigger_description is the key the portal settled
            // on, which may differ from the one preferred.
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            for (const auto& s : session->shortcuts) {
                GVariantBuilder props;
                g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
                g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(s.trigger.c_str()));
                g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&props));
            }
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_builder_end(&list));
            return g_variant_builder_end(&b);
        });
        return;
    }

    // SelectDevices stores what the client asks for in the session, and Start turns it into the
    // grant.
    if (call == "RemoteDesktop.SelectDevices" || call == "RemoteDesktop.Start") {
        const char* path = nullptr;
        GVariant* opts = nullptr;
        if (name == "Start") {
            g_variant_get(parameters, "(&o&s@a{sv})", &path, nullptr, &opts);
        } else {
            g_variant_get(parameters, "(&o@a{sv})", &path, &opts);
        }
        Variant owned(opts);
        Session* session = session_of(sender, path, "RemoteDesktop");
        if (session == nullptr) {
            fail("Invalid session");
            return;
        }
        if (name == "SelectDevices") {
            DeviceSelection d;
            std::uint32_t u = 0;
            const char* text = nullptr;
            if (g_variant_lookup(opts, "types", "u", &u)) d.types = u;
            if (g_variant_lookup(opts, "persist_mode", "u", &u)) d.persist_mode = u;
            if (g_variant_lookup(opts, "restore_token", "&s", &text)) d.restore_token = text;
            // Recorded as asked, before version 1 strips the fields below, so a test can see what
            // the client sent to an old portal.
            note([&](FakePortalRecord& r) { r.device_selections.push_back(d); });
            // A version 1 portal knows nothing of persistence.
            if (options.remote_desktop_version < 2) {
                d.persist_mode.reset();
                d.restore_token.reset();
            }
            // Replaces an earlier selection; Start reads the last one.
            session->devices = d;
            answer_request(invocation, sender, answer_for(call), opts,
                           [](std::uint32_t&) { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); });
            return;
        }
        // Start: a token given back and honoured skips the user's consent.
        bool restored = false;
        // erase returns 1 only for a token that was issued and not yet used. It takes the token
        // out even when accepts_tokens is false, which makes it single use either way.
        if (session->devices.restore_token && valid_tokens.erase(*session->devices.restore_token) > 0) {
            std::lock_guard lock(mutex);
            restored = accepts_tokens;
        }
        // An honoured token is granted even when the test set Start to Refuse or Silent, as the
        // user is not asked. Hang still applies, having been handled further up.
        const Answer answer = restored ? Answer::Grant : answer_for(call);
        if (!restored) note([](FakePortalRecord& r) { ++r.consent_dialogs; });
        answer_request(invocation, sender, answer, opts, [&](std::uint32_t&) {
            session->started = true;
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            // Grants exactly the types asked for, or all three (7) when none were named.
            g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(session->devices.types.value_or(7)));
            // A new token is issued at each granted Start that asked for persistence, also after a
            // restored one, since the old token is spent.
            if (options.remote_desktop_version >= 2 && session->devices.persist_mode.value_or(0) != 0) {
                const std::string token = fmt::format("restore-{}", ++next_token);
                valid_tokens.insert(token);
                note([&](FakePortalRecord& r) { r.tokens_issued.push_back(token); });
                g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
            }
            return g_variant_builder_end(&b);
        });
        return;
    }

    if (call == "RemoteDesktop.NotifyKeyboardKeysym" || call == "RemoteDesktop.NotifyKeyboardKeycode") {
        const char* path = nullptr;
        std::int32_t key = 0;
        std::uint32_t state = 0;
        // Both calls have the same signature: session, options, the key and its state (1 pressed,
        // 0 released). The options are skipped.
        g_variant_get(parameters, "(&o@a{sv}iu)", &path, nullptr, &key, &state);
        Session* session = session_of(sender, path, "RemoteDesktop");
        // Keys before a granted Start are refused, as is a session the portal has closed or
        // forgotten in a restart.
        if (session == nullptr || !session->started) {
            fail("Session is not started");
            return;
        }
        // A keycode is accepted but goes neither to the listener nor into `keys`.
        if (name == "NotifyKeyboardKeysym") {
            std::function<void(const KeyEvent&)> listener;
            {
                // The listener is copied and then called without the lock, so it may itself call
                // record() or a setter without blocking on the mutex.
                std::lock_guard lock(mutex);
                listener = key_listener;
            }
            // Called before the key is recorded, so a test that waits for the key in the record
            // knows that the listener has finished with it.
            if (listener) listener({key, state});
            note([&](FakePortalRecord& r) { r.keys.push_back({key, state}); });
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }

    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "not served by the fake portal");
}

// Loads the interface descriptions and then connects on the loop thread. The first failure skips
// the remaining steps and is what error() returns.
FakePortal::FakePortal(FakePortalOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.options = std::move(options);
    // Without an address the session bus of the environment is used. If that is not set either,
    // connecting fails and error() says so.
    if (d.options.bus_address.empty()) {
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) d.options.bus_address = a;
    }
    d.registry_info = interface_from(kRegistryXml, "org.freedesktop.host.portal.Registry", d.error);
    if (d.error.empty()) d.shortcuts_info = installed_interface("org.freedesktop.portal.GlobalShortcuts", d.error);
    if (d.error.empty()) d.remote_info = installed_interface("org.freedesktop.portal.RemoteDesktop", d.error);
    if (d.error.empty()) d.session_info = installed_interface("org.freedesktop.portal.Session", d.error);
    if (!d.error.empty()) return;
    d.loop.run([&d] { d.connect(); });
}

// The exported objects are withdrawn before the descriptions they use are released. disconnect
// returns at once if the portal is already away.
FakePortal::~FakePortal() {
    impl_->loop.run([this] { impl_->disconnect(); });
    for (GDBusInterfaceInfo* info :
         {impl_->registry_info, impl_->shortcuts_info, impl_->remote_info, impl_->session_info}) {
        if (info != nullptr) g_dbus_interface_info_unref(info);
    }
}

const std::string& FakePortal::error() const { return impl_->error; }

// Holds for requests that arrive later, until it is set again; calls already hanging stay so until
// the portal leaves the bus.
void FakePortal::set_answer(const std::string& request, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[request] = answer;
}

// Affects later binds only. A shortcut already bound gets a new trigger through change_trigger.
void FakePortal::set_chosen_trigger(std::optional<std::string> trigger) {
    std::lock_guard lock(impl_->mutex);
    impl_->chosen_trigger = std::move(trigger);
}

void FakePortal::set_sends_deactivated(bool sends) {
    std::lock_guard lock(impl_->mutex);
    impl_->sends_deactivated = sends;
}

void FakePortal::set_accepts_restore_tokens(bool accepts) {
    std::lock_guard lock(impl_->mutex);
    impl_->accepts_tokens = accepts;
}

void FakePortal::set_key_listener(std::function<void(const KeyEvent&)> listener) {
    std::lock_guard lock(impl_->mutex);
    impl_->key_listener = std::move(listener);
}

namespace {

// Sends the signal for the sessions holding the shortcut, each to its own client. Runs on the loop
// thread because it walks `sessions`, and gives false when the portal is away.
bool emit_shortcut(FakePortal::Impl& d, const std::string& shortcut_id, const char* signal) {
    bool sent = false;
    d.loop.run([&] {
        if (d.connection == nullptr) return;
        for (const auto& [path, session] : d.sessions) {
            if (session.kind != "GlobalShortcuts") continue;
            const bool has = std::any_of(session.shortcuts.begin(), session.shortcuts.end(),
                                         [&](const BoundShortcut& s) { return s.id == shortcut_id; });
            if (!has) continue;
            d.emit(
                session.owner, kPath, "org.freedesktop.portal.GlobalShortcuts", signal,
                g_variant_new("(ost@a{sv})", path.c_str(), shortcut_id.c_str(), static_cast<guint64>(g_get_real_time()),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
            sent = true;
        }
    });
    return sent;
}

}  // namespace

bool FakePortal::activate(const std::string& shortcut_id) { return emit_shortcut(*impl_, shortcut_id, "Activated"); }

// Nothing is checked against the interface, so a test can send a client arguments of the wrong
// type. Text that does not parse sends nothing and gives false.
bool FakePortal::emit_raw(const std::string& interface, const std::string& member, const std::string& arguments) {
    bool sent = false;
    Impl& d = *impl_;
    d.loop.run([&] {
        if (d.connection == nullptr) return;
        for (const auto& [path, session] : d.sessions) {
            GVariant* args = g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, nullptr);
            if (args == nullptr) return;
            d.emit(session.owner, kPath, interface.c_str(), member.c_str(), args);
            sent = true;
        }
    });
    return sent;
}

bool FakePortal::deactivate(const std::string& shortcut_id) {
    {
        std::lock_guard lock(impl_->mutex);
        // The lock ends with this block, before the loop thread is entered: that thread may be
        // waiting for the same mutex in a call it is serving.
        if (!impl_->sends_deactivated) return false;
    }
    return emit_shortcut(*impl_, shortcut_id, "Deactivated");
}

// The new trigger is also stored in the session, so a later ListShortcuts agrees with the signal.
bool FakePortal::change_trigger(const std::string& shortcut_id, const std::string& trigger) {
    bool sent = false;
    Impl& d = *impl_;
    d.loop.run([&] {
        if (d.connection == nullptr) return;
        for (auto& [path, session] : d.sessions) {
            bool has = false;
            for (auto& s : session.shortcuts) {
                if (s.id != shortcut_id) continue;
                s.trigger = trigger;
                has = true;
            }
            if (!has) continue;
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
            // The signal carries all shortcuts of the session, not just the changed one, because
            // the client takes it as the complete new list.
            for (const auto& s : session.shortcuts) {
                GVariantBuilder props;
                g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
                g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(s.trigger.c_str()));
                g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&props));
            }
            d.emit(session.owner, kPath, "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged",
                   g_variant_new("(o@a(sa{sv}))", path.c_str(), g_variant_builder_end(&list)));
            sent = true;
        }
    });
    return sent;
}

// Each owner is told on its session's own path. The calls are not added to sessions_closed, which
// is for closes made by clients.
void FakePortal::close_sessions() {
    Impl& d = *impl_;
    d.loop.run([&] {
        if (d.connection == nullptr) return;
        for (auto& [path, session] : d.sessions) {
            d.emit(session.owner, path.c_str(), "org.freedesktop.portal.Session", "Closed",
                   g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
            g_dbus_connection_unregister_object(d.connection, session.object);
        }
        // Cleared after the loop, since erasing entries inside it would break the iteration. Later
        // calls with these handles get "Invalid session" or "Session is not started".
        d.sessions.clear();
        d.note([](FakePortalRecord& r) { r.sessions_open = 0; });
    });
}

// The name has no owner between the two steps, so clients see the portal leave and come back.
void FakePortal::restart() {
    go_away();
    come_back();
}

void FakePortal::go_away() {
    impl_->loop.run([this] { impl_->disconnect(); });
}

void FakePortal::come_back() {
    impl_->loop.run([this] {
        // Does nothing while connected, as a second connect would lose the first connection.
        // Success shows as one more in `starts`.
        if (impl_->connection == nullptr) impl_->connect();
    });
}

// A copy taken under the lock, so the test can read it at leisure while the portal goes on.
FakePortalRecord FakePortal::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->record;
}

// The condition is tried at once and again after each wake-up, and false means that the limit
// passed first. It runs with the mutex held, so it must use the record it is given and not call
// record() or a setter.
bool FakePortal::wait_until(const std::function<bool(const FakePortalRecord&)>& condition,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->record); });
}

}  // namespace voxtera::portal::testing
