#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test as a Wayland client of its own headless Weston:
#   with_weston.sh RUNTIME_DIR COMMAND...
# RUNTIME_DIR is the XDG_RUNTIME_DIR the test pins (0700, the user's); the
# socket in it has a name of its own, so runs side by side do not meet.
set -euo pipefail
runtime="$1"; shift
socket="kestrune-wayland-$$"
log="$(mktemp)"
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket="$socket" --idle-time=0 \
  --log="$log" &
weston=$!
trap 'kill "$weston" 2>/dev/null || true; wait "$weston" 2>/dev/null || true; rm -f "$log"' EXIT
# Up to ten seconds for the compositor's socket.
for _ in $(seq 200); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$runtime/$socket" ]; then
  echo "weston did not start:" >&2
  cat "$log" >&2
  exit 1
fi
status=0
XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland "$@" || status=$?
[ "$status" -eq 0 ] || { echo "--- weston log" >&2; cat "$log" >&2; }
exit "$status"
