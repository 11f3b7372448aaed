#!/usr/bin/env bash
# Builds the controller and starts it in a working directory of its own
# (./rig, or the directory given). On a Pi with wiringPi and pigpio installed
# this runs the hardware build (as root: pigpio needs it); elsewhere the
# simulator, at real pace. Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
workdir=${1:-$top/rig}
"$top/tools/ensure-packages.sh" cmake make g++ nlohmann-json3-dev
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc)" >/dev/null
mkdir -p "$workdir"
cd "$workdir"
if [ -x "$top/build/cablerig" ]; then
  exec "$top/build/cablerig"
fi
echo "(simulator: no wiringPi/pigpio here; drop commands into $workdir/CablerigCommands.txt)" >&2
exec "$top/build/cablerig-sim"
