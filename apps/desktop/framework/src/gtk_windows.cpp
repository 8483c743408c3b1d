/*
 * Implements the application's windows as GTK windows that each hold one WebKit view, and the
 * system that owns them by label. Operations sent through on_main() run at once on the main
 * thread, or are posted there and find their window again by label. Page messages, load and resize
 * signals and close requests leave through handlers installed on the system; events reach the page
 * through a script call. A window can wait out of sight until its page has painted, or lose its
 * page while hidden; reveal(), conceal() and two timers move it between these states.
 */
#include <framework/app_config.hpp>
#include <framework/assets.hpp>
#include <framework/bridge.hpp>
#include <framework/gtk_platform.hpp>
#include <framework/log.hpp>

#include "bridge_js.hpp"
#include "gtk_asset_scheme.hpp"
#include "gtk_geometry.hpp"
#include "gtk_page_io.hpp"
#include "gtk_shape.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>

namespace voxtera::framework {

namespace {

// Accepts a page with or without its leading slash: "index.html" and "/index.html" give the same
// address, and an empty page gives the root.
std::string page_uri_for(std::string_view page) {
    std::string p(page);
    if (!p.starts_with("/")) p.insert(p.begin(), '/');
    return std::string(page_origin) + p;
}

// The provider is added to this widget's own style context, so its rules do not reach other
// widgets. The context keeps its own reference, which is why ours is dropped at the end.
void apply_css(GtkWidget* widget, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// CSS takes the colour channels as 0 to 255 but alpha as 0 to 1: an alpha of 128 is written as
// 0.502.
std::string hex_colour(const Rgba& c) { return fmt::format("rgba({},{},{},{:.3f})", c.r, c.g, c.b, c.a / 255.0); }

}  // namespace

class GtkWebWindow;

// State shared by all windows, each of which keeps a reference to it, so it has to outlive them.
// The map owns the windows. The handlers are empty until installed, and each caller tests for that
// before the call.
struct GtkWindowSystem::Impl {
    MainThread& main;
    const AssetTable& assets;
    AssetServer server;
    WebKitWebContext* context = nullptr;
    std::mutex windows_mu;  // find() may be called from any thread
    std::map<std::string, std::unique_ptr<GtkWebWindow>, std::less<>> windows;
    std::function<bool(const std::string&)> close_handler;
    PageMessageHandler message_handler;
    std::function<void(const std::string&)> loaded_handler;
    std::function<void(const std::string&, Size)> resize_handler;

    Impl(MainThread& m, const AssetTable& a, std::function<std::string(std::string_view)> policy)
        : main(m), assets(a), server(a, std::move(policy)) {}
    // The lock covers the lookup alone. The map keeps ownership, so the pointer returned is good
    // only until erase() drops that window.
    GtkWebWindow* find(std::string_view label) {
        std::lock_guard lock(windows_mu);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    void erase(const std::string& label) {
        // Declared outside the locked block so that the window is destroyed after the mutex is
        // released. Its destructor calls into GTK, and code reached from there could call find(),
        // which takes the same non-recursive mutex.
        std::unique_ptr<GtkWebWindow> gone;
        {
            std::lock_guard lock(windows_mu);
            auto it = windows.find(label);
            if (it == windows.end()) return;
            gone = std::move(it->second);
            windows.erase(it);
        }
    }
};

// One window and its page. staged_ means mapped but out of sight, released_ that the web process
// was ended while hidden, and visible_ that the user can be shown the window. visible_ is atomic
// so that other threads can read it; the remaining state has no guard and belongs to the main
// thread.
class GtkWebWindow : public Window {
public:
    GtkWebWindow(GtkWindowSystem::Impl& system, const WindowDescription& d);
    ~GtkWebWindow() override;

    const std::string& label() const override { return d_.label; }
    expected<void, std::string> show() override {
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            w.reveal();
            return {};
        });
    }
    expected<void, std::string> hide() override {
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            w.conceal();
            return {};
        });
    }
    expected<void, std::string> focus() override {
        // Checked before on_main(), so the caller gets this error on any thread; a result produced
        // by a posted operation is discarded.
        if (!d_.focusable) return unexpected(std::string("the window cannot take the keyboard focus"));
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            // Out of sight the window waits for its page; it takes the focus when it comes into view.
            if (!w.staged_) gtk_window_present_with_time(GTK_WINDOW(w.window_), gtk_get_current_event_time());
            return {};
        });
    }
    expected<void, std::string> unminimize() override {
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            gtk_window_deiconify(GTK_WINDOW(w.window_));
            return {};
        });
    }
    expected<void, std::string> minimize() override {
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            gtk_window_iconify(GTK_WINDOW(w.window_));
            return {};
        });
    }
    expected<void, std::string> toggle_maximize() override {
        return on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            if (gtk_window_is_maximized(GTK_WINDOW(w.window_))) {
                gtk_window_unmaximize(GTK_WINDOW(w.window_));
            } else {
                gtk_window_maximize(GTK_WINDOW(w.window_));
            }
            return {};
        });
    }
    expected<bool, std::string> is_maximized() const override {
        // A query needs its answer at once and cannot be posted the way the changes are, so on
        // other threads it is refused.
        if (!system_.main.is_main_thread()) return unexpected("window state can only be read on the main thread");
        return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
    }
    bool is_visible() const override { return visible_.load(); }
    expected<void, std::string> start_dragging() override {
        // The window manager takes over the drag and needs the button, root position and time of
        // the press that began it. on_button_press() records these; once the button is released
        // the request is refused.
        if (!has_press_) return unexpected(std::string("Nenhum botão do mouse está pressionado sobre a janela."));
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_button_), static_cast<gint>(press_x_),
                                   static_cast<gint>(press_y_), press_time_);
        return {};
    }
    expected<void, std::string> set_ignore_mouse(bool ignore) override {
        if (!system_.main.is_main_thread()) {
            // Off the main thread this posts a call to itself, which then takes the direct path
            // below.
            return on_main([ignore](GtkWebWindow& w) { return w.set_ignore_mouse(ignore); });
        }
        if (ignore) {
            // An empty input region lets every click fall through to what lies beneath, while the
            // window is still drawn. A null region gives back the whole window as input area.
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(window_, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(window_, nullptr);
        }
        return {};
    }
    expected<Size, std::string> inner_size() const override {
        if (!system_.main.is_main_thread()) return unexpected("window size can only be read on the main thread");
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        // GTK reports logical pixels and the result is in device pixels: a 400x300 window at scale
        // 2 gives 800x600. set_inner_size() takes logical ones.
        int s = gtk_widget_get_scale_factor(window_);
        return Size{w * s, h * s};
    }
    expected<double, std::string> scale_factor() const override {
        if (!system_.main.is_main_thread()) return unexpected("window scale can only be read on the main thread");
        return static_cast<double>(gtk_widget_get_scale_factor(window_));
    }
    expected<void, std::string> set_position(Position logical) override {
        return on_main([logical](GtkWebWindow& w) -> expected<void, std::string> {
            gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(logical.x), static_cast<int>(logical.y));
            return {};
        });
    }
    expected<void, std::string> set_inner_size(Size logical) override {
        return on_main([logical](GtkWebWindow& w) -> expected<void, std::string> {
            // a window the user cannot resize keeps the size it requests
            gtk_widget_set_size_request(w.window_, logical.width, logical.height);
            gtk_window_resize(GTK_WINDOW(w.window_), logical.width, logical.height);
            return {};
        });
    }
    void request_close() override {
        (void)on_main([](GtkWebWindow& w) -> expected<void, std::string> {
            // Raises "delete-event", the same path as the window's close button, so on_delete()
            // still asks the close handler.
            gtk_window_close(GTK_WINDOW(w.window_));
            return {};
        });
    }
    void deliver_event(const std::string& event, const std::string& payload_json) override {
        if (!system_.main.is_main_thread()) {
            (void)on_main([event, payload_json](GtkWebWindow& w) -> expected<void, std::string> {
                w.deliver_event(event, payload_json);
                return {};
            });
            return;
        }
        if (released_) return;  // no page to tell; the next one asks afresh
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", event.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
        // Name and payload travel as function arguments instead of being pasted into the script,
        // so quotes or line breaks in them need no escaping. The test skips a page in which the
        // bridge object does not exist.
        webkit_web_view_call_async_javascript_function(
            view_, "if (window.__VOXTERA__) window.__VOXTERA__.__dispatch(name, payload);", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }
    std::string uri() const {
        const char* u = webkit_web_view_get_uri(view_);
        return u ? u : "";
    }

private:
    // Shows the window: a released page is loaded again (and shown once painted), a window
    // mapped out of sight comes into view.
    void reveal() {
        // A pending release must not fire after the window is shown again, as it would end the
        // page the user is about to see.
        cancel(release_source_);
        if (released_) {
            // Cleared before the load, so that from here on events are delivered to the page again
            // and a crash leads to a reload.
            released_ = false;
            load(kept_uri_);
            if (d_.paint_before_shown) {
                // The reloaded page has nothing painted yet. The window waits out of sight until
                // the next show() or until the time limit runs out, whichever comes first.
                stage(true);
                return;
            }
        }
        if (staged_) {
            staged_ = false;
            cancel(reveal_source_);
            bring_into_sight(GTK_WINDOW(window_), d_.focusable);
            // Set by hand: the window is already mapped, so this path does not count on a "show"
            // signal to update the flag.
            visible_ = true;
            return;
        }
        gtk_widget_show(window_);
    }
    void conceal() {
        // Ends the staged state and its timer before hiding. Otherwise on_reveal_due() could bring
        // back a window that was hidden in the meantime.
        if (staged_) {
            staged_ = false;
            cancel(reveal_source_);
            bring_into_sight(GTK_WINDOW(window_), false);
        }
        gtk_widget_hide(window_);
    }
    // Maps the window out of sight until its page shows it; `bounded`: at the latest
    // `reveal_limit` later (a new window's owner decides that itself).
    void stage(bool bounded) {
        // Set before mapping, because the "show" handler derives visible_ from it: a window shown
        // out of sight must not count as visible.
        staged_ = true;
        map_out_of_sight(GTK_WINDOW(window_));
        cancel(reveal_source_);
        if (bounded) reveal_source_ = g_timeout_add(static_cast<guint>(reveal_limit.count()), on_reveal_due, this);
    }
    static gboolean on_reveal_due(gpointer p) {
        auto* self = static_cast<GtkWebWindow*>(p);
        // The source ends with this callback, so its id is forgotten first; otherwise reveal()
        // would cancel a source that is already finishing.
        self->reveal_source_ = 0;
        if (self->staged_) self->reveal();
        return G_SOURCE_REMOVE;
    }
    static gboolean on_release_due(gpointer p) {
        auto* self = static_cast<GtkWebWindow*>(p);
        self->release_source_ = 0;
        // The state is tested again when the timer fires, since a window shown by now must keep
        // its page.
        if (gtk_widget_get_visible(self->window_) || self->released_) return G_SOURCE_REMOVE;
        // The order matters: the address is read while the page still exists, and released_ is set
        // before the process ends so that on_crash() takes the end as intended and does not
        // reload.
        self->kept_uri_ = self->uri();
        self->released_ = true;
        log::line("[framework] window {} hidden for {} ms: its page is released until it is shown again",
                  self->d_.label, self->d_.release_page_when_hidden_for->count());
        webkit_web_view_terminate_web_process(self->view_);
        return G_SOURCE_REMOVE;
    }
    void on_hidden() {
        visible_ = false;
        // Starts at most one countdown per hiding, and only for windows that ask for it. With a
        // limit of 60000 ms, showing the window after 40 s cancels the countdown; otherwise the
        // page goes at 60 s.
        if (d_.release_page_when_hidden_for && !released_ && release_source_ == 0) {
            release_source_ =
                g_timeout_add(static_cast<guint>(d_.release_page_when_hidden_for->count()), on_release_due, this);
        }
    }
    // Zero means no timer. Resetting the id makes a second call harmless, where GLib would
    // complain about removing an unknown source.
    static void cancel(guint& source) {
        if (source != 0) g_source_remove(source);
        source = 0;
    }

    static constexpr std::chrono::milliseconds reveal_limit{2500};

    // Runs the operation now on the main thread, or posts it there (found again by label, so
    // a window gone meanwhile is skipped).
    template <class F>
    expected<void, std::string> on_main(F op) {
        // On the main thread the caller gets the operation's own result. Elsewhere it gets success
        // as soon as the work is posted, so a later failure or a missing window is not reported.
        // The posted work carries the label and no pointer to the window.
        if (system_.main.is_main_thread()) return op(*this);
        GtkWindowSystem::Impl* sys = &system_;
        std::string label = d_.label;
        sys->main.post([sys, label, op] {
            if (GtkWebWindow* w = sys->find(label)) (void)op(*w);
        });
        return {};
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    static void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    GtkWindowSystem::Impl& system_;
    WindowDescription d_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<PaintedShape> shape_;  // transparent windows only
    Size last_size_{};
    std::atomic<bool> visible_{false};
    bool staged_ = false;    // mapped out of sight until the page shows it
    bool released_ = false;  // the page was let go while hidden; kept_uri_ is where it was
    std::string kept_uri_;
    guint reveal_source_ = 0, release_source_ = 0;
    bool has_press_ = false;
    guint press_button_ = 0;
    double press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = 0;
};

GtkWebWindow::GtkWebWindow(GtkWindowSystem::Impl& system, const WindowDescription& d) : system_(system), d_(d) {
    window_ = gtk_window_new(d.unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    // Holds a reference of our own, so that window_ stays a valid pointer through
    // gtk_widget_destroy() until the destructor releases it.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, d.title.c_str());
    gtk_window_set_resizable(w, d.resizable);
    if (!d.resizable) {
        gtk_window_set_default_size(w, d.inner_size.width, d.inner_size.height);
        gtk_widget_set_size_request(window_, d.inner_size.width, d.inner_size.height);
    }
    gtk_window_set_decorated(w, d.decorations);
    if (d.decorations && d.transparent_titlebar) {
        // A header bar that keeps the window buttons, shows no title text and takes the
        // page's colour, so the page reads as running under the title bar.
        GtkWidget* bar = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
        gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
        apply_css(bar, "headerbar { background: " + hex_colour(d.background) +
                           "; border: none; box-shadow: none; min-height: 0; }");
        gtk_window_set_titlebar(w, bar);
        // A title bar of our own drops the window's title from the window system (task bars and
        // window lists would show the program's file name): set it again.
        gtk_window_set_title(w, d.title.c_str());
    }
    if (d.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(w, d.always_on_top);
    if (!d.focusable) {
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    if (d.all_workspaces) gtk_window_stick(w);
    if (d.transparent) {
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_));
        // An RGBA visual gives the window an alpha channel; on a screen that has none the default
        // visual stays. Being app-paintable keeps GTK from filling the background itself.
        if (visual) gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    } else {
        apply_css(window_, "window { background: " + hex_colour(d.background) + "; }");
    }

    content_ = webkit_user_content_manager_new();
    std::string script = generated::bridge_js;
    // Dumping the label as JSON adds the quotes and escapes, so the script receives a valid string
    // literal whatever the label contains: main becomes "main" with its quotes.
    std::string label_json = Json(d.label).dump();
    if (auto pos = script.find("__VOXTERA_LABEL_JSON__"); pos != std::string::npos) {
        script.replace(pos, std::string_view("__VOXTERA_LABEL_JSON__").size(), label_json);
    }
    // Injected at document start, so the bridge is there before the page's own scripts run, and in
    // the top frame only, so embedded frames do not get it.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "voxtera", nullptr);
    // The detail after the double colon must match the name registered above, or the page's
    // messages would not reach on_message().
    g_signal_connect(content_, "script-message-with-reply-received::voxtera", G_CALLBACK(on_message), this);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", system.context, "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // A transparent window's page is painted in software: accelerated compositing left it
    // unpainted on screens without a GPU (virtual machines, plain X servers), and such a window
    // is small.
    if (d_.transparent)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // GDK takes channels from 0 to 1. For a transparent window alpha is forced to 0 whatever the
    // description says, so that unpainted parts of the page let the desktop through.
    GdkRGBA bg{d.background.r / 255.0, d.background.g / 255.0, d.background.b / 255.0,
               d.transparent ? 0.0 : d.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    if (!d.focusable) gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_crash), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer p) -> gboolean {
                         static_cast<GtkWebWindow*>(p)->has_press_ = false;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* self = static_cast<GtkWebWindow*>(p);
                         // A window that is being staged is shown as far as GTK knows, yet the
                         // user cannot see it.
                         self->visible_ = !self->staged_;
                         cancel(self->release_source_);
                     }),
                     this);
    g_signal_connect(window_, "hide",
                     G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<GtkWebWindow*>(p)->on_hidden(); }), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    if (GtkWidget* bar = gtk_window_get_titlebar(w)) gtk_widget_show_all(bar);
    // A resizable window gets its size here, once the view is inside it; one of fixed size was
    // given its size request at the top.
    if (d.resizable) fit_new_window(w, GTK_WIDGET(view_), d.inner_size, d.min_inner_size);
    // Creates the underlying GDK window before anything is shown. PaintedShape applies its first
    // shape in its constructor, and apply() does nothing as long as that window does not exist.
    gtk_widget_realize(window_);
    if (d.transparent) shape_ = std::make_unique<PaintedShape>(window_, GTK_WIDGET(view_));
    if (d.click_through) (void)set_ignore_mouse(true);
    load(page_uri_for(d.page));
    // A new window is shown at once, staged without a time limit, or left unmapped until show().
    // In the staged case too it stays out of sight until show() is called.
    if (d.visible) {
        gtk_widget_show(window_);
    } else if (d.paint_before_shown) {
        stage(false);
    }
}

// Undoes things in order of dependence. The timers hold a bare pointer to this object, and the
// shape needs a living window to remove its frame callback. The signals go before
// gtk_widget_destroy(), which would otherwise call back into an object being torn down.
GtkWebWindow::~GtkWebWindow() {
    cancel(reveal_source_);
    cancel(release_source_);
    shape_.reset();
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(content_);
}

// Asks the close handler, where true means keep the window; without a handler the window closes.
// TRUE is returned in both cases, because GTK would otherwise destroy the widget itself, which is
// the destructor's task.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    std::string label = self->d_.label;
    GtkWindowSystem::Impl& sys = self->system_;
    bool keep = sys.close_handler && sys.close_handler(label);
    if (keep) return TRUE;
    // The window goes away: drop it after GTK is done with this event.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<GtkWindowSystem::Impl*, std::string>*>(data);
            pair->first->erase(pair->second);
            delete pair;
            return G_SOURCE_REMOVE;
        },
        new std::pair<GtkWindowSystem::Impl*, std::string>(&sys, label));
    gtk_widget_hide(self->window_);
    return TRUE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    Size s{e->width, e->height};
    // Moving a window raises this event too, so the size is compared with the last one and the
    // handler hears of real changes only.
    if (s != self->last_size_) {
        self->last_size_ = s;
        if (self->system_.resize_handler) self->system_.resize_handler(self->d_.label, s);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* e, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // GTK sends extra events for double and triple clicks after the plain press; those are passed
    // over. Returning FALSE lets the page receive the click as well.
    if (e->type == GDK_BUTTON_PRESS) {
        self->has_press_ = true;
        self->press_button_ = e->button;
        self->press_x_ = e->x_root;
        self->press_y_ = e->y_root;
        self->press_time_ = e->time;
    }
    return FALSE;
}

// Returning TRUE tells WebKit the decision has been made here, FALSE leaves it to the default.
// Requests for a new window are refused outright, navigation is limited to the built-in pages, and
// response decisions fall through to the default.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        log::line("[framework] refused to open a new window for {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        // The bare origin is accepted separately, next to the addresses the built-in page test
        // recognises.
        if (is_builtin_page_uri(u) || u == page_origin) return FALSE;
        log::line("[framework] refused navigation away from the built-in pages to {}", u);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Returning null gives WebKit no view to open, so a script asking for a new window gets none.
GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    log::line("[framework] refused a web permission request");
    webkit_permission_request_deny(request);
    return TRUE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Committed is the point at which the new page replaces the old one. It comes with every load,
    // so the handler also runs after a reload that follows a crash or a release.
    if (event == WEBKIT_LOAD_COMMITTED && self->system_.loaded_handler) self->system_.loaded_handler(self->d_.label);
}

void GtkWebWindow::on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    if (self->released_) return;  // let go on purpose; loaded again when shown
    log::line("[framework] the web process of window {} ended (reason {}); reloading", self->d_.label,
              static_cast<int>(reason));
    // Goes back to the page the window was created with, not the one it was showing; only a
    // released page returns to its last address.
    self->load(page_uri_for(self->d_.page));
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    std::string message = script_message_json(value);
    Reply answer = reply_to_script_message(value, reply);
    if (!self->system_.message_handler) {
        // Rejecting settles the page's promise, which would otherwise wait for an answer that
        // nobody gives.
        answer.reject("Nenhum tratador de comandos está instalado.");
        return TRUE;
    }
    // The handler gets the window's label and the address its view holds at this moment along with
    // the message, so it can tell where a command comes from.
    self->system_.message_handler(self->d_.label, self->uri(), message, answer);
    return TRUE;
}

GtkWindowSystem::GtkWindowSystem(MainThread& main, const AssetTable& assets,
                                 std::function<std::string(std::string_view)> policy, std::string data_dir)
    : impl_(std::make_unique<Impl>(main, assets, std::move(policy))) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (data_dir + "/data").c_str(), "base-cache-directory",
                                        (data_dir + "/cache").c_str(), nullptr);
    impl_->context = webkit_web_context_new_with_website_data_manager(data);
    // The web context keeps its own reference to the data manager, so the local one can go.
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(impl_->context, impl_->server);
}

GtkWindowSystem::~GtkWindowSystem() {
    {
        std::lock_guard lock(impl_->windows_mu);
        // The windows go before the web context their views were created with is released.
        impl_->windows.clear();
    }
    g_object_unref(impl_->context);
}

expected<Window*, std::string> GtkWindowSystem::create_window(const WindowDescription& d) {
    if (!impl_->main.is_main_thread()) return unexpected("windows can only be created on the main thread");
    if (impl_->find(d.label)) return unexpected("a window labelled " + d.label + " already exists");
    // Built before the lock is taken: GTK signals can already call handlers during construction,
    // and a handler that called find() would block on the mutex. Until it is stored below, find()
    // does not return the new window.
    auto w = std::make_unique<GtkWebWindow>(*impl_, d);
    Window* raw = w.get();
    std::lock_guard lock(impl_->windows_mu);
    // The map takes ownership; the caller's pointer is valid for as long as the window stays in
    // it.
    impl_->windows[d.label] = std::move(w);
    return raw;
}

Window* GtkWindowSystem::find(std::string_view label) { return impl_->find(label); }

std::optional<Monitor> GtkWindowSystem::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m) return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    // GDK gives the geometry in logical pixels, and the result is in device pixels: 1920x1080 at
    // scale 2 is reported as 3840x2160 with a scale of 2.
    return Monitor{g.x * s, g.y * s, g.width * s, g.height * s, static_cast<double>(s)};
}

void GtkWindowSystem::show_application() {}

void GtkWindowSystem::set_close_handler(std::function<bool(const std::string&)> h) {
    impl_->close_handler = std::move(h);
}
void GtkWindowSystem::set_page_message_handler(PageMessageHandler h) { impl_->message_handler = std::move(h); }
void GtkWindowSystem::set_page_loaded_handler(std::function<void(const std::string&)> h) {
    impl_->loaded_handler = std::move(h);
}
void GtkWindowSystem::set_resize_handler(std::function<void(const std::string&, Size)> h) {
    impl_->resize_handler = std::move(h);
}

void GtkWindowSystem::load_uri(std::string_view label, const std::string& uri) {
    // An unknown label is passed over without an error.
    if (GtkWebWindow* w = impl_->find(label)) w->load(uri);
}

std::string GtkWindowSystem::current_uri(std::string_view label) {
    GtkWebWindow* w = impl_->find(label);
    // An empty string can mean either that no window has this label or that its view has no
    // address yet.
    return w ? w->uri() : std::string{};
}

}  // namespace voxtera::framework
