#!/usr/bin/python3
"""A native GTK 3 window with a text field, as a user's editor on a Wayland desktop.

Run with GDK_BACKEND=wayland and WAYLAND_DISPLAY set. Prints one line per event:
    focus                 the field has the keyboard focus
    unfocus               the window lost it
    key NAME MODIFIERS    a key was pressed in the window (its keysym's name, GDK's modifier mask)
    text "..."            the field's whole text after a change (a JSON string)
    owned                 the window owns the clipboard (after `own`)
    clipboard "..."       the clipboard's text (after `read`; null when it holds no text)
Reads one command per line on standard input:
    own TEXT              copies TEXT to the clipboard
    read                  reads the clipboard's text
Ends when standard input closes.
"""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    window = Gtk.Window(title="Voxtera test editor")
    window.set_default_size(400, 80)
    entry = Gtk.Entry()
    window.add(entry)
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    entry.connect("changed", lambda e: say("text " + json.dumps(e.get_text(), ensure_ascii=False)))
    window.connect("focus-in-event", lambda *_: say("focus") and False)
    window.connect("focus-out-event", lambda *_: say("unfocus") and False)
    window.connect("key-press-event",
                   lambda _w, e: say("key %s %d" % (Gdk.keyval_name(e.keyval), int(e.state))) and False)
    window.connect("destroy", Gtk.main_quit)

    def on_input(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR):
            Gtk.main_quit()
            return False
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        command, _, rest = line.rstrip("\n").partition(" ")
        if command == "own":
            clipboard.set_text(rest, -1)
            clipboard.store()
            say("owned")
        elif command == "read":
            clipboard.request_text(lambda _c, text: say("clipboard " + json.dumps(text, ensure_ascii=False)))
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    window.show_all()
    entry.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
