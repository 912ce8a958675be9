#!/usr/bin/env bash
# Another build beside this one, in one run: the frame conversion and the
# typing plan (Google Benchmark, over fake X), whole frames from console on
# a 2560x1440 Xvfb whose screen is repainted every 40 ms, and typing into a
# window on a real server.  The builds take turns, ROUNDS times, so that a
# busy moment of the machine falls on both; each row gives the medians and
# this build's time as a ratio of the other's (below 1: this one is faster).
#
#   bash bench/compare_builds.sh OTHER_BUILD [ROUNDS]   (default 3)
#
# OTHER_BUILD is the build tree of another checkout (say, git worktree add
# /tmp/base main; cmake --preset default there).  Both need the benchmarks
# built: frame_bench, typing_bench, frame_stream and typing_rate.
set -euo pipefail
cd "$(dirname "$0")/.."
other=$(cd "${1:?usage: compare_builds.sh OTHER_BUILD [ROUNDS]}" && pwd)
rounds=${2:-3}
this=$PWD/build
for b in "$this" "$other"; do
  for f in console bench/frame_bench bench/typing_bench bench/frame_stream; do
    [ -x "$b/$f" ] || { echo "compare_builds: $b/$f is missing; build it first" >&2; exit 1; }
  done
done
out=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT

# Google Benchmark medians, by name, into $out/<side>.<round>.<bench>.json.
gbench() {
  local side=$1 round=$2 name=$3 filter=$4 build=$this
  [ "$side" = other ] && build=$other
  "$build/bench/$name" --benchmark_filter="$filter" --benchmark_out="$out/$side.$round.$name.json" \
    --benchmark_out_format=json >/dev/null 2>&1
}

fifo=$out/displayfd
mkfifo "$fifo"
Xvfb -displayfd 9 -nolisten tcp -noreset -screen 0 2560x1440x24 9>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 number <"$fifo"
export DISPLAY=:$number

# console's CPU per frame (ms) for frames of the whole screen repainted.
stream() {
  local side=$1 round=$2 build=$this
  [ "$side" = other ] && build=$other
  "$this/bench/frame_stream" --name "$side" --frames 300 --xpid "$xvfb" --change whole console "$build/console" \
    >"$out/$side.$round.stream.txt" 2>&1
}

for r in $(seq "$rounds"); do
  for side in this other; do
    gbench "$side" "$r" frame_bench '^convert/'
    gbench "$side" "$r" typing_bench '.'
    stream "$side" "$r"
  done
done

python3 - "$out" "$rounds" <<'PY'
import glob, json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
rows = {}
def note(side, name, v):
    rows.setdefault(name, {"this": [], "other": []})[side].append(v)
for f in glob.glob(out + "/*.json"):
    side = f.split("/")[-1].split(".")[0]
    for b in json.load(open(f))["benchmarks"]:
        if b.get("aggregate_name", "median") == "median" and b.get("run_type") in ("aggregate", None, "iteration"):
            if b.get("run_type") == "iteration" and b.get("repetitions", 1) > 1:
                continue
            name = re.sub(r"/repeats:\d+.*", "", b["name"])
            note(side, name, b["real_time"])
for f in glob.glob(out + "/*.stream.txt"):
    side = f.split("/")[-1].split(".")[0]
    for line in open(f):
        cells = line.split()
        if cells and cells[0] == side:
            note(side, "console frame, CPU ms", float(cells[1]))
print(f"{'path':34} {'other':>10} {'this':>10} {'this/other':>10}   ({rounds} rounds, medians)")
for name in sorted(rows):
    o, t = rows[name]["other"], rows[name]["this"]
    if o and t:
        mo, mt = statistics.median(o), statistics.median(t)
        print(f"{name:34} {mo:10.3f} {mt:10.3f} {mt / mo:10.3f}")
PY
