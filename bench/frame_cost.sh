#!/usr/bin/env bash
# What a frame costs, as the host pays for it: the real console against a
# 2560x1440 and a 3840x2160 Xvfb at 10 frames a second, side by side with
# ffmpeg's x11grab capturing the same screen at the same rate to /dev/null.
# Reports CPU per frame of the capturer and of the X server, console's minor
# page faults per frame and its resident size.
#
#   bash bench/frame_cost.sh [FRAMES]    (default 300; needs a default build)
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-300}
warm=10
[ -x build/console ] && [ -x build/tools/host ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }

stage=$(mktemp -d)
cp build/console "$stage/console"
chmod 755 "$stage" "$stage/console"
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$stage"
}
trap cleanup EXIT

cpu_ms() { # utime + stime of a process, in ms
  awk -v t="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) * 1000 / t }' "/proc/$1/stat"
}

start_xvfb() {
  fifo="$stage/displayfd"
  rm -f "$fifo"; mkfifo "$fifo"
  Xvfb -displayfd 9 -nolisten tcp -noreset -screen 0 "$1x24" 9>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <"$fifo"
  export DISPLAY=":$number"
  # Something other than a flat screen to capture.
  xsetroot -mod 7 7 -fg '#c04020' -bg '#2060a0' || true
}

stop_xvfb() {
  kill "$xvfb"; wait "$xvfb" 2>/dev/null || true; xvfb=
}

# ffmpeg's CPU between frame $warm and frame $warm+$frames, read from its
# progress report, so its start-up is left out.
ffmpeg_run() {
  local size=$1 total=$((frames + warm + 5)) f0= c0= x0= f1= c1= x1=
  coproc FF { exec ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 10 -video_size "$size" \
      -i "$DISPLAY" -frames:v "$total" -f null - -progress pipe:1 -stats_period 0.1; }
  local pid=$FF_PID
  while read -r line <&"${FF[0]}"; do
    case $line in
      frame=*)
        n=${line#frame=}
        if [ -z "$f0" ] && [ "$n" -ge "$warm" ]; then f0=$n; c0=$(cpu_ms "$pid"); x0=$(cpu_ms "$xvfb"); fi
        if [ -n "$f0" ] && [ -z "$f1" ] && [ "$n" -ge $((f0 + frames)) ]; then f1=$n; c1=$(cpu_ms "$pid"); x1=$(cpu_ms "$xvfb"); fi
        ;;
    esac
  done
  wait "$pid" || true
  awk -v f0="$f0" -v f1="$f1" -v c0="$c0" -v c1="$c1" -v x0="$x0" -v x1="$x1" 'BEGIN {
    n = f1 - f0; printf "ffmpeg x11grab: %.2f ms CPU per frame over %d frames; X server: %.2f ms CPU per frame\n", (c1 - c0) / n, n, (x1 - x0) / n }'
}

for size in 2560x1440 3840x2160; do
  echo "== $size, $frames frames at 10 per second"
  start_xvfb "$size"
  build/tools/host "$stage/console" --frames "$frames" --warmup "$warm" --xpid "$xvfb" | tail -n +2
  ffmpeg_run "$size"
  stop_xvfb
done
