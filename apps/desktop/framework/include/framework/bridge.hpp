// Commands from pages and events to pages.
#pragma once

#include <framework/platform.hpp>
#include <voxtera/expected.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtera::framework {

// The answer to one command: resolved or rejected exactly once, from any thread. Copies share
// the answer; the first answer wins, later ones are ignored. When the last copy goes away
// unanswered the page gets an error text instead of waiting forever.
class Reply {
public:
    // Receives the answer: ok with the value as JSON text, or not ok with the error text.
    using Sink = std::function<void(bool ok, const std::string& payload)>;
    explicit Reply(Sink sink);

    void resolve(const Json& value) const;
    void reject(const std::string& error_text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The envelope that goes back to the page: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(bool ok, const std::string& payload);

struct Invocation {
    std::string window;  // label of the calling window
    std::string command;
    Json args;  // always an object
};

// The JSON type a command argument must have when it is present and not null.
enum class ArgType {
    Boolean,
    Text,
    NonNegativeInteger,
    ObjectOrArray,  // a record sent either by keys or as a list of its values
};

struct ArgSpec {
    std::string key;
    ArgType type;
    bool required = false;
};

// Checks a command's arguments against its declared ones: a required key that is missing or
// null, or a present non-null value of another JSON type, gives the refusal text. Keys that are
// not declared are ignored.
expected<void, std::string> check_arguments(const std::string& command, const Json& args,
                                            const std::vector<ArgSpec>& specs);

// Reading an argument already checked by check_arguments: nothing when absent or null.
std::optional<bool> bool_arg(const Json& args, std::string_view key);
std::optional<std::string> text_arg(const Json& args, std::string_view key);
std::optional<std::uint64_t> unsigned_arg(const Json& args, std::string_view key);

class CommandRouter {
public:
    using SyncHandler = std::function<expected<Json, std::string>(const Invocation&)>;
    using AsyncHandler = std::function<void(const Invocation&, Reply)>;

    // Synchronous: runs on the main thread, answered when it returns.
    void add(std::string name, SyncHandler handler);
    void add(std::string name, std::vector<ArgSpec> args, SyncHandler handler);
    // Asynchronous: answered later, from any thread, through the Reply.
    void add_async(std::string name, AsyncHandler handler);
    void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);
    bool has(std::string_view name) const;

    // Runs the named command once its arguments pass check_arguments (a refusal is the
    // answer and the handler does not run). Unknown names: "Comando desconhecido: <name>";
    // framework operations that are not provided: "Operação não permitida: <name>".
    void dispatch(const Invocation& invocation, Reply reply) const;

private:
    std::map<std::string, SyncHandler, std::less<>> sync_;
    std::map<std::string, AsyncHandler, std::less<>> async_;
    std::map<std::string, std::vector<ArgSpec>, std::less<>> args_;
};

// Parses a page message ({"kind":"invoke","cmd":…,"args":{…}}) from a built-in page and
// dispatches it; anything else is refused.
void handle_page_message(const CommandRouter& router, const std::string& window, const std::string& page_uri,
                         const std::string& message_json, Reply reply);

// True for addresses of the built-in pages (the page origin, any path).
bool is_builtin_page_uri(std::string_view uri);

// Named events with JSON payloads to the windows that listen to them.
class EventHub {
public:
    EventHub(MainThread& main, WindowSystem& windows);

    // From any thread. The payload is serialised at once and delivered on the main thread.
    void emit(const std::string& event, const Json& payload);
    void emit_to(const std::string& window, const std::string& event, const Json& payload);

    std::uint64_t listen(const std::string& window, const std::string& event);
    bool unlisten(const std::string& window, const std::string& event, std::uint64_t id);
    // A window's page went away: its subscriptions with it.
    void forget_window(const std::string& window);
    bool is_listening(const std::string& window, const std::string& event) const;

private:
    void deliver(const std::string* only_window, const std::string& event, const std::string& payload);

    MainThread& main_;
    WindowSystem& windows_;
    mutable std::mutex mu_;
    std::uint64_t next_id_ = 1;
    // window -> event -> ids
    std::map<std::string, std::map<std::string, std::map<std::uint64_t, bool>>> listeners_;
};

}  // namespace voxtera::framework
