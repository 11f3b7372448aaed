#!/usr/bin/env bash
# Usage: tools/run.sh [--sim] [--web] [WORKDIR]
# Builds the controller and starts it in a working directory of its own
# (./rig, or WORKDIR). On a Raspberry Pi it starts the hardware backend that
# fits the model and what is installed (tools/pick-backend.sh says which and
# why): the kernel backend cablerig-kernel on every model, the library
# backend cablerig on a Pi up to the 4 with wiringPi and pigpio, run as root.
# It never starts the simulator on a Pi unless told to with --sim. Elsewhere
# it starts the simulator, at real pace. Stop it with Ctrl-C. When a signal
# the controller cannot catch ends it (kill -9, a crash, the out-of-memory
# killer), its outputs stay on: the script then runs the backend's
# safe-output program (cablerig-safe-outputs), which switches them off.
#
# It installs what the build needs (tools/packages-run.txt, with --web also
# tools/packages-web.txt) and builds only what it starts and what a user runs
# beside it: the controller, its safe-output program, cablerig-send and
# cablerig-info (with --web the pendant and the simulator its dry run uses),
# not the tests or the benchmark.
#
# With --web it also starts the browser pendant cablerig-web beside the
# controller, on 127.0.0.1 port 8314 (CABLERIG_WEB_PORT changes the port),
# prints the page's address, and keeps the controller's output in
# WORKDIR/console.log for the page's console (docs/pendant.md). Not as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sim=0
web=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sim) sim=1 ;;
    --web) web=1 ;;
    -*) echo "tools/run.sh: unknown option $1 (usage: tools/run.sh [--sim] [--web] [WORKDIR])" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
workdir=${1:-$top/rig}
if [ "$web" -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
  echo "tools/run.sh --web: the pendant never runs as root; run it as an ordinary user (the" \
    "simulator and cablerig-kernel need no root; the root controller's pendant is set up as" \
    "docs/raspberry-pi.md says)" >&2
  exit 1
fi
lists=("$top/tools/packages-run.txt")
[ "$web" -eq 0 ] || lists+=("$top/tools/packages-web.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -v -e '^#' -e '^$')
"$top/tools/ensure-packages.sh" "${wanted[@]}"

if [ "$sim" -eq 1 ]; then
  backend=sim
  echo "the simulator, as asked" >&2
else
  multiarch=$(gcc -print-multiarch 2>/dev/null || true)
  backend=$("$top/tools/pick-backend.sh" /proc/device-tree "$(id -u)" \
    /usr/local/lib /usr/lib ${multiarch:+/usr/lib/$multiarch} /lib ${multiarch:+/lib/$multiarch})
fi
case "$backend" in
  sim) backends="sim;kernel" binary=cablerig-sim safe=cablerig-safe-outputs-sim ;;
  kernel) backends="sim;kernel" binary=cablerig-kernel safe=cablerig-safe-outputs ;;
  pi) backends="sim;kernel;pi" binary=cablerig safe=cablerig-safe-outputs-pi ;;
esac
# What is started and what a user runs beside it; the pendant's dry run runs
# the simulator and cablerig-info.
targets=("$binary" "$safe" cablerig-send cablerig-info)
[ "$web" -eq 0 ] || targets+=(cablerig-web cablerig-sim)
# A build tree another user made (root, through a root tools/test.sh) cannot
# be reconfigured by this one: build beside it instead, and say so.
build=$top/build
if [ -e "$build" ] && [ -n "$(find "$build" ! -writable -print -quit 2>/dev/null || echo unreadable)" ]; then
  owner=$(stat -c %U "$build")
  build=$top/build-$(id -un)
  echo "cablerig: $top/build belongs to $owner and this user cannot write all of it;" \
    "building into $build instead (to use build/ again: sudo chown -R $(id -un): $top/build)" >&2
fi
if ! cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCABLERIG_BACKENDS=$backends" >/dev/null; then
  echo "cablerig: CMake could not configure the $binary build (see above); nothing started." >&2
  exit 1
fi
# A pendant CMake did not configure (its library missing) is no target.
if [ "$web" -eq 1 ] &&
  ! cmake --build "$build" --target help 2>/dev/null | grep -qE '(^|\.\.\. )cablerig-web(:|$)'; then
  echo "cablerig: the pendant was not configured (is libcpp-httplib-dev installed?); nothing started." >&2
  exit 1
fi
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null; then
  echo "cablerig: the $binary build failed (see above); nothing started." >&2
  exit 1
fi
if ! made=$(mkdir -p -- "$workdir" 2>&1); then
  echo "cablerig: cannot make the working directory $workdir (${made#mkdir: }): give another" \
    "WORKDIR; nothing started." >&2
  exit 1
fi
workdir=$(cd "$workdir" && pwd)
if [ ! -w "$workdir" ]; then
  echo "cablerig: this user cannot write $workdir (made by $(stat -c %U "$workdir")?): give" \
    "another WORKDIR, or sudo chown -R $(id -un): $workdir; nothing started." >&2
  exit 1
fi
cd "$workdir"
if [ "$backend" = sim ]; then
  echo "(simulator: drop commands into $workdir/CablerigCommands.txt)" >&2
elif [ "$backend" = kernel ]; then
  echo "(kernel backend: if it stops at once, its message says what is missing: a dtoverlay" \
    "line, group gpio; docs/raspberry-pi.md)" >&2
fi
# After the controller's end: a signal it could not catch (status 128 + N,
# but not its own immediate-stop exits 129, 131 and 143, which come after
# its switch-off) left its outputs as they were.
make_safe_after() {
  case "$1" in 129 | 131 | 143) return 0 ;; esac
  [ "$1" -gt 128 ] || return 0
  echo "cablerig: the controller was killed by signal $(($1 - 128)) and could not switch its" \
    "outputs off; $safe does it now:" >&2
  "$build/$safe" || echo "cablerig: OUTPUTS ARE NOT ALL SAFE (said above): switch the rig's" \
    "power off" >&2
}

if [ "$web" -eq 0 ]; then
  # In the foreground, as the terminal's own job: Ctrl-C reaches it as before.
  status=0
  "$build/$binary" || status=$?
  make_safe_after "$status"
  exit "$status"
fi

# The controller and the pendant side by side. The controller's output goes
# to the terminal and to the log the pendant shows (tee -i: Ctrl-C leaves
# tee alone, so the controller's last lines still reach the log). Ctrl-C is
# handed to both (a script's background jobs ignore the terminal's): the
# controller finishes its command and stops, the pendant ends. The page's
# STOP ends the controller alone, and the pendant stays to show where it
# stopped until Ctrl-C.
pendant="$build/tools/cablerig-web"
if [ ! -x "$pendant" ]; then
  echo "cablerig: the pendant was not built (is libcpp-httplib-dev installed?); nothing started." >&2
  exit 1
fi
# Inside the working directory, which this user can write (checked above):
# nothing is written beside it.
log="$workdir/console.log"
if ! : 2>/dev/null >"$log"; then
  echo "cablerig: cannot write the console log $log; nothing started." >&2
  exit 1
fi
"$build/$binary" > >(tee -ai "$log") 2>&1 &
controller=$!
"$pendant" -C "$workdir" --log "$log" --port "${CABLERIG_WEB_PORT:-8314}" &
web=$!
trap 'kill -TERM "$web" 2>/dev/null || true' EXIT
interrupted=0
trap 'interrupted=1; kill -INT "$controller" 2>/dev/null; kill -TERM "$web" 2>/dev/null' INT TERM
set +e
while :; do
  wait "$controller"
  status=$?
  kill -0 "$controller" 2>/dev/null || break
done
make_safe_after "$status"
if [ "$interrupted" -eq 0 ] && kill -0 "$web" 2>/dev/null; then
  echo "cablerig: the controller has ended (exit status $status); the pendant still shows its" \
    "last status: Ctrl-C ends it." >&2
fi
while kill -0 "$web" 2>/dev/null; do wait "$web"; done
exit "$status"
