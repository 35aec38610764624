#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test beside a real notification daemon: a private session bus, a
# private Xvfb for dunst to draw on, and dunst with a minimal configuration;
# all three go when the test ends. The test itself needs no display.
set -eu
if [ "${1:-}" != "--inside" ]; then
  # xvfb-run stops its Xvfb and dbus-run-session its bus once the child ends.
  exec xvfb-run -a -s "-screen 0 640x480x24" dbus-run-session -- "$0" --inside "$@"
fi
shift
work="$(mktemp -d)"
cat >"$work/dunstrc" <<'CONFIG'
[global]
    monitor = 0
    follow = none
    history_length = 50
[urgency_normal]
    timeout = 0
CONFIG
dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
daemon=$!
stop() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
# dunst owns the name once it is ready to take notifications. Asking the
# name itself would have the bus start another dunst, from its service file.
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true
}
tries=0
until owned; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "dunst did not come up:" >&2
    cat "$work/dunst.log" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
