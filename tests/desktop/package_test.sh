#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package on this machine, end to end:
#   package_test.sh BUILD_DIR APP_ID VERSION
# builds it with CPack in BUILD_DIR, runs lintian (fails on errors), installs
# it with apt-get, validates the installed desktop entry and AppStream
# metadata, starts the program as the menu entry says on a private Xvfb, sees
# its main window with the icon of the installed theme and Qt's Chinese
# texts from the system, ends it, purges the package and checks that none of
# its files is left. Everything is undone on the way out, also on failure.
# Needs root or password-less sudo; every wait is a bounded poll.
set -euo pipefail
build="$(cd "$1" && pwd)"; app_id="$2"; version="$3"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo -n"

work="$(mktemp -d)"
installed_by_us=0 program="" xvfb=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  if [ "$installed_by_us" = 1 ] && dpkg-query -W -f='${Status}' kestrune 2>/dev/null | grep -q "ok installed"; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get remove --purge -y -qq kestrune >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# poll SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
poll() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.1
  done
}

echo "--- cpack"
rm -f "$build"/kestrune_*.deb
(cd "$build" && timeout 300 cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/kestrune_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one kestrune_*.deb, found: ${debs[*]}"
deb="${debs[0]}"
echo "$deb"
dpkg-deb -f "$deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "package version is not $version-1"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "Depends not computed from the shared libraries"
dpkg-deb -f "$deb" Depends | grep -q libcurl4 || fail "Depends lacks libcurl4, which the program loads by name"
# The program and its desktop files, nothing of the tests or benchmarks.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/contents"
cat "$work/contents"
[ "$(grep -c '^\./usr/bin/' "$work/contents")" = 1 ] || fail "more than the program in /usr/bin"
if grep -Eq '_test|bench' "$work/contents"; then fail "a test or benchmark is packaged"; fi

echo "--- lintian"
# --fail-on error: errors fail the test, warnings are shown (see dist/README.md).
lintian --fail-on error --display-info "$deb" | tee "$work/lintian.log" || fail "lintian reports errors"

echo "--- apt-get install"
installed_by_us=1
DEBIAN_FRONTEND=noninteractive timeout 300 $sudo apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
dpkg -L kestrune | sort >"$work/files"

echo "--- validators"
desktop="/usr/share/applications/$app_id.desktop"
metainfo="/usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
[ -f "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
  [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png" ] || fail "no ${size}px icon"
done
grep -qx "Icon=$app_id" "$desktop" || fail "the menu entry names another icon"
man -l /usr/share/man/man1/kestrune.1.gz >/dev/null 2>&1 || fail "the manual page does not format"

echo "--- the program from its menu entry, under Xvfb"
# What a menu does: the entry's Exec, looked up on PATH, from a neutral place
# with nothing of the build around.
exec_line="$(sed -n 's/^Exec=//p' "$desktop")"
[ "$(command -v "$exec_line")" = /usr/bin/kestrune ] || fail "Exec=$exec_line is not /usr/bin/kestrune"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
poll 20 test -s "$work/display" || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -m 700 "$work/home" "$work/runtime"
(cd / && exec env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb "$exec_line") >"$work/program.log" 2>&1 &
program=$!
main_window() { window=$(xdotool search --all --onlyvisible --pid "$program" --name Kestrune 2>/dev/null | head -n1) && [ -n "$window" ]; }
poll 30 main_window || { cat "$work/program.log"; fail "no main window"; }
echo "main window $window: $(xprop -id "$window" WM_NAME WM_CLASS | tr '\n' ' ')"
# The window's icon from the installed hicolor theme: its 22 and 128 pixel
# sizes are there only, not in the program's own fallback copy (16, 32, 48,
# 256).
icon_sizes() { xprop -len 100000000 -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' '; }
has_installed_icon() { sizes="$(icon_sizes)"; [[ "$sizes" == *"Icon (22 x 22)"* && "$sizes" == *"Icon (128 x 128)"* ]]; }
poll 10 has_installed_icon || fail "the window has not the installed icon: $(icon_sizes)"
echo "window icon: $sizes"
# Qt's Chinese texts from Qt's installed translations; nothing of the tree.
grep -q "/usr/share/qt6/translations/qtbase_zh_CN.qm" "/proc/$program/maps" || fail "qtbase_zh_CN not loaded"
if grep -F -e "$build" -e "$source_dir" "/proc/$program/maps"; then fail "the program maps files of the tree"; fi
import -window root "$build/installed_program.png" 2>/dev/null || true
kill "$program"
poll 10 sh -c "! kill -0 $program 2>/dev/null" || fail "the program did not end"
wait "$program" 2>/dev/null || true
program=""

echo "--- apt-get remove --purge"
DEBIAN_FRONTEND=noninteractive timeout 300 $sudo apt-get remove --purge -y -qq kestrune >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove"; }
installed_by_us=0
dpkg-query -W -f='${Status}' kestrune 2>/dev/null | grep -q "ok installed" && fail "still installed"
left=0
while read -r path; do
  [ -d "$path" ] && continue  # shared folders (/usr/share/...) stay
  if [ -e "$path" ]; then echo "left behind: $path"; left=1; fi
done <"$work/files"
if [ -e /usr/share/doc/kestrune ]; then echo "left behind: /usr/share/doc/kestrune"; left=1; fi
[ "$left" = 0 ] || fail "files left after purge"
echo "PASS: package installed, validated, started, removed"
