#!/usr/bin/env bash
# Sets everything up and runs every test: the release build, the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the soak and Valgrind runs,
# the Debian packages and a short run of each fuzz target.  Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh aarch64
jobs=$(nproc)

cmake --preset default
cmake --build --preset default
ctest --preset default -j "$jobs" -LE soak
# The reliability runs, alone so that their figures are not bent by the other
# tests: the soak (RIVO_SOAK_SECONDS, default 60) and the tour of every action,
# each printing its table, then console and rivo_drm_rgba under Valgrind.
ctest --preset default -L soak --verbose
bash tests/reliability/memcheck.sh build

cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$jobs"

# The AArch64 build: its unit tests under qemu-user, and its console driven
# against Xvfb by the native frame, input, dead-man, typing and pointer tests.
cmake --preset aarch64
cmake --build --preset aarch64
ctest --preset aarch64 -j "$jobs"
stage=$(mktemp -d)
cp build-aarch64/console "$stage/console.aarch64"
# The same arm64 user space as the unit tests (cmake/aarch64.cmake).
printf '#!/bin/sh\nexec qemu-aarch64 -L / %s/console.aarch64 "$@"\n' "$stage" >"$stage/console"
chmod 755 "$stage" "$stage/console" "$stage/console.aarch64"
# Two lanes side by side, the longest run alone in one, each writing its
# own log, printed when both are done.
lane() {
  local area
  for area in "$@"; do
    RIVO_TEST_CONSOLE="$stage/console" "build/tests/x11_${area}_test" || return 1
  done
}
lane damage cursor modes >"$stage/lane1.log" 2>&1 &
first=$!
lane frames input deadman typing >"$stage/lane2.log" 2>&1 &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
cat "$stage/lane1.log" "$stage/lane2.log"
rm -rf "$stage"
[ "$status" = 0 ]

# The Debian packages of both architectures: contents, lintian, installation.
bash scripts/package.sh
bash tests/host/package_test.sh dist

# Each fuzz target <name>_fuzz starts from tests/fuzz/corpus/<name>; new
# inputs go to a scratch copy, not into the tree.
cmake --preset fuzz
cmake --build --preset fuzz
# The targets run side by side; each one's last lines are printed after.
seconds=${FUZZ_SECONDS:-30}
fuzzing=$(mktemp -d)
root=$PWD
pids=()
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  mkdir "$fuzzing/$name"
  cp -r "tests/fuzz/corpus/$name/." "$fuzzing/$name/"
  echo "fuzzing $name for ${seconds}s"
  (cd "$fuzzing" && "$root/$target" -max_total_time="$seconds" -print_final_stats=0 "$name" \
    >"$name.log" 2>&1) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for log in "$fuzzing"/*.log; do
  echo "== $(basename "$log" .log)"
  tail -n 3 "$log"
done
rm -rf "$fuzzing"
[ "$status" = 0 ]
# The main job, as the README gives it to a newcomer.
bash scripts/demo.sh
echo "all tests passed"
