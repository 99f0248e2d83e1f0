#!/usr/bin/env bash
# Desktop footprint: the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the program
# and every process it started (WebKit's web and network processes), 10 seconds after the main
# window shows. The program runs on a private Xvfb display and D-Bus session, with its data,
# config and runtime folders under a temp folder that is removed afterwards.
#
#   bench/desktop_pss.sh [path/to/plumeroute] [seconds after the main window shows]
#
# Prints one line per process and the sums in MB (10^6 bytes) and MiB. PSS splits each shared page
# among every process on the machine that maps it, so other programs using WebKit at the same time
# lower the figure; USS (private pages only) does not depend on them and is printed beside it.
set -euo pipefail

binary=${1:-build/src/shell/plumeroute}
settle=${2:-10}
[ -x "$binary" ] || { echo "no program at $binary (build it first)" >&2; exit 1; }
binary=$(realpath "$binary")

root=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root"/{data,config,runtime,home,work}
chmod 700 "$root/runtime"

# Xvfb picks a free display and writes its number to the file descriptor given.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$root/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 300); do
  display=$(tr -dc '0-9' < "$root/display")
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not report a display" >&2; exit 1; }

export DISPLAY=":$display" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
       XDG_RUNTIME_DIR="$root/runtime" HOME="$root/home"
cd "$root/work"
dbus-run-session -- "$binary" >/dev/null 2>&1 &
app_pid=$!

# The main window is shown when the window with its title is viewable (the splash has another).
shown=""
for _ in $(seq 300); do
  if xwininfo -name "Tessaline Plumeroute" 2>/dev/null | grep -q "IsViewable"; then shown=1; break; fi
  sleep 0.1
done
[ -n "$shown" ] || { echo "the main window did not show within 30 s" >&2; exit 1; }
sleep "$settle"

# Every descendant of the session runner: the program, its web and network processes.
descendants() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid"); do
    echo "$child"
    descendants "$child"
  done
}
total_kb=0
total_uss_kb=0
printf '%-8s %-20s %10s %10s\n' pid process "PSS (kB)" "USS (kB)"
for pid in $(descendants "$app_pid"); do
  [ -r "/proc/$pid/smaps_rollup" ] || continue
  name=$(tr -d '\0' < "/proc/$pid/comm")
  case "$name" in dbus-daemon) continue ;; esac
  read -r pss uss < <(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p, u}' "/proc/$pid/smaps_rollup")
  [ -n "$pss" ] || continue
  printf '%-8s %-20s %10s %10s\n' "$pid" "$name" "$pss" "$uss"
  total_kb=$((total_kb + pss))
  total_uss_kb=$((total_uss_kb + uss))
done
awk -v kb="$total_kb" -v uss="$total_uss_kb" 'BEGIN {
  printf "PSS sum of the program and its web processes: %.1f MB (%.1f MiB); USS sum %.1f MB\n", kb * 1024 / 1e6, kb / 1024, uss * 1024 / 1e6
}'
