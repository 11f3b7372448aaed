#!/usr/bin/env bash
# Builds the controller and starts it in a working directory of its own
# (./rig, or the directory given). Where wiringPi and pigpio are installed
# this builds and runs the hardware build (as root: pigpio needs it);
# elsewhere the simulator, at real pace, and it says so. Stop it with Ctrl-C.
# docs/raspberry-pi.md says what a Pi needs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
workdir=${1:-$top/rig}
"$top/tools/ensure-packages.sh" cmake make g++
backends=()
libraries=$(PATH=$PATH:/sbin:/usr/sbin ldconfig -p 2>/dev/null || true)
if grep -q 'libwiringPi\.so' <<<"$libraries" && grep -q 'libpigpio\.so' <<<"$libraries"; then
  backends=(-DCABLERIG_BACKENDS="sim;pi")
fi
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${backends[@]}" >/dev/null
cmake --build "$top/build" -j "$(nproc)" >/dev/null
mkdir -p "$workdir"
cd "$workdir"
if [ -x "$top/build/cablerig" ]; then
  exec "$top/build/cablerig"
fi
if grep -qs 'Raspberry Pi' /proc/device-tree/model; then
  echo "This is a Raspberry Pi, but wiringPi or pigpio is missing: starting the SIMULATOR," \
    "no pin will move (docs/raspberry-pi.md says what to install)." >&2
fi
echo "(simulator: no wiringPi/pigpio here; drop commands into $workdir/CablerigCommands.txt)" >&2
exec "$top/build/cablerig-sim"
