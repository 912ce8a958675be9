#!/usr/bin/env bash
# What a frame costs, as the host pays for it, side by side in one run at
# 2560x1440 and 3840x2160, 10 frames a second, all on the same Xvfb:
#   - console through MIT-SHM (its 1 MiB video pipe, and cut back to 64 KiB),
#     and console forced onto XGetImage, each to a host that grants a credit
#     as soon as it has read a frame; both once more with the pointer drawn
#     in ("cursor": true), with the pointer in the middle of the screen;
#   - ffmpeg x11grab doing console's job: nearest-neighbour scaling to
#     1920x1080 RGBA written into a pipe that a reader drains;
#   - ffmpeg x11grab writing its raw frames to /dev/null;
#   - at 2560x1440, console and ffmpeg to /dev/null again while another
#     client changes the screen every 40 ms: the whole screen repainted, one
#     character cell after another ("typing"), a window moving across it;
#   - at 2560x1440, console and ffmpeg to /dev/null on the unchanging screen
#     under each compositing manager (xcompmgr -a and -c, picom with its
#     xrender and glx back ends, xfwm4's compositor), a window of the
#     manager's to paint on it;
#   - at 2560x1440, the first frame of a fresh console, from "capture-start"
#     to its last byte, against frames of the whole screen repainted, timed
#     the same way (credit to last byte), in wall-clock ms (frame_stream
#     --first); the second frame, in which console makes its segment, is
#     shown apart.
# console reads only the rows that the server reports damaged (the first
# rows, on an unchanging screen); "console, no damage" reads all of them.
# Columns, per frame: CPU of the capturer, of the X server and of the reader
# (ms), minor page faults and context switches of the capturer and of the
# reader; then frames per second, the shortest spacing between two frames
# as the reader saw them (ms) and the capturer's resident size.  In the
# "frame starts" row a preloaded library times the start of each frame with
# console's own clock, and the rate and spacing are those of the starts.
# At 2560x1440 the run ends with console's figures as ratios of ffmpeg's
# (raw frames to /dev/null) from the same run, beside their targets.
#
# With --pace, only the faster paces and changed frames only, at each size:
#   - console with a credit always held at "interval" 100 (the default), 33,
#     16.67 and 16 ms, while another client repaints the whole screen every
#     10 ms, so that every frame finds all of it changed: the usual columns,
#     console's CPU per frame among them, and the frames a second;
#   - console on the unchanging screen with a credit held for 10 s
#     (frame_stream --seconds) at 100, 33 and 16.67 ms, without and with
#     "changed-only", and with it under RIVO_CAPTURE=full and xgetimage (no
#     damage: the pixels judge): console's and the X server's CPU a second,
#     the frames and the bytes that came after the first;
#   - with RIVO_BASE_CONSOLE naming another build of console (one from
#     before these members), that one beside them at its only pace, 100 ms.
#
#   bash bench/frame_cost.sh [FRAMES]    (default 300; needs a default build)
#   SIZES=2560x1440 bash bench/frame_cost.sh 150    only the first block
#   SIZES=2560x1440 bash bench/frame_cost.sh --pace 150
#   RIVO_BASE_CONSOLE=/path/to/console SIZES=2560x1440 bash bench/frame_cost.sh --pace 150
set -euo pipefail
cd "$(dirname "$0")/.."
pace=0
if [ "${1:-}" = --pace ]; then
  pace=1
  shift
fi
frames=${1:-300}
warm=10
stream=build/bench/frame_stream
[ -x build/console ] && [ -x "$stream" ] && [ -f build/bench/frame_starts.so ] || { echo "build first: cmake --preset default && cmake --build --preset default" >&2; exit 1; }

stage=$(mktemp -d)
cp build/console build/bench/frame_starts.so "$stage/"
chmod 755 "$stage" "$stage/console" "$stage/frame_starts.so"
base=
if [ -n "${RIVO_BASE_CONSOLE:-}" ]; then
  base="$stage/base/console"
  mkdir -p "$stage/base"
  cp "$RIVO_BASE_CONSOLE" "$base"
  chmod 755 "$stage/base" "$base"
fi
xvfb=
cm=
cleanup() {
  stop_manager || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$stage"
}
trap cleanup EXIT

start_xvfb() {
  fifo="$stage/displayfd"
  rm -f "$fifo"; mkfifo "$fifo"
  Xvfb -displayfd 9 -nolisten tcp -noreset -screen 0 "$1x24" 9>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <"$fifo"
  export DISPLAY=":$number"
  # Something other than a flat screen to capture.
  xsetroot -mod 7 7 -fg '#c04020' -bg '#2060a0' -cursor_name left_ptr || true
}

stop_xvfb() {
  kill "$xvfb"; wait "$xvfb" 2>/dev/null || true; xvfb=
}

# A compositing manager in a session of its own (xfwm4 brings a message bus
# and a settings daemon), given three seconds to start and paint, and a
# terminal window on the screen for it to composite.
managers=(
  "xcompmgr -a|xcompmgr -a"
  "xcompmgr -c|xcompmgr -c"
  "picom xrender|picom --config /dev/null --backend xrender"
  "picom glx|picom --config /dev/null --backend glx"
  "xfwm4|dbus-run-session -- xfwm4 --compositor=on --vblank=off"
)
start_manager() {
  # shellcheck disable=SC2086
  LIBGL_ALWAYS_SOFTWARE=1 setsid $1 </dev/null >/dev/null 2>&1 &
  cm=$!
  xterm -geometry 100x30+200+150 -e sleep 100000 >/dev/null 2>&1 &
  term=$!
  sleep 3
}
stop_manager() {
  if [ -n "${term:-}" ]; then kill "$term" 2>/dev/null || true; wait "$term" 2>/dev/null || true; fi
  if [ -n "$cm" ]; then kill -TERM -- "-$cm" 2>/dev/null || true; wait "$cm" 2>/dev/null || true; fi
  term= cm=
}

# Runs one row, shows it and keeps it in rows[KEY].
declare -A rows
row() {
  local key=$1; shift
  rows[$key]=$("$@")
  echo "${rows[$key]}"
}
# Columns of a kept row, counted from its end (the name has spaces).
col() { awk -v k="$2" '{ print $(NF - k) }' <<<"${rows[$1]}"; }
cpu() { col "$1" 8; }
xcpu() { col "$1" 7; }
rate() { col "$1" 2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

ratios() {
  echo
  echo "$1: console as a ratio of ffmpeg writing raw frames to /dev/null, per frame [target]"
  printf '  unchanging screen: console CPU %s [<= 0.3], X server %s [<= 0.25], %s frames/s [>= 9.8]\n' \
    "$(ratio "$(cpu console)" "$(cpu ffmpeg)")" "$(ratio "$(xcpu console)" "$(xcpu ffmpeg)")" "$(rate console)"
  for m in "${managers[@]}"; do
    local name=${m%%|*}
    printf '  unchanging screen under %s: console CPU %s [<= 0.3], X server %s [<= 0.25], %s frames/s [>= 9.8]\n' \
      "$name" "$(ratio "$(cpu "console-$name")" "$(cpu "ffmpeg-$name")")" \
      "$(ratio "$(xcpu "console-$name")" "$(xcpu "ffmpeg-$name")")" "$(rate "console-$name")"
  done
  printf '  whole screen repainted every 40 ms: console CPU %s [<= 1.0], %s frames/s [>= 9.8]\n' \
    "$(ratio "$(cpu console-whole)" "$(cpu ffmpeg-whole)")" "$(rate console-whole)"
  printf '  first frame: %s ms against %s ms for a frame of the whole screen repainted: %s [<= 3]; the second frame, which makes the segment: %s ms\n' \
    "$(awk '/ratio/ { print $(NF - 14) }' <<<"${rows[first]}")" "$(awk '/ratio/ { print $(NF - 4) }' <<<"${rows[first]}")" \
    "$(awk '/ratio/ { print $NF }' <<<"${rows[first]}")" "$(awk '/ratio/ { print $(NF - 9) }' <<<"${rows[first]}")"
  printf '  typing: console CPU %s; a moving window: %s\n' \
    "$(ratio "$(cpu console-typing)" "$(cpu ffmpeg-typing)")" "$(ratio "$(cpu console-window)" "$(cpu ffmpeg-window)")"
  printf '  memory kept between frames (resident): console %s MB, ffmpeg %s MB\n' "$(col console 0)" "$(col ffmpeg 0)"
}

# The --pace block, on the server of this size.
paces() {
  echo
  "$stream" --header "$size, whole screen repainted every 10 ms"
  if [ -n "$base" ]; then
    "${run[@]}" --change whole --every 10 --name "base console, 100 ms" console "$base"
  fi
  for interval in 100 33 16.67 16; do
    local ask=(--interval "$interval")
    [ "$interval" = 100 ] && ask=()
    "${run[@]}" --change whole --every 10 "${ask[@]}" --name "console, interval $interval" console "$stage/console"
  done
  echo
  "$stream" --timed-header "$size, unchanging screen, 10 s"
  local timed=("$stream" --xpid "$xvfb" --seconds 10)
  if [ -n "$base" ]; then
    "${timed[@]}" --name "base console, 100 ms" console "$base"
  fi
  for interval in 100 33 16.67; do
    "${timed[@]}" --interval "$interval" --name "console, interval $interval" console "$stage/console"
    "${timed[@]}" --interval "$interval" --changed-only true --name "console, interval $interval, changed-only" \
      console "$stage/console"
  done
  for mode in full xgetimage; do
    RIVO_CAPTURE=$mode "${timed[@]}" --interval 33 --changed-only true \
      --name "console $mode, interval 33, changed-only" console "$stage/console"
  done
}

for size in ${SIZES:-2560x1440 3840x2160}; do
  start_xvfb "$size"
  run=("$stream" --frames "$frames" --warmup "$warm" --xpid "$xvfb")
  if [ "$pace" = 1 ]; then
    paces
    stop_xvfb
    continue
  fi
  grab=(ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 10 -video_size "$size" -i "$DISPLAY")
  echo
  "$stream" --header "$size, $frames frames"
  row console "${run[@]}" --name "console MIT-SHM" console "$stage/console"
  "${run[@]}" --name "console MIT-SHM, 64 KiB pipe" --pipe 65536 console "$stage/console"
  "${run[@]}" --name "console MIT-SHM, frame starts" --starts "$stage/frame_starts.so" console "$stage/console"
  RIVO_CAPTURE=xgetimage "${run[@]}" --name "console XGetImage" console "$stage/console"
  "${run[@]}" --name "console MIT-SHM, pointer" --cursor true console "$stage/console"
  RIVO_CAPTURE=xgetimage "${run[@]}" --name "console XGetImage, pointer" --cursor true console "$stage/console"
  "${run[@]}" --name "ffmpeg scale to RGBA into a pipe" pipe $((1920 * 1080 * 4)) \
    "${grab[@]}" -vf scale=1920:1080:flags=neighbor -pix_fmt rgba -f rawvideo pipe:1
  row ffmpeg "${run[@]}" --name "ffmpeg raw frames to /dev/null" progress \
    "${grab[@]}" -f rawvideo -y /dev/null -progress pipe:1 -stats_period 0.1
  if [ "$size" = 2560x1440 ]; then
    RIVO_CAPTURE=full "${run[@]}" --name "console, no damage" console "$stage/console"
    for change in whole typing window; do
      row "console-$change" "${run[@]}" --change "$change" --name "console, $change" console "$stage/console"
      row "ffmpeg-$change" "${run[@]}" --change "$change" --name "ffmpeg to /dev/null, $change" progress \
        "${grab[@]}" -f rawvideo -y /dev/null -progress pipe:1 -stats_period 0.1
    done
    for m in "${managers[@]}"; do
      name=${m%%|*}
      start_manager "${m#*|}"
      row "console-$name" "${run[@]}" --name "console, $name" console "$stage/console"
      row "ffmpeg-$name" "${run[@]}" --name "ffmpeg to /dev/null, $name" progress \
        "${grab[@]}" -f rawvideo -y /dev/null -progress pipe:1 -stats_period 0.1
      stop_manager
    done
    row first "$stream" --xpid "$xvfb" --first 7 --name "console, first frame" console "$stage/console"
    ratios "$size"
  fi
  stop_xvfb
done
