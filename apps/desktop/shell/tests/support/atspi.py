#!/usr/bin/python3
"""Reads and drives an application's windows through the accessibility bus, as a screen reader
would: the pages inside the application's WebKitGTK windows included.

    atspi.py dump PID                  one line per element: depth, role, name, text, checked, x, y, w, h
    atspi.py press PID ROLE NAME       runs the first action of the first element with that role
                                       and name (exit status 1 when there is none)
"""
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(acc, depth=0):
    yield depth, acc
    if depth > 40:
        return
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def text_of(acc):
    try:
        text = acc.get_text()
        if text is not None:
            return text.get_text(0, min(text.get_character_count(), 200))
    except Exception:
        pass
    return ''


def extents(acc):
    if 'Component' not in acc.get_interfaces():
        return 0, 0, 0, 0
    try:
        e = acc.get_extents(Atspi.CoordType.SCREEN)
        return e.x, e.y, e.width, e.height
    except Exception:
        return 0, 0, 0, 0


def clean(s):
    return (s or '').replace('\t', ' ').replace('\n', ' ')


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        print('no application with process id %d' % pid, file=sys.stderr)
        return 2
    if command == 'dump':
        for depth, acc in walk(app):
            x, y, w, h = extents(acc)
            states = acc.get_state_set()
            checked = states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)
            print('\t'.join([str(depth), acc.get_role_name(), clean(acc.get_name()), clean(text_of(acc)),
                             'checked' if checked else '', str(x), str(y), str(w), str(h)]))
        return 0
    if command == 'press':
        role, name = sys.argv[3], sys.argv[4]
        for _, acc in walk(app):
            if acc.get_role_name() == role and acc.get_name() == name:
                Atspi.Action.do_action(acc, 0)
                return 0
        print('no %s named %r' % (role, name), file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
