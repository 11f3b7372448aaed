#!/usr/bin/env bash
# Installs what is missing (Debian), builds, and runs every test: the normal
# build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -e '^#' -e '^$' tools/packages.txt)
tools/ensure-packages.sh "${wanted[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCABLERIG_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The same tests with the sanitizers; a finding aborts the test that made it.
# Optimised, as a user's sanitizer build is: GCC's flow warnings
# (maybe-uninitialized and the like) only show in optimised code.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCABLERIG_SANITIZE=ON \
  -DCABLERIG_BENCH=OFF -DCABLERIG_WERROR=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Each fuzz target for a bounded time on its seed corpus (clang, sanitizers).
tools/fuzz.sh "${CABLERIG_FUZZ_SECONDS:-60}"

# A few seconds of the step-timing benchmark, so it cannot rot (no timing
# assertions here: the figures of a smoke run mean nothing).
tools/bench.sh --smoke
