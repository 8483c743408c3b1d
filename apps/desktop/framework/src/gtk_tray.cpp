/*
 * Shows tray icons through the AppIndicator library, each with a GTK menu built from a Menu
 * description. create() writes the picture to a folder of its own, makes the indicator and records
 * both under the icon's id, which set_menu(), set_tooltip() and exists() look up later. A chosen
 * menu entry travels from GTK to on_activate(), which reads the id stored on the item and passes
 * it to the shared on_menu callback.
 */
#include <framework/desktop.hpp>
#include <framework/gtk_platform.hpp>
#include <framework/log.hpp>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

namespace voxtera::framework {

namespace fs = std::filesystem;

struct AppIndicatorTray::Impl {
    struct Icon {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        fs::path icon_dir;
    };
    std::map<std::string, Icon, std::less<>> icons;
    // Shared by the menus of all icons, because on_activate() is given the Impl and not the icon
    // the item belongs to.
    std::function<void(const std::string&)> on_menu;
    std::optional<std::string> unavailable;

    GtkWidget* build(const Menu& items);
    static void on_activate(GtkMenuItem* item, gpointer self);
};

void AppIndicatorTray::Impl::on_activate(GtkMenuItem* item, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "voxtera-id"));
    if (id && self->on_menu) self->on_menu(id);
}

// Calls itself for submenus, so nesting follows the description. The menu is returned with its
// floating reference, for the caller to hand to a parent item or an indicator.
GtkWidget* AppIndicatorTray::Impl::build(const Menu& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
        GtkWidget* w = nullptr;
        switch (it.kind) {
            case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
            case MenuItem::Kind::Check:
                w = gtk_check_menu_item_new_with_label(it.text.c_str());
                // Setting the state emits "activate" when it changes, so this has to come before
                // the signal is connected below; otherwise building a checked entry would report
                // it as chosen.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
                break;
            case MenuItem::Kind::Submenu:
                w = gtk_menu_item_new_with_label(it.text.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(it.children));
                break;
            case MenuItem::Kind::Item: w = gtk_menu_item_new_with_label(it.text.c_str()); break;
        }
        if (it.kind != MenuItem::Kind::Separator) gtk_widget_set_sensitive(w, it.enabled);
        if ((it.kind == MenuItem::Kind::Item || it.kind == MenuItem::Kind::Check) && !it.id.empty()) {
            // The item owns a copy of the id, since the description may be gone by the time the
            // user picks the entry. Entries with an empty id are shown but report nothing.
            g_object_set_data_full(G_OBJECT(w), "voxtera-id", g_strdup(it.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    return menu;
}

AppIndicatorTray::AppIndicatorTray() : impl_(std::make_unique<Impl>()) {}

AppIndicatorTray::~AppIndicatorTray() {
    for (auto& [id, icon] : impl_->icons) {
        g_signal_handlers_disconnect_matched(icon.menu, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, impl_.get());
        g_object_unref(icon.indicator);
        // With an error code, a folder that cannot be removed is passed over instead of throwing
        // out of the destructor.
        std::error_code ec;
        fs::remove_all(icon.icon_dir, ec);
    }
}

expected<void, std::string> AppIndicatorTray::create(const TrayDescription& d,
                                                     std::function<void(const std::string&)> on_menu) {
    if (impl_->icons.count(d.id)) return unexpected("a tray icon " + d.id + " already exists");
    // The indicator takes its picture by name from a folder: write the PNG there.
    auto runtime = SingleInstance::runtime_dir();
    if (!runtime) return unexpected(runtime.error());
    // The process id keeps two running processes apart: id "main" in process 4321 gives the folder
    // "tray-main-4321", holding "voxtera-main.png".
    fs::path dir = *runtime / fmt::format("tray-{}-{}", d.id, ::getpid());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected("cannot create " + dir.string() + ": " + ec.message());
    std::string icon_name = "voxtera-" + d.id;
    {
        // The enclosing block closes the file, so the picture is written out before the indicator
        // is given its name, which goes without the ".png".
        std::ofstream out(dir / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
        out << d.icon_png;
        if (!out) return unexpected("cannot write the tray icon into " + dir.string());
    }
    // The indicator reaches the desktop over the session bus; it is created all the same, but
    // without a bus nothing will show it.
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        g_object_unref(bus);
    } else {
        impl_->unavailable = fmt::format("no D-Bus session bus ({})", error ? error->message : "unknown cause");
        if (error) g_error_free(error);
    }
    AppIndicator* ind = app_indicator_new_with_path(d.id.c_str(), icon_name.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!ind) return unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_title(ind, d.tooltip.c_str());
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->on_menu = std::move(on_menu);
    GtkWidget* menu = impl_->build(d.menu);
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // Recorded last: a create() that failed earlier leaves no entry, so the same id can be tried
    // again.
    impl_->icons[d.id] = {ind, menu, dir};
    return {};
}

bool AppIndicatorTray::exists(std::string_view id) const { return impl_->icons.find(id) != impl_->icons.end(); }

expected<void, std::string> AppIndicatorTray::set_menu(std::string_view id, const Menu& menu) {
    auto it = impl_->icons.find(id);
    if (it == impl_->icons.end()) return unexpected("no tray icon " + std::string(id));
    // The whole menu is built anew from the description; nothing of the previous one is carried
    // over.
    GtkWidget* m = impl_->build(menu);
    app_indicator_set_menu(it->second.indicator, GTK_MENU(m));
    it->second.menu = m;
    return {};
}

expected<void, std::string> AppIndicatorTray::set_tooltip(std::string_view id, const std::string& tooltip) {
    auto it = impl_->icons.find(id);
    if (it == impl_->icons.end()) return unexpected("no tray icon " + std::string(id));
    // The text becomes the indicator's title, the same property create() fills from the
    // description's tooltip.
    app_indicator_set_title(it->second.indicator, tooltip.c_str());
    return {};
}

// Can hold a reason even though create() succeeded, because a missing session bus does not make it
// fail.
std::optional<std::string> AppIndicatorTray::unavailable() const { return impl_->unavailable; }

}  // namespace voxtera::framework
