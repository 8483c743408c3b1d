#!/usr/bin/env bash
# Runs a command with the services the tests need, all private to this run and stopped when it
# ends (also on failure or interruption):
#   - Xvfb on a free display (DISPLAY), with XTEST
#   - a PulseAudio daemon on its own socket (PULSE_SERVER), with a null sink for the tones
#   - a D-Bus session bus (DBUS_SESSION_BUS_ADDRESS) that starts none of the machine's services
#   - a headless sway (a wlroots Wayland compositor) with Xwayland, run as an unprivileged user
#     (sway refuses root). WAYLAND_DISPLAY stays unset, so every other test keeps to Xvfb; tests
#     of Wayland sessions read:
#       VOXTERA_TEST_WAYLAND_DISPLAY      absolute path of sway's Wayland socket (a valid
#                                         WAYLAND_DISPLAY value)
#       VOXTERA_TEST_WAYLAND_RUNTIME_DIR  sway's runtime folder (owned by the unprivileged user)
#       VOXTERA_TEST_WAYLAND_X_DISPLAY    its Xwayland display (started on the first X client)
#       VOXTERA_TEST_SWAYSOCK             sway's IPC socket (swaymsg -s ...)
#       VOXTERA_TEST_WAYLAND_AS_USER      a command prefix running a program as sway's user
#     Clients running as root reach all of them as well.
#   - temporary XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
# A service that cannot start is reported and left unset; tests that need it then skip with a
# message (CI checks that they all started: VOXTERA_REQUIRE_SERVICES=1).
set -uo pipefail

work=$(mktemp -d /tmp/voxtera-services.XXXXXX)
chmod 700 "$work"
pids=()
sway_dir=""
sway_pid=""
cleanup() {
    # sway's own children (Xwayland, programs it ran) end with it; any still there after it
    # was asked to end are ended too.
    local children=()
    [ -n "$sway_pid" ] && mapfile -t children < <(ps -o pid= --ppid "$sway_pid" 2>/dev/null)
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}" "${children[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null
    done
    rm -rf "$work"
    [ -n "$sway_dir" ] && rm -rf "$sway_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/run" "$work/config" "$work/data" "$work/cache"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export VOXTERA_TEST_SERVICES_DIR="$work"
# The tests run in an X11 session on the private X server, whatever session started them.
unset WAYLAND_DISPLAY WAYLAND_SOCKET XDG_SESSION_TYPE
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

# Session bus, with a configuration of its own: its only service folder is the run's own, which
# holds the accessibility bus and dconf (GTK and WebKitGTK clients ask for them), so nothing else
# installed on the machine (xdg-desktop-portal and its backends, say) ever starts on it.
# Tests that start a bus of their own write the same configuration (core/tests/support/test_bus.hpp).
if command -v dbus-daemon >/dev/null; then
    mkdir -p "$work/bus-services"
    for service in org.a11y.Bus.service ca.desrt.dconf.service; do
        [ -f "/usr/share/dbus-1/services/$service" ] && cp "/usr/share/dbus-1/services/$service" "$work/bus-services/"
    done
    cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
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
    out=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-address=1 --print-pid=1 2>/dev/null)
    addr=$(sed -n 1p <<<"$out"); dpid=$(sed -n 2p <<<"$out")
    if [ -n "$addr" ]; then export DBUS_SESSION_BUS_ADDRESS="$addr"; pids+=("$dpid"); else missing+=(dbus); fi
else
    missing+=(dbus)
fi

# Wayland compositor: headless sway with Xwayland. It refuses to run as root, so it runs as
# nobody, in a runtime folder of its own (outside $work, which only root may enter). Xwayland
# needs the X11 socket folder writable by everyone (else sway creates it for its user only).
if command -v sway >/dev/null && command -v setpriv >/dev/null; then
    wl_user=$(id -u nobody 2>/dev/null); wl_group=$(id -g nobody 2>/dev/null)
    sway_dir=$(mktemp -d /tmp/voxtera-sway.XXXXXX)
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
    # Once it runs, the compositor lets root's clients into Xwayland (which starts Xwayland, lazy
    # otherwise) and writes out its environment (sway's `exec` children get it): the Wayland
    # socket, Xwayland's display and the IPC socket.
    cat >"$sway_dir/config" <<EOF
# Voxtera's tests: one headless output, Xwayland, nothing else (no bar, no idle, no wallpaper).
xwayland enable
focus_follows_mouse no
exec xhost +si:localuser:root >/dev/null && printf '%s\n%s\n%s\n' "\$WAYLAND_DISPLAY" "\$DISPLAY" "\$SWAYSOCK" >"$sway_dir/env.tmp" && mv "$sway_dir/env.tmp" "$sway_dir/env"
EOF
    chown -R "$wl_user:$wl_group" "$sway_dir"
    chmod 700 "$sway_dir"
    as_wl_user="setpriv --reuid=$wl_user --regid=$wl_group --clear-groups"
    $as_wl_user env -i PATH=/usr/bin:/bin HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" \
        WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway -c "$sway_dir/config" >"$work/sway.log" 2>&1 &
    sway_pid=$!
    pids+=("$sway_pid")
    env_lines=()
    for _ in $(seq 600); do
        if [ -s "$sway_dir/env" ]; then mapfile -t env_lines <"$sway_dir/env"; break; fi
        kill -0 "$sway_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ${#env_lines[@]} -ge 3 ] && [ -n "${env_lines[0]}" ] && [ -n "${env_lines[1]}" ]; then
        wl_socket="${env_lines[0]}"
        case "$wl_socket" in /*) ;; *) wl_socket="$sway_dir/$wl_socket" ;; esac
        export VOXTERA_TEST_WAYLAND_DISPLAY="$wl_socket"
        export VOXTERA_TEST_WAYLAND_RUNTIME_DIR="$sway_dir"
        export VOXTERA_TEST_WAYLAND_X_DISPLAY="${env_lines[1]}"
        export VOXTERA_TEST_SWAYSOCK="${env_lines[2]}"
        export VOXTERA_TEST_WAYLAND_AS_USER="$as_wl_user"
    else
        missing+=(sway)
        sed 's/^/[test-services] sway: /' "$work/sway.log" | tail -n 5 >&2
    fi
else
    missing+=(sway)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "[test-services] could not start: ${missing[*]}" >&2
    if [ "${VOXTERA_REQUIRE_SERVICES:-0}" = 1 ]; then exit 1; fi
fi

"$@"
