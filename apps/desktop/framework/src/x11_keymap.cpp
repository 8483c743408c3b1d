/*
 * Keeps a connection's cached keyboard mapping current: the events are asked for once, then passed
 * to take_change as the connection's owner reads them.
 */
#include "x11_keymap.hpp"

#include <X11/XKBlib.h>

namespace voxtera::framework::x11_keymap {

int follow_changes(Display* d) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return 0;
    const unsigned int changes = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, changes, changes);
    return event;
}

bool take_change(XEvent& ev, int xkb_event) {
    bool change = ev.type == MappingNotify;
    if (xkb_event != 0 && ev.type == xkb_event) {
        // XKB's events share one event code; the kind inside tells a mapping change from the
        // others.
        const int kind = reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type;
        change = kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
    }
    // Xlib's refresh takes the core event and XKB's alike.
    if (change) XRefreshKeyboardMapping(reinterpret_cast<XMappingEvent*>(&ev));
    return change;
}

void take_pending_changes(Display* d, int xkb_event) {
    // Events of other kinds are read and dropped, so a connection with another reader must use
    // take_change instead.
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        take_change(ev, xkb_event);
    }
}

}  // namespace voxtera::framework::x11_keymap
