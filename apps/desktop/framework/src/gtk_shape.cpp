/*
 * Cuts an X11 window down to what its content paints while the screen has no compositor.
 * follow_compositor() switches between that mode and the full rectangle, both at construction and
 * when the screen reports a change. In the uncomposited mode a frame callback runs update(), which
 * draws the content off screen, turns its alpha into a region and passes it to apply() when it
 * differs from shape_.
 */
#include "gtk_shape.hpp"

#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace voxtera::framework {

PaintedShape::PaintedShape(GtkWidget* window, GtkWidget* content)
    : window_(window), content_(content), screen_(gtk_widget_get_screen(window)) {
    g_signal_connect_swapped(screen_, "composited-changed",
                             G_CALLBACK(+[](PaintedShape* self) { self->follow_compositor(); }), this);
    follow_compositor();
}

// Must run while window_ still exists, since the tick callback is removed through it. The screen
// outlives this object, so its signal has to be disconnected as well.
PaintedShape::~PaintedShape() {
    if (tick_) gtk_widget_remove_tick_callback(window_, tick_);
    g_signal_handlers_disconnect_by_data(screen_, this);
    if (shape_) cairo_region_destroy(shape_);
}

void PaintedShape::follow_compositor() {
    bool composited = gdk_screen_is_composited(screen_);
    if (shape_) cairo_region_destroy(shape_);
    // Null stands for the composited mode, in which update() does nothing. The empty region hides
    // the window until a first measurement finds painted parts.
    shape_ = composited ? nullptr : cairo_region_create();
    apply(shape_);
    if (composited && tick_) {
        gtk_widget_remove_tick_callback(window_, tick_);
        tick_ = 0;
    } else if (!composited && !tick_) {
        // The content is measured on every frame while the window is shown: what it paints
        // changes without the window being told (a page's animation, or its first paint).
        tick_ = gtk_widget_add_tick_callback(
            window_,
            [](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
                static_cast<PaintedShape*>(self)->update();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
    }
}

void PaintedShape::apply(const cairo_region_t* region) {
    GdkWindow* w = gtk_widget_get_window(window_);
    if (!w || !GDK_IS_X11_WINDOW(w)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(w));
    ::Window xid = GDK_WINDOW_XID(w);
    if (!region) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    // X counts device pixels and the region logical ones: at scale 2, a 30x40 rectangle at (10,20)
    // becomes 60x80 at (20,40).
    int scale = gdk_window_get_scale_factor(w);
    std::vector<XRectangle> rects(static_cast<size_t>(cairo_region_num_rectangles(region)));
    for (size_t i = 0; i < rects.size(); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, static_cast<int>(i), &r);
        rects[i] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                    static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)};
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            YXBanded);
    XFlush(display);
}

void PaintedShape::update() {
    if (!shape_ || !gtk_widget_is_drawable(content_)) return;
    int scale = gtk_widget_get_scale_factor(window_);
    int width = gtk_widget_get_allocated_width(window_), height = gtk_widget_get_allocated_height(window_);
    if (width <= 0 || height <= 0) return;
    // The surface has device pixels but is drawn on in logical units: a 300x100 window at scale 2
    // gets a 600x200 image.
    cairo_surface_t* painted = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(painted, scale, scale);
    cairo_t* cr = cairo_create(painted);
    GtkAllocation at;
    gtk_widget_get_allocation(content_, &at);
    cairo_translate(cr, at.x, at.y);
    gtk_widget_draw(content_, cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(painted);
    cairo_surface_destroy(painted);
    // An unchanged region is dropped here, so a still page costs no X request per frame; otherwise
    // shape_ takes ownership of the new one.
    if (cairo_region_equal(region, shape_)) {
        cairo_region_destroy(region);
        return;
    }
    cairo_region_destroy(shape_);
    shape_ = region;
    apply(shape_);
}

}  // namespace voxtera::framework
