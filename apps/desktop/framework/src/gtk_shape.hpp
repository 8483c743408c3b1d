// The shape of a transparent window on a screen without a compositing manager.
#pragma once

#include <gtk/gtk.h>

namespace voxtera::framework {

// A transparent window needs a compositing manager to show what lies beneath it; without one
// its transparent parts come out black. While the screen has none, this keeps the window's
// shape (X Shape extension) to the parts its content paints at least half opaque, measured on
// every frame while the window is shown (nothing shows before the content has painted); with a
// compositor the window keeps its whole rectangle. The shape is set on the X window only, so
// that GTK goes on drawing the whole window.
class PaintedShape {
public:
    PaintedShape(GtkWidget* window, GtkWidget* content);
    ~PaintedShape();
    PaintedShape(const PaintedShape&) = delete;
    PaintedShape& operator=(const PaintedShape&) = delete;

private:
    void follow_compositor();
    void update();
    void apply(const cairo_region_t* region);  // null: the whole window

    GtkWidget* window_;
    GtkWidget* content_;
    GdkScreen* screen_;
    cairo_region_t* shape_ = nullptr;  // the shape set, when one is
    guint tick_ = 0;                   // the frame callback measuring the content, when one is
};

}  // namespace voxtera::framework
