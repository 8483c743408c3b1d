#!/usr/bin/python3
"""Looks at the X screen as the user sees it.

    screen.py lit X Y W H      how many pixels of the rectangle are lit (a channel above 150)
    screen.py teal X Y W H     how many are of the application's accent colour (teal)
    screen.py save FILE        a screenshot of the whole screen as PNG
"""
import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402


def main():
    root = Gdk.get_default_root_window()
    if sys.argv[1] == 'save':
        Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[2], 'png', [], [])
        return 0
    if sys.argv[1] in ('lit', 'teal'):
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        pb = Gdk.pixbuf_get_from_window(root, x, y, w, h)
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        lit = 0
        for row in range(pb.get_height()):
            for col in range(pb.get_width()):
                p = row * stride + col * n
                r, g, b = data[p], data[p + 1], data[p + 2]
                if sys.argv[1] == 'lit' and max(r, g, b) > 150:
                    lit += 1
                elif sys.argv[1] == 'teal' and g > 120 and g > r + 40 and b > r + 40:
                    lit += 1
        print(lit)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
