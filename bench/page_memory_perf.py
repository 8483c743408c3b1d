#!/usr/bin/python3
"""The main page's web process over repeated visits: does it keep growing with use?

    page_memory_perf.py ORIGIN [--runs N] [--visits V] [--home]

Each run opens the built main page in a real WebKitGTK window (the page tests' window, with
their stub of the shell; apps/desktop/ui/tests/webkit/window.py), as the desktop shows it again
after it let the page go, and then makes V visits: the home page, "Estilos", "Dicionário"
with a word added and removed, the settings dialog opened and closed, each dictation finishing
on the home page (the reload of the recent transcripts), and back home. After each visit the
proportional set size (PSS) and the resident size of the window's web process are read from
/proc. Printed per run: the size after the first visit and after the last, and the growth per
visit after the first (the least-squares slope over visits 2..V); then the median and range of
those over the runs. Run it through apps/desktop/ui/tests/webkit/run.sh (a private Xvfb and
the page server): bench/page_memory_perf.sh does. With --home a visit is only the home page's:
"Dicionário", then "Início" again."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps", "desktop", "ui", "tests", "webkit"))
from window import PageWindow, ShellStub, by_text, snapshot  # noqa: E402
from gi.repository import WebKit2  # noqa: E402

# as the desktop's windows (the framework's web context): the smallest of WebKit's cache models
WebKit2.WebContext.get_default().set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)


def patient_wait_js(self, expression, what, limit=30):
    """The page tests' wait, asking the page every 50 ms instead of as fast as it answers: each
    question is a script the web process compiles and keeps a while, which is not the page's own
    use of memory."""
    end = time.monotonic() + limit
    while not self.js(expression):
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        pause = time.monotonic() + 0.05
        self.run_until(lambda: time.monotonic() > pause, "a pause")


PageWindow.wait_js = patient_wait_js

HISTORY = [{"id": i, "text": f"Ditado número {i} com algumas palavras", "createdAt": "1700000000"} for i in range(5, 0, -1)]
STATS = {"totalWords": 500, "totalDurationSecs": 300, "timeSavedMinutes": 12, "wordsPerMinute": 130,
         "speedMultiplier": 2.9, "weekMinutes": [1, 2, 3, 4, 5, 6], "weekWords": [1, 2, 3, 4, 5, 6],
         "recentTotalMinutes": 21}


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid:
            found.append(int(entry))
    return found


def web_process():
    """The web process of the one open window: a WebKitWebProcess started (maybe through a
    sandbox launcher) by this process."""
    todo, seen = children(os.getpid()), []
    while todo:
        pid = todo.pop()
        seen.append(pid)
        todo.extend(children(pid))
    for pid in seen:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    return pid
        except OSError:
            pass
    return None


def memory_mb(pid):
    """(PSS, RSS) in MB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("Pss:", "Rss:"):
                values[parts[0]] = int(parts[1]) / 1024
    return values["Pss:"], values["Rss:"]


def settle(page):
    """Two animation frames and a moment of idle: what the visit set off has run."""
    page.js("window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => (window.__painted = true))), true")
    page.wait_js("window.__painted", "the page to paint")
    end = time.monotonic() + 0.3
    page.run_until(lambda: time.monotonic() > end, "a short pause")


def visit(page, shell):
    page.click(by_text("Início"))
    page.wait_js("document.body.innerText.includes('Ditado número 1')", "the home page")
    # a dictation finishes while the home page is shown
    for busy in (True, False):
        shell.snapshot = {**shell.snapshot, "isProcessing": busy}
        page.emit("app-state", shell.snapshot)
    page.click(by_text("Estilos"))
    page.wait_js("document.querySelectorAll('[role=radio]').length === 6", "the styles")
    page.click(by_text("Dicionário"))
    page.wait_js("document.body.innerText.includes('Dicionário')", "the dictionary")
    page.click(by_text("Configurações"))
    page.wait_js("!!document.querySelector('#settings-tab-geral')", "the settings")
    page.click("document.querySelector('#settings-tab-audio')")
    page.click("document.querySelector('#settings-tab-geral')")
    page.click("document.querySelector('[role=dialog] [aria-label=Fechar]')")
    page.wait_js("!document.querySelector('#settings-tab-geral')", "the settings to close")
    page.click(by_text("Início"))
    page.wait_js("document.body.innerText.includes('Ditado número 1')", "home again")
    settle(page)


def visit_home(page, shell):
    page.click(by_text("Dicionário"))
    page.wait_js("!!document.querySelector('[data-testid=term]')", "the dictionary")
    page.click(by_text("Início"))
    page.wait_js("!!document.querySelector('[data-testid=hero-heading]')", "the home page")
    settle(page)


def slope(values):
    xs = range(len(values))
    mx, my = statistics.fmean(xs), statistics.fmean(values)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, values)) / den if den else 0.0


def one_run(origin, visits, one_visit=visit):
    shell = ShellStub(snapshot(dictionaryTerms=["Voxtera", "Rio Doce"]),
                      {"get_transcript_history": HISTORY, "get_history_stats": STATS})
    page = PageWindow(origin, "/index.html", shell)
    try:
        page.wait_js("document.body.innerText.includes('Ditado número 1')", "the home page")
        pid = web_process()
        if pid is None:
            raise SystemExit("no web process found")
        pss, rss = [], []
        for _ in range(visits):
            one_visit(page, shell)
            p, r = memory_mb(pid)
            pss.append(p)
            rss.append(r)
        return pss, rss
    finally:
        page.close()


def summary(name, values, unit):
    return (f"{name}: median {statistics.median(values):.1f} {unit}, range {min(values):.1f}..{max(values):.1f},"
            f" n={len(values)}")


def main():
    args = sys.argv[1:]
    origin = args[0]
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 3
    visits = int(args[args.index("--visits") + 1]) if "--visits" in args else 12
    one_visit = visit_home if "--home" in args else visit
    first, last, growth, rss_growth = [], [], [], []
    for run in range(runs):
        pss, rss = one_run(origin, visits, one_visit)
        first.append(pss[0])
        last.append(pss[-1])
        growth.append(slope(pss[1:]))
        rss_growth.append(slope(rss[1:]))
        print(f"run {run + 1}: PSS after visit 1 {pss[0]:.1f} MB, after visit {visits} {pss[-1]:.1f} MB,"
              f" growth {growth[-1]:+.2f} MB/visit (RSS {rss[0]:.1f} -> {rss[-1]:.1f} MB, {rss_growth[-1]:+.2f} MB/visit);"
              f" PSS by visit: {' '.join(f'{v:.0f}' for v in pss)}", flush=True)
    print(summary("PSS after the first visit", first, "MB"))
    print(summary(f"PSS after visit {visits}", last, "MB"))
    print(summary("PSS growth per visit (visits 2..)", growth, "MB"))
    print(summary("RSS growth per visit (visits 2..)", rss_growth, "MB"))


if __name__ == "__main__":
    main()
