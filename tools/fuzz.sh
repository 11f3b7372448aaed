#!/usr/bin/env bash
# Usage: tools/fuzz.sh [SECONDS]
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz) and runs each for SECONDS (default
# 60) on a scratch copy of its committed seed corpus, the targets side by side.
# Fails on any crash, sanitizer finding, failed check, leak or timeout; the
# input that did it is left in build-fuzz/artifacts/. The committed corpus is
# never changed: to keep what a long run found, see docs/testing.md, "Fuzzing".
#
# Environment: FUZZ_JOBS=N runs N workers per target (default 1);
# FUZZ_SEED=N fixes libFuzzer's random seed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}

tools/ensure-packages.sh cmake make clang libclang-rt-14-dev libgtest-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCABLERIG_WERROR=ON \
  -DCABLERIG_FUZZ=ON -DCABLERIG_SANITIZE=ON -DCABLERIG_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_command_line fuzz_positions fuzz_rig_file \
  fuzz_queue_lines fuzz_gcode_lines

# Longest input tried: past the 1000-byte command line and the 999-byte token.
# The channel's lines are at most 200 bytes; a G-code stream many lines of 80.
declare -A max_len=([fuzz_command_line]=4096 [fuzz_positions]=8192 [fuzz_rig_file]=8192
  [fuzz_queue_lines]=512 [fuzz_gcode_lines]=4096)
# A single input taking longer than this is a hang.
per_input_timeout_s=10

artifacts=build-fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target's run; prints its result, returns non-zero on a finding.
fuzz_one() { # TARGET
  local target=$1 corpus="$scratch/$1" seeds log args execs grown
  cp -r "tests/fuzz/corpus/$target" "$corpus"
  seeds=$(find "$corpus" -type f | wc -l)
  log="build-fuzz/$target.log"
  args=(-max_total_time="$seconds" -max_len="${max_len[$target]}"
    -timeout="$per_input_timeout_s" -print_final_stats=1
    -artifact_prefix="$artifacts/$target-")
  [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs")
  fi
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/$target" "${args[@]}" "$corpus" >"$log" 2>&1; then
    # One worker prints its final stats; -fork prints running totals "#N:".
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' "$log" | tail -1)
    grown=$(find "$corpus" -type f | wc -l)
    echo "   ok: $target, ${seconds}s: ${execs:-?} executions, corpus $seeds -> $grown inputs"
  else
    echo "   FAILED: $target: see $log and $artifacts/" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

# The targets side by side: the same time each.
targets=(fuzz_command_line fuzz_positions fuzz_rig_file fuzz_queue_lines fuzz_gcode_lines)
pids=()
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
