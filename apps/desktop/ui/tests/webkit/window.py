"""A real WebKitGTK window for page tests under Xvfb, built as the desktop framework builds the
settings window (1024 x 768, a header bar holding the window buttons in the page's colour),
with the framework's own bridge script talking to a stub of the shell over the bridge's wire
format, and keyboard input sent through XTEST one key per event.

Waits are conditions with a generous limit (a failure, never a timing assumption)."""
import ctypes
import json
import os
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("JavaScriptCore", "4.1")
from gi.repository import Gdk, GLib, Gtk, JavaScriptCore, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(os.path.dirname(HERE))
BRIDGE_JS = os.path.join(UI, "..", "framework", "src", "bridge.js")
# screenshots of the run under a window manager apart from those on the bare X server
WM = os.environ.get("VOXTERA_WEBKIT_WM", "")
ARTIFACTS = os.path.join(UI, "test-results", WM)
LIMIT_S = 30

# Test-only observer, registered before any page script: counts the key events the page
# receives (its own capture listeners stop them from going further) and records policy
# violations and console errors.
OBSERVER = r"""
window.__keysSeen = 0;
window.__violations = [];
window.__errors = [];
for (const type of ['keydown', 'keyup']) window.addEventListener(type, () => { window.__keysSeen += 1; }, true);
document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
const consoleError = console.error.bind(console);
console.error = (...args) => { window.__errors.push(args.map(String).join(' ')); consoleError(...args); };
"""


def snapshot(**changes):
    s = {
        "micDevice": None, "privacyMode": "high", "promptMode": "fast", "transcriptionEndpoint": "",
        "dictionaryTerms": [], "isRecording": False, "isProcessing": False, "hotkeyMode": "hold",
        "hotkey": "Right Ctrl", "hasApiToken": False, "showDictationIndicator": True, "status": "Pronto",
    }
    s.update(changes)
    return s


class ShellStub:
    """The shell side of the bridge: answers page commands from a settings snapshot that
    save_settings updates, and records every call."""

    def __init__(self, snap, answers=None):
        self.snapshot = snap
        self.calls = []
        self.answers = {
            "get_onboarding_status": {"isMacos": False, "completed": True, "accessibilityTrusted": True,
                                      "microphoneGranted": True},
            "get_account_status": {"connected": False, "email": None, "name": None},
            "get_transcript_history": [],
            "get_history_stats": None,
            "local_stt_model_ready": True,
            "get_mic_meter_level": 0.2,
        }
        self.answers.update(answers or {})
        self._listen_id = 0

    def named(self, cmd):
        return [args for name, args in self.calls if name == cmd]

    def answer(self, cmd, args):
        """Gives (ok, value or error text)."""
        self.calls.append((cmd, args))
        if cmd in ("get_engine_snapshot",):
            return True, self.snapshot
        if cmd == "get_settings_state":
            return True, {"snapshot": self.snapshot, "microphones": ["Microfone embutido"], "startWithWindows": False}
        if cmd == "save_settings":
            changes = {k: v for k, v in (args.get("input") or {}).items() if k in self.snapshot}
            self.snapshot = {**self.snapshot, **changes}
            return True, {"snapshot": self.snapshot, "microphones": [], "startWithWindows": False}
        if cmd == "framework:event.listen":
            self._listen_id += 1
            return True, self._listen_id
        if cmd in ("framework:event.unlisten", "framework:window.show", "framework:updater.check",
                   "set_dictation_hotkeys_paused", "start_mic_meter", "stop_mic_meter"):
            return True, None
        if cmd in self.answers:
            value = self.answers[cmd]
            if isinstance(value, Exception):
                return False, str(value)
            return True, value
        return False, f"unknown command: {cmd}"


class Keyboard:
    """XTEST key presses and releases on the test X server, one key per event."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 4
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        n = [ctypes.c_int() for _ in range(4)]
        if not self.xtst.XTestQueryExtension(self.display, *[ctypes.byref(v) for v in n]):
            raise RuntimeError("the X server has no XTEST")
        # no auto-repeat: a key still down while a busy page takes long to see it must not type twice
        self.x11.XAutoRepeatOff.argtypes = [ctypes.c_void_p]
        self.x11.XAutoRepeatOff(self.display)

    def send(self, keysym, down):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(keysym.encode()))
        if code == 0:
            raise RuntimeError(f"no key code for {keysym}")
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class PageWindow:
    """One settings-like window showing ORIGIN + path with the stub shell behind the bridge."""

    def __init__(self, origin, path, shell, size=(1024, 768), bare=False):
        """`bare`: a window without decorations whose page has exactly `size`, as the indicator's."""
        self.shell = shell
        self.window = Gtk.Window()
        self.window.set_default_size(*size)
        self.window.set_title("Voxtera")
        if bare:
            self.window.set_decorated(False)
            self.window.set_resizable(False)
            self.window.set_size_request(*size)
        else:
            bar = Gtk.HeaderBar()
            bar.set_show_close_button(True)
            bar.set_custom_title(Gtk.Label(label=""))
            css = Gtk.CssProvider()
            css.load_from_data(b"headerbar { background: #18191c; border: none; box-shadow: none; min-height: 0; }"
                               b" window { background: #18191c; }")
            for widget in (bar, self.window):
                widget.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
            self.window.set_titlebar(bar)

        content = WebKit2.UserContentManager()
        with open(BRIDGE_JS, encoding="utf-8") as f:
            bridge = f.read().replace("__VOXTERA_LABEL_JSON__", json.dumps("settings"))
        for source in (OBSERVER, bridge):
            content.add_script(WebKit2.UserScript.new(
                source, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        content.register_script_message_handler_with_reply("voxtera", None)
        content.connect("script-message-with-reply-received::voxtera", self._on_message)
        self.view = WebKit2.WebView.new_with_user_content_manager(content)
        self.view.set_background_color(Gdk.RGBA(24 / 255, 25 / 255, 28 / 255, 1))
        self.window.add(self.view)
        self.window.show_all()
        self.loaded = False
        self.view.connect("load-changed", self._on_load)
        self.view.load_uri(origin + path)
        self.run_until(lambda: self.loaded, "the page to load")
        self.focus()

    def _on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.loaded = True

    def _on_message(self, _manager, value, reply):
        message = json.loads(value.to_json(0))
        ok, result = self.shell.answer(message.get("cmd"), message.get("args") or {})
        text = json.dumps({"ok": True, "value": result} if ok else {"ok": False, "error": result})
        reply.return_value(JavaScriptCore.Value.new_string(value.get_context(), text))
        return True

    def focus(self):
        """Gives the window the keyboard focus and the view the focus within it. Under a window
        manager, the window manager must make it the active window and have it wholly on the
        screen."""
        self.window.present()
        gdk_window = self.window.get_window()
        gdk_window.focus(Gdk.CURRENT_TIME)
        self.view.grab_focus()
        self.run_until(lambda: self.window.has_toplevel_focus(), "the window to get the keyboard focus")
        if WM:
            screen = self.window.get_screen()
            self.run_until(lambda: screen.get_active_window() == gdk_window,
                           f"{WM} to make the window the active one")
            frame = gdk_window.get_frame_extents()
            if (frame.x < 0 or frame.y < 0 or frame.x + frame.width > screen.get_width()
                    or frame.y + frame.height > screen.get_height()):
                raise AssertionError(f"{WM} placed the window partly off the screen: "
                                     f"{frame.x},{frame.y} {frame.width}x{frame.height}")

    @staticmethod
    def run_until(done, what, limit=LIMIT_S):
        end = time.monotonic() + limit
        context = GLib.MainContext.default()
        while not done():
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}")
            if not context.iteration(False):
                time.sleep(0.005)

    def js(self, expression):
        """Evaluates an expression in the page and gives its value as JSON data."""
        box = {}

        def done(view, result):
            try:
                box["value"] = json.loads(view.evaluate_javascript_finish(result).to_json(0) or "null")
            except GLib.Error as e:
                box["error"] = e.message

        self.view.evaluate_javascript(expression, -1, None, None, None, done)
        self.run_until(lambda: box, f"the page to evaluate {expression[:60]!r}")
        if "error" in box:
            raise AssertionError(f"{expression[:80]!r} failed in the page: {box['error']}")
        return box["value"]

    def wait_js(self, expression, what):
        self.run_until(lambda: self.js(expression), what)

    def click(self, selector_js):
        """Clicks the element given by a page expression (it must exist)."""
        self.wait_js(f"!!({selector_js})", f"{selector_js} to exist")
        self.js(f"({selector_js}).click(), true")

    def emit(self, name, payload):
        self.js(f"window.__VOXTERA__.__dispatch({json.dumps(name)}, {json.dumps(json.dumps(payload))}), true")

    def keys(self, keyboard, steps):
        """Sends ("Control_R", True)-style steps, each once the page has seen the one before."""
        for keysym, down in steps:
            seen = self.js("window.__keysSeen")
            keyboard.send(keysym, down)
            self.wait_js(f"window.__keysSeen > {seen}", f"the page to see {keysym} {'down' if down else 'up'}")

    def screenshot(self, name):
        """Saves the whole window, header bar included, as test-results/NAME.png."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.js("window.__painted = false, requestAnimationFrame(() => requestAnimationFrame(() => (window.__painted = true))), true")
        self.wait_js("window.__painted", "the page to paint")
        # then two paints of the window itself, so that what the page drew is on the screen
        paints = [0]
        clock = self.window.get_frame_clock()
        handler = clock.connect("after-paint", lambda _clock: paints.__setitem__(0, paints[0] + 1))
        try:
            for _ in range(2):
                seen = paints[0]
                self.window.queue_draw()
                self.run_until(lambda: paints[0] > seen, "the window to paint")
        finally:
            clock.disconnect(handler)
        gdk_window = self.window.get_window()
        pixbuf = Gdk.pixbuf_get_from_window(gdk_window, 0, 0, gdk_window.get_width(), gdk_window.get_height())
        path = os.path.join(ARTIFACTS, f"{name}.png")
        pixbuf.savev(path, "png", [], [])
        return path

    def tree(self):
        """The window's accessibility tree as a screen reader reads it: (role, name, description,
        states) for every element. The main loop runs meanwhile, so that the page can answer."""
        return [(e["role"], e["name"], e["description"], e["states"]) for e in self.tree_details()]

    def tree_details(self):
        """The same tree with more of each element: its depth, its place in the window
        ((x, y, width, height), or None), its live region politeness ('' when it is none) and the
        text it holds."""
        import subprocess
        import threading
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "a11y_tree.py"), str(os.getpid())],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        box = {}
        reader = threading.Thread(target=lambda: box.update(zip(("out", "err"), proc.communicate())))
        reader.start()
        self.run_until(lambda: not reader.is_alive(), "the accessibility tree")
        if proc.returncode != 0:
            raise AssertionError(f"no accessibility tree: {box.get('err', '').strip()}")
        rows = []
        for line in box["out"].splitlines():
            parts = (line.split("\t") + [""] * 8)[:8]
            place = tuple(int(v) for v in parts[5].split()) if parts[5] else None
            rows.append({"depth": int(parts[0] or 0), "role": parts[1], "name": parts[2], "description": parts[3],
                         "states": set(parts[4].split()), "place": place, "live": parts[6],
                         "text": parts[7].replace("\ufffc", "").strip()})
        return rows

    def details_when(self, ready, limit=10):
        """`tree_details` once `ready(details)` holds, or as it is after `limit` seconds."""
        end = time.monotonic() + limit
        while True:
            details = self.tree_details()
            if ready(details) or time.monotonic() > end:
                return details
            pause = time.monotonic() + 0.2
            self.run_until(lambda: time.monotonic() > pause, "a short pause")

    def tree_when(self, ready, limit=10):
        """The accessibility tree once `ready(tree)` holds, or as it is after `limit` seconds:
        WebKit brings the tree up to date a little after the page's document changes."""
        end = time.monotonic() + limit
        while True:
            tree = self.tree()
            if ready(tree) or time.monotonic() > end:
                return tree
            pause = time.monotonic() + 0.2
            self.run_until(lambda: time.monotonic() > pause, "a short pause")

    def close(self):
        self.window.destroy()


def by_text(text, tag="button"):
    """A page expression giving the first TAG element whose trimmed text is TEXT."""
    return (f"[...document.querySelectorAll({json.dumps(tag)})]"
            f".find((e) => e.textContent.trim() === {json.dumps(text)})")


class Checks:
    """Collects failed expectations of one test run."""

    def __init__(self):
        self.problems = []
        self.passed = 0

    def expect(self, cond, text):
        if cond:
            self.passed += 1
        else:
            self.problems.append(text)


def run_keyboard_tests(label, tests, origin):
    """Runs tests that take (origin, keyboard, checks) with one XTEST keyboard, reports under
    `label` and gives the exit status: a failed expectation or assertion fails the run."""
    checks = Checks()
    keyboard = Keyboard()
    try:
        for test in tests:
            try:
                test(origin, keyboard, checks)
            except AssertionError as e:
                checks.expect(False, f"{test.__name__}: {e}")
    finally:
        keyboard.close()
    if checks.problems:
        print(f"[ui] WebKitGTK {label} failed:\n  " + "\n  ".join(checks.problems))
        print(f"[ui] WebKitGTK {label}: {checks.passed} passed, {len(checks.problems)} failed")
        return 1
    print(f"[ui] WebKitGTK {label}: {checks.passed} passed, 0 failed")
    return 0
