#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up and idle cost of Kestrune next to a bare Qt window that moves one
# label a pixel every 20 ms, both on the same private Xvfb, one after the
# other; prints the medians and the ratios, once for each mode. The start-up
# rows come from FRAME_ROUNDS short starts of each (one start varies by a
# third from the next on a shared machine, so a few do not settle a tenth),
# the idle rows from ROUNDS starts left running for the idle period. Modes:
#   quiet  nothing else started;
#   busy   one CPU-bound process per core beside them for the whole mode, as
#          on a desktop where another program is busy (started and stopped
#          here).
# Then, unless SMAPS=0, one more run of each on the quiet machine gives what is
# resident by library (/proc/<pid>/smaps), one second after the first frame
# and at the end of the idle period.
#
#   bench/app/startup_idle.sh [BUILD_DIR]   (FRAME_ROUNDS=21 ROUNDS=5 IDLE_SECONDS=10
#                                            MODES="quiet busy" SMAPS=1 BUILD_TYPE=RelWithDebInfo)
#
# PROGRAM=path measures that build of the program instead (an older commit,
# built the same way), against the same bare window.
# The program is built as scripts/run and the Debian package build it
# (RelWithDebInfo: -O2, the debug information is never loaded), with every
# fixed address on a closed
# loopback port, so the background checks fail at once and nothing leaves the
# machine. No session bus, so libdbus starts no bus daemon for the private
# display. Needs `add_subdirectory(app)` in bench/CMakeLists.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench-app}"
rounds="${ROUNDS:-5}"
frame_rounds="${FRAME_ROUNDS:-21}"
idle="${IDLE_SECONDS:-10}"
modes="${MODES:-quiet busy}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
dead="http://127.0.0.1:9"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=ON \
  -DKESTRUNE_CATALOGUE_BASE_URL="$dead" -DKESTRUNE_CONFIG_PAGE_URL="$dead/config" \
  -DKESTRUNE_NETDISK_LINK_PREFIX="$dead/d" -DKESTRUNE_PROMO_PAGE_URL="$dead/promo" >/dev/null
if ! log="$(cmake --build "$build" --target kestrune kestrune_bench_bare_window kestrune_bench_window_probe 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
program="${PROGRAM:-$build/src/startup/kestrune}"
bare="$build/bench/app/kestrune_bench_bare_window"
probe="$build/bench/app/kestrune_bench_window_probe"

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}

# A private X server whose own CPU time can be read too.
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
work="$(mktemp -d)"
trap 'stop_busy; kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=":$number" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
# A runtime folder of the run's own: the program allows one instance per
# folder, and a Kestrune the user runs must not answer for it.
# An empty download list too, whatever the user's holds.
export XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/state"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"

summarise() {
  python3 - "$1" "$idle" "$rounds" "$2" "$frame_rounds" <<'PY'
import statistics, sys
rows = {}
for phase in ("frame", "idle"):
    rows[phase] = {}
    for line in open(f"{sys.argv[1]}.{phase}"):
        name, *pairs = line.split()
        for key, value in (p.split("=") for p in pairs):
            rows[phase].setdefault(name, {}).setdefault(key, []).append(float(value))
keys = [("frame", "first_frame_ms", "time to first drawn frame (ms)"),
        ("frame", "frame_cpu_ms", "CPU time used by then, all threads (ms)"),
        ("frame", "start_rss_kb", "peak resident memory 1 s after the frame (KiB)"),
        ("idle", "cpu_percent", f"CPU over {sys.argv[2]} s idle, program (% of a core)"),
        ("idle", "x_cpu_percent", "CPU over the same period, X server (% of a core)"),
        ("idle", "peak_rss_kb", "peak resident memory at the end (KiB)")]
print(f"{sys.argv[4]}: medians of {sys.argv[5]} starts each (the first three rows) and of "
      f"{sys.argv[3]} idle runs each (the last three), with the range seen")
print(f"{'measure':<52}{'Kestrune':>28}{'bare Qt':>28}{'ratio':>8}")
def cell(values):
    return f"{statistics.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"
for phase, key, label in keys:
    k, b = rows[phase]["kestrune"][key], rows[phase]["bare"][key]
    mb = statistics.median(b)
    ratio = f"{statistics.median(k) / mb:.2f}" if mb else "-"
    print(f"{label:<52}{cell(k):>28}{cell(b):>28}{ratio:>8}")
PY
}

for mode in $modes; do
  if [ "$mode" = busy ]; then
    for _ in $(seq "$(nproc)"); do
      sh -c 'while :; do :; done' &
      busy+=($!)
    done
  fi
  results="$work/$mode"
  for phase in frame idle; do
    count="$rounds" seconds="$idle"
    [ "$phase" = frame ] && count="$frame_rounds" seconds=0
    for round in $(seq "$count"); do
      for name in kestrune bare; do
        binary="$program"
        [ "$name" = bare ] && binary="$bare"
        echo "$mode $phase round $round: $name" >&2
        echo "$name $("$probe" "$seconds" "$xvfb" "$binary")" >>"$results.$phase"
      done
    done
  done
  stop_busy
  summarise "$results" "$mode"
  echo
done

[ "${SMAPS:-1}" = 0 ] && exit 0
for name in kestrune bare; do
  binary="$program"
  [ "$name" = bare ] && binary="$bare"
  echo "resident by library: $name" >&2
  PROBE_SMAPS="$work/$name.smaps" "$probe" "$idle" "$xvfb" "$binary" >/dev/null
done
for moment in start end; do
  python3 - "$work/kestrune.smaps.$moment" "$work/bare.smaps.$moment" "$moment" <<'PY'
import os, re, sys
def by_library(path):
    rss, name = {}, None
    for line in open(path):
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            target = head.group(1).strip()
            name = os.path.basename(target) if target.startswith("/") else (target or "[anonymous]")
            name = re.sub(r"\.so[.0-9]*$", ".so", name)
            continue
        if line.startswith("Rss:"):
            rss[name] = rss.get(name, 0) + int(line.split()[1])
    return rss
k, b = by_library(sys.argv[1]), by_library(sys.argv[2])
when = "1 s after the first frame" if sys.argv[3] == "start" else "at the end of the idle period"
print(f"\nresident {when}, by mapping (KiB), largest first")
print(f"{'mapping':<36}{'Kestrune':>10}{'bare Qt':>10}")
for name in sorted(set(k) | set(b), key=lambda n: -max(k.get(n, 0), b.get(n, 0))):
    if max(k.get(name, 0), b.get(name, 0)) >= 64:
        print(f"{name:<36}{k.get(name, 0):>10}{b.get(name, 0):>10}")
print(f"{'total':<36}{sum(k.values()):>10}{sum(b.values()):>10}")
PY
done
