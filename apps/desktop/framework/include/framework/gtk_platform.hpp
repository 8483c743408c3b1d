// The real platform: GTK3 main loop and windows with WebKitGTK 4.1 web views serving the
// built-in pages, libayatana-appindicator3 tray, X11 shortcuts and key state, XTEST probe, and
// the desktop facilities of desktop.hpp.
#pragma once

#include <framework/app_config.hpp>
#include <framework/desktop.hpp>
#include <framework/platform.hpp>
#include <framework/updater.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace voxtera::framework {

// Initialises GTK on the calling thread (the main thread); an error text without a display.
// `app_id`, when given, names the program for the desktop: its windows' class and instance name,
// which launchers match with the desktop entry of the same name.
expected<void, std::string> init_gtk(int* argc, char*** argv, const std::string& app_id = {});
// Runs the GTK main loop until quit_main_loop().
void run_main_loop();
void quit_main_loop();

// Calls `handler` on the main thread when the process is asked to end (SIGTERM, as at a session
// logout, SIGINT or SIGHUP) instead of ending it at once. Install it on the main thread.
void on_termination_signal(std::function<void(int signal)> handler);

// The size of a PNG image, or an error text when the bytes do not decode.
expected<Size, std::string> png_size(std::string_view png);

// Posts work to the GLib default main context in order. Build it on the main thread.
class GtkMainThread : public MainThread {
public:
    GtkMainThread();
    ~GtkMainThread() override;
    void post(std::function<void()> work) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool is_main_thread() const override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

class GtkWindowSystem : public WindowSystem {
public:
    // `data_dir` keeps the pages' local storage. The asset server decides what pages get.
    // Window operations asked from another thread are posted to `main`; queries that need an
    // answer (size, maximized) give an error text there, `is_visible` answers from any thread.
    GtkWindowSystem(MainThread& main, const AssetTable& assets,
                    std::function<std::string(std::string_view)> policy_for_nonce, std::string data_dir);
    ~GtkWindowSystem() override;

    expected<Window*, std::string> create_window(const WindowDescription& description) override;
    Window* find(std::string_view label) override;
    std::optional<Monitor> primary_monitor() override;
    void show_application() override;
    void set_close_handler(std::function<bool(const std::string&)> handler) override;
    void set_page_message_handler(PageMessageHandler handler) override;
    void set_page_loaded_handler(std::function<void(const std::string&)> handler) override;
    void set_resize_handler(std::function<void(const std::string&, Size)> handler) override;

    // Loads another address in a window (tests use it to try leaving the built-in pages).
    void load_uri(std::string_view label, const std::string& uri);
    // The address a window shows.
    std::string current_uri(std::string_view label);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class AppIndicatorTray : public Tray {
public:
    AppIndicatorTray();
    ~AppIndicatorTray() override;
    expected<void, std::string> create(const TrayDescription& description,
                                       std::function<void(const std::string&)> on_menu) override;
    bool exists(std::string_view id) const override;
    expected<void, std::string> set_menu(std::string_view id, const Menu& menu) override;
    expected<void, std::string> set_tooltip(std::string_view id, const std::string& tooltip) override;
    // The indicator is published on the D-Bus session bus: without one, nothing shows it.
    std::optional<std::string> unavailable() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// XGrabKey on the root window through a connection of its own, watched by the main loop.
class X11Shortcuts : public GlobalShortcuts {
public:
    X11Shortcuts();
    ~X11Shortcuts() override;
    expected<void, std::string> register_shortcut(const std::string& accelerator) override;
    expected<void, std::string> unregister_shortcut(const std::string& accelerator) override;
    bool is_registered(const std::string& accelerator) const override;
    void set_handler(std::function<void(const std::string&, KeyEdge)> handler) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// XQueryKeymap on a connection opened by (and for) the calling thread: a sampling reader.
class X11KeyStateSource : public KeyStateSource {
public:
    expected<std::unique_ptr<KeyState>, std::string> open() override;
};

// XInput2 raw key events (XInput 2.1 or later) of every keyboard, selected on the root window
// without any grab, on a connection of the calling thread: the state is read once when opened
// and then follows each press and release. The keys this process posts itself (bracketed by the
// root window property `synthetic_keys_property()`) are left out. Where the server has no
// XInput 2.1 it opens the sampling reader of X11KeyStateSource instead.
class X11KeyEventSource : public KeyStateSource {
public:
    expected<std::unique_ptr<KeyState>, std::string> open() override;
};

// The root window property that brackets the keys this process posts through XTEST (set before
// them, deleted after them); the paste's key sender sets it under the same name.
std::string synthetic_keys_property();

class XTestProbe : public AccessibilityProbe {
public:
    bool is_trusted() override;
};

// Every real implementation, owned together.
class GtkPlatform {
public:
    struct Options {
        std::vector<std::string> argv;
        std::filesystem::path executable;  // restart target and autostart Exec
        std::filesystem::path build_tree;  // a copy under it does not update itself (default: the build folder)
        std::string data_dir;              // web view storage
        ChildEnvironment opened_programs;  // what the programs links open with do not inherit
    };
    // Call after init_gtk, on the main thread.
    GtkPlatform(const AppContext& context, Options options);
    Platform platform();
    GtkWindowSystem& gtk_windows() { return windows_; }

private:
    GtkMainThread main_;
    GtkWindowSystem windows_;
    AppIndicatorTray tray_;
    X11Shortcuts shortcuts_;
    X11KeyEventSource keys_;
    XdgAutostart autostart_;
    PosixProcess process_;
    ThreadPool pool_;
    XdgOpener opener_;
    XTestProbe accessibility_;
    HttpUpdater updater_;
};

}  // namespace voxtera::framework
