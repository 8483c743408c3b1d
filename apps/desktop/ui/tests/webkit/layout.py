#!/usr/bin/python3
"""Layout of the main window in the real WebKitGTK window at its smallest size, 1024 x 768,
under the header bar the desktop framework gives it on X11: the content starts right below
the header bar (no empty band of the page's own drag bar above it), the weeks card keeps its
title and its total badge on one line each, dictionary terms use the whole row while their
edit and remove buttons are hidden, and the onboarding's panel starts right below the
header bar too. Screenshots go to test-results/.

Usage: layout.py ORIGIN   (needs DISPLAY)"""
import sys

from window import Checks, PageWindow, ShellStub, by_text, snapshot

# At 1024 px a row of the three-column grid holds about 210 px of text: all but one fit.
TOO_LONG = "Otorrinolaringologista pediátrico"
TERMS = ["Paralelepípedo constitucional", TOO_LONG, "Voxtera", "Anticonstitucionalissimamente", "Rio Doce",
         "Tolvanheim e associados"]
STATS = {"timeSavedMinutes": 42, "wordsPerMinute": 131, "speedMultiplier": 2.9, "recentTotalMinutes": 42,
         "weekMinutes": [3, 0, 8, 12, 5, 14]}
HISTORY = [{"id": 1, "text": "Reunião amanhã às dez com a equipe de produto", "createdAt": "1700000000"}]


def main():
    origin = sys.argv[1]
    checks = Checks()
    shell = ShellStub(snapshot(dictionaryTerms=TERMS),
                      {"get_history_stats": STATS, "get_transcript_history": HISTORY})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('42 min no total')", "the weeks card")
        page.screenshot("webkit-home-1024x768")
        facts = page.js("""(() => {
          const main = document.querySelector('main').getBoundingClientRect();
          const badge = [...document.querySelectorAll('span')].find((s) => s.textContent === '42 min no total');
          const title = [...document.querySelectorAll('div')].find((d) => d.textContent === 'Últimas semanas');
          const lines = (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight));
          const card = badge.closest('.rounded-xl').getBoundingClientRect();
          return { mainTop: main.top, width: innerWidth, height: innerHeight,
                   badgeLines: lines(badge), titleLines: lines(title),
                   badgeInside: badge.getBoundingClientRect().right <= card.right };
        })()""")
        print(f"[ui] layout at {facts['width']}x{facts['height']} inside the header bar: {facts}")
        checks.expect(facts["mainTop"] <= 12, f"an empty band of {facts['mainTop']} px above the content")
        checks.expect(facts["badgeLines"] == 1, f"the total badge takes {facts['badgeLines']} lines")
        checks.expect(facts["titleLines"] == 1, f"the weeks title takes {facts['titleLines']} lines")
        checks.expect(facts["badgeInside"], "the total badge sticks out of its card")

        page.click(by_text("Dicionário"))
        page.wait_js("document.querySelectorAll('[data-testid=term]').length === 6", "the dictionary terms")
        page.screenshot("webkit-dictionary-1024x768")
        cut = page.js("[...document.querySelectorAll('[data-testid=term]')]"
                      ".filter((t) => t.scrollWidth > t.clientWidth).map((t) => t.textContent)")
        checks.expect(cut == [TOO_LONG], f"terms cut short: {cut}, expected only {TOO_LONG!r}")
        # the buttons of a row still take the keyboard focus, and show then
        page.js("document.querySelector('[aria-label^=\"Editar palavra\"]').focus(), true")
        shown = page.js("(() => { const b = document.querySelector('[aria-label^=\"Editar palavra\"]');"
                        " return document.activeElement === b && b.parentElement.getBoundingClientRect().width >= 2 * 36"
                        " && getComputedStyle(b.parentElement).opacity === '1'; })()")
        checks.expect(shown, "a focused edit button of a term stays hidden")
        page.screenshot("webkit-dictionary-focused-1024x768")

        page.click(by_text("Configurações"))
        page.click(by_text("Atalhos"))
        page.wait_js("!!document.querySelector('[data-testid=hotkey-button]')", "the Atalhos tab")
        page.screenshot("webkit-settings-1024x768")
        checks.expect(page.js("window.__violations") == [], f"policy violations: {page.js('window.__violations')}")
    except AssertionError as e:
        checks.expect(False, str(e))
    finally:
        page.close()

    page = PageWindow(origin, "/index.html?onboarding", ShellStub(snapshot()))
    try:
        page.wait_js("document.body.innerText.includes('Modelo pronto')", "the onboarding")
        page.screenshot("webkit-onboarding-1024x768")
        top = page.js("document.querySelector('.voxtera-onboarding-panel').getBoundingClientRect().top")
        checks.expect(top <= 12, f"onboarding: an empty band of {top} px above the panel")
    except AssertionError as e:
        checks.expect(False, f"onboarding: {e}")
    finally:
        page.close()
    if checks.problems:
        print("[ui] WebKitGTK layout failed:\n  " + "\n  ".join(checks.problems))
        print(f"[ui] WebKitGTK layout: {checks.passed} passed, {len(checks.problems)} failed")
        return 1
    print(f"[ui] WebKitGTK layout: {checks.passed} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
