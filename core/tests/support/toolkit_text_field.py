#!/usr/bin/python3
"""A text field of a real toolkit, for the paste tests: a window with one focused field, on the
display the environment names (GDK_BACKEND / QT_QPA_PLATFORM choose Wayland or X11).

  toolkit_text_field.py gtk3-entry | gtk3-textview | gtk4-entry | qt5-lineedit

Prints "focus" when the window has the keyboard focus (once per time it gets it), then the
field's whole text after every change ("text " and a JSON string, UTF-8), one line each, until
stdin closes.
"""

import json
import os
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def say_text(text):
    say("text " + json.dumps(text, ensure_ascii=False))


def run_gtk3(kind):
    import gi

    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    window = Gtk.Window(title="voxtera " + kind)
    window.set_default_size(400, 200)
    if kind == "gtk3-entry":
        field = Gtk.Entry()
        field.connect("changed", lambda e: say_text(e.get_text()))
    else:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect(
            "changed", lambda b: say_text(b.get_text(b.get_start_iter(), b.get_end_iter(), True))
        )
    window.add(field)
    window.connect("focus-in-event", lambda *a: say("focus"))
    window.connect("destroy", lambda *a: Gtk.main_quit())
    window.show_all()
    field.grab_focus()

    def on_input(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR) or not os.read(sys.stdin.fileno(), 4096):
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
    Gtk.main()


def run_gtk4():
    import gi

    gi.require_version("Gtk", "4.0")
    from gi.repository import GLib, Gtk

    loop = GLib.MainLoop()
    window = Gtk.Window(title="voxtera gtk4-entry")
    window.set_default_size(400, 200)
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: say_text(e.get_text()))
    window.set_child(entry)

    def on_active(w, _param):
        if w.is_active():
            say("focus")

    window.connect("notify::is-active", on_active)
    window.connect("close-request", lambda *a: loop.quit())
    window.present()
    entry.grab_focus()

    def on_input(fd, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR) or not os.read(fd, 4096):
            loop.quit()
            return False
        return True

    GLib.unix_fd_add_full(
        GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input
    )
    loop.run()


def run_qt5():
    from PyQt5 import QtCore, QtWidgets

    app = QtWidgets.QApplication(sys.argv[:1])
    window = QtWidgets.QWidget()
    window.setWindowTitle("voxtera qt5-lineedit")
    window.resize(400, 200)
    layout = QtWidgets.QVBoxLayout(window)
    field = QtWidgets.QLineEdit()
    layout.addWidget(field)
    field.textChanged.connect(say_text)

    def on_state(state):
        if state == QtCore.Qt.ApplicationActive:
            say("focus")

    app.applicationStateChanged.connect(on_state)
    window.show()
    field.setFocus()
    notifier = QtCore.QSocketNotifier(sys.stdin.fileno(), QtCore.QSocketNotifier.Read)

    def on_input(fd):
        if not os.read(fd, 4096):
            notifier.setEnabled(False)
            app.quit()

    notifier.activated.connect(on_input)
    app.exec_()


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else ""
    if kind in ("gtk3-entry", "gtk3-textview"):
        run_gtk3(kind)
    elif kind == "gtk4-entry":
        run_gtk4()
    elif kind == "qt5-lineedit":
        run_qt5()
    else:
        sys.stderr.write("usage: toolkit_text_field.py gtk3-entry|gtk3-textview|gtk4-entry|qt5-lineedit\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
