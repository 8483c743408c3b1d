#!/usr/bin/python3
"""A first start without the speech model, in the real WebKitGTK window: the onboarding's model
step shows the shell's text (what happened, what to do), every "Tentar de novo" is seen as a new
attempt even when it fails at once, and the user can go on without the model; the home page and
the settings then say the model is missing and offer the download, which can succeed later; a
dictation that failed is shown on the home page and on the indicator. Screenshots go to
test-results/.

Usage: model.py ORIGIN   (needs DISPLAY)"""
import sys

from window import Checks, PageWindow, ShellStub, by_text, snapshot

OFFLINE = ("Sem conexão com a internet: o modelo de voz (~640 MB) não pôde ser baixado. Conecte-se à internet "
           "e tente de novo; ele só é baixado uma vez.")
FIRST_START = {"isMacos": False, "completed": False, "accessibilityTrusted": True, "microphoneGranted": True}


def text_shown(page, text):
    return page.js(f"document.body.innerText.includes({text!r})")


def onboarding(origin, checks):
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
        page.screenshot("webkit-onboarding-model-offline")

        page.click(by_text("Tentar de novo"))
        page.wait_js("document.body.innerText.includes('Tentando de novo… (tentativa 2)')", "the retry to show")
        page.wait_js("document.body.innerText.includes('Tentativa 2 sem sucesso.')", "the retry's failure")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 2, "each retry asks the shell again")

        page.click("document.querySelector('[data-testid=model-later]')")
        page.wait_js("document.body.innerText.includes('Conte um pouco sobre você')", "the next step")
        checks.expect(True, "the onboarding goes on without the model")
    finally:
        page.close()


def home_and_settings(origin, checks):
    shell = ShellStub(snapshot(failure="O modelo de voz está danificado: o arquivo encoder-model.int8.onnx está "
                                       "incompleto."),
                      {"local_stt_model_ready": False, "prepare_local_stt_model": RuntimeError(OFFLINE)})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("!!document.querySelector('[data-testid=model-notice]')", "the model notice on the home page")
        checks.expect(text_shown(page, "Modelo de voz não baixado"), "the home page says the model is missing")
        checks.expect(text_shown(page, "O último ditado não foi concluído"), "the home page shows the failed dictation")
        page.screenshot("webkit-home-model-missing")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 0, "nothing is downloaded unasked")

        page.click(by_text("Baixar modelo"))
        page.wait_js("!!document.querySelector('[data-testid=model-notice] [data-testid=model-error]')",
                     "the download's failure on the home page")
        checks.expect(text_shown(page, OFFLINE), "the home page shows what to do")

        shell.answers["prepare_local_stt_model"] = None  # the network is back
        page.click(by_text("Tentar de novo"))
        page.wait_js("!document.querySelector('[data-testid=model-notice]')", "the notice to go once the model is there")
        checks.expect(len(shell.named("prepare_local_stt_model")) == 2, "the retry downloaded")
        shell.answers["local_stt_model_ready"] = True  # the shell has the model from now on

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
        page.click("[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Baixar modelo')")
        page.wait_js("!!document.querySelector('[role=dialog] [data-testid=model-error]')", "the failure in the settings")
        checks.expect(page.js("document.querySelector('[role=dialog] [data-testid=model-error]').textContent") == OFFLINE,
                      "the settings show what to do")
        page.screenshot("webkit-settings-model-missing")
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
    onboarding(origin, checks)
    home_and_settings(origin, checks)
    indicator(origin, checks)
    for problem in checks.problems:
        print(f"[ui] FAIL: {problem}")
    print(f"[ui] model: {checks.passed} checks passed, {len(checks.problems)} failed")
    sys.exit(1 if checks.problems else 0)


if __name__ == "__main__":
    main()
