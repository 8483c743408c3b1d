// The narrow interfaces the shell talks to. Each has a real implementation (GTK3, WebKitGTK,
// X11, the desktop's standard files) and a fake for tests without a display.
#pragma once

#include <voxtera/expected.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace voxtera::framework {

using Json = nlohmann::ordered_json;

// ---- main-thread dispatch --------------------------------------------------------------

// Runs work on the main (GUI) thread, first in first out. The one way to wait for that work is
// `run_on_main` below; the main thread itself never waits for its own queue.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the main thread once `delay` has passed. Work that is still waiting when
    // this object is destroyed never runs, so it may refer to what lives as long as it does.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual bool is_main_thread() const = 0;
};

// Runs `work` on the main thread and gives its result. On the main thread itself it runs at
// once (waiting there for the queue would never end); from any other thread it is posted and
// waited for. The caller must hold nothing the main thread may wait for meanwhile.
template <typename F>
auto run_on_main(MainThread& main, F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (main.is_main_thread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    main.post([task] { (*task)(); });
    return result.get();
}

// ---- windows -----------------------------------------------------------------------------

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Position {
    double x = 0, y = 0;
    bool operator==(const Position&) const = default;
};
// A monitor in physical pixels with its scale factor.
struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
};

struct WindowDescription {
    std::string label;
    std::string page;  // asset path, e.g. "index.html"
    std::string title;
    Size inner_size{800, 600};           // logical pixels
    std::optional<Size> min_inner_size;  // logical pixels
    bool resizable = true;
    bool visible = false;
    bool centered = false;
    bool decorations = true;
    bool transparent_titlebar = false;  // title text hidden, window buttons kept
    Rgba background{255, 255, 255, 255};
    bool transparent = false;  // transparent window and web view
    bool always_on_top = false;
    bool focusable = true;  // false: never takes the keyboard focus
    bool all_workspaces = false;
    bool shadow = true;
    bool click_through = false;
    // Left out of the window manager's hands (an override-redirect X window): never focused,
    // drawn above the managed windows, placed only by `Window::set_position`.
    bool unmanaged = false;
    // Created hidden, the window is put out of sight on the screen so that its page runs and
    // paints; the first show brings it into view with that content (never an empty window).
    bool paint_before_shown = false;
    // Hidden this long, the window lets its page go (the web engine's process with it) and
    // keeps the page's address; showing it again loads the page there.
    std::optional<std::chrono::milliseconds> release_page_when_hidden_for;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual expected<void, std::string> show() = 0;
    virtual expected<void, std::string> hide() = 0;
    virtual expected<void, std::string> focus() = 0;
    virtual expected<void, std::string> unminimize() = 0;
    virtual expected<void, std::string> minimize() = 0;
    virtual expected<void, std::string> toggle_maximize() = 0;
    virtual expected<bool, std::string> is_maximized() const = 0;
    virtual bool is_visible() const = 0;
    virtual expected<void, std::string> start_dragging() = 0;
    virtual expected<void, std::string> set_ignore_mouse(bool ignore) = 0;
    virtual expected<Size, std::string> inner_size() const = 0;  // physical pixels
    virtual expected<double, std::string> scale_factor() const = 0;
    virtual expected<void, std::string> set_position(Position logical) = 0;  // from the global origin
    // Gives a window the user cannot resize another inner size (logical pixels).
    virtual expected<void, std::string> set_inner_size(Size logical) {
        (void)logical;
        return unexpected(std::string("this window cannot change its size"));
    }
    // Asks the window to close, as the window manager's close button does.
    virtual void request_close() = 0;
    // Hands one event to the page (payload as JSON text, passed as data).
    virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
};

class Reply;

// A message from a page to the bridge, with the window and the page address it came from.
using PageMessageHandler = std::function<void(const std::string& window, const std::string& page_uri,
                                              const std::string& message_json, Reply reply)>;

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual expected<Window*, std::string> create_window(const WindowDescription& description) = 0;
    virtual Window* find(std::string_view label) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    // Asks the desktop to bring the application forward.
    virtual void show_application() = 0;
    // Called on a close request; returning true keeps the window open.
    virtual void set_close_handler(std::function<bool(const std::string& label)> handler) = 0;
    virtual void set_page_message_handler(PageMessageHandler handler) = 0;
    // Called when a window starts a new page (its subscriptions are gone).
    virtual void set_page_loaded_handler(std::function<void(const std::string& label)> handler) = 0;
    // Called when a window's inner size changes (logical pixels).
    virtual void set_resize_handler(std::function<void(const std::string& label, Size)> handler) = 0;
};

// ---- tray ------------------------------------------------------------------------------

struct MenuItem {
    enum class Kind { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool checked = false;
    bool enabled = true;
    std::vector<MenuItem> children;

    static MenuItem item(std::string id, std::string text, bool enabled = true);
    static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
    static MenuItem separator();
    static MenuItem submenu(std::string text, std::vector<MenuItem> children, std::string id = {});
    bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

struct TrayDescription {
    std::string id;        // e.g. "main-tray"
    std::string icon_png;  // PNG bytes
    bool icon_as_template = false;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = true;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Creates the icon; menu choices arrive on the main thread with the item's id.
    virtual expected<void, std::string> create(const TrayDescription& description,
                                               std::function<void(const std::string& item_id)> on_menu) = 0;
    virtual bool exists(std::string_view id) const = 0;
    // Replaces the whole menu.
    virtual expected<void, std::string> set_menu(std::string_view id, const Menu& menu) = 0;
    virtual expected<void, std::string> set_tooltip(std::string_view id, const std::string& tooltip) = 0;
    // Why the icons cannot reach the desktop (no session bus, say), when they cannot; the
    // application goes on without them.
    virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// ---- keyboard ----------------------------------------------------------------------------

enum class KeyEdge { Pressed, Released };

// System-wide shortcuts by accelerator text ("control+shift+KeyK", "super+alt+5", "F5").
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual expected<void, std::string> register_shortcut(const std::string& accelerator) = 0;
    virtual expected<void, std::string> unregister_shortcut(const std::string& accelerator) = 0;
    virtual bool is_registered(const std::string& accelerator) const = 0;
    // Press and release of registered shortcuts, on the main thread, auto-repeat removed.
    virtual void set_handler(std::function<void(const std::string& accelerator, KeyEdge)> handler) = 0;
};

// Physical key state, read on the thread that opened it. Keys are named by their code
// ("ControlLeft", "AltRight", "ShiftLeft", "MetaRight", "KeyA", "Digit5", "F1", "Space",
// "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
// "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight").
//
// A reader either follows key events (`event_driven`: its state changes only in `wait_change`,
// one key event at a time, so a press and a release that arrive together are both seen) or
// samples the keyboard whenever it is asked (the defaults below).
class KeyState {
public:
    virtual ~KeyState() = default;
    virtual bool is_down(std::string_view key) = 0;
    // Waits at most `limit` for the next change of the key state and takes in that one change:
    // true when one was taken in, false after `limit` (or `interrupt`) without one. A sampling
    // reader sleeps `limit` and answers true.
    virtual bool wait_change(std::chrono::milliseconds limit) {
        std::this_thread::sleep_for(limit);
        return true;
    }
    virtual bool event_driven() const { return false; }
    // False once the reader's connection is lost: open a new one (it reads the state afresh).
    virtual bool alive() const { return true; }
    // Ends a `wait_change` in progress at once; callable from any thread.
    virtual void interrupt() {}
};
class KeyStateSource {
public:
    virtual ~KeyStateSource() = default;
    // Opens a reader for the calling thread (its own display connection); an error text
    // when there is no display.
    virtual expected<std::unique_ptr<KeyState>, std::string> open() = 0;
};

// ---- process and desktop -------------------------------------------------------------

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual expected<void, std::string> enable() = 0;
    virtual expected<void, std::string> disable() = 0;
    virtual expected<bool, std::string> is_enabled() = 0;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    [[noreturn]] virtual void exit(int code) = 0;
    // Replaces the process with a fresh start of the installed application; returns only
    // with an error text.
    virtual expected<void, std::string> restart() = 0;
};

class BlockingPool {
public:
    virtual ~BlockingPool() = default;
    virtual void run(std::function<void()> work) = 0;
};

class LinkOpener {
public:
    virtual ~LinkOpener() = default;
    // Hands the address to the desktop's opener (one argument, no shell), not waited for.
    virtual expected<void, std::string> open(const std::string& url) = 0;
};

class AccessibilityProbe {
public:
    virtual ~AccessibilityProbe() = default;
    // True when synthetic input can be posted (an X display with XTEST).
    virtual bool is_trusted() = 0;
};

// ---- updater ---------------------------------------------------------------------------

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;
};

class Updater {
public:
    virtual ~Updater() = default;
    // Blocking: asks the feed; nullopt when no newer version is offered.
    virtual expected<std::optional<UpdateInfo>, std::string> check() = 0;
    // Blocking: downloads, verifies and installs the update.
    virtual expected<void, std::string> download_and_install(const UpdateInfo& update) = 0;
};

// Everything the shell gets from the platform.
struct Platform {
    MainThread& main;
    WindowSystem& windows;
    Tray& tray;
    GlobalShortcuts& shortcuts;
    KeyStateSource& keys;
    Autostart& autostart;
    ProcessControl& process;
    BlockingPool& pool;
    LinkOpener& opener;
    AccessibilityProbe& accessibility;
    Updater& updater;
};

}  // namespace voxtera::framework
