#!/usr/bin/env bash
# Runs the real console and rivo_drm_rgba under Valgrind memcheck.
#
#   console: the tour of every action in build/tests/x11_soak_test (start-up,
#   each control and input action, four frames of a 2560x1440 screen, a lease
#   that runs out, shutdown with input held), with console started through
#   a wrapper that runs it under Valgrind, as the user nobody when run as root.
#   scanout: build/tests/scanout_test, which loads build/libscanout.so and
#   calls rivo_drm_rgba over all its cases.
#
# Any invalid read or write, use of uninitialised memory, bad free or block
# definitely lost makes Valgrind end the program with status 99, which fails
# the test; a short table of the figures follows.  No suppressions are used.
#   memcheck.sh [BUILD_DIR]     (default build, a release build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
valgrind=$(command -v valgrind) || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
options=(--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
         --show-leak-kinds=definite --track-origins=yes --vgdb=no)

# The harness copies the wrapper and runs it as nobody, so the real binary and
# the log folder must be reachable by that user.
stage=$(mktemp -d /tmp/rivo-memcheck-XXXXXX)
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
mkdir -m 1777 "$stage/logs"
cp "$build/console" "$stage/console.real"
printf '#!/bin/sh\nexec %s %s --log-file=%s/logs/console.%%p.log %s/console.real "$@"\n' \
  "$valgrind" "${options[*]}" "$stage" "$stage" >"$stage/console"
chmod 755 "$stage/console" "$stage/console.real"

status=0
RIVO_TEST_CONSOLE="$stage/console" "$build/tests/x11_soak_test" --gtest_filter=Soak.EveryActionOnce \
  --gtest_brief=1 || status=1
"$valgrind" "${options[@]}" --log-file="$stage/logs/scanout.log" "$build/tests/scanout_test" \
  --gtest_brief=1 || status=1

# One row per program Valgrind ran: its errors and what it left allocated.
figure() { # log, pattern: the first number after the pattern, or 0
  sed -n "s/.*$2 \([0-9,]*\).*/\1/p" "$1" | head -n 1 | tr -d , | grep . || echo 0
}
printf '\n%-24s %8s %16s %16s %18s\n' "memcheck" "errors" "definitely lost" "possibly lost" "still reachable"
for log in "$stage"/logs/*.log; do
  name=$(basename "$log" .log)
  case $name in console.*) name="console (pid ${name#console.})" ;; esac
  printf '%-24s %8s %16s %16s %18s\n' "$name" "$(figure "$log" 'ERROR SUMMARY:')" \
    "$(figure "$log" 'definitely lost:') B" "$(figure "$log" 'possibly lost:') B" \
    "$(figure "$log" 'still reachable:') B"
  if grep -q 'ERROR SUMMARY: [1-9]' "$log"; then
    cat "$log"
    status=1
  fi
done
exit $status
