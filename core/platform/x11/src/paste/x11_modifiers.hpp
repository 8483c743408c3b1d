#pragma once
// Modifier keys the user still holds when the paste keystroke goes out (a hotkey just tapped, a
// Shift held): the keystroke must reach the window as Ctrl+V alone.

#include <X11/Xlib.h>
#undef Status

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace voxtera::paste::x11 {

// Key codes of the modifier keys down now (Shift, Control, Alt, Super, AltGr...), lock keys
// (Caps Lock, Num Lock...) left out: holding them does not change the shortcut.
std::vector<KeyCode> held_modifiers(Display* d);

// Waits up to `limit` for the held modifier keys to go up; gives those still down after it.
std::vector<KeyCode> wait_for_modifiers_up(Display* d, const std::atomic<bool>& dead, std::chrono::milliseconds limit);

// Of `codes`, the keys some keyboard of the user's own (any but the XTEST one, which carries
// the keys we post) still holds. Empty when that cannot be told.
std::vector<KeyCode> held_on_user_keyboards(Display* d, const std::vector<KeyCode>& codes);

// Lets go of each of `codes` on the XTEST device (where a paste pressed them again) once no
// keyboard of the user's own holds that key any more, woken by the keyboards' key releases; of
// all still down after `limit`, or once `give_up()` is true (looked at every few hundred
// milliseconds). Opens a connection of its own to `display_name`; blocks until done.
void release_on_xtest_when_let_go(const std::string& display_name, std::vector<KeyCode> codes,
                                  std::chrono::milliseconds limit, const std::function<bool()>& give_up);

// Keys down on an XTEST device (the one that carries the keys programs post) that are up on the
// keyboard as applications see it: pressed through XTEST while another keyboard held them, and
// let go on that one. Such a key swallows the next XTEST press of it. Empty when that cannot be
// told (no XInput).
std::vector<KeyCode> stuck_on_xtest(Display* d);

// The root window property that brackets the keys this process posts (set before them, deleted
// after them), so that its own hotkey reader can leave them out. The desktop shell's key reader
// uses the same name.
std::string synthetic_keys_property();

}  // namespace voxtera::paste::x11
