#!/bin/bash
# Inside the clean Debian 12 root of tools/quickstart.sh, as a new user of
# the README would: tools/run.sh in the checkout (/src/cablerig), as root,
# which installs and builds what it needs and starts the controller in
# ./rig; once it waits for commands, build/tools/cablerig-send sends X,100,
# which must run (the sender's exit status, the status's position, the
# controller's echo), and SIGINT to the controller must end it, and
# tools/run.sh, with status 0. Only what a default build of tools/run.sh
# makes may be there: no tests.
set -euo pipefail
src=/src/cablerig
out=/quickstart
# tools/run.sh installs, downloads and builds: minutes. Then the real-pace
# start-up's 7.2 s self-test. A safety net only.
start_up_s=1500
fail() {
  echo "quickstart: $*" >&2
  exit 1
}
mkdir -p "$out"
cd "$src"
run=""
controller=""
# Whatever ends this script: nothing it started stays behind in the root.
finish() {
  if [ -n "$controller" ] && kill -0 "$controller" 2>/dev/null; then kill -TERM "$controller"; fi
  if [ -n "$run" ] && kill -0 "$run" 2>/dev/null; then
    kill -TERM "$run" 2>/dev/null || true
    wait "$run" 2>/dev/null || true
  fi
}
trap finish EXIT
tools/run.sh >"$out/run.log" 2>&1 &
run=$!
send=build/tools/cablerig-send
waited=0
until [ -x "$send" ] && "$send" -C rig --status 2>/dev/null | grep -q '^controller: running .*idle$'; do
  kill -0 "$run" 2>/dev/null || {
    status=0
    wait "$run" || status=$?
    fail "tools/run.sh ended with status $status before the controller waited for commands"
  }
  ((waited < start_up_s)) || fail "the controller did not wait for commands within ${start_up_s} s"
  sleep 1
  waited=$((waited + 1))
done
echo "quickstart: the controller waits for commands after ${waited} s"
controller=$("$send" -C rig --status --json | sed -n 's/^ *"pid": *\([0-9]*\),*$/\1/p' | head -1)
[ -n "$controller" ] || fail "the status names no controller process: $("$send" -C rig --status --json)"

"$send" -C rig -t 60 X,100 || fail "cablerig-send X,100 failed (exit status $?)"
said=$("$send" -C rig --status)
echo "$said" | grep -q '^commanded:  X=100 Y=0 Z=0 steps' || fail "the status does not show X=100: $said"
grep -q "^commandsLine='X,100" "$out/run.log" || fail "the controller's output shows no X,100"

kill -INT "$controller"
status=0
wait "$run" || status=$?
run=""
controller=""
[ "$status" = 0 ] || fail "tools/run.sh ended with status $status after SIGINT, not 0"

# What a new user needs, and no more: no test program was built.
for p in build/cablerig-sim build/cablerig-safe-outputs-sim build/tools/cablerig-send \
  build/tools/cablerig-info; do
  [ -x "$p" ] || fail "$p was not built"
done
[ ! -e build/tests/unit/unit_tests ] || fail "tools/run.sh built the tests too"
echo "quickstart: X,100 ran; SIGINT ended the controller and tools/run.sh with status 0"
