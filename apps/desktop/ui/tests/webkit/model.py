#!/usr/bin/python3
"""A first start without the speech model, in the real WebKitGTK window: the onboarding's model
step shows the shell's text (what happened, what to do), every "Tentar de novo" is seen as a new
attempt even when it fails at once, and the user can go on without the model; the home page and
the settings then say the model is missing, where a model folder copied by hand goes, and offer
the download, which can succeed later; a dictation that failed is shown on the home page (once,
in the model's notice while the model is missing, gone once it is there) and on the indicator.
Each action pressed from the keyboard puts the focus on what comes next. Screenshots go to
test-results/.

Usage: model.py ORIGIN   (needs DISPLAY on an X server with XTEST)"""
import sys

from window import Checks, Keyboard, PageWindow, ShellStub, by_text, snapshot

ENTER = [("Return", True), ("Return", False)]
FOLDER = "~/.local/share/Voxtera/models/parakeet-tdt-0.6b-v3-int8"
# the focused element: its test id, or its text
FOCUSED = "(document.activeElement?.getAttribute('data-testid') || document.activeElement?.textContent.trim())"


def press(page, keyboard, expression):
    """Puts the focus on the element and presses Enter, as a keyboard user does."""
    page.wait_js(f"!!({expression})", f"{expression} to exist")
    page.js(f"({expression}).focus(), true")
    page.keys(keyboard, ENTER)


def visible(text):
    return (f"[...document.querySelectorAll('button')]"
            f".find((e) => e.textContent.trim() === {text!r} && e.getClientRects().length > 0)")

OFFLINE = ("Sem conexão com a internet: o modelo de voz (~640 MB) não pôde ser baixado. Conecte-se à internet "
           "e tente de novo; ele só é baixado uma vez.")
FIRST_START = {"isMacos": False, "completed": False, "accessibilityTrusted": True, "microphoneGranted": True}


def text_shown(page, text):
    return page.js(f"document.body.innerText.includes({text!r})")


def onboarding(origin, keyboard, checks):
    shell = ShellStub(snapshot(), {"get_onboarding_status": FIRST_START, "local_stt_model_ready": False,
                                   "prepare_local_stt_model": RuntimeError(OFFLINE)})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("!!document.querySelector('[data-testid=model-error]')", "the model step's failure")
        checks.expect(page.js("document.querySelector('[data-testid=model-error]').textContent") == OFFLINE,
                      "the model step shows the shell's text unchanged")
        checks.expect(page.js("document.querySelector('[data-testid=model-error]').getAttribute('role')") == "alert",
                      "the failure is announced")
        checks.expect(text_shown(page, "Tentativa 1 sem sucesso."), "the first attempt is counted")
        checks.expect(text_shown(page, FOLDER) and text_shown(page, "VOXTERA_PARAKEET_MODEL_DIR"),
                      "the model step does not say where a model copied by hand goes")
        page.screenshot("webkit-onboarding-model-offline")

        # the retry from the keyboard: the focus follows it and comes back on the retried control
        press(page, keyboard, "document.querySelector('[data-testid=model-retry]')")
        page.wait_js("document.body.innerText.includes('Tentando de novo… (tentativa 2)')", "the retry to show")
        page.wait_js("document.body.innerText.includes('Tentativa 2 sem sucesso.')", "the retry's failure")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 2, "each retry asks the shell again")
        page.wait_js(f"{FOCUSED} === 'model-retry'", "the focus back on «Tentar de novo» after the retry")

        page.click("document.querySelector('[data-testid=model-later]')")
        page.wait_js("document.body.innerText.includes('Conte um pouco sobre você')", "the next step")
        checks.expect(True, "the onboarding goes on without the model")
        page.click(visible("Founder"))
        page.click(visible("Operações"))
        for step in ("mic", "shortcut", "practice"):
            page.click(visible("Continuar"))
            page.wait_js(f"document.querySelector('.voxtera-onboarding-root')?.dataset.step === {step!r}", f"the step {step}")
        page.wait_js("!!document.querySelector('[data-testid=practice-no-model]')", "the last step without the model")
        checks.expect(not text_shown(page, "Experimente ditar")
                      and page.js("!document.querySelector('[data-testid=practice-result]')"),
                      "the last step invites a dictation that can only fail")
        checks.expect(text_shown(page, FOLDER), "the last step does not say where the model goes")
        page.wait_js("document.activeElement?.textContent.trim() === 'Falta o modelo de voz'", "the focus on the step's heading")
        page.wait_js("document.getAnimations().every((a) => a.playState === 'finished')", "the step's entry")
        page.screenshot("webkit-onboarding-practice-no-model")

        # "Concluir": the home page's heading takes the focus; the home page says the model is missing
        page.wait_js(f"!!({visible('Concluir')})", "Concluir")
        press(page, keyboard, visible("Concluir"))
        page.wait_js("!document.querySelector('.voxtera-onboarding-root')", "the onboarding to end")
        page.wait_js("document.activeElement?.dataset.testid === 'hero-heading'", "the focus on the home page's heading")
        page.wait_js("!!document.querySelector('[data-testid=model-notice] [data-testid=model-folder-hint]')",
                     "the home page to say where the model goes")
    finally:
        page.close()


def count_shown(page, text):
    return page.js(f"document.body.innerText.split({text!r}).length - 1")


def home_and_settings(origin, keyboard, checks):
    shell = ShellStub(snapshot(failure=OFFLINE),
                      {"local_stt_model_ready": False, "prepare_local_stt_model": RuntimeError(OFFLINE)})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("!!document.querySelector('[data-testid=model-notice]')", "the model notice on the home page")
        checks.expect(text_shown(page, "Modelo de voz não baixado"), "the home page says the model is missing")
        page.wait_js("document.body.innerText.includes('O último ditado não foi concluído')", "the failed dictation")
        checks.expect(text_shown(page, FOLDER), "the home page does not say where a model copied by hand goes")
        page.screenshot("webkit-home-model-missing")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 0, "nothing is downloaded unasked")

        press(page, keyboard, by_text("Baixar modelo"))
        page.wait_js("!!document.querySelector('[data-testid=model-notice] [data-testid=model-error]')",
                     "the download's failure on the home page")
        checks.expect(text_shown(page, OFFLINE), "the home page shows what to do")
        page.wait_js(f"{FOCUSED} === 'Tentar de novo'", "the focus on «Tentar de novo» after «Baixar modelo» failed")
        # the failed dictation and the failed download have one cause: one notice, the sentence once
        shown = count_shown(page, OFFLINE)
        checks.expect(shown == 1, f"the offline sentence shows {shown} times")
        alerts = page.js("document.querySelectorAll('[role=alert]').length")
        checks.expect(alerts == 1, f"{alerts} alerts on the home page")
        page.screenshot("webkit-home-model-offline")

        shell.answers["prepare_local_stt_model"] = None  # the network is back
        press(page, keyboard, by_text("Tentar de novo"))
        page.wait_js("!document.querySelector('[data-testid=model-notice]')", "the notice to go once the model is there")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 2, "the retry downloaded")
        shell.answers["local_stt_model_ready"] = True  # the shell has the model from now on
        page.wait_js("document.activeElement?.dataset.testid === 'hero-heading'", "the focus on the page once the notice went")
        checks.expect(not text_shown(page, "O último ditado não foi concluído") and not text_shown(page, OFFLINE),
                      "the failure for want of the model stays after the model has arrived")

        page.click(by_text("Configurações"))
        page.wait_js("document.body.innerText.includes('Modelo de voz pronto')", "the settings' model block")
        checks.expect(True, "the settings show the model's state")
    finally:
        page.close()

    # The settings offer the download while the model is missing.
    shell = ShellStub(snapshot(), {"local_stt_model_ready": False, "prepare_local_stt_model": RuntimeError(OFFLINE)})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.click(by_text("Configurações"))
        page.wait_js("!!document.querySelector('[role=dialog] [data-testid=model-notice]')", "the settings' model notice")
        checks.expect(page.js("!!document.querySelector('[role=dialog] [data-testid=model-folder-hint]')"),
                      "the settings do not say where a model copied by hand goes")
        press(page, keyboard,
              "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Baixar modelo')")
        page.wait_js("!!document.querySelector('[role=dialog] [data-testid=model-error]')", "the failure in the settings")
        checks.expect(page.js("document.querySelector('[role=dialog] [data-testid=model-error]').textContent") == OFFLINE,
                      "the settings show what to do")
        page.wait_js(f"{FOCUSED} === 'Tentar de novo'", "the focus on «Tentar de novo» in the settings")
        page.screenshot("webkit-settings-model-missing")
        # the folder copied in by hand is seen when the user comes back to the window, no restart
        shell.answers["local_stt_model_ready"] = True
        page.js("window.dispatchEvent(new FocusEvent('focus')), true")
        page.wait_js("document.body.innerText.includes('Modelo de voz pronto')", "the model copied by hand to be seen")
    finally:
        page.close()


# A failure's text and the indicator's size the shell gives it (the framework's
# indicator_size_for_message on a 1920 px wide monitor).
MESSAGES = [
    (OFFLINE, (560, 94)),
    ("O modelo de voz está danificado: o arquivo encoder-model.int8.onnx está incompleto. Apague a pasta "
     "/home/usuario-com-nome-longo/.local/share/Voxtera/models/parakeet-tdt-0.6b-v3-int8 (o modelo será baixado de "
     "novo) ou copie para ela o modelo completo, e tente de novo.", (560, 126)),
    ("O ditado não foi concluído.", (269, 72)),
]
# The places of the window, the pill and the text, once the pill's entry has ended.
PLACES = ("(() => { const r = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };"
          " const t = document.querySelector('.failure-text');"
          " return { view: [0, 0, innerWidth, innerHeight], pill: r(document.querySelector('.pill--failure')), text: r(t),"
          " clipped: t.scrollHeight > t.clientHeight + 1 || t.scrollWidth > t.clientWidth + 1 }; })()")


def within(inner, outer):
    return inner[0] >= outer[0] - 0.5 and inner[1] >= outer[1] - 0.5 and inner[2] <= outer[2] + 0.5 and inner[3] <= outer[3] + 0.5


def indicator_fits(origin, checks):
    """The whole failure text is on the indicator, in the window the shell sizes for it."""
    for i, (text, size) in enumerate(MESSAGES):
        page = PageWindow(origin, "/indicator.html", ShellStub(snapshot()), size=size, bare=True)
        try:
            page.wait_js("!!document.querySelector('.pill')", "the pill")
            page.emit("indicator-open", None)
            page.emit("indicator-failure", text)
            page.wait_js("!!document.querySelector('.pill--failure') && document.getAnimations().every((a) => a.playState === 'finished')",
                         "the failure's pill to settle")
            places = page.js(PLACES)
            checks.expect(places["view"][2:] == list(size), f"indicator: the page is {places['view']}, not {size}")
            checks.expect(within(places["pill"], places["view"]), f"indicator: the pill leaves the window: {places}")
            checks.expect(within(places["text"], places["pill"]) and not places["clipped"],
                          f"indicator: the text is cut: {places}")
            page.screenshot(f"webkit-indicator-failure-{i + 1}")
        finally:
            page.close()


def indicator(origin, checks):
    page = PageWindow(origin, "/indicator.html", ShellStub(snapshot()), size=(200, 72))
    try:
        page.wait_js("!!document.querySelector('.pill')", "the pill")
        page.emit("indicator-open", None)
        page.emit("indicator-failure", OFFLINE)
        page.wait_js("!!document.querySelector('.pill--failure')", "the failure on the indicator")
        label = page.js("document.querySelector('[role=alert]').getAttribute('aria-label')")
        checks.expect(label == OFFLINE, f"the indicator announces the failure, got {label!r}")
        checks.expect(page.js("document.querySelector('.failure-text').textContent") == OFFLINE,
                      "the indicator shows the failure's text")
        page.emit("indicator-open", None)
        page.wait_js("!document.querySelector('.pill--failure')", "a new recording to clear the failure")
    finally:
        page.close()


def main():
    origin = sys.argv[1]
    checks = Checks()
    keyboard = Keyboard()
    try:
        for test in (onboarding, home_and_settings):
            try:
                test(origin, keyboard, checks)
            except AssertionError as e:
                checks.expect(False, f"{test.__name__}: {e}")
    finally:
        keyboard.close()
    indicator(origin, checks)
    indicator_fits(origin, checks)
    for problem in checks.problems:
        print(f"[ui] FAIL: {problem}")
    print(f"[ui] model: {checks.passed} checks passed, {len(checks.problems)} failed")
    sys.exit(1 if checks.problems else 0)


if __name__ == "__main__":
    main()
