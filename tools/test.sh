#!/usr/bin/env bash
# Installs what is missing (Debian), builds, and runs every test: the normal
# build, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# the fuzz targets, the suite's ARM part cross-built for the Pi's processors
# (arm64, armhf) under qemu-user, a smoke run of the benchmark, the Debian
# packages when their inputs changed, the kernel backend on real Linux
# kernels under qemu-system, and the README's quick start in a clean Debian
# root (docs/testing.md).
#
# The stages run side by side, each into its own build directory and its own
# log (build-logs/STAGE.log): the machine's cores stay busy while one stage
# waits on real-pace tests or links. Each stage's result and time is printed
# as it ends, the failed ones with the end of their log; the last line says
# whether everything passed.
#
# Environment: CABLERIG_FUZZ_SECONDS=N fuzzes each target N s (default 60);
# CABLERIG_CROSS="arm64 armhf" (the default) names the cross builds, empty
# for none; CABLERIG_STAGES="native sanitize ..." runs only those stages
# (native, sanitize, fuzz, arm64, armhf, packages, realkernel, quickstart).
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a cross <<<"${CABLERIG_CROSS-arm64 armhf}"
declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
for arch in "${cross[@]}"; do
  [ -n "${triplet[$arch]:-}" ] || { echo "CABLERIG_CROSS: unknown '$arch' (arm64, armhf)" >&2; exit 2; }
done

stages=(native sanitize fuzz)
for arch in "${cross[@]}"; do stages+=("$arch"); done
stages+=(packages realkernel quickstart)
[ -z "${CABLERIG_STAGES:-}" ] || read -r -a stages <<<"$CABLERIG_STAGES"

# Every package of every stage in one apt-get run, before anything starts.
# The real-kernel stage cross-builds for arm64 too.
lists=(tools/packages-run.txt tools/packages-web.txt tools/packages.txt)
if ((${#cross[@]})) || [[ " ${stages[*]} " == *" realkernel "* ]]; then
  lists+=(tools/packages-cross.txt)
fi
# The packages stage's.
[[ " ${stages[*]} " != *" packages "* ]] || lists+=(tools/packages-deb.txt)
mapfile -t wanted < <(cat "${lists[@]}" | grep -v -e '^#' -e '^$')
tools/ensure-packages.sh "${wanted[@]}"

jobs=$(nproc)
# Ninja where it is installed (tools/packages.txt brings it), for an existing
# build directory whatever generator configured it.
generator_for() {
  if [ -f "$1/CMakeCache.txt" ]; then
    return
  fi
  command -v ninja >/dev/null && echo "-GNinja"
}

# Line tables only (-g1): a sanitizer's report and a failing test's
# backtrace still name file and line, and the builds take a good part less
# time than with full debug information. The cross builds, whose programs
# run only under qemu here, take none.
debug_native=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
debug_cross=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")

configure() { # DIR ARGS...
  local dir=$1
  shift
  # shellcheck disable=SC2046
  cmake -S . -B "$dir" $(generator_for "$dir") -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCABLERIG_WERROR=ON "$@"
}

# A stage's build is done: STAGE.built says "ok" once its programs are
# built, "failed" when the stage ended before (the real-kernel stage waits
# for it).
built_mark() { # STAGE
  at_exit+=('[ -f "$logs/'"$1"'.built" ] || echo failed >"$logs/'"$1"'.built"')
}

# What a stage's subshell runs as it ends, whichever way: the built marks and
# its CPU time (user + system of every process it waited for, in seconds).
at_exit=()
stage_exit() { # STAGE
  local h
  for h in "${at_exit[@]}"; do eval "$h"; done
  # times, not in a pipe: a pipe's side is a subshell that waited for nothing.
  times >"$logs/$1.times"
  awk 'NR == 2 {
    n = split($0, t, /[ ms]+/); cpu = 0
    for (i = 1; i + 1 <= n; i += 2) cpu += t[i] * 60 + t[i + 1]
    printf "%d\n", cpu + 0.5 }' "$logs/$1.times" >"$logs/$1.cpu"
}

stage_native() {
  built_mark native
  # The npm packages of the G-code sender test (CNCjs), installed while the
  # build runs; a cache of the user's, so only a first run or a new lock
  # file waits for the registry. Should it fail, the test runs it again and
  # fails with its words.
  tools/ensure-npm-tools.sh >/dev/null &
  local npm_tools=$!
  configure build "${debug_native[@]}"
  cmake --build build -j "$jobs"
  echo ok >"$logs/native.built"
  wait "$npm_tools" || echo "tools/ensure-npm-tools.sh failed: tools.cncjs.* will say why"
  # Twice as many tests as cores: most of the native suite's time is real
  # pace (moves, dwells, timeouts a test waits out), with the CPU idle; on two
  # cores alone the tests take about 60 s instead of 100. The tests are made
  # to hold on a machine loaded far more than that (docs/testing.md).
  ctest --test-dir build --output-on-failure -j "$((2 * jobs))"
  # A few seconds of the step-timing benchmark, so it cannot rot; it judges
  # no targets (the figures of a smoke run mean nothing).
  CABLERIG_BENCH_BUILD=build tools/bench.sh --smoke
}

# At -O1, the level AddressSanitizer is made for: still optimised, so GCC's
# flow warnings (maybe-uninitialized and the like) show, and the native
# stage builds the same code at -O2 under -Werror. A finding aborts the test
# that made it.
debug_sanitize=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
stage_sanitize() {
  configure build-sanitize "${debug_sanitize[@]}" -DCABLERIG_SANITIZE=ON -DCABLERIG_BENCH=OFF
  cmake --build build-sanitize -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
}

# The Debian packages for amd64, arm64 and armhf, lintian, and the amd64 ones
# installed in a clean Debian 12 root; only when the packaging's inputs have
# changed since debian/inputs.sha256 was recorded (docs/testing.md).
stage_packages() {
  tools/packages.sh --if-changed
}

# The README's first two commands from nothing: tools/run.sh in a clean
# Debian 12 root installs, builds and starts the controller, and the
# cablerig-send it built gets a command through (tools/quickstart.sh).
stage_quickstart() {
  tools/quickstart.sh
}

# Each fuzz target for a bounded time on its seed corpus (clang, sanitizers).
stage_fuzz() {
  tools/fuzz.sh "${CABLERIG_FUZZ_SECONDS:-60}"
}

# The suite's ARM part for one Pi processor: cross-built with the toolchain
# files in cmake/, run under qemu-user (through CTest's emulator; the
# harnesses start the controller through it too). Which tests run there and
# why: docs/testing.md. Every backend's source, the hardware backends'
# included, compiles in these builds.
# Left to the native stage, since they catch nothing that depends on the
# processor and cost minutes under qemu: the load tests (a thousand commands
# by each way of writing the file: races with the host's file system and
# scheduler) and the dry run's (host Python; the ARM simulator and
# cablerig-info it runs are checked on ARM by golden.session and tools.info).
cross_exclude='^(Load/NothingLost\.|tools\.dryrun\.)'
# The pendant is left out too (-DCABLERIG_WEB=OFF): its tests drive a browser
# and a dry run of the host, and its ARM build is the packages stage's, which
# installs the ARM HTTP library that would otherwise bring it in here.

stage_cross() { # ARCH
  local arch=$1 dir=build-$1 toolchain=()
  # A toolchain is read only when a build directory is first configured.
  [ -f "$dir/CMakeCache.txt" ] || toolchain=(--toolchain "cmake/toolchain-${triplet[$arch]}.cmake")
  built_mark "$arch"
  configure "$dir" "${toolchain[@]}" "${debug_cross[@]}" -DCABLERIG_BENCH=OFF -DCABLERIG_WEB=OFF
  cmake --build "$dir" -j "$jobs"
  echo ok >"$logs/$arch.built"
  # Under qemu-user a real-pace test runs several times slower than its
  # program would on the Pi, beside the other stages' builds: a test that
  # fails is run once more, and fails the stage only if it fails again
  # (CTest prints both runs). A fault that does not depend on the pace fails
  # both; the native and sanitizer stages run each test once.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -E "$cross_exclude" --repeat until-pass:2
}

# The kernel backend on real kernels boots the native and the arm64 stage's
# programs when those stages run, once they are built, instead of building
# its own: the same code twice more would cost the suite minutes.
stage_realkernel() {
  local programs=() s
  for s in native arm64; do
    [[ " ${stages[*]} " == *" $s "* ]] || continue
    until [ -f "$logs/$s.built" ]; do sleep 2; done
    if [ "$(cat "$logs/$s.built")" != ok ]; then
      echo "realkernel: the $s stage's build failed" >&2
      return 1
    fi
  done
  [[ " ${stages[*]} " != *" native "* ]] || programs+=("CABLERIG_REALKERNEL_PROGRAMS_AMD64=$PWD/build")
  [[ " ${stages[*]} " != *" arm64 "* ]] || programs+=("CABLERIG_REALKERNEL_PROGRAMS_ARM64=$PWD/build-arm64")
  env "${programs[@]}" tests/realkernel/run.sh
}

logs=build-logs
mkdir -p "$logs"
rm -f "$logs"/*.built "$logs"/*.cpu "$logs"/*.times
declare -A stage_of started_at
for s in "${stages[@]}"; do
  case $s in
    native | sanitize | fuzz | packages | realkernel | quickstart) fn=(stage_"$s") ;;
    arm64 | armhf) fn=(stage_cross "$s") ;;
    *) echo "CABLERIG_STAGES: unknown stage '$s'" >&2; exit 2 ;;
  esac
  # set -e holds inside each stage: its first failing command ends it.
  (set -e; trap 'stage_exit '"$s" EXIT; "${fn[@]}") >"$logs/$s.log" 2>&1 &
  stage_of[$!]=$s
  started_at[$s]=$SECONDS
  echo "== $s: started (log: $logs/$s.log)"
done

failed=()
while ((${#stage_of[@]})); do
  status=0
  wait -n -p done_pid "${!stage_of[@]}" || status=$?
  s=${stage_of[$done_pid]}
  unset "stage_of[$done_pid]"
  took=$((SECONDS - started_at[$s]))
  cpu=$(cat "$logs/$s.cpu" 2>/dev/null || echo "?")
  # The stage's own closing lines: CTest's count, the fuzzers' executions.
  summary=$(grep -E '^[0-9]+% tests passed|^   ok: |^realkernel: all ' "$logs/$s.log" | paste -sd ' ' - || true)
  if ((status == 0)); then
    echo "== $s: passed in ${took}s (CPU ${cpu}s)${summary:+: $summary}"
  else
    failed+=("$s")
    echo "== $s: FAILED (exit status $status) after ${took}s (CPU ${cpu}s); the end of $logs/$s.log:"
    tail -60 "$logs/$s.log" | sed 's/^/   | /'
  fi
done

if ((${#failed[@]})); then
  echo "tools/test.sh: FAILED: ${failed[*]} (of ${#stages[@]} stages, ${SECONDS}s)"
  exit 1
fi
echo "tools/test.sh: all ${#stages[@]} stages passed (${stages[*]}) in ${SECONDS}s"
