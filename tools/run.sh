#!/usr/bin/env bash
# Usage: tools/run.sh [--sim] [WORKDIR]
# Builds the controller and starts it in a working directory of its own
# (./rig, or WORKDIR). On a Raspberry Pi it starts the hardware backend that
# fits the model and what is installed (tools/pick-backend.sh says which and
# why): the kernel backend cablerig-kernel on every model, the library
# backend cablerig on a Pi up to the 4 with wiringPi and pigpio, run as root.
# It never starts the simulator on a Pi unless told to with --sim. Elsewhere
# it starts the simulator, at real pace. Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sim=0
if [ "${1:-}" = "--sim" ]; then
  sim=1
  shift
fi
workdir=${1:-$top/rig}
"$top/tools/ensure-packages.sh" cmake make g++ nlohmann-json3-dev

if [ "$sim" -eq 1 ]; then
  backend=sim
  echo "the simulator, as asked" >&2
else
  multiarch=$(gcc -print-multiarch 2>/dev/null || true)
  backend=$("$top/tools/pick-backend.sh" /proc/device-tree "$(id -u)" \
    /usr/local/lib /usr/lib ${multiarch:+/usr/lib/$multiarch} /lib ${multiarch:+/lib/$multiarch})
fi
case "$backend" in
  sim) backends="sim;kernel" binary=cablerig-sim ;;
  kernel) backends="sim;kernel" binary=cablerig-kernel ;;
  pi) backends="sim;kernel;pi" binary=cablerig ;;
esac
if ! cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCABLERIG_BACKENDS=$backends" >/dev/null; then
  echo "cablerig: CMake could not configure the $binary build (see above); nothing started." >&2
  exit 1
fi
if ! cmake --build "$top/build" -j "$(nproc)" >/dev/null; then
  echo "cablerig: the $binary build failed (see above); nothing started." >&2
  exit 1
fi
mkdir -p "$workdir"
cd "$workdir"
if [ "$backend" = sim ]; then
  echo "(simulator: drop commands into $workdir/CablerigCommands.txt)" >&2
elif [ "$backend" = kernel ]; then
  echo "(kernel backend: if it stops at once, its message says what is missing: a dtoverlay" \
    "line, group gpio; docs/raspberry-pi.md)" >&2
fi
exec "$top/build/$binary"
