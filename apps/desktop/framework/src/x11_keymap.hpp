#pragma once
// Xlib keeps each connection's keyboard mapping (key symbol to key code) in a cache, refreshed
// only when the connection is told of a change. A connection that lives long must follow changes:
// a layout switched, or Xwayland changing keymaps (the compositor's active keyboard, a virtual
// keyboard that pasted, the XTEST keyboard).

#include <X11/Xlib.h>

namespace voxtera::framework::x11_keymap {

// Asks the server to tell this connection of keyboard mapping changes. Gives the event code of
// XKB's events on it (0 without XKB: the core MappingNotify is sent then).
int follow_changes(Display* d);

// Takes a mapping change into the connection's cache; whether `ev` was one. `xkb_event` is what
// follow_changes gave.
bool take_change(XEvent& ev, int xkb_event);

// Takes in the changes queued on a connection that reads no other events.
void take_pending_changes(Display* d, int xkb_event);

}  // namespace voxtera::framework::x11_keymap
