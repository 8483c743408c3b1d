#!/usr/bin/python3
"""Hotkey capture in the real WebKitGTK window, fed by XTEST key presses and releases: the
settings dialog's Atalhos tab and the onboarding's shortcut step capture Right Ctrl alone,
Ctrl+Shift+K released in either order and Ctrl+K after that; each capture ends at the last
release (the dictation hotkeys resume), and the onboarding's preview chips light while the
keys are down and go dark once they are up. WebKitGTK's keyup still reports the modifier
being released, which Chromium's does not.

Usage: capture.py ORIGIN   (needs DISPLAY on an X server with XTEST)"""
import sys

from window import PageWindow, ShellStub, by_text, run_keyboard_tests, snapshot

RIGHT_CTRL = [("Control_R", True), ("Control_R", False)]
CTRL_SHIFT_K_MODIFIERS_LAST = [("Control_L", True), ("Shift_L", True), ("k", True),
                               ("k", False), ("Shift_L", False), ("Control_L", False)]
CTRL_SHIFT_K_CTRL_BEFORE_SHIFT = [("Control_L", True), ("Shift_L", True), ("k", True),
                                  ("k", False), ("Control_L", False), ("Shift_L", False)]
CTRL_K = [("Control_L", True), ("k", True), ("k", False), ("Control_L", False)]

# Each capture's keys and the hotkey text it must give, in the order they are typed.
CAPTURES = [
    ("Right Ctrl alone", RIGHT_CTRL, "Right Ctrl"),
    ("Ctrl+Shift+K, modifiers released last", CTRL_SHIFT_K_MODIFIERS_LAST, "Ctrl + Shift + K"),
    ("Ctrl+K after that", CTRL_K, "Ctrl + K"),
    ("Ctrl+Shift+K, Ctrl released before Shift", CTRL_SHIFT_K_CTRL_BEFORE_SHIFT, "Ctrl + Shift + K"),
    ("Ctrl+K after that", CTRL_K, "Ctrl + K"),
]

HINT = "No Linux, recomendamos"
HOTKEY_BUTTON = "document.querySelector('[data-testid=hotkey-button]')"
CHIPS = "[...document.querySelectorAll('[data-testid=hotkey-chips] kbd')]"


def paused(shell):
    return [args.get("paused") for args in shell.named("set_dictation_hotkeys_paused")]


def settings_dialog(origin, keyboard, checks):
    shell = ShellStub(snapshot(hotkey="F9"))
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.click(by_text("Configurações"))
        page.click(by_text("Atalhos"))
        page.wait_js(f"{HOTKEY_BUTTON}?.textContent === 'F9'", "the stored hotkey in the Atalhos tab")
        checks.expect(page.js(f"document.body.innerText.includes({HINT!r} + ' a tecla Right Ctrl (Ctrl direito).')"),
                      "settings: the Atalhos tab shows no hint")
        for i, (label, steps, text) in enumerate(CAPTURES):
            page.click(HOTKEY_BUTTON)
            page.wait_js(f"{HOTKEY_BUTTON}.textContent === 'Pressione as teclas…'", f"settings: capture {label} to start")
            page.run_until(lambda: len(paused(shell)) == 2 * i + 1, f"settings: the hotkeys paused for {label}")
            try:
                page.keys(keyboard, steps)
                page.run_until(lambda: len(paused(shell)) == 2 * i + 2, f"settings: capture {label} to end")
            except AssertionError as e:
                checks.expect(False, f"{e} (the button shows {page.js(f'{HOTKEY_BUTTON}.textContent')!r})")
                return
            shown = page.js(f"{HOTKEY_BUTTON}.textContent")
            checks.expect(shown == text, f"settings: {label} gave {shown!r}, not {text!r}")
        checks.expect(paused(shell) == [True, False] * len(CAPTURES), f"settings: pauses {paused(shell)}")
        page.screenshot("webkit-settings-atalhos")

        # no capture running: keys reach nothing, the dialog saves the last capture
        page.keys(keyboard, [("Shift_L", True), ("Shift_L", False)])
        page.click(by_text("Salvar alterações"))
        page.run_until(lambda: shell.named("save_settings"), "settings: the save")
        saved = shell.named("save_settings")[0]["input"].get("hotkey")
        checks.expect(saved == "Ctrl + K", f"settings: saved {saved!r}")
        checks.expect(page.js("window.__violations") == [], f"settings: {page.js('window.__violations')}")
        checks.expect(page.js("window.__errors") == [], f"settings: console errors {page.js('window.__errors')}")
    finally:
        page.close()


def lit_chips(page):
    return page.js(f"{CHIPS}.map((k) => [k.textContent, k.classList.contains('voxtera-onboarding-chip-lit')])")


def onboarding(origin, keyboard, checks):
    shell = ShellStub(snapshot(hotkey="F9"))
    page = PageWindow(origin, "/index.html?onboarding", shell)
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "onboarding: the model step")
        page.click(by_text("Continuar"))
        page.click(by_text("Founder"))
        page.click(by_text("Operações"))
        page.click(by_text("Continuar"))
        page.wait_js("document.body.innerText.includes('Teste o microfone')", "onboarding: the microphone step")
        page.click(by_text("Continuar"))
        page.wait_js(f"{CHIPS}.map((k) => k.textContent).join() === 'F9'", "onboarding: the shortcut step")
        checks.expect(page.js(f"document.body.innerText.includes({HINT!r} + ' Right Ctrl. Segure para ditar e solte para colar.')"),
                      "onboarding: the shortcut step shows no hint")
        page.run_until(lambda: paused(shell)[-1:] == [True], "onboarding: the hotkeys paused on the shortcut step")
        for label, steps, text in CAPTURES:
            saves = len(shell.named("save_settings"))
            page.click(by_text("Trocar atalho"))
            page.wait_js(f"!!({by_text('Aguardando teclas…')})", f"onboarding: capture {label} to start")
            try:
                page.keys(keyboard, steps)
                page.wait_js(f"!!({by_text('Trocar atalho')})", f"onboarding: capture {label} to end")
                page.run_until(lambda: len(shell.named("save_settings")) > saves, f"onboarding: the save of {label}")
            except AssertionError as e:
                checks.expect(False, f"{e} (the chips show {lit_chips(page)})")
                return
            saved = shell.named("save_settings")[-1]["input"].get("hotkey")
            checks.expect(saved == text, f"onboarding: {label} saved {saved!r}, not {text!r}")
            checks.expect(paused(shell)[-1] is False, f"onboarding: hotkeys still paused after {label}")

            # the preview: every chip lit while the keys are down, none once they are up
            downs = [s for s in steps if s[1]]
            page.keys(keyboard, downs)
            page.wait_js(f"{CHIPS}.every((k) => k.classList.contains('voxtera-onboarding-chip-lit'))",
                         f"onboarding: the chips of {text} to light")
            if label.startswith("Right Ctrl"):
                page.screenshot("webkit-onboarding-shortcut-held")
            page.keys(keyboard, [s for s in steps if not s[1]])
            try:
                page.wait_js(f"{CHIPS}.every((k) => !k.classList.contains('voxtera-onboarding-chip-lit'))",
                             f"onboarding: the chips of {text} to go dark", )
            except AssertionError as e:
                checks.expect(False, f"{e}: {lit_chips(page)}")
        page.screenshot("webkit-onboarding-shortcut")
        checks.expect(page.js("window.__violations") == [], f"onboarding: {page.js('window.__violations')}")
        checks.expect(page.js("window.__errors") == [], f"onboarding: console errors {page.js('window.__errors')}")
    finally:
        page.close()


def main():
    return run_keyboard_tests("hotkey capture", (settings_dialog, onboarding), sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
