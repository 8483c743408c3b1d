// Fakes of every platform interface, for tests of the shell without a display.
#pragma once

#include <framework/bridge.hpp>
#include <framework/platform.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace voxtera::framework::fakes {

// Queues posted work; the test runs it with run_pending() on its own thread (the "main" one).
class FakeMainThread : public MainThread {
public:
    // The constructing thread becomes the main one, so the fake must be built on the thread that
    // will run the work.
    FakeMainThread() : owner_(std::this_thread::get_id()) {}
    void post(std::function<void()> work) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
    // Runs everything queued, delayed work whose time has come included, and work queued while
    // running; gives how many ran.
    int run_pending();
    // Work ready to run now (delayed work not yet due is not counted).
    size_t queued() const;

private:
    // Moves due work from `delayed_` to the end of `queue_`. The caller must hold `mu_`.
    void take_due_locked();

    std::thread::id owner_;
    // Guards both containers, as work may be posted from other threads; mutable so that the const
    // queued() can lock it.
    mutable std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    // Sorted by due time, so the earliest is at the front; a multimap because two pieces of work
    // may fall due at the same moment.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
};

class FakeWindowSystem;

// A window that exists only as fields: calls change or count them, and a test reads them directly
// or sets the `fail_` texts to make a call fail.
class FakeWindow : public Window {
public:
    FakeWindow(FakeWindowSystem& system, WindowDescription d);
    const std::string& label() const override { return description.label; }
    expected<void, std::string> show() override;
    expected<void, std::string> hide() override;
    expected<void, std::string> focus() override;
    expected<void, std::string> unminimize() override;
    expected<void, std::string> minimize() override;
    expected<void, std::string> toggle_maximize() override;
    expected<bool, std::string> is_maximized() const override { return maximized; }
    bool is_visible() const override { return visible; }
    expected<void, std::string> start_dragging() override;
    expected<void, std::string> set_ignore_mouse(bool ignore) override;
    // Gives physical pixels, the logical size times `scale`, whereas set_inner_size takes a
    // logical size.
    expected<Size, std::string> inner_size() const override;
    expected<double, std::string> scale_factor() const override { return scale; }
    expected<void, std::string> set_position(Position logical) override;
    expected<void, std::string> set_inner_size(Size logical) override;
    // Closes as a user would: the close handler may keep the window, otherwise this object is
    // deleted.
    void request_close() override;
    void deliver_event(const std::string& event, const std::string& payload_json) override;

    // Sends a message as the page would; the answer lands in `replies`.
    void page_invoke(const std::string& command, const Json& args = Json::object(), const std::string& page_uri = "");

    // Changes after creation: set_inner_size writes the new size here.
    WindowDescription description;
    bool visible = false, focused = false, minimized = false, maximized = false;
    bool ignore_mouse = false;
    // Attempts are counted, so a show or focus that fails still adds one.
    int drag_starts = 0, show_calls = 0, focus_calls = 0;
    double scale = 1.0;
    // Empty until set_position is called, which lets a test tell an unplaced window from one
    // placed at 0, 0.
    std::optional<Position> position;
    std::optional<std::string> fail_show, fail_focus;  // error texts to give
    struct Delivered {
        std::string event;
        Json payload;
    };
    std::vector<Delivered> events;
    struct Answer {
        bool ok;
        Json value;         // when ok
        std::string error;  // when not ok
    };
    // Answers in the order they came. Commands may answer from other threads: read through
    // reply_count()/reply() while such an answer may still arrive.
    std::vector<Answer> replies;
    size_t reply_count() const;
    Answer reply(size_t index) const;
    // Address that page_invoke reports when it is given none; the constructor derives it from the
    // description's page.
    std::string page_uri;

private:
    // The system owns its windows and must outlive them, since request_close calls back into it.
    FakeWindowSystem& system_;
    // Guards `replies` alone; the other fields have no lock and belong to the test's thread.
    mutable std::mutex replies_mu_;
};

// Owns the fake windows by label and keeps the handlers the shell sets, so that a window or a test
// can call them as the platform would.
class FakeWindowSystem : public WindowSystem {
public:
    expected<Window*, std::string> create_window(const WindowDescription& description) override;
    Window* find(std::string_view label) override;
    // Same lookup as find(), but gives the fake type, so a test can reach its fields; null for an
    // unknown label.
    FakeWindow* window(std::string_view label);
    std::optional<Monitor> primary_monitor() override { return monitor; }
    void show_application() override { ++show_application_calls; }
    // A handler that returns true keeps the window open; false lets request_close destroy it.
    void set_close_handler(std::function<bool(const std::string&)> h) override { close_handler = std::move(h); }
    void set_page_message_handler(PageMessageHandler h) override { message_handler = std::move(h); }
    void set_page_loaded_handler(std::function<void(const std::string&)> h) override { loaded_handler = std::move(h); }
    void set_resize_handler(std::function<void(const std::string&, Size)> h) override { resize_handler = std::move(h); }
    // Deletes the window, so pointers from create_window, find or window to it are invalid
    // afterwards.
    void destroy(std::string_view label);

    // Reset it to test a machine that reports no primary monitor.
    std::optional<Monitor> monitor = Monitor{0, 0, 1920, 1080, 1.0};
    std::optional<std::string> fail_create;
    int show_application_calls = 0;
    // std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows;
    std::function<bool(const std::string&)> close_handler;
    PageMessageHandler message_handler;
    std::function<void(const std::string&)> loaded_handler;
    std::function<void(const std::string&, Size)> resize_handler;
};

// Keeps tray descriptions by id, with set_menu and set_tooltip editing the stored copy, so a test
// sees what would be on display.
class FakeTray : public Tray {
public:
    expected<void, std::string> create(const TrayDescription& d,
                                       std::function<void(const std::string&)> on_menu) override;
    bool exists(std::string_view id) const override { return trays.count(std::string(id)) > 0; }
    expected<void, std::string> set_menu(std::string_view id, const Menu& menu) override;
    expected<void, std::string> set_tooltip(std::string_view id, const std::string& tooltip) override;
    // Chooses a menu item as the user would.
    void click(const std::string& item_id);

    std::map<std::string, TrayDescription> trays;
    // Shared by the trays: the latest successful create() replaces it.
    std::function<void(const std::string&)> on_menu;
    std::optional<std::string> fail_create, fail_set_menu;
    // Counts attempts, including those refused through `fail_set_menu` or for an unknown id.
    int set_menu_calls = 0;
    std::optional<std::string> unavailable_because;
    std::optional<std::string> unavailable() const override { return unavailable_because; }
};

// Registration is a set of accelerator texts, compared exactly: two spellings of one shortcut
// count as two.
class FakeShortcuts : public GlobalShortcuts {
public:
    expected<void, std::string> register_shortcut(const std::string& accelerator) override;
    expected<void, std::string> unregister_shortcut(const std::string& accelerator) override;
    bool is_registered(const std::string& accelerator) const override;
    void set_handler(std::function<void(const std::string&, KeyEdge)> h) override { handler = std::move(h); }
    // Delivers a press or release of a registered shortcut (ignored otherwise).
    void fire(const std::string& accelerator, KeyEdge edge);

    std::set<std::string> registered;
    std::set<std::string> refuse;             // accelerators held by "another program"
    std::set<std::string> refuse_unregister;  // accelerators whose release fails
    std::function<void(const std::string&, KeyEdge)> handler;
};

// Keys held now, shared by the source that presses them and the key states that read them; the
// mutex lets those be on different threads.
struct FakeKeyboard {
    std::mutex mu;
    std::set<std::string> down;
};

class FakeKeyState : public KeyState {
public:
    explicit FakeKeyState(std::shared_ptr<FakeKeyboard> kb) : kb_(std::move(kb)) {}
    bool is_down(std::string_view key) override;

private:
    std::shared_ptr<FakeKeyboard> kb_;
};

class FakeKeyStateSource : public KeyStateSource {
public:
    expected<std::unique_ptr<KeyState>, std::string> open() override;
    void press(const std::string& key);
    void release(const std::string& key);
    std::optional<std::string> fail_open;

private:
    // Shared ownership keeps the key states already opened valid after the source is gone.
    std::shared_ptr<FakeKeyboard> kb_ = std::make_shared<FakeKeyboard>();
};

class FakeAutostart : public Autostart {
public:
    expected<void, std::string> enable() override;
    expected<void, std::string> disable() override;
    expected<bool, std::string> is_enabled() override;
    bool enabled = false;
    // While set, all three calls give this error and `enabled` stays as it was.
    std::optional<std::string> fail;
};

// Not derived from std::exception, so a handler for that type does not swallow it; a test catches
// it by its own type and reads the code.
struct ExitRequested {
    int code;
};

class FakeProcess : public ProcessControl {
public:
    // Throws ExitRequested instead of ending the test.
    [[noreturn]] void exit(int code) override { throw ExitRequested{code}; }
    expected<void, std::string> restart() override;
    // Counts successful restarts only, unlike the window's call counters.
    int restarts = 0;
    std::optional<std::string> fail_restart;
};

// Runs work at once on the calling thread.
class InlinePool : public BlockingPool {
public:
    // The work is finished when run() returns, and what it throws, such as ExitRequested, reaches
    // the caller. A lock held by the caller is still held while the work runs.
    void run(std::function<void()> work) override { work(); }
};

class FakeOpener : public LinkOpener {
public:
    expected<void, std::string> open(const std::string& url) override;
    std::vector<std::string> opened;
    std::optional<std::string> fail;
};

class FakeAccessibility : public AccessibilityProbe {
public:
    bool is_trusted() override { return trusted; }
    bool trusted = true;
};

class FakeUpdater : public Updater {
public:
    expected<std::optional<UpdateInfo>, std::string> check() override;
    expected<void, std::string> download_and_install(const UpdateInfo& update) override;
    // Empty means that no update is available; check() then succeeds with an empty result.
    std::optional<UpdateInfo> offered;
    std::optional<std::string> fail_check, fail_install;
    std::vector<std::string> installed;  // versions
};

// All fakes together.
struct FakePlatform {
    FakeMainThread main;
    FakeWindowSystem windows;
    FakeTray tray;
    FakeShortcuts shortcuts;
    FakeKeyStateSource keys;
    FakeAutostart autostart;
    FakeProcess process;
    InlinePool pool;
    FakeOpener opener;
    FakeAccessibility accessibility;
    FakeUpdater updater;

    Platform platform() {
        // The members are given by position, so their order must match that of Platform's fields.
        return Platform{main, windows, tray, shortcuts, keys, autostart, process, pool, opener, accessibility, updater};
    }
};

}  // namespace voxtera::framework::fakes
