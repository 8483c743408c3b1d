#!/usr/bin/env bash
# Runs the WebKitGTK page tests against the built pages on a private Xvfb (with XTEST, no
# window manager): smoke.py, then the real-window tests capture.py, keyboard.py, layout.py and model.py (or the
# scripts named as arguments; or one program given by its full path, with its own arguments). Skips (exit 0) when WebKitGTK's Python bindings or Xvfb are
# missing, unless VOXTERA_REQUIRE_SERVICES=1.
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
cleanup() {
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
run_python() {
    env -u WAYLAND_DISPLAY MESA_SHADER_CACHE_DISABLE=true DISPLAY="$display" HOME="$work" XDG_CACHE_HOME="$work/cache" \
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
for script in "${tests[@]}"; do
    run_python "$here/$script" "$origin" || status=1
done
exit $status
