#!/usr/bin/env bash
# Runs the WebKitGTK page tests against the built pages on a private Xvfb (with XTEST):
# smoke.py, then the real-window tests capture.py, keyboard.py, layout.py and model.py (or the
# scripts named as arguments; or one program given by its full path, with its own arguments),
# twice: first on the bare X server, then again under a real window manager, mutter in X11 mode
# (compositing), started on the same display with a session bus of its own. Screenshots of the
# second pass go to test-results/mutter/. Skips (exit 0) when WebKitGTK's Python bindings or
# Xvfb are missing, and the second pass when mutter is, unless VOXTERA_REQUIRE_SERVICES=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v Xvfb >/dev/null || ! /usr/bin/python3 -c 'import gi; gi.require_version("WebKit2", "4.1")' 2>/dev/null; then
    if [ "${VOXTERA_REQUIRE_SERVICES:-0}" = 1 ]; then
        echo "[ui] the WebKitGTK page tests need Xvfb, python3-gi and gir1.2-webkit2-4.1" >&2
        exit 1
    fi
    echo "[ui] skipping the WebKitGTK page tests: Xvfb or WebKitGTK's Python bindings missing" >&2
    exit 0
fi
work=$(mktemp -d)
xvfb_pid=""
server_pid=""
bus_pid=""
wm_pid=""
cleanup() {
    # mutter and its bus run in a process group of their own
    [ -n "$wm_pid" ] && kill -- "-$wm_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
# generous limits: the CI machine is busy
for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "[ui] Xvfb did not start" >&2; exit 1; }
display=":$(head -1 "$work/display")"
# a session bus of its own, through which the tests read the accessibility tree
if command -v dbus-daemon >/dev/null; then
    # only the accessibility bus may start on it: nothing else installed on the machine
    mkdir -p "$work/bus-services"
    [ -f /usr/share/dbus-1/services/org.a11y.Bus.service ] && cp /usr/share/dbus-1/services/org.a11y.Bus.service "$work/bus-services/"
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/bus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    bus=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1 2>/dev/null) || bus=""
    if [ -n "$bus" ]; then
        export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
        bus_pid=$(sed -n 2p <<<"$bus")
    fi
fi
node "$here/serve.mjs" >"$work/origin" &
server_pid=$!
for _ in $(seq 600); do [ -s "$work/origin" ] && break; sleep 0.05; done
[ -s "$work/origin" ] || { echo "[ui] the page server did not start" >&2; exit 1; }
origin=$(head -1 "$work/origin")
# the window manager the tests run under (VOXTERA_WEBKIT_WM): none at first
wm=""
run_python() {
    env -u WAYLAND_DISPLAY VOXTERA_WEBKIT_WM="$wm" MESA_SHADER_CACHE_DISABLE=true DISPLAY="$display" HOME="$work" XDG_CACHE_HOME="$work/cache" \
        XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 "$@"
}
# a program given by its full path (a bench) runs alone, with the arguments after it
if [ $# -gt 0 ] && [[ $1 = /* ]]; then
    program=$1
    shift
    run_python "$program" "$origin" "$@"
    exit $?
fi
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(smoke.py capture.py keyboard.py layout.py model.py)
status=0
run_pass() {
    local start=$SECONDS
    for script in "${tests[@]}"; do
        run_python "$here/$script" "$origin" || status=1
    done
    echo "[ui] the pass took $((SECONDS - start)) s"
}
echo "[ui] WebKitGTK page tests on the bare X server"
run_pass

# the compositing manager's selection is taken once mutter manages and composites the screen
composited() {
    DISPLAY="$display" /usr/bin/python3 -c '
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay(None)
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)'
}
if ! command -v mutter >/dev/null || ! command -v dbus-run-session >/dev/null || [ ! -f "$work/bus.conf" ]; then
    if [ "${VOXTERA_REQUIRE_SERVICES:-0}" = 1 ]; then
        echo "[ui] the WebKitGTK page tests under a window manager need mutter and dbus-daemon" >&2
        exit 1
    fi
    echo "[ui] skipping the WebKitGTK page tests under mutter: mutter or dbus-daemon missing" >&2
    exit $status
fi
# mutter on a bus of its own with the tests' configuration (only the test's service folder),
# its settings in memory and its runtime folder in the test's
mkdir -p "$work/mutter-run"
chmod 700 "$work/mutter-run"
setsid env -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$work" XDG_RUNTIME_DIR="$work/mutter-run" \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" GSETTINGS_BACKEND=memory \
    dbus-run-session --config-file="$work/bus.conf" -- mutter --x11 --replace >"$work/mutter.log" 2>&1 &
wm_pid=$!
for _ in $(seq 1200); do composited && break; kill -0 "$wm_pid" 2>/dev/null || break; sleep 0.05; done
if ! composited; then
    echo "[ui] mutter did not take the screen:" >&2
    tail -n 20 "$work/mutter.log" >&2
    exit 1
fi
echo "[ui] WebKitGTK page tests under mutter (X11, compositing)"
wm=mutter
run_pass
kill -0 "$wm_pid" 2>/dev/null || { echo "[ui] mutter ended during the tests:" >&2; tail -n 20 "$work/mutter.log" >&2; status=1; }
exit $status
