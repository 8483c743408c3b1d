/*
 * Connects the platform's windows to the command table and the event hub, and registers the
 * built-in "framework:" operations. A page message goes to commands_, while page loads and resizes
 * go to events_. Update checks and installs run on the platform's pool and answer through their
 * Reply. The update a check finds is kept in pending_update_ under update_mu_, and an install
 * works only from that stored value, so a check has to come first.
 */
#include <framework/app.hpp>
#include <framework/log.hpp>

namespace voxtera::framework {

// The handlers registered here capture this, so the App must stay alive and at the same address
// while the platform can still call them.
App::App(Platform platform, AppContext context)
    : platform_(platform), context_(std::move(context)), events_(platform.main, platform.windows) {
    install_framework_operations();
    install_window_hooks();
}

// Returns a copy taken under the lock, because a check on a pool thread may replace the value at
// any moment.
std::optional<UpdateInfo> App::pending_update() const {
    std::lock_guard lock(update_mu_);
    return pending_update_;
}

void App::install_window_hooks() {
    windows().set_page_message_handler(
        [this](const std::string& window, const std::string& uri, const std::string& msg, Reply reply) {
            handle_page_message(commands_, window, uri, msg, std::move(reply));
        });
    windows().set_page_loaded_handler([this](const std::string& label) {
        // Forgetting comes before the listeners run, so that it cannot wipe what they set up in
        // events_ for the newly loaded page.
        events_.forget_window(label);
        for (const auto& listener : page_loaded_listeners_) listener(label);
    });
    windows().set_resize_handler([this](const std::string& label, Size size) {
        // The size is only turned into JSON and sent when the window listens for it.
        if (events_.is_listening(label, std::string(window_resized_event))) {
            events_.emit_to(label, std::string(window_resized_event),
                            Json{{"width", size.width}, {"height", size.height}});
        }
    });
}

// Listeners run in the order they were added. Pages that loaded earlier are not reported to a new
// one.
void App::on_page_loaded(std::function<void(const std::string&)> listener) {
    page_loaded_listeners_.push_back(std::move(listener));
}

namespace {

// Commands must answer with JSON, so a success without a value becomes null.
expected<Json, std::string> status_to_result(const expected<void, std::string>& s) {
    if (!s) return unexpected(s.error());
    return Json(nullptr);
}

// Only these four fields reach the page; the whole UpdateInfo stays in pending_update_ for the
// install.
Json update_to_json(const UpdateInfo& u) {
    return Json{{"version", u.version}, {"currentVersion", u.current_version}, {"date", u.date}, {"body", u.body}};
}

}  // namespace

void App::install_framework_operations() {
    // Window operations act on the calling window.
    auto on_window = [this](std::function<expected<Json, std::string>(Window&)> op) {
        // op is captured by copy because the returned handler outlives this call. The window is
        // looked up by label on each invocation, so one that is gone gives an error instead of a
        // dangling pointer.
        return [this, op](const Invocation& inv) -> expected<Json, std::string> {
            Window* w = windows().find(inv.window);
            if (!w) return unexpected("Janela não encontrada: " + inv.window);
            return op(*w);
        };
    };
    commands_.add("framework:window.show", on_window([](Window& w) { return status_to_result(w.show_painted()); }));
    commands_.add("framework:window.close", on_window([](Window& w) -> expected<Json, std::string> {
                      // The null answer means that closing was requested, not that the window is
                      // gone.
                      w.request_close();
                      return Json(nullptr);
                  }));
    commands_.add("framework:window.minimize", on_window([](Window& w) { return status_to_result(w.minimize()); }));
    commands_.add("framework:window.toggle_maximize",
                  on_window([](Window& w) { return status_to_result(w.toggle_maximize()); }));
    commands_.add("framework:window.is_maximized", on_window([](Window& w) -> expected<Json, std::string> {
                      auto r = w.is_maximized();
                      if (!r) return unexpected(r.error());
                      return Json(*r);
                  }));
    commands_.add("framework:window.start_dragging",
                  on_window([](Window& w) { return status_to_result(w.start_dragging()); }));

    commands_.add("framework:event.listen", [this](const Invocation& inv) -> expected<Json, std::string> {
        auto it = inv.args.find("event");
        if (it == inv.args.end() || !it->is_string() || it->get<std::string>().empty()) {
            return unexpected("framework:event.listen precisa do nome de um evento.");
        }
        // The page needs this id, together with the event name, to stop listening.
        return Json(events_.listen(inv.window, it->get<std::string>()));
    });
    commands_.add("framework:event.unlisten", [this](const Invocation& inv) -> expected<Json, std::string> {
        auto ev = inv.args.find("event");
        auto id = inv.args.find("id");
        // Requiring an unsigned number keeps negative and fractional ids away from the conversion
        // to uint64_t below.
        if (ev == inv.args.end() || !ev->is_string() || id == inv.args.end() || !id->is_number_unsigned()) {
            return unexpected("framework:event.unlisten precisa do nome de um evento e de um id.");
        }
        events_.unlisten(inv.window, ev->get<std::string>(), id->get<std::uint64_t>());
        return Json(nullptr);
    });

    commands_.add_async("framework:updater.check", [this](const Invocation&, Reply reply) {
        // The check runs on the pool so that the caller does not wait for it.
        platform_.pool.run([this, reply] {
            auto r = platform_.updater.check();
            if (!r) {
                reply.reject(r.error());
                return;
            }
            {
                // A check that finds nothing clears an earlier pending update, while a failed one
                // has returned above and leaves it. The value is stored before the reply, so a
                // page that installs as soon as it gets the answer finds it.
                std::lock_guard lock(update_mu_);
                pending_update_ = *r;
            }
            reply.resolve(*r ? update_to_json(**r) : Json(nullptr));
        });
    });
    commands_.add_async("framework:updater.download_and_install", [this](const Invocation&, Reply reply) {
        auto update = pending_update();
        if (!update) {
            reply.reject("Nenhuma atualização pendente; procure atualizações primeiro.");
            return;
        }
        // The task owns its copy of the update, so a check that finishes meanwhile cannot change
        // what is being installed.
        platform_.pool.run([this, reply, u = *update] {
            if (auto done = platform_.updater.download_and_install(u); !done) {
                reply.reject(done.error());
            } else {
                reply.resolve(nullptr);
            }
        });
    });

    commands_.add("framework:process.restart", [this](const Invocation&) -> expected<Json, std::string> {
        if (auto done = platform_.process.restart(); !done) return unexpected(done.error());
        return Json(nullptr);
    });
    commands_.add("framework:process.exit", [this](const Invocation& inv) -> expected<Json, std::string> {
        int code = 0;
        // A missing code, or one that is not an integer, leaves the exit code at 0.
        if (auto it = inv.args.find("code"); it != inv.args.end() && it->is_number_integer()) {
            code = it->get<int>();
        }
        platform_.process.exit(code);
        return Json(nullptr);  // not reached
    });
}

}  // namespace voxtera::framework
