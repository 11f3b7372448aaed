#!/usr/bin/env bash
# Installs what is missing (Debian), builds, and runs every test: the normal
# build, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the fuzz targets, and the whole suite again cross-built for the Pi's
# processors (arm64, armhf) under qemu-user (docs/testing.md).
#
# Environment: CABLERIG_FUZZ_SECONDS=N fuzzes each target N s (default 60);
# CABLERIG_CROSS="arm64 armhf" (the default) names the cross builds, empty
# for none.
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

# The whole suite for each Pi processor: cross-built with the toolchain files
# in cmake/, every test run under qemu-user (through CTest's emulator, and the
# harnesses start the controller through it too). Every backend's source,
# the hardware backends' included, compiles in these builds.
read -r -a cross <<<"${CABLERIG_CROSS-arm64 armhf}"
if ((${#cross[@]})); then
  mapfile -t wanted < <(grep -v -e '^#' -e '^$' tools/packages-cross.txt)
  tools/ensure-packages.sh "${wanted[@]}"
fi
declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
for arch in "${cross[@]}"; do
  [ -n "${triplet[$arch]:-}" ] || { echo "CABLERIG_CROSS: unknown '$arch' (arm64, armhf)" >&2; exit 2; }
  echo "== $arch (${triplet[$arch]}, under qemu-user)"
  # A toolchain is read only when a build directory is first configured.
  toolchain=()
  [ -f "build-$arch/CMakeCache.txt" ] ||
    toolchain=(--toolchain "cmake/toolchain-${triplet[$arch]}.cmake")
  cmake -S . -B "build-$arch" "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCABLERIG_WERROR=ON -DCABLERIG_BENCH=OFF
  cmake --build "build-$arch" -j "$jobs"
  ctest --test-dir "build-$arch" --output-on-failure -j "$jobs"
done

# A few seconds of the step-timing benchmark, so it cannot rot (no timing
# assertions here: the figures of a smoke run mean nothing).
tools/bench.sh --smoke
