#!/usr/bin/env bash
# Usage: tools/pick-backend.sh DEVICE_TREE_DIR USER_ID LIBRARY_DIR...
# Prints the controller backend that fits this machine, one word, and says
# why on standard error (tools/run.sh starts what it prints):
#   sim     not a Raspberry Pi: the simulator
#   kernel  a Raspberry Pi 5 (pigpio cannot drive its RP1), or a Pi without
#           wiringPi and pigpio, or a user that is not root: the kernel's GPIO
#           and PWM interfaces (docs/raspberry-pi.md)
#   pi      a Raspberry Pi up to the 4 with wiringPi and pigpio, run as root:
#           the library backend
# DEVICE_TREE_DIR is /proc/device-tree on a running Pi; the library
# directories are where CMake's find_library looks.
set -euo pipefail
if (($# < 2)); then
  echo "usage: tools/pick-backend.sh DEVICE_TREE_DIR USER_ID LIBRARY_DIR..." >&2
  exit 2
fi
dt=$1
uid=$2
shift 2
# A device-tree property, its NULs as spaces; empty where there is none.
property() {
  [ -r "$dt/$1" ] || return 0
  tr '\0' ' ' <"$dt/$1" | sed 's/ *$//'
}
if [ ! -d "$dt" ]; then
  echo "no $dt (no device tree: a PC or a laptop), so not a Raspberry Pi: the simulator" >&2
  echo sim
  exit 0
fi
compatible=$(property compatible)
model=$(property model)
case "$compatible" in
  *raspberrypi,*) ;;
  *)
    echo "not a Raspberry Pi (${model:-$dt names no model}): the simulator" >&2
    echo sim
    exit 0
    ;;
esac
if [[ $compatible == *brcm,bcm2712* ]]; then
  echo "$model: the kernel backend (pigpio does not run on the RP1 of the Pi 5 family)" >&2
  echo kernel
  exit 0
fi
have() {
  local d
  for d in "$@"; do
    [ -e "$d/libwiringPi.so" ] && [ -e "$d/libpigpio.so" ] && return 0
  done
  return 1
}
if ! have "$@"; then
  echo "$model: the kernel backend. The library backend (wiringPi and pigpio) is not" \
    "installed; on Raspberry Pi OS bookworm: sudo apt-get install libpigpio-dev, and" \
    "wiringPi's .deb from https://github.com/WiringPi/WiringPi/releases (docs/raspberry-pi.md)" >&2
  echo kernel
elif [ "$uid" -ne 0 ]; then
  echo "$model: the kernel backend (the library backend needs root for pigpio:" \
    "sudo tools/run.sh starts it)" >&2
  echo kernel
else
  echo "$model: the library backend (wiringPi and pigpio)" >&2
  echo pi
fi
