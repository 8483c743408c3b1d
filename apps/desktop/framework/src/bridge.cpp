/*
 * Connects the pages' script with the program in both directions. A page message is checked for
 * its origin and shape, becomes an Invocation and goes through CommandRouter to a handler, whose
 * result returns through a Reply that passes on one answer only. In the other direction EventHub
 * turns a payload into text on the caller's thread and delivers it on the main thread to the
 * windows that listen for the event. The listener table is guarded by a mutex, while the router's
 * tables have no lock of their own here.
 */
#include <framework/app_config.hpp>
#include <framework/bridge.hpp>
#include <framework/log.hpp>

#include <cstdint>
#include <exception>

namespace voxtera::framework {

// Shared by the copies of a Reply. When the last copy goes away unanswered, the destructor sends a
// failure, so the page is not left waiting for a handler that forgot to answer.
struct Reply::State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
        if (!done.exchange(true)) sink(false, "O comando terminou sem resposta.");
    }
    Sink sink;
    std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::resolve(const Json& value) const {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // at once just one reaches the sink.
    if (state_->done.exchange(true)) {
        log::debug("[framework] a command was answered twice; the later answer is dropped");
        return;
    }
    std::string text;
    try {
        // The replace handler puts a substitute character in place of invalid UTF-8, which would
        // otherwise make dump() throw.
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // The failure goes straight to the sink: the answer is already marked as given, so
        // reject() would drop it.
        state_->sink(false, std::string("Não foi possível codificar o resultado: ") + e.what());
        return;
    }
    state_->sink(true, text);
}

void Reply::reject(const std::string& error_text) const {
    if (state_->done.exchange(true)) {
        log::debug("[framework] a command was answered twice; the later answer is dropped");
        return;
    }
    state_->sink(false, error_text);
}

bool Reply::answered() const { return state_->done.load(); }

// On success the payload must already be JSON text, since it is pasted in unchanged: "3" gives
// {"ok":true,"value":3}. An error is plain text and is encoded as a JSON string here.
std::string reply_envelope(bool ok, const std::string& payload) {
    if (ok) return "{\"ok\":true,\"value\":" + payload + "}";
    Json j = {{"ok", false}, {"error", payload}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// A page's text (a command name) as a refusal quotes it: at most a few hundred bytes, cut between
// two UTF-8 characters, "…" marking the cut. The names come from parsed JSON, so they are UTF-8.
std::string bounded(std::string_view s) {
    constexpr std::size_t limit = 256;
    if (s.size() <= limit) return std::string(s);
    // The string is longer than the limit, so s[256] exists. If a two-byte character starts at
    // byte 255, byte 256 is its continuation; the cut then moves back to 255 and drops the
    // character whole.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "…";
}

bool has_type(const Json& v, ArgType type) {
    switch (type) {
        case ArgType::Boolean: return v.is_boolean();
        case ArgType::Text: return v.is_string();
        case ArgType::NonNegativeInteger:
            // The parser stores non-negative integers as unsigned; the second test admits a signed
            // value made in code. A number such as 3.0 is a float and does not pass.
            return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        case ArgType::ObjectOrArray: return v.is_object() || v.is_array();
    }
    return false;
}

std::string_view type_name(ArgType type) {
    switch (type) {
        case ArgType::Boolean: return "um booleano";
        case ArgType::Text: return "um texto";
        case ArgType::NonNegativeInteger: return "um inteiro não negativo";
        case ArgType::ObjectOrArray: return "um objeto ou uma lista";
    }
    return "";
}

// Treats an explicit null like a missing key, so a page may send null for an optional argument.
// The pointer refers into `args` and lives no longer than it.
const Json* present_arg(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

// Reports the first argument that does not fit, in the order of the specs. Keys that no spec names
// are let through without a message.
expected<void, std::string> check_arguments(const std::string& command, const Json& args,
                                            const std::vector<ArgSpec>& specs) {
    for (const auto& spec : specs) {
        const Json* v = present_arg(args, spec.key);
        if (!v) {
            if (spec.required) return unexpected("Argumento obrigatório ausente em " + command + ": " + spec.key + ".");
            continue;
        }
        if (!has_type(*v, spec.type)) {
            return unexpected("Argumento " + spec.key + " de " + command + " deve ser " +
                              std::string(type_name(spec.type)) + ".");
        }
    }
    return {};
}

// An absent argument and one of the wrong type both give nullopt; a command that must tell them
// apart declares an ArgSpec, which is checked before its handler runs.
std::optional<bool> bool_arg(const Json& args, std::string_view key) {
    const Json* v = present_arg(args, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    const Json* v = present_arg(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_arg(const Json& args, std::string_view key) {
    const Json* v = present_arg(args, key);
    if (!v || !has_type(*v, ArgType::NonNegativeInteger)) return std::nullopt;
    return v->get<std::uint64_t>();
}

void CommandRouter::add(std::string name, SyncHandler handler) { add(std::move(name), {}, std::move(handler)); }

void CommandRouter::add(std::string name, std::vector<ArgSpec> args, SyncHandler handler) {
    // A name lives in one of the two handler tables at a time, so registering it again replaces
    // the earlier handler even if that was of the other kind.
    async_.erase(name);
    args_[name] = std::move(args);
    sync_[std::move(name)] = std::move(handler);
}

void CommandRouter::add_async(std::string name, AsyncHandler handler) {
    add_async(std::move(name), {}, std::move(handler));
}

void CommandRouter::add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
    sync_.erase(name);
    // The name is copied into the argument table first, because the next statement moves it away.
    args_[name] = std::move(args);
    async_[std::move(name)] = std::move(handler);
}

bool CommandRouter::has(std::string_view name) const {
    return sync_.find(name) != sync_.end() || async_.find(name) != async_.end();
}

// Runs on the caller's thread. Arguments are checked before the handler lookup, so a handler sees
// only arguments that fit its specs.
void CommandRouter::dispatch(const Invocation& inv, Reply reply) const {
    if (auto specs = args_.find(inv.command); specs != args_.end()) {
        if (auto checked = check_arguments(inv.command, inv.args, specs->second); !checked) {
            reply.reject(checked.error());
            return;
        }
    }
    try {
        if (auto it = sync_.find(inv.command); it != sync_.end()) {
            auto result = it->second(inv);
            if (result) {
                reply.resolve(*result);
            } else {
                reply.reject(result.error());
            }
            return;
        }
        if (auto it = async_.find(inv.command); it != async_.end()) {
            // The handler gets its own copy of the reply and may answer after this call has
            // returned. If it throws first, the catch below answers instead, and a later answer is
            // dropped.
            it->second(inv, reply);
            return;
        }
    } catch (const std::exception& e) {
        reply.reject(e.what());
        return;
    }
    // Reached when neither table has the name; the prefix only selects the wording of the refusal.
    if (inv.command.starts_with("framework:")) {
        reply.reject("Operação não permitida: " + bounded(inv.command));
    } else {
        reply.reject("Comando desconhecido: " + bounded(inv.command));
    }
}

bool is_builtin_page_uri(std::string_view uri) {
    // The slash closes the origin, so an address whose host merely begins with the same characters
    // does not match.
    std::string prefix = std::string(page_origin) + "/";
    return uri.starts_with(prefix);
}

void handle_page_message(const CommandRouter& router, const std::string& window, const std::string& page_uri,
                         const std::string& message_json, Reply reply) {
    if (!is_builtin_page_uri(page_uri)) {
        log::line("[framework] refused a command from a page outside the built-in pages: {}", bounded(page_uri));
        reply.reject("Os comandos só estão disponíveis para as páginas do aplicativo.");
        return;
    }
    // With exceptions turned off, broken JSON gives a discarded value, which the next condition
    // tests for.
    Json msg = Json::parse(message_json, nullptr, false);
    // Members are type-checked before they are read: a page can send any value.
    auto kind = msg.is_object() ? msg.find("kind") : msg.end();
    // The order matters: "cmd" is looked up only once the message is known to be an object that
    // has that member.
    if (msg.is_discarded() || !msg.is_object() || kind == msg.end() || *kind != "invoke" || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
        reply.reject("Mensagem de comando malformada.");
        return;
    }
    Invocation inv;
    inv.window = window;
    inv.command = msg["cmd"].get<std::string>();
    // Missing or null arguments become an empty object, so handlers can rely on getting an object.
    if (!msg.contains("args") || msg["args"].is_null()) {
        inv.args = Json::object();
    } else if (msg["args"].is_object()) {
        inv.args = msg["args"];
    } else {
        reply.reject("Os argumentos de " + bounded(inv.command) + " precisam ser um objeto.");
        return;
    }
    router.dispatch(inv, std::move(reply));
}

EventHub::EventHub(MainThread& main, WindowSystem& windows) : main_(main), windows_(windows) {}

// The payload is encoded before posting, so later changes by the caller do not reach the event.
// The posted task uses this hub, which must therefore still exist when the main thread runs it.
void EventHub::emit(const std::string& event, const Json& payload) {
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    main_.post([this, event, text] { deliver(nullptr, event, text); });
}

void EventHub::emit_to(const std::string& window, const std::string& event, const Json& payload) {
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    main_.post([this, window, event, text] { deliver(&window, event, text); });
}

// A null `only_window` means every window with a listener for the event. A window gets the event
// once, however many listeners it has registered.
void EventHub::deliver(const std::string* only_window, const std::string& event, const std::string& payload) {
    std::vector<std::string> targets;
    {
        std::lock_guard lock(mu_);
        for (const auto& [window, events] : listeners_) {
            if (only_window && *only_window != window) continue;
            auto it = events.find(event);
            if (it != events.end() && !it->second.empty()) targets.push_back(window);
        }
    }
    // Delivery works on the copied labels after the lock is released, so the mutex is not held
    // while window code runs. A window that has closed in the meantime is skipped.
    for (const auto& label : targets) {
        if (Window* w = windows_.find(label)) w->deliver_event(event, payload);
    }
}

std::uint64_t EventHub::listen(const std::string& window, const std::string& event) {
    std::lock_guard lock(mu_);
    // One counter serves all windows and events, so an id is not handed out twice, even after
    // unlisten() or forget_window().
    std::uint64_t id = next_id_++;
    listeners_[window][event][id] = true;
    return id;
}

bool EventHub::unlisten(const std::string& window, const std::string& event, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto w = listeners_.find(window);
    if (w == listeners_.end()) return false;
    auto e = w->second.find(event);
    if (e == w->second.end()) return false;
    bool removed = e->second.erase(id) > 0;
    // An event without listeners is removed, while the window's own entry stays until
    // forget_window().
    if (e->second.empty()) w->second.erase(e);
    return removed;
}

void EventHub::forget_window(const std::string& window) {
    std::lock_guard lock(mu_);
    listeners_.erase(window);
}

// Tells the state at the moment of the call; another thread may change it as soon as the lock is
// released.
bool EventHub::is_listening(const std::string& window, const std::string& event) const {
    std::lock_guard lock(mu_);
    auto w = listeners_.find(window);
    if (w == listeners_.end()) return false;
    auto e = w->second.find(event);
    return e != w->second.end() && !e->second.empty();
}

}  // namespace voxtera::framework
