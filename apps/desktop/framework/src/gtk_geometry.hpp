#pragma once
// The size a GTK window opens with: fitted to the work area of the monitor it opens on.

#include <framework/platform.hpp>

#include <gtk/gtk.h>

#include <optional>

namespace voxtera::framework {

// Gives `window` its opening size: `inner` for its content (`view`), shrunk to the work area of
// the monitor the window opens on (the one under the pointer, else the primary one) less the
// title bar; the content minimum `min_inner` goes on the content itself, lowered where the work
// area is smaller still.
void fit_new_window(GtkWindow* window, GtkWidget* view, Size inner, std::optional<Size> min_inner);

}  // namespace voxtera::framework

namespace voxtera::framework {

// Maps a hidden window where the user cannot see it (beyond the screen's edge, out of the
// window manager's hands, out of the task bar): its page runs and paints as in a shown window.
void map_out_of_sight(GtkWindow* window);
// Unmaps a window mapped out of sight and gives it back to the window manager (hidden).
void unmap_out_of_sight(GtkWindow* window);
// Brings a window mapped out of sight into view, centred on the work area of its monitor.
void bring_into_sight(GtkWindow* window, bool focusable);

}  // namespace voxtera::framework
