#include "gtk_geometry.hpp"

#include <gdk/gdkx.h>

#include <framework/window_fit.hpp>

#include <algorithm>

namespace voxtera::framework {

namespace {

GdkMonitor* monitor_for_new_window(GdkDisplay* display) {
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
        }
    }
    if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

void fit_new_window(GtkWindow* window, GtkWidget* view, Size inner, std::optional<Size> min_inner) {
    // A window's size leaves out what the toolkit draws around the content (the client-side title
    // bar and borders); the realized window tells how much that is.
    gtk_window_set_default_size(window, inner.width, inner.height);
    gtk_widget_realize(GTK_WIDGET(window));
    Size frame{0, 0};
    int content_w = 0, content_h = 0;
    gtk_window_get_size(window, &content_w, &content_h);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
        frame = {std::max(0, gdk_window_get_width(gdk) - content_w),
                 std::max(0, gdk_window_get_height(gdk) - content_h)};
    }
    if (frame.height == 0) {
        if (GtkWidget* bar = gtk_window_get_titlebar(window)) {
            int min_h = 0, nat_h = 0;
            gtk_widget_get_preferred_height(bar, &min_h, &nat_h);
            frame.height = nat_h;
        }
    }
    FittedSize fitted{inner, min_inner};
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GdkMonitor* monitor = display ? monitor_for_new_window(display) : nullptr) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        fitted = fit_to_work_area(inner, min_inner, frame, Rect{area.x, area.y, area.width, area.height});
    }
    if (fitted.min_content) gtk_widget_set_size_request(view, fitted.min_content->width, fitted.min_content->height);
    gtk_window_set_default_size(window, fitted.content.width, fitted.content.height);
    gtk_window_resize(window, fitted.content.width, fitted.content.height);
}

}  // namespace voxtera::framework

namespace voxtera::framework {

namespace {
constexpr int out_of_sight = -32000;
}

// Out of sight, the window is an override-redirect one beyond the screen's edge: no window manager
// takes it (one would pull a managed window back onto the screen, or place and show it), and the
// X server keeps it mapped, so its page runs and paints. Such a window gets no frame-drawn
// messages from a compositing manager: GTK's frame synchronisation would stall its drawing.
void map_out_of_sight(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    gdk_window_set_override_redirect(gdk, TRUE);
    if (GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_frame_sync_enabled(gdk, FALSE);
    gtk_window_move(window, out_of_sight, out_of_sight);
    gtk_widget_show(widget);
}

void unmap_out_of_sight(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    gtk_widget_hide(widget);
    if (!gdk) return;
    gdk_window_set_override_redirect(gdk, FALSE);
    if (GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_frame_sync_enabled(gdk, TRUE);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_window_set_skip_pager_hint(window, FALSE);
}

void bring_into_sight(GtkWindow* window, bool focusable) {
    unmap_out_of_sight(window);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GdkMonitor* monitor = display ? monitor_for_new_window(display) : nullptr) {
        // Centred on the work area; the window manager maps it there (the toolkit asks for that
        // place), already painted.
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // The window's size leaves out the title bar of our own: the whole frame is centred.
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        if (GtkWidget* bar = gtk_window_get_titlebar(window); bar && gtk_widget_get_visible(bar)) {
            int min_h = 0, nat_h = 0;
            gtk_widget_get_preferred_height(bar, &min_h, &nat_h);
            h += std::max(gtk_widget_get_allocated_height(bar), nat_h);
        }
        gtk_window_move(window, area.x + std::max(0, (area.width - w) / 2),
                        area.y + std::max(0, (area.height - h) / 2));
    }
    gtk_window_set_focus_on_map(window, focusable);
    if (focusable) {
        // Out of sight it was mapped as "not to be focused" (a user time of 0), and a window
        // manager with focus-stealing prevention (mutter) keeps that for the new map: the window is
        // shown for the user, so it carries the moment it is shown. (Without a window manager the
        // toolkit gives it the focus itself.)
        const guint32 time = gtk_get_current_event_time();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk && GDK_IS_X11_WINDOW(gdk) &&
            gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                                gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
            gdk_x11_window_set_user_time(gdk, time != GDK_CURRENT_TIME ? time : gdk_x11_get_server_time(gdk));
        }
        gtk_window_present_with_time(window, time);
    } else {
        gtk_widget_show(GTK_WIDGET(window));
    }
}

}  // namespace voxtera::framework
