#!/usr/bin/python3
"""Answers GNOME's remote-desktop consent dialog (xdg-desktop-portal-gnome) through the
accessibility bus, as a user of a screen reader would: the dialog of the process PID.

    portal_dialog.py shown PID      exit status 0 when the dialog is open, 1 when not
    portal_dialog.py allow PID      turns "Allow remote interaction" on and presses "Share";
                                    exit status 0 once pressed, 1 when there is no dialog,
                                    3 when the switch did not turn on within 30 s
    portal_dialog.py cancel PID     presses "Cancel"
    portal_dialog.py registry       exit status 0 once the accessibility registry answers
    portal_dialog.py apps           the applications the registry lists (process id, name, windows)

GTK 4 turns the switch on at the end of its animation, which runs only while the dialog is on
screen: a window covering it holds the answer back (status 3).
"""
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

TITLE = 'Remote desktop'
SWITCH = 'Allow remote interaction'


def walk(acc, depth=0):
    yield acc
    if depth > 30:
        return
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def dialog(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_role_name() == 'frame' and frame.get_name() == TITLE:
                return frame
    return None


def find(frame, role, label):
    # A button's name carries its mnemonic ("_Share Share"): the label is its last word.
    for acc in walk(frame):
        name = acc.get_name() or ''
        if acc.get_role_name() == role and (name == label or name.split(' ')[-1] == label):
            return acc
    return None


def main():
    if sys.argv[1:] == ['registry']:
        return 0 if Atspi.get_desktop(0).get_child_count() >= 0 else 1
    if sys.argv[1:] == ['apps']:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None:
                frames = [app.get_child_at_index(j) for j in range(app.get_child_count())]
                print(app.get_process_id(), app.get_name(), [f.get_name() for f in frames if f is not None])
        return 0
    command, pid = sys.argv[1], int(sys.argv[2])
    frame = dialog(pid)
    if frame is None:
        return 1
    if command == 'shown':
        return 0
    if command == 'cancel':
        button = find(frame, 'push button', 'Cancel')
        return 0 if button is not None and button.do_action(0) else 1
    if command != 'allow':
        sys.exit(__doc__)
    switch = find(frame, 'check box', SWITCH)
    share = find(frame, 'push button', 'Share')
    if switch is None or share is None:
        return 1
    if not switch.get_state_set().contains(Atspi.StateType.CHECKED):
        switch.do_action(0)
        end = time.monotonic() + 30
        while not switch.get_state_set().contains(Atspi.StateType.CHECKED):
            if time.monotonic() > end:
                return 3
            time.sleep(0.1)
    return 0 if share.do_action(0) else 1


if __name__ == '__main__':
    sys.exit(main())
