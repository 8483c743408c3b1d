#!/usr/bin/python3
"""Loads the built pages in WebKitGTK 4.1 (the engine the desktop windows use) under their
content security policy, with a stub of the native bridge, and checks that they boot: no
policy violation, the main page's boot calls, the idle preload through the timer fallback
(WebKitGTK has no requestIdleCallback) and the indicator's animated bars.

Usage: smoke.py ORIGIN   (needs DISPLAY)"""
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

STUB = r"""
window.__violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sample);
});
window.__calls = [];
const answers = {
  get_onboarding_status: { isMacos: true, completed: true, accessibilityTrusted: true, microphoneGranted: true },
  get_engine_snapshot: { micDevice: null, privacyMode: 'high', promptMode: 'fast', transcriptionEndpoint: '',
    dictionaryTerms: [], isRecording: false, isProcessing: false, hotkeyMode: 'hold', hotkey: 'Right Ctrl',
    hasApiToken: false, showDictationIndicator: true, status: '' },
  get_account_status: { connected: false, email: null, name: null },
  get_transcript_history: [{ id: 1, text: '<b>Olá</b> do WebKitGTK', createdAt: '1700000000' }],
  get_history_stats: { timeSavedMinutes: 3.5, wordsPerMinute: 120, speedMultiplier: 1.8, recentTotalMinutes: 10,
    weekMinutes: [1, 2, 3, 4, 5, 6] },
  'framework:updater.check': null,
};
const listeners = new Map();
window.__VOXTERA__ = {
  windowLabel: location.pathname.includes('indicator') ? 'indicator' : 'settings',
  invoke: (cmd) => { window.__calls.push(cmd); return Promise.resolve(cmd in answers ? answers[cmd] : null); },
  listen: async (name, handler) => { listeners.set(name, handler); return () => listeners.delete(name); },
  __dispatch: (name, json) => { const h = listeners.get(name); if (h) h({ event: name, payload: JSON.parse(json) }); },
};
"""

LIMIT_S = 30

FACTS = r"""JSON.stringify({
  title: document.title,
  lang: document.documentElement.lang,
  ric: typeof window.requestIdleCallback,
  violations: window.__violations,
  calls: window.__calls,
  button: document.querySelector('[data-testid=account-button]')?.textContent?.trim() ?? null,
  transcript: document.querySelector('[data-testid=transcript-text]')?.textContent ?? null,
  styles: document.querySelectorAll('style').length,
  hero: (() => { const e = document.querySelector('[data-testid=hero-picture]');
    return e ? [getComputedStyle(e).backgroundImage, e.offsetWidth] : null; })(),
  chunks: performance.getEntriesByType('resource').map((e) => e.name.split('/').pop()),
  pill: document.querySelector('.pill')?.getAttribute('aria-label') ?? null,
  bars: [...document.querySelectorAll('.bar')].map((b) => b.style.transform),
  scrollbar: (() => {
    const box = document.createElement('div');
    box.style.cssText = 'position: fixed; width: 100px; height: 50px; overflow-y: scroll';
    const tall = document.createElement('div');
    tall.style.height = '400px';
    box.append(tall);
    document.body.append(box);
    const width = box.offsetWidth - box.clientWidth;
    box.remove();
    return width;
  })(),
})"""


def load(origin, path, ready):
    """Loads one page and returns the facts read from it once the page expression `ready` holds
    (polled after the page finished loading), or as they are after a generous limit: a busy
    machine can take seconds over the first frames."""
    result = {}
    window = Gtk.OffscreenWindow()
    window.set_default_size(1180, 760)
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript.new(
        STUB, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    window.add(view)
    window.show_all()
    end = [None]

    def read():
        def done(v, res):
            result.update(json.loads(v.evaluate_javascript_finish(res).to_string()))
            Gtk.main_quit()
        view.evaluate_javascript(FACTS, -1, None, None, None, done)

    def poll():
        def done(v, res):
            if v.evaluate_javascript_finish(res).to_boolean() or time.monotonic() > end[0]:
                read()
            else:
                GLib.timeout_add(200, poll)
        view.evaluate_javascript(f"!!({ready})", -1, None, None, None, done)
        return False

    def give_up():
        result["error"] = "timed out"
        Gtk.main_quit()
        return False

    def on_load(v, event):
        if event == WebKit2.LoadEvent.FINISHED:
            end[0] = time.monotonic() + LIMIT_S
            GLib.timeout_add(200, poll)

    view.connect("load-changed", on_load)
    view.load_uri(origin + path)
    guard = GLib.timeout_add_seconds(2 * LIMIT_S + 30, give_up)
    Gtk.main()
    GLib.source_remove(guard)
    window.destroy()
    return result


def main():
    origin = sys.argv[1]
    problems = []

    def expect(cond, text):
        if not cond:
            problems.append(text)

    # the window shown once the page painted, and the idle preload done
    page = load(origin, "/index.html",
                "window.__calls.includes('framework:window.show') && ['StylesPage-', 'DictionaryPage-'].every("
                "(c) => performance.getEntriesByType('resource').some((e) => e.name.split('/').pop().startsWith(c)))")
    expect(page.get("title") == "Voxtera", f"main title: {page.get('title')!r}")
    expect(page.get("lang") == "pt-BR", f"main page language: {page.get('lang')!r}")
    expect(page.get("ric") == "undefined", "this WebKitGTK has requestIdleCallback; the fallback test means nothing")
    expect(page.get("violations") == [], f"policy violations: {page.get('violations')}")
    calls = page.get("calls") or []
    for name in ("get_onboarding_status", "get_engine_snapshot", "framework:window.show", "get_account_status",
                 "framework:updater.check", "get_transcript_history", "get_history_stats"):
        expect(name in calls, f"main page did not call {name}")
    expect(page.get("button") == "Conectar-se", f"account button: {page.get('button')!r}")
    expect(page.get("transcript") == "<b>Olá</b> do WebKitGTK", f"transcript: {page.get('transcript')!r}")
    expect(page.get("styles") == 1, "a style element was injected at run time")
    expect(page.get("scrollbar") == 12, f"scrollbar width: {page.get('scrollbar')!r} px, not the page's own 12 px")
    chunks = page.get("chunks") or []
    hero = page.get("hero") or ["", 0]
    expect(hero[0].endswith('/dictate-hero.png")') and hero[1] > 0 and "dictate-hero.png" in chunks,
           f"hero: {hero}, loaded: {'dictate-hero.png' in chunks}")
    for chunk in ("StylesPage-", "DictionaryPage-"):
        expect(any(c.startswith(chunk) for c in chunks), f"idle preload did not load {chunk}")

    # the bars once animated
    ind = load(origin, "/indicator.html",
               "document.querySelectorAll('.bar').length === 5 && "
               "[...document.querySelectorAll('.bar')].every((b) => b.style.transform.startsWith('scaleY('))")
    expect(ind.get("title") == "Voxtera Indicator", f"indicator title: {ind.get('title')!r}")
    expect(ind.get("lang") == "pt-BR", f"indicator language: {ind.get('lang')!r}")
    expect(ind.get("violations") == [], f"indicator policy violations: {ind.get('violations')}")
    expect(ind.get("pill") == "Recording", "no indicator pill")
    bars = ind.get("bars") or []
    expect(len(bars) == 5 and all(b.startswith("scaleY(") for b in bars), f"bars: {bars}")
    expect(ind.get("calls") == [], f"the indicator called commands: {ind.get('calls')}")

    if problems:
        print("[ui] WebKitGTK smoke test failed:\n  " + "\n  ".join(problems))
        return 1
    print("[ui] WebKitGTK smoke test: 2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
