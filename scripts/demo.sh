#!/usr/bin/env bash
# Sets everything up, builds console and shows the monitor layout of the
# current X display, or of a private Xvfb when there is no display.
# console refuses the superuser, so as root it runs as the user nobody.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target console

xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  [ -n "${stage:-}" ] && rm -rf "$stage"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] || ! xset q >/dev/null 2>&1; then
  # No display to show: start a private one and learn its number from -displayfd.
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 9 -nolisten tcp -noreset -screen 0 1920x1080x24 9>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  echo "started a private Xvfb on $DISPLAY"
fi

run=(./build/console --probe)
if [ "$(id -u)" -eq 0 ]; then
  stage=$(mktemp -d)
  cp build/console "$stage/console"
  chmod 755 "$stage" "$stage/console"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "$stage/console" --probe)
fi

echo "monitor layout of $DISPLAY:"
"${run[@]}"
