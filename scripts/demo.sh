#!/usr/bin/env bash
# The main job: what the product does, end to end, in well under a minute.
# On a private Xvfb (or, with --display, on the current X display) it opens a
# window, shows the monitor layout console reports, moves the pointer, clicks
# and types a line into the window through console, prints what the window
# received, takes a snapshot with the pointer drawn in, opens host view's page
# in headless Chromium, clicks and types a line into the window through it and
# saves a screenshot of the browser, converts a generated framebuffer with a
# translucent cursor through scanout, and reports what a frame costs and
# where the pictures are.  Everything is driven through build/host, as a host
# application would drive it; as root, host starts console as the user nobody.
#
#   bash scripts/demo.sh [--display]
#
# The demonstration fails when the window did not receive a typed line.
set -euo pipefail
cd "$(dirname "$0")/.."

use_display=0
for arg in "$@"; do
  case $arg in
    --display) use_display=1 ;;
    *) echo "usage: bash scripts/demo.sh [--display]" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
log=$(mktemp)
cmake --preset default >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build --preset default --target console scanout host window pattern >"$log" 2>&1 || { cat "$log"; exit 1; }
rm -f "$log"

out=$(mktemp -d /tmp/rivo-demo.XXXXXX)
xvfb=
window=
view=
cleanup() {
  if [ -n "$view" ]; then kill "$view" 2>/dev/null || true; wait "$view" 2>/dev/null || true; fi
  if [ -n "$window" ]; then kill "$window" 2>/dev/null || true; wait "$window" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

if [ "$use_display" = 1 ]; then
  if [ -z "${DISPLAY:-}" ] || ! xset q >/dev/null 2>&1; then
    echo "demo: --display needs a running X display in DISPLAY" >&2
    exit 1
  fi
  echo "using the current display $DISPLAY"
else
  # A private server; its number comes back through -displayfd.
  fifo="$out/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 9 -nolisten tcp -noreset -screen 0 1920x1080x24 9>"$fifo" >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 20 number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  echo "started a private Xvfb on $DISPLAY"
fi
[ "$(id -u)" -eq 0 ] && echo "running as root: host starts console as the user nobody"

step "1. a window to click and type into (build/tools/window)"
build/tools/window --timeout 40 >"$out/window.log" 2>&1 &
window=$!
for _ in $(seq 100); do
  grep -q "input focus" "$out/window.log" && break
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "input focus" "$out/window.log"; then
  cat "$out/window.log"
  echo "demo: the window did not open" >&2
  exit 1
fi
head -n 1 "$out/window.log"

step "2. the monitor layout console reports (host layout)"
build/host layout

step "3. pointer, click and typing through console (host send)"
line='Hello, World! <rivo> #42 & 100% {ok}'
requests='{"action":"mouse-move","x":0.5,"y":0.5}
{"action":"mouse-down","button":0,"x":0.5,"y":0.5}
{"action":"mouse-up","button":0,"x":0.5,"y":0.5}
{"action":"text","text":"'"$line"'\n"}'
acks=$(build/host send <<<"$requests")
paste -d '\n' <(sed 's/^/  sent     /' <<<"$requests") <(sed 's/^/  answered /' <<<"$acks")
refused=$(grep -c '"ok":false' <<<"$acks" || true)

step "4. what the window received"
if [ "$refused" -eq 0 ]; then
  # The window prints the line once the Return that ends it has arrived.
  for _ in $(seq 50); do
    grep -q "typed line" "$out/window.log" && break
    sleep 0.1
  done
else
  sleep 0.2 # the chance for anything that did arrive to be printed
fi
tail -n +2 "$out/window.log" | sed 's/^/  /'
[ "$(wc -l <"$out/window.log")" -gt 1 ] || echo "  nothing"

step "5. check: the window received the typed line"
failed=0
if grep -qF "typed line: \"$line\" (" "$out/window.log"; then
  echo "PASS: the window received \"$line\""
else
  echo "FAIL: the window did not receive \"$line\" ($refused of the 4 input requests were refused)" >&2
  failed=1
fi

step "6. a snapshot of the screen, window, pointer and all (host snapshot --cursor)"
build/host snapshot "$out/screen.png" --cursor
kill "$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
window=

step "7. the desktop in a browser: click and type through the page (host view, headless chromium)"
build/tools/window --timeout 40 >"$out/window-view.log" 2>&1 &
window=$!
for _ in $(seq 100); do
  grep -q "input focus" "$out/window-view.log" && break
  sleep 0.1
done
# The address holds the page's token: it is read from host's output through
# a pipe and kept nowhere else.
coproc view_out { exec build/host view --cursor 2>&1; }
view=$view_out_PID
read -r -t 30 opened <&"${view_out[0]}" || true
url=$(grep -o 'http://[^ ]*' <<<"$opened" || true)
echo "  host view serves the page (its address holds a token, not shown here)"
browser_line='Typed in a browser: Hello, World!'
# The address goes to the browser's script on its standard input, through
# a pipe from the shell's own printf: on no command line, where every local
# user could read it in /proc, and in no environment.
printf '%s\n' "$url" | /usr/bin/python3 scripts/demo_view.py "$out/browser.png" "$browser_line" || failed=1
for _ in $(seq 50); do
  grep -q "typed line" "$out/window-view.log" && break
  sleep 0.1
done
kill "$view" 2>/dev/null || true
wait "$view" 2>/dev/null || true
view=
kill "$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
window=
if grep -qF "typed line: \"$browser_line\" (" "$out/window-view.log"; then
  echo "PASS: the window received \"$browser_line\" through the page"
else
  echo "FAIL: the window did not receive \"$browser_line\" through the page" >&2
  tail -n +2 "$out/window-view.log" | sed 's/^/  /' >&2
  failed=1
fi

step "8. a DRM framebuffer with a translucent cursor through scanout (host drm)"
build/tools/pattern framebuffer "$out/framebuffer.raw" 2560x1440
build/tools/pattern cursor "$out/cursor.raw" 96x96
build/host drm "$out/framebuffer.raw" --format XR24 --size 2560x1440 \
  --cursor "$out/cursor.raw" --cursor-size 96x96 --at 1232,672 "$out/scanout.png"
rm -f "$out/framebuffer.raw" "$out/cursor.raw"

step "9. what a frame costs (host record, 10 frames at 10 a second)"
build/host record "$out/frames" --frames 10 --fps 10

step "10. the pictures"
echo "  $out/screen.png      the snapshot, the pointer in the middle of the window"
echo "  $out/browser.png     the browser showing the desktop through host view, the line typed"
echo "  $out/scanout.png     the framebuffer through scanout, cursor at the centre"
echo "  $out/frames/         the recorded frames, frame-0001.png to frame-0010.png"
echo "  $out/window.log      what the window printed"
exit "$failed"
