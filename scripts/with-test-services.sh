#!/usr/bin/env bash
# Runs a command with the services the tests need, all private to this run and stopped when it
# ends (also on failure or interruption):
#   - Xvfb on a free display (DISPLAY), with XTEST
#   - a PulseAudio daemon on its own socket (PULSE_SERVER), with a null sink for the tones
#   - a D-Bus session bus (DBUS_SESSION_BUS_ADDRESS)
#   - temporary XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
# A service that cannot start is reported and left unset; tests that need it then skip with a
# message (CI checks that they all started: VOXTERA_REQUIRE_SERVICES=1).
set -uo pipefail

work=$(mktemp -d /tmp/voxtera-services.XXXXXX)
chmod 700 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/run" "$work/config" "$work/data" "$work/cache"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export VOXTERA_TEST_SERVICES_DIR="$work"
missing=()

# X server.
if command -v Xvfb >/dev/null; then
    exec 7<> <(:)
    Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    xvfb=$!
    display=""
    # A loaded machine can take many seconds to start the server; stop waiting only when it
    # has ended or after 60 s.
    for _ in $(seq 600); do
        read -r -t 0.1 display <&7 && break
        kill -0 "$xvfb" 2>/dev/null || break
    done
    exec 7<&-
    if [ -n "$display" ]; then
        export DISPLAY=":$display"
    else
        missing+=(Xvfb)
        sed 's/^/[test-services] Xvfb: /' "$work/xvfb.log" | tail -n 5 >&2
    fi
else
    missing+=(Xvfb)
fi

# Sound server.
if command -v pulseaudio >/dev/null; then
    mkdir -p "$work/pulse"
    HOME="$work" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --disable-shm=yes --log-target=stderr --log-level=error \
        -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
        -L "module-null-sink sink_name=voxtera_test_sink" \
        >"$work/pulse.log" 2>&1 &
    pids+=($!)
    export PULSE_SERVER="unix:$work/pulse/native"
    ok=""
    for _ in $(seq 100); do
        if pactl info >/dev/null 2>&1; then ok=1; break; fi
        sleep 0.1
    done
    if [ -n "$ok" ]; then
        pactl set-default-sink voxtera_test_sink >/dev/null 2>&1
    else
        unset PULSE_SERVER; missing+=(pulseaudio)
    fi
else
    missing+=(pulseaudio)
fi

# Session bus.
if command -v dbus-daemon >/dev/null; then
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null)
    addr=$(sed -n 1p <<<"$out"); dpid=$(sed -n 2p <<<"$out")
    if [ -n "$addr" ]; then export DBUS_SESSION_BUS_ADDRESS="$addr"; pids+=("$dpid"); else missing+=(dbus); fi
else
    missing+=(dbus)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "[test-services] could not start: ${missing[*]}" >&2
    if [ "${VOXTERA_REQUIRE_SERVICES:-0}" = 1 ]; then exit 1; fi
fi

"$@"
