#!/usr/bin/python3
"""A real GTK application for the clipboard tests, on $DISPLAY.

  gtk_clipboard_app.py image WIDTH HEIGHT
      Copies a WIDTH x HEIGHT picture (a photo-like pattern, the same on every run) as GTK does
      for any copied image, prints "ready" and runs (serving the clipboard while it owns it)
      until stdin closes.
  gtk_clipboard_app.py entry
      Shows a focused text field, prints "ready", then prints its whole text (one line, as a JSON
      string, UTF-8) after every change, until stdin closes.
"""

import json
import sys

import gi
import numpy

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib, Gtk, Gdk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def quit_when_stdin_closes():
    def on_input(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR) or not channel.read():
            Gtk.main_quit()
            return False
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)


def picture(width, height):
    # Smooth gradients with a little grain, the same on every run: compresses like a photograph,
    # so the PNG encoding takes the time it takes for a real picture.
    ys, xs = numpy.mgrid[0:height, 0:width]
    grain = numpy.random.default_rng(12345).integers(0, 16, size=(height, width, 3), dtype=numpy.uint16)
    pixels = numpy.empty((height, width, 3), dtype=numpy.uint16)
    pixels[:, :, 0] = xs * 239 // width
    pixels[:, :, 1] = ys * 239 // height
    pixels[:, :, 2] = (xs + ys) * 239 // (width + height)
    pixels = (pixels + grain).astype(numpy.uint8)
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(pixels.tobytes()), GdkPixbuf.Colorspace.RGB, False, 8,
                                           width, height, width * 3)


def copy_image(width, height):
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    clipboard.set_image(picture(width, height))
    say("ready")


def text_field():
    window = Gtk.Window(title="paste target")
    entry = Gtk.Entry()
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)
    entry.connect("changed", lambda e: say(json.dumps(e.get_text(), ensure_ascii=False)))

    def focus(*_):
        window.get_window().focus(Gdk.CURRENT_TIME)
        entry.grab_focus()
        GLib.timeout_add(200, lambda: say("ready") and False)

    window.connect("map-event", focus)
    window.show_all()


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "image":
        copy_image(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "entry":
        text_field()
    else:
        sys.exit(__doc__)
    quit_when_stdin_closes()
    Gtk.main()


if __name__ == "__main__":
    main()
