#!/usr/bin/env bash
# Usage: tools/bench.sh [--smoke] [step_timing_bench options]
# Builds the Release benchmarks and runs the accuracy benchmark of the rig's
# fitting (docs/calibration.md; its figures to bench/results/accuracy.json),
# the motion queue's (bench/results/queue.json), the standstill benchmark
# (bench/results/standstill.json), then the
# step-timing benchmark: the tables go to standard output, the figures to
# bench/results/latest.json (bench/results/smoke.json, accuracy-smoke.json
# and standstill-smoke.json for --smoke, a few seconds that only check that
# every part still runs; its figures mean nothing). See docs/step-timing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build needs (tools/packages-run.txt, toml++ and nlohmann/json
# among them: the configure step asks for them) and strace.
mapfile -t wanted < <(grep -v -e '^#' -e '^$' tools/packages-run.txt)
tools/ensure-packages.sh "${wanted[@]}" strace
# CABLERIG_BENCH_BUILD=DIR uses a build directory that already has the
# benchmark (tools/test.sh's smoke run uses build/, so nothing is compiled
# twice); the figures of a real run come from the Release build-bench/.
build=${CABLERIG_BENCH_BUILD:-}
if [ -z "$build" ]; then
  build=build-bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCABLERIG_BENCH=ON -DCABLERIG_TESTS=OFF \
    -DCABLERIG_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target step_timing_bench accuracy_bench standstill_bench \
  queue_bench >/dev/null
mkdir -p bench/results
json=bench/results/latest.json
accuracy=(--json bench/results/accuracy.json)
standstill=(--json bench/results/standstill.json)
queue=(--json bench/results/queue.json)
for arg in "$@"; do
  if [ "$arg" = "--smoke" ]; then
    json=bench/results/smoke.json
    accuracy=(--smoke --json bench/results/accuracy-smoke.json)
    standstill=(--smoke --json bench/results/standstill-smoke.json)
    queue=(--smoke --json bench/results/queue-smoke.json)
  fi
done
# The accuracy of the rig's fitting first: seconds, its table on standard
# output (docs/calibration.md).
"$build/bench/accuracy_bench" "${accuracy[@]}"
echo
# The motion queue: a circle through it against stop-and-go, its planning
# time, a streaming sender (docs/step-timing.md): seconds. Its exit status 1
# (a target missed) is the whole run's.
status=0
"$build/bench/queue_bench" "${queue[@]}" || status=$?
echo
# The standstill before a move, with the state file kept and not (docs/
# step-timing.md): about six minutes, seconds for --smoke. Its exit status 3
# (a part did not run) is the whole run's.
"$build/bench/standstill_bench" "${standstill[@]}" || status=$?
echo
"$build/bench/step_timing_bench" --json "$json" "$@" || status=$?
exit "$status"
