#!/usr/bin/python3
"""Prints the accessibility tree of one process as a screen reader reads it, one element a line:
depth, role, name, description, the states selected, checked and focused, the element's place
in its window ("x y width height"), its live region politeness, if any, and the text it holds
(tab-separated).

Usage: a11y_tree.py PID   (needs the session bus of the process)"""
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

STATES = [('selected', Atspi.StateType.SELECTED), ('checked', Atspi.StateType.CHECKED),
          ('focused', Atspi.StateType.FOCUSED)]


def walk(acc, depth=0):
    yield depth, acc
    if depth > 40:
        return
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def clean(s):
    return (s or '').replace('\t', ' ').replace('\n', ' ')


def place(acc):
    try:
        e = acc.get_extents(Atspi.CoordType.WINDOW)
    except Exception:  # noqa: BLE001 - an element without a component has no place
        return ''
    return f'{e.x} {e.y} {e.width} {e.height}'


def text(acc):
    t = acc.get_text_iface()
    if t is None:
        return ''
    return clean(t.get_text(0, min(t.get_character_count(), 200)))


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for depth, acc in walk(app):
            states = acc.get_state_set()
            flags = ' '.join(name for name, state in STATES if states.contains(state))
            print('\t'.join([str(depth), acc.get_role_name(), clean(acc.get_name()), clean(acc.get_description()), flags,
                             place(acc), clean((acc.get_attributes() or {}).get('container-live', '')), text(acc)]))
        return 0
    print(f'no application with process id {pid}', file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
