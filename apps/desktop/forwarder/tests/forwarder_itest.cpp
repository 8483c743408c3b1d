// The forwarding program as a desktop's key binding runs it when no Voxtera runs: the key is not
// lost silently. A press or toggle is said on standard error and in a desktop notification where
// a notification service answers on the session bus (a service of the test's own on a bus of the
// test's own), within a short bound where the service hangs; the exit status says it failed.

#include <voxtera/portal/fake_portal.hpp>

#include "temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; forwarder() copies the test's own environment from
// it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// org.freedesktop.Notifications on `address`, on a thread of its own: records each Notify's
// summary, and answers it or (hanging) never does.
class NotificationService {
public:
    NotificationService(const std::string& address, bool hang) : hang_(hang) {
        // Started in the constructor's body, once every member is initialised. The address is
        // captured by copy because the thread can outlive the constructor's argument.
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        // Returns early only once the name is owned. If the setup fails, the wait runs its full 30
        // seconds and owned() then tells the test.
        ready_.wait_for(lock, 30s, [&] { return owned_; });
    }
    ~NotificationService() {
        // Ending the loop lets run() go on to its cleanup, and the join keeps the members alive
        // until that is done.
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    std::vector<std::string> summaries() {
        std::lock_guard lock(mutex_);
        return summaries_;
    }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers the calls of a registered object to the context that was the thread's
        // default at registration, so on_call runs on this thread, inside the loop below.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
            "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        // Lives on this thread's stack. on_call reaches it through held_ only while the loop runs,
        // so the pointer stays valid for each use.
        std::vector<GDBusMethodInvocation*> held;
        held_ = &held;
        // The object is registered before the name is requested, so a client that finds the name's
        // owner also finds the object behind it.
        if (c != nullptr && node != nullptr &&
            g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr) > 0) {
            GVariant* reply =
                g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply != nullptr) {
                g_variant_unref(reply);
                std::lock_guard lock(mutex_);
                owned_ = true;
            }
        }
        ready_.notify_all();
        // Runs even when the setup failed, so the thread stays until the destructor quits the
        // loop.
        g_main_loop_run(loop_);
        for (auto* invocation : held) g_object_unref(invocation);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (c != nullptr) g_object_unref(c);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        const gchar* summary = nullptr;
        // Child 3 of Notify's arguments is the summary, after the application name, the replaced
        // id and the icon. "&s" borrows the text from `parameters`, hence the copy into a
        // std::string below.
        g_variant_get_child(parameters, 3, "&s", &summary);
        {
            std::lock_guard lock(self->mutex_);
            self->summaries_.push_back(summary != nullptr ? summary : "");
        }
        // The summary is recorded before this branch, so a hanging service still shows that the
        // call arrived. Keeping the invocation without answering leaves the caller waiting until
        // its own bound runs out.
        if (self->hang_) {
            self->held_->push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        // Notify's reply is one unsigned id; the forwarder only looks at whether a reply came, not
        // at its value.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

    bool hang_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*>* held_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_, as summaries_ is: the service thread writes both and the test thread
    // reads them.
    bool owned_ = false;
    std::vector<std::string> summaries_;
};

// The status stays -1 when the program could not be started, was killed or ended by a signal, so
// it cannot be taken for an exit status.
struct Run {
    int status = -1;
    std::string err;
};

// The forwarder with `word`, the environment changed by `env` (an empty value removes the
// variable); killed (status -1) if it has not ended within a minute.
Run forwarder(const std::string& word, const std::map<std::string, std::string>& env) {
    // A map gives each variable one value, so an override replaces the inherited entry instead of
    // adding a second one.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            all.erase(k);
        } else {
            all[k] = v;
        }
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
    // Pointers are taken only after env_s is complete, since growing the vector could move its
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VOXTERA_HOTKEY_FORWARDER;
    std::string w = word;
    char* argv[] = {program.data(), w.data(), nullptr};
    int err[2];
    // Close-on-exec keeps the pipe's original descriptors out of the child. The copy that adddup2
    // makes as descriptor 2 does not inherit the flag, so standard error stays open there.
    if (::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    Run out;
    if (rc != 0) {
        ::close(err[0]);
        return out;
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    char buf[512];
    for (;;) {
        // Polling in steps of 100 ms lets the loop check the deadline even while the child writes
        // nothing.
        pollfd p{err[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > end) break;
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        // A read of 0 means that the last write end has closed, normally because the child ended.
        // This works only because the parent closed its own copy after the spawn.
        if (n <= 0) break;
        out.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    // Past the deadline the child may still be running, so it is killed before the wait, which
    // would otherwise block. The text read so far is still returned.
    if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return out;
    }
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace

TEST(HotkeyForwarder, WithNoVoxteraRunningTheKeyIsNotLostSilently) {
    voxtera::portal::testing::PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << bus.error();
    voxtera::testutil::TempDir runtime;  // no instance listens in it
    ::chmod(runtime.path().c_str(), 0700);
    // Hangs differs from Answers only in the missing reply: the summary is expected in both, and
    // the forwarder has to end by its own bound.
    enum class Service { None, Answers, Hangs };
    struct Case {
        std::string name;
        Service service;
        std::string word;
        bool on_bus;
        std::vector<std::string> notified;
    };
    // Has to match the summary that texts() in notify.cpp gives for Failure::NotRunning.
    const std::string summary = "Voxtera não está aberto";
    const Case cases[] = {
        {"press, a notification service answers", Service::Answers, "press", true, {summary}},
        {"toggle, a notification service answers", Service::Answers, "toggle", true, {summary}},
        {"release: nothing lost, no notification", Service::Answers, "release", true, {}},
        {"press, no notification service", Service::None, "press", true, {}},
        {"press, a notification service that never answers", Service::Hangs, "press", true, {summary}},
        {"press, no session bus", Service::None, "press", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the recorded summaries start empty and belong to one
        // launch.
        std::optional<NotificationService> service;
        if (c.service != Service::None) {
            service.emplace(bus.address(), c.service == Service::Hangs);
            ASSERT_TRUE(service->owned());
        }
        // Without a bus the empty value removes DBUS_SESSION_BUS_ADDRESS, and the fallback to
        // "bus" in the runtime folder finds no socket in the temporary one. The notification is
        // then given up before any connection.
        const auto run = forwarder(c.word, {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", c.on_bus ? bus.address() : ""}});
        // Release fails with 1 and the same line as the others; only its notification is left out.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "[voxtera] voxtera_hotkey " + c.word + ": Voxtera is not running; start it first\n");
        if (service) {
            EXPECT_EQ(service->summaries(), c.notified);
        }
    }
}

TEST(HotkeyForwarder, UsageErrors) {
    // The empty word still counts as an argument, so it reaches the word check and not the count
    // check. "Press" shows that case matters. No environment is changed, because the program
    // returns before it contacts an instance or a bus.
    for (const auto& word : {"", "hold", "Press"}) {
        const auto run = forwarder(word, {});
        EXPECT_EQ(run.status, 2) << word;
        EXPECT_EQ(run.err, std::string("[voxtera] voxtera_hotkey takes one word: press, release or toggle, not \"") +
                               word + "\"\n");
    }
}
