#!/usr/bin/python3
"""Keyboard use of the main window in the real WebKitGTK window, fed by XTEST key presses: the
dictionary's word field confirmed with Enter.

Usage: keyboard.py ORIGIN   (needs DISPLAY on an X server with XTEST)"""
import sys

from window import Checks, Keyboard, PageWindow, ShellStub, by_text, snapshot

TERMS = "[...document.querySelectorAll('[data-testid=term]')].map((t) => t.textContent)"
TERM_DIALOG = "document.querySelector('[role=dialog]')"


def type_text(page, keyboard, text):
    """Types lower-case letters and digits, one key at a time."""
    for ch in text:
        page.keys(keyboard, [(ch, True), (ch, False)])


def dictionary_enter(origin, keyboard, checks):
    """Enter in the "Palavra" field adds the word once and leaves the dialog closed."""
    shell = ShellStub(snapshot(dictionaryTerms=["Voxtera"]))
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.click(by_text("Dicionário"))
        page.wait_js(f"{TERMS}.length === 1", "the dictionary terms")
        # opened from the keyboard, so that closing it gives the focus back to "Adicionar"
        page.js(f"({by_text('Adicionar')}).focus(), true")
        page.keys(keyboard, [("Return", True), ("Return", False)])
        page.wait_js("document.activeElement?.id === 'dictionary-term'", "the focus in the word field")
        type_text(page, keyboard, "tolvanheim")
        page.keys(keyboard, [("Return", True), ("Return", False)])
        page.run_until(lambda: shell.named("save_settings"), "the save")
        page.wait_js(f"!{TERM_DIALOG}", "the dialog to close")
        # one more key after the dialog has gone: whatever Enter set off has run by then
        page.keys(keyboard, [("Shift_L", True), ("Shift_L", False)])
        checks.expect(page.js(f"!{TERM_DIALOG}"), "dictionary: the dialog opened again after Enter")
        saves = [args["input"].get("dictionaryTerms") for args in shell.named("save_settings")]
        checks.expect(saves == [["Voxtera", "tolvanheim"]], f"dictionary: saves {saves}")
        checks.expect(page.js(TERMS) == ["Voxtera", "tolvanheim"], f"dictionary: terms {page.js(TERMS)}")
        checks.expect(page.js("window.__errors") == [], f"dictionary: console errors {page.js('window.__errors')}")
    finally:
        page.close()


TESTS = [dictionary_enter]


def main():
    origin = sys.argv[1]
    checks = Checks()
    keyboard = Keyboard()
    try:
        for test in TESTS:
            try:
                test(origin, keyboard, checks)
            except AssertionError as e:
                checks.expect(False, f"{test.__name__}: {e}")
    finally:
        keyboard.close()
    if checks.problems:
        print("[ui] WebKitGTK keyboard failed:\n  " + "\n  ".join(checks.problems))
        print(f"[ui] WebKitGTK keyboard: {checks.passed} passed, {len(checks.problems)} failed")
        return 1
    print(f"[ui] WebKitGTK keyboard: {checks.passed} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
