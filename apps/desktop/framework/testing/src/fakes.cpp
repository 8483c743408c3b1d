/*
 * Implements the fakes as recorded state: a call first gives the error text a test has planted, if
 * there is one, and otherwise updates plain fields that the test reads back. Posted work waits in
 * a queue until run_pending() takes it on the test's thread. A page message goes from a window
 * through the window system's message handler, and its answer returns to the window's list of
 * replies, perhaps from another thread. Closing goes the same way, through the close handler to
 * the system that owns the window. Key states read one keyboard shared with their source.
 */
#include <framework/fakes.hpp>

namespace voxtera::framework::fakes {

void FakeMainThread::post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
}

void FakeMainThread::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(mu_);
    // The due time is fixed at posting, on the steady clock, so a change of the system time does
    // not move it.
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
}

void FakeMainThread::take_due_locked() {
    const auto now = std::chrono::steady_clock::now();
    // The map is sorted by due time, so the loop can stop at the first entry still to come. With
    // entries due at 10, 20 and 50 ms and 30 ms gone, the first two move, in that order.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        queue_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
    }
}

// Takes one piece of work a round until none is ready. Work that keeps posting more work without
// delay would keep this from returning.
int FakeMainThread::run_pending() {
    int ran = 0;
    while (true) {
        std::function<void()> work;
        {
            // The lock covers the taking and not the running: work may itself post, which would
            // deadlock on the mutex if it were still held.
            std::lock_guard lock(mu_);
            // Repeated each round, so delayed work that falls due while other work runs is taken
            // in this same call.
            take_due_locked();
            if (queue_.empty()) return ran;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
        ++ran;
    }
}

size_t FakeMainThread::queued() const {
    std::lock_guard lock(mu_);
    // Counting due work means moving it to the queue first, a change made under the lock although
    // the method is const.
    const_cast<FakeMainThread*>(this)->take_due_locked();
    return queue_.size();
}

// `visible` is read from the member and not from `d`, which has been moved from by then; this
// works because `description` is declared before it.
FakeWindow::FakeWindow(FakeWindowSystem& system, WindowDescription d)
    : description(std::move(d)), visible(description.visible), system_(system) {
    page_uri = "voxtera://app/" + description.page;
}

expected<void, std::string> FakeWindow::show() {
    // Counted before the failure check, so that a test can see attempts that failed.
    ++show_calls;
    if (fail_show) return unexpected(*fail_show);
    visible = true;
    // Showing also gives the focus, except for a window described as not focusable.
    if (description.focusable) focused = true;
    return {};
}
expected<void, std::string> FakeWindow::hide() {
    visible = false;
    focused = false;
    return {};
}
expected<void, std::string> FakeWindow::focus() {
    ++focus_calls;
    if (fail_focus) return unexpected(*fail_focus);
    if (!description.focusable) return unexpected(std::string("the window cannot take the focus"));
    focused = true;
    return {};
}
expected<void, std::string> FakeWindow::unminimize() {
    minimized = false;
    return {};
}
expected<void, std::string> FakeWindow::minimize() {
    minimized = true;
    return {};
}
expected<void, std::string> FakeWindow::toggle_maximize() {
    maximized = !maximized;
    return {};
}
expected<void, std::string> FakeWindow::start_dragging() {
    ++drag_starts;
    return {};
}
expected<void, std::string> FakeWindow::set_ignore_mouse(bool ignore) {
    ignore_mouse = ignore;
    return {};
}
expected<Size, std::string> FakeWindow::inner_size() const {
    // A logical 401 by 300 at scale 1.5 gives 601 by 450: the cast drops the fraction.
    return Size{static_cast<int>(description.inner_size.width * scale),
                static_cast<int>(description.inner_size.height * scale)};
}
expected<void, std::string> FakeWindow::set_inner_size(Size logical) {
    description.inner_size = logical;
    return {};
}
expected<void, std::string> FakeWindow::set_position(Position logical) {
    position = logical;
    return {};
}
void FakeWindow::request_close() {
    // Without a handler the window is not kept.
    bool keep = system_.close_handler && system_.close_handler(label());
    // Deletes this object: no member may be touched after this call.
    if (!keep) system_.destroy(label());
}
void FakeWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    events.push_back({event, Json::parse(payload_json)});
}

void FakeWindow::page_invoke(const std::string& command, const Json& args, const std::string& uri) {
    Json msg = {{"kind", "invoke"}, {"cmd", command}, {"args", args}};
    // The reply may come later and from another thread, so it holds pointers to the list and its
    // mutex; the window must still exist when it arrives.
    auto* answers = &replies;
    auto* mu = &replies_mu_;
    Reply reply([answers, mu](bool ok, const std::string& payload) {
        std::lock_guard lock(*mu);
        if (ok) {
            // A success carries JSON text, which is parsed; a failure carries plain text, kept as
            // it is.
            answers->push_back({true, Json::parse(payload), {}});
        } else {
            answers->push_back({false, nullptr, payload});
        }
    });
    if (!system_.message_handler) {
        reply.reject("no bridge");
        return;
    }
    // An address passed in replaces the window's own, which lets a test send a message as if from
    // another page.
    system_.message_handler(label(), uri.empty() ? page_uri : uri, msg.dump(), reply);
}

size_t FakeWindow::reply_count() const {
    std::lock_guard lock(replies_mu_);
    return replies.size();
}

FakeWindow::Answer FakeWindow::reply(size_t index) const {
    std::lock_guard lock(replies_mu_);
    // Gives a copy made under the lock, so a later answer that makes the vector grow cannot
    // invalidate it. An index out of range throws std::out_of_range.
    return replies.at(index);
}

expected<Window*, std::string> FakeWindowSystem::create_window(const WindowDescription& d) {
    if (fail_create) return unexpected(*fail_create);
    if (windows.count(d.label)) return unexpected("a window labelled " + d.label + " already exists");
    auto w = std::make_unique<FakeWindow>(*this, d);
    // Taken before the move below, which leaves `w` empty.
    Window* raw = w.get();
    windows[d.label] = std::move(w);
    // Called once the window is in the map, so the handler can already find it by its label. The
    // page counts as loaded before create_window returns.
    if (loaded_handler) loaded_handler(d.label);
    return raw;
}

Window* FakeWindowSystem::find(std::string_view label) { return window(label); }

FakeWindow* FakeWindowSystem::window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void FakeWindowSystem::destroy(std::string_view label) {
    auto it = windows.find(label);
    // Erased by iterator, because `label` may view the string inside the window being deleted, as
    // it does from request_close. An unknown label is ignored.
    if (it != windows.end()) windows.erase(it);
}

expected<void, std::string> FakeTray::create(const TrayDescription& d,
                                             std::function<void(const std::string&)> handler) {
    if (fail_create) return unexpected(*fail_create);
    // A second create() with the same id replaces the first description.
    trays[d.id] = d;
    on_menu = std::move(handler);
    return {};
}
expected<void, std::string> FakeTray::set_menu(std::string_view id, const Menu& menu) {
    ++set_menu_calls;
    if (fail_set_menu) return unexpected(*fail_set_menu);
    auto it = trays.find(std::string(id));
    if (it == trays.end()) return unexpected("no tray icon " + std::string(id));
    it->second.menu = menu;
    return {};
}
expected<void, std::string> FakeTray::set_tooltip(std::string_view id, const std::string& tooltip) {
    auto it = trays.find(std::string(id));
    if (it == trays.end()) return unexpected("no tray icon " + std::string(id));
    it->second.tooltip = tooltip;
    return {};
}
void FakeTray::click(const std::string& item_id) {
    // The id is passed on without a check that a menu contains it.
    if (on_menu) on_menu(item_id);
}

expected<void, std::string> FakeShortcuts::register_shortcut(const std::string& a) {
    if (refuse.count(a)) return unexpected("the shortcut " + a + " is already taken by another program");
    // Registering the same accelerator twice succeeds here, whereas X11Shortcuts gives an error.
    registered.insert(a);
    return {};
}
expected<void, std::string> FakeShortcuts::unregister_shortcut(const std::string& a) {
    // A refused release leaves the accelerator registered, so fire() still delivers it.
    if (refuse_unregister.count(a)) return unexpected("cannot release the shortcut " + a);
    if (!registered.erase(a)) return unexpected("the shortcut " + a + " is not registered");
    return {};
}
bool FakeShortcuts::is_registered(const std::string& a) const { return registered.count(a) > 0; }
void FakeShortcuts::fire(const std::string& a, KeyEdge edge) {
    if (registered.count(a) && handler) handler(a, edge);
}

bool FakeKeyState::is_down(std::string_view key) {
    std::lock_guard lock(kb_->mu);
    // The name must equal the one given to press(): no key lookup or change of case is made.
    return kb_->down.count(std::string(key)) > 0;
}
expected<std::unique_ptr<KeyState>, std::string> FakeKeyStateSource::open() {
    if (fail_open) return unexpected(*fail_open);
    return std::unique_ptr<KeyState>(std::make_unique<FakeKeyState>(kb_));
}
void FakeKeyStateSource::press(const std::string& key) {
    std::lock_guard lock(kb_->mu);
    // A set holds a key once, so one release() undoes repeated presses.
    kb_->down.insert(key);
}
void FakeKeyStateSource::release(const std::string& key) {
    std::lock_guard lock(kb_->mu);
    kb_->down.erase(key);
}

expected<void, std::string> FakeAutostart::enable() {
    if (fail) return unexpected(*fail);
    enabled = true;
    return {};
}
expected<void, std::string> FakeAutostart::disable() {
    if (fail) return unexpected(*fail);
    enabled = false;
    return {};
}
expected<bool, std::string> FakeAutostart::is_enabled() {
    if (fail) return unexpected(*fail);
    return enabled;
}

expected<void, std::string> FakeProcess::restart() {
    if (fail_restart) return unexpected(*fail_restart);
    ++restarts;
    return {};
}

expected<void, std::string> FakeOpener::open(const std::string& url) {
    if (fail) return unexpected(*fail);
    opened.push_back(url);
    return {};
}

expected<std::optional<UpdateInfo>, std::string> FakeUpdater::check() {
    if (fail_check) return unexpected(*fail_check);
    // The offer stays in place, so repeated checks give the same update, even after it was
    // installed.
    return offered;
}
expected<void, std::string> FakeUpdater::download_and_install(const UpdateInfo& update) {
    if (fail_install) return unexpected(*fail_install);
    // Keeps the version of each successful install, in order; a planted failure records nothing.
    installed.push_back(update.version);
    return {};
}

}  // namespace voxtera::framework::fakes
