#!/usr/bin/python3
"""Keyboard use of the main window in the real WebKitGTK window, fed by XTEST key presses: the
onboarding as a modal (Tab and Shift+Tab stay in it, the page behind it is inert, each step's
heading takes the focus), a replayed onboarding left with Escape or "Fechar", the dictionary's
word field confirmed with Enter, the settings tabs, the style cards and the onboarding's
microphone list driven by arrow keys; and what a screen reader reads of them through the
accessibility tree (roles, names that carry the content, selected states, the page behind the
onboarding left out, a copy announced, controls placed inside their dialog).

Usage: keyboard.py ORIGIN   (needs DISPLAY on an X server with XTEST)"""
import sys

from window import PageWindow, ShellStub, by_text, run_keyboard_tests, snapshot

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


TAB = [("Tab", True), ("Tab", False)]
SHIFT_TAB = [("Shift_L", True), ("Tab", True), ("Tab", False), ("Shift_L", False)]
ENTER = [("Return", True), ("Return", False)]
ESCAPE = [("Escape", True), ("Escape", False)]
OVERLAY = "document.querySelector('.voxtera-onboarding-root')"
# Where the focus is: inside the overlay or not, and the focused element's text or label.
FOCUS = ("(() => { const a = document.activeElement; const o = " + OVERLAY + ";"
         " return [!!o && o.contains(a), (a?.getAttribute('aria-label') || a?.textContent || a?.tagName || '').trim()]; })()")


def visible(text):
    """A page expression giving the shown button whose trimmed text is TEXT."""
    return (f"[...document.querySelectorAll('button')]"
            f".find((e) => e.textContent.trim() === {text!r} && e.getClientRects().length > 0)")


def focused_heading(page, text, what):
    page.wait_js(f"document.activeElement?.tagName === 'H1' && document.activeElement.textContent.trim() === {text!r}",
                 f"{what}: the focus on the heading {text!r}")


def walk_focus(page, keyboard, steps, count):
    """Presses STEPS COUNT times and gives where the focus went each time."""
    seen = []
    for _ in range(count):
        page.keys(keyboard, steps)
        seen.append(tuple(page.js(FOCUS)))
    return seen


def onboarding_modal(origin, keyboard, checks):
    """First start: the overlay keeps the keyboard and the page behind it is inert."""
    shell = ShellStub(snapshot(), {"get_onboarding_status": {"isMacos": False, "completed": False,
                                                             "accessibilityTrusted": True, "microphoneGranted": True}})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the onboarding's model step")
        focused_heading(page, "Preparar ditado local", "model step")
        checks.expect(page.js("!!document.querySelector('aside').closest('[inert]')"), "onboarding: the sidebar is not inert")
        # the model step has one control: Tab and Shift+Tab both stay on it
        for name, steps in (("Tab", TAB), ("Shift+Tab", SHIFT_TAB)):
            seen = walk_focus(page, keyboard, steps, 3)
            checks.expect(seen == [(True, "Continuar")] * 3, f"onboarding: {name} on the model step went to {seen}")
        # no way out of a first start with Escape
        page.keys(keyboard, ESCAPE)
        checks.expect(page.js(f"!!{OVERLAY}"), "onboarding: Escape closed the first-start onboarding")

        page.js(f"({visible('Continuar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Conte um pouco sobre você", "about step")
        # heading, 13 work areas, Voltar, then round again: never outside the overlay
        seen = walk_focus(page, keyboard, TAB, 16)
        names = [name for _, name in seen]
        checks.expect(all(inside for inside, _ in seen), f"onboarding: Tab left the overlay: {seen}")
        checks.expect(names[:2] == ["Marketing", "Saúde"] and names[13:] == ["Voltar", "Marketing", "Saúde"],
                      f"onboarding: Tab order on the about step {names}")
        seen = walk_focus(page, keyboard, SHIFT_TAB, 2)
        checks.expect(seen == [(True, "Marketing"), (True, "Voltar")], f"onboarding: Shift+Tab went to {seen}")
        # a keyboard choice, then on to the next step: its heading takes the focus
        page.js(f"({by_text('Founder')}).focus(), true")
        page.keys(keyboard, ENTER)
        page.click(visible("Operações"))
        page.js(f"({visible('Continuar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Teste o microfone", "microphone step")
        seen = walk_focus(page, keyboard, TAB, 6)
        checks.expect(all(inside for inside, _ in seen), f"onboarding: Tab left the overlay on the microphone step: {seen}")
        page.keys(keyboard, [("Shift_L", True), ("Shift_L", False)])
        page.js(f"({by_text('Voltar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Conte um pouco sobre você", "back to the about step")
        page.screenshot("webkit-onboarding-keyboard")
        checks.expect(page.js("window.__errors") == [], f"onboarding: console errors {page.js('window.__errors')}")
    finally:
        page.close()


CONSENT_STATUS = {"isMacos": False, "completed": False, "accessibilityTrusted": False, "microphoneGranted": False}


def onboarding_desktop_consent(origin, keyboard, checks):
    """A desktop that asks its consent before Voxtera may send Ctrl+V: the permission step says
    what the user agrees to, is driven from the keyboard, and follows the desktop's answer."""
    shell = ShellStub(snapshot(), {"get_onboarding_status": {**CONSENT_STATUS, "desktopConsent": "refused"},
                                   "request_macos_permissions": {**CONSENT_STATUS, "desktopConsent": "asking"}})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the onboarding's model step")
        page.js(f"({visible('Continuar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Conte um pouco sobre você", "consent: about step")
        page.js(f"({by_text('Founder')}).focus(), true")
        page.keys(keyboard, ENTER)
        page.js(f"({visible('Operações')}).focus(), true")
        page.keys(keyboard, ENTER)
        page.js(f"({visible('Continuar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Permissão para colar", "consent step")
        text = page.js("document.querySelector('.voxtera-onboarding-root').innerText")
        for said in ("só o teclado", "apenas para enviar Ctrl+V", "uma vez", "fica na área de transferência"):
            checks.expect(said in text, f"consent: the step does not say {said!r}")
        # refused: "Permitir" asks again, and the user may also go on
        seen = walk_focus(page, keyboard, TAB, 4)
        names = [name for _, name in seen]
        checks.expect(all(inside for inside, _ in seen), f"consent: Tab left the overlay: {seen}")
        checks.expect({"Permitir", "Continuar", "Voltar"} <= set(names), f"consent: Tab order {names}")

        tree = page.tree_when(lambda t: any(n == "Enviar Ctrl+V" for _, n, _, _ in t))
        described = [(r, d) for r, n, d, _ in tree if n == "Enviar Ctrl+V"]
        checks.expect(any("só o teclado" in d for _, d in described),
                      f"consent a11y: the row is not described by what is agreed to: {described}")

        page.js(f"({visible('Permitir')}).focus(), true")
        page.keys(keyboard, ENTER)
        page.run_until(lambda: shell.named("request_macos_permissions"), "consent: the request")
        page.wait_js("document.body.innerText.includes('Responda ao pedido da área de trabalho')", "consent: waiting")
        checks.expect(page.js(f"!({visible('Continuar')})"), "consent: Continuar offered while the desktop asks")
        # the desktop's dialog is answered: the step sees it without a key press
        shell.answers["get_onboarding_status"] = {**CONSENT_STATUS, "accessibilityTrusted": True,
                                                  "desktopConsent": "given"}
        page.wait_js(f"!!({visible('Continuar')})", "consent: Continuar once given")
        checks.expect(page.js(f"!({visible('Permitir')})"), "consent: Permitir still offered once given")
        page.screenshot("webkit-onboarding-consent")
        page.js(f"({visible('Continuar')}).focus(), true")
        page.keys(keyboard, ENTER)
        focused_heading(page, "Teste o microfone", "consent: microphone step")
        asked = [a for a in shell.named("get_onboarding_status")]
        checks.expect(all(a.get("probe") is not True for a in asked[1:]), f"consent: a microphone probe was asked {asked}")
        checks.expect(page.js("window.__errors") == [], f"consent: console errors {page.js('window.__errors')}")
    finally:
        page.close()


def replay_and_leave(page, how):
    page.click(by_text("Configurações"))
    page.click(by_text("Repetir onboarding"))
    focused_heading(page, "Preparar ditado local", f"replay left with {how}")


def onboarding_replay_closes(origin, keyboard, checks):
    """A replayed onboarding is left with Escape or "Fechar"; the focus goes back to the
    settings entry and the dictation hotkeys are not left paused."""
    shell = ShellStub(snapshot())
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js(f"!!({by_text('Conectar-se')})", "the main page")
        for how in ("Escape", "Fechar"):
            replay_and_leave(page, how)
            checks.expect(page.js("!!document.querySelector('.voxtera-onboarding-root [aria-label=Fechar]')"),
                          f"replay ({how}): no close button")
            if how == "Escape":
                page.keys(keyboard, ESCAPE)
            else:
                page.js("document.querySelector('.voxtera-onboarding-root [aria-label=Fechar]').focus(), true")
                page.keys(keyboard, ENTER)
            page.wait_js(f"!{OVERLAY}", f"replay: {how} to close the onboarding")
            checks.expect(page.js("!document.querySelector('[inert]')"), f"replay ({how}): the page stays inert")
            page.wait_js("document.activeElement?.textContent.trim() === 'Configurações'",
                         f"replay ({how}): the focus back on the settings entry")
        paused = [args.get("paused") for args in shell.named("set_dictation_hotkeys_paused")]
        checks.expect(paused[-1:] == [False], f"replay: the hotkeys left paused: {paused}")
        checks.expect(not any(a["input"].get("onboardingCompleted") for a in shell.named("save_settings")),
                      "replay: leaving it stored the onboarding as completed")
        checks.expect(page.js("window.__errors") == [], f"replay: console errors {page.js('window.__errors')}")
    finally:
        page.close()


DOWN = [("Down", True), ("Down", False)]
UP = [("Up", True), ("Up", False)]
HOME = [("Home", True), ("Home", False)]
END = [("End", True), ("End", False)]
HISTORY = [{"id": 2, "text": "Reunião às dez", "createdAt": "1700000000"},
           {"id": 1, "text": "Comprar pão", "createdAt": "1700000000"}]


def has(tree, role, name, description=None, states=()):
    return any(r == role and n == name and (description is None or d == description) and set(states) <= st
               for r, n, d, st in tree)


def screen_reader(origin, keyboard, checks):
    """Names, roles and states as the accessibility tree gives them."""
    shell = ShellStub(snapshot(hotkey="F9"), {"get_transcript_history": HISTORY})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('Comprar pão')", "the recent transcripts")
        tree = page.tree_when(lambda t: all(has(t, "push button", f"Copiar transcrição: {x}") for x in ("Reunião às dez", "Comprar pão")))
        for text in ("Reunião às dez", "Comprar pão"):
            checks.expect(has(tree, "push button", f"Copiar transcrição: {text}"), f"a11y: no row named with {text!r}")

        page.click(by_text("Estilos"))
        page.wait_js("document.querySelectorAll('[role=radio]').length === 6", "the style cards")
        tree = page.tree_when(lambda t: sum(r == "radio button" for r, _, _, _ in t) == 6)
        radios = [(n.split(" ")[0], "checked" in st) for r, n, _, st in tree if r == "radio button"]
        checks.expect(radios[:2] == [("Rápido", True), ("Formal", False)] and len(radios) == 6, f"a11y: style radios {radios}")
        locked = [n for r, n, d, _ in tree if r == "radio button" and d == "Conecte-se para usar estilos com IA."]
        checks.expect(len(locked) == 5, f"a11y: locked cards explaining themselves: {locked}")

        page.click(by_text("Configurações"))
        page.wait_js("!!document.querySelector('[role=tab]')", "the settings tabs")
        page.click("document.querySelector('#settings-tab-atalhos')")
        page.wait_js("!!document.querySelector('[data-testid=hotkey-button]')", "the Atalhos tab")
        tree = page.tree_when(lambda t: has(t, "page tab list", "Configurações") and has(t, "push button", "Atalho de ativação: F9"))
        tabs = [(n, "selected" in st) for r, n, _, st in tree if r == "page tab"]
        checks.expect(tabs == [("Geral", False), ("Áudio", False), ("Atalhos", True), ("Conta", False)], f"a11y: tabs {tabs}")
        checks.expect(has(tree, "page tab list", "Configurações"), "a11y: no tab list")
        checks.expect(has(tree, "push button", "Atalho de ativação: F9"), "a11y: the hotkey button is not named for what it is")
        page.click("document.querySelector('#settings-tab-geral')")
        page.click(by_text("Repetir onboarding"))
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the replayed onboarding")
        tree = page.tree_when(lambda t: has(t, "dialog", "Onboarding Voxtera")
                              and not any(n in ("Início", "Estilos", "Configurações", "Conectar-se") for _, n, _, _ in t))
        checks.expect(has(tree, "dialog", "Onboarding Voxtera"), "a11y: the onboarding is not a dialog")
        behind = [n for r, n, _, _ in tree if n in ("Início", "Estilos", "Configurações", "Conectar-se")]
        checks.expect(behind == [], f"a11y: the page behind the onboarding is still read: {behind}")
    finally:
        page.close()


STATS = {"totalWords": 120, "totalDurationSecs": 60, "timeSavedMinutes": 12, "wordsPerMinute": 130,
         "speedMultiplier": 2.9, "weekMinutes": [1, 2, 3], "weekWords": [1, 2, 3], "recentTotalMinutes": 6}


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


def screen_reader_more(origin, keyboard, checks):
    """A copy is announced, the statistics cards and the word buttons say what they are about,
    the onboarding's microphone button says what it does, and what the settings dialog holds is
    placed inside it (a screen reader's focus box and magnifier follow these places)."""
    shell = ShellStub(snapshot(dictionaryTerms=["Voxtera", "Rio Doce"]),
                      {"get_transcript_history": HISTORY, "get_history_stats": STATS})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('Comprar pão')", "the recent transcripts")
        cards = page.tree_when(lambda t: has(t, "panel", "Tempo salvo", "12 min Bom começo — vai acumulando."))
        for name, description in (("Tempo salvo", "12 min Bom começo — vai acumulando."),
                                  ("Velocidade de ditado", "130 ppm ~2,9× mais rápido que digitar"),
                                  ("Últimas semanas", "6 min no total")):
            checks.expect(has(cards, "panel", name, description),
                          f"a11y: no statistics card {name!r} described by {description!r}")
        live = [e for e in page.tree_details() if e["live"] == "polite" and e["role"] == "status bar"]
        checks.expect(live and all(e["text"] == "" for e in live), f"a11y: the live regions before a copy: {live}")
        page.js("navigator.clipboard.writeText = async () => {}, true")
        page.js("document.querySelector('[aria-label=\"Copiar transcrição: Comprar pão\"]').focus(), true")
        page.keys(keyboard, ENTER)
        details = page.details_when(lambda d: any(e["live"] == "polite" and e["text"] == "Copiado!" for e in d))
        checks.expect(any(e["live"] == "polite" and e["text"] == "Copiado!" for e in details),
                      "a11y: «Copiado!» is not in a live region")

        page.click(by_text("Dicionário"))
        page.wait_js("document.querySelectorAll('[data-testid=term]').length === 2", "the dictionary terms")
        tree = page.tree_when(lambda t: has(t, "push button", "Remover palavra: Rio Doce"))
        for action in ("Editar palavra", "Remover palavra"):
            for term in ("Voxtera", "Rio Doce"):
                checks.expect(has(tree, "push button", f"{action}: {term}"), f"a11y: no button {action!r} naming {term!r}")

        page.click(by_text("Configurações"))
        page.wait_js("!!document.querySelector('#start-with-system')", "the settings' switches")
        details = page.details_when(lambda d: sum(e["role"] == "toggle button" for e in d) == 2)
        dialog = next((e for e in details if e["role"] == "dialog" and e["name"] == "Configurações"), None)
        checks.expect(dialog is not None and dialog["place"], "a11y: no settings dialog with a place")
        if dialog:
            at = details.index(dialog)
            held = []
            for e in details[at + 1:]:
                if e["depth"] <= dialog["depth"]:
                    break
                held.append(e)
            switches = [e for e in held if e["role"] == "toggle button"]
            checks.expect(len(switches) == 2, f"a11y: switches in the dialog {switches}")
            outside = [(e["role"], e["name"], e["place"]) for e in held
                       if e["place"] and e["place"][2] > 1 and not inside(e["place"], dialog["place"])]
            checks.expect(outside == [], f"a11y: placed outside the dialog {dialog['place']}: {outside}")
    finally:
        page.close()

    page = PageWindow(origin, "/index.html?onboarding", ShellStub(snapshot()))
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the onboarding")
        page.click(visible("Continuar"))
        page.click(visible("Founder"))
        page.click(visible("Operações"))
        page.click(visible("Continuar"))
        page.wait_js("!!document.querySelector('.voxtera-onboarding-mic')", "the microphone step")
        # a button that opens a list is read as a combo box
        tree = page.tree_when(lambda t: has(t, "combo box", "Escolher microfone"))
        checks.expect(has(tree, "combo box", "Escolher microfone", "Padrão do sistema"),
                      f"a11y: the microphone button {[(r, n, d) for r, n, d, _ in tree if r == 'combo box']}")
    finally:
        page.close()


def settings_tabs(origin, keyboard, checks):
    """Arrow keys, Home and End move the selection between the settings tabs."""
    page = PageWindow(origin, "/index.html", ShellStub(snapshot()))
    try:
        page.click(by_text("Configurações"))
        page.wait_js("!!document.querySelector('#settings-tab-geral')", "the settings tabs")
        page.js("document.querySelector('#settings-tab-geral').focus(), true")
        for keys, tab in ((DOWN, "audio"), (DOWN, "atalhos"), (END, "conta"), (DOWN, "geral"), (UP, "conta"), (HOME, "geral")):
            page.keys(keyboard, keys)
            facts = page.js("[document.activeElement.id, document.querySelector('[role=tab][aria-selected=true]').id,"
                            " document.querySelector('[role=tabpanel]').getAttribute('aria-labelledby')]")
            want = f"settings-tab-{tab}"
            checks.expect(facts == [want] * 3, f"settings tabs: {keys[0][0]} gave {facts}, not {want}")
    finally:
        page.close()


def style_cards(origin, keyboard, checks):
    """Arrow keys choose the style they reach; a locked card only takes the focus."""
    for connected in (False, True):
        shell = ShellStub(snapshot(hasApiToken=connected),
                          {"get_account_status": {"connected": connected, "email": None, "name": None}})
        page = PageWindow(origin, "/index.html", shell)
        what = "connected" if connected else "not connected"
        try:
            page.wait_js(f"!!({by_text('Minha conta' if connected else 'Conectar-se')})", "the account state")
            page.click(by_text("Estilos"))
            page.wait_js("document.querySelectorAll('[role=radio]').length === 6", "the style cards")
            tabbable = page.js("[...document.querySelectorAll('[role=radio]')].filter((c) => c.tabIndex === 0).length")
            checks.expect(tabbable == 1, f"styles ({what}): {tabbable} cards in the Tab order")
            page.js("document.querySelector('[role=radio][aria-checked=true]').focus(), true")
            page.keys(keyboard, DOWN)
            page.wait_js("document.activeElement?.textContent.includes('Formal')", f"styles ({what}): the focus on Formal")
            if connected:
                page.run_until(lambda: shell.named("save_settings"), "styles: the save of Formal")
                saved = [a["input"] for a in shell.named("save_settings")]
                checks.expect(saved == [{"promptMode": "formal"}], f"styles: arrow saved {saved}")
                page.keys(keyboard, UP)
                page.run_until(lambda: len(shell.named("save_settings")) == 2, "styles: the save of Rápido")
            else:
                page.keys(keyboard, UP)
                page.wait_js("document.activeElement?.textContent.includes('Rápido')", "styles: the focus back on Rápido")
                checks.expect(shell.named("save_settings") == [] and not shell.named("open_external_url"),
                              "styles: an arrow onto a locked card saved or started the pairing")
                checks.expect(page.js(f"!({by_text('Conectando…')})"), "styles: an arrow started the pairing")
        finally:
            page.close()


def microphone_list(origin, keyboard, checks):
    """The onboarding's microphone list: arrows, Enter, Escape, and Tab out of it."""
    shell = ShellStub(snapshot())
    page = PageWindow(origin, "/index.html?onboarding", shell)
    opened = "document.querySelector('.voxtera-onboarding-miclist')"
    focus = "document.activeElement?.textContent.trim()"
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the onboarding")
        page.click(visible("Continuar"))
        page.click(visible("Founder"))
        page.click(visible("Operações"))
        page.click(visible("Continuar"))
        page.wait_js("!!document.querySelector('.voxtera-onboarding-mic')", "the microphone step")
        page.js("document.querySelector('.voxtera-onboarding-mic').focus(), true")
        page.keys(keyboard, DOWN)
        page.wait_js(f"{focus} === 'Padrão do sistema'", "the list open on the chosen entry")
        page.keys(keyboard, DOWN)
        checks.expect(page.js(focus) == "Microfone embutido", f"mic list: Down went to {page.js(focus)!r}")
        page.keys(keyboard, DOWN)
        checks.expect(page.js(focus) == "Microfone embutido", "mic list: Down went past the end")
        page.keys(keyboard, ESCAPE)
        checks.expect(page.js(f"!{opened}"), "mic list: Escape left it open")
        checks.expect(page.js(f"!!{OVERLAY}"), "mic list: Escape closed the onboarding")
        checks.expect(page.js("document.activeElement?.classList.contains('voxtera-onboarding-mic')"),
                      "mic list: Escape did not give the focus back to its button")
        page.keys(keyboard, ENTER)
        page.wait_js(f"!!{opened}", "the list open again")
        page.keys(keyboard, DOWN)
        page.keys(keyboard, ENTER)
        page.wait_js(f"!{opened}", "the list closed by the choice")
        checks.expect(page.js("document.querySelector('.voxtera-onboarding-mic').textContent.trim()") == "Microfone embutido",
                      "mic list: Enter did not choose")
        page.keys(keyboard, ENTER)
        page.wait_js(f"!!{opened}", "the list open a third time")
        page.keys(keyboard, TAB)
        page.wait_js(f"!{opened}", "the list to close when Tab leaves it")
        checks.expect(page.js(FOCUS)[0], "mic list: Tab left the overlay")
        checks.expect(page.js("window.__errors") == [], f"mic list: console errors {page.js('window.__errors')}")
    finally:
        page.close()


TESTS = [onboarding_modal, onboarding_desktop_consent, onboarding_replay_closes, dictionary_enter, settings_tabs, style_cards, microphone_list,
         screen_reader, screen_reader_more]


def main():
    return run_keyboard_tests("keyboard", TESTS, sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
