#!/bin/bash
# Inside the clean Debian 12 root of tools/packages.sh, as a new user would:
# install the amd64 packages from nothing (their dependencies from the
# archive), check what they put in place, run the installed simulator by
# hand and send it a command with the installed cablerig-send, then remove
# and purge the packages and check that nothing of them is left.
# Usage (in the root): try.sh VERSION, the packages in /debs.
set -euo pipefail
version=$1
fail() {
  echo "packages-try: $*" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends /debs/*.deb >/tmp/install.log 2>&1 ||
  { cat /tmp/install.log; fail "the packages did not install"; }

for p in cablerig-sim cablerig-kernel cablerig-safe-outputs cablerig-commission cablerig-commission-sim \
    cablerig-send cablerig-info cablerig-calibrate cablerig-web; do
  said=$("$p" --version)
  [ "$said" = "$p $version" ] || fail "$p --version says '$said', not '$p $version'"
done
# The user of the units, from the sysusers file, in group gpio; the units
# installed, neither enabled nor started.
getent passwd cablerig >/dev/null || fail "no user cablerig"
id -nG cablerig | grep -qw gpio || fail "cablerig is not in group gpio"
for unit in cablerig-kernel cablerig-web; do
  state=$(systemctl is-enabled "$unit.service" || true)
  [ "$state" = disabled ] || fail "$unit.service is '$state', not disabled"
done
[ -f /lib/udev/rules.d/60-cablerig-gpio.rules ] || fail "no udev rule"
[ -f /usr/share/doc/cablerig-kernel/examples/servos-pwm-pio.txt ] || fail "no config.txt examples"

# The simulator by hand, as the user cablerig in a directory of its own, on
# the virtual clock (its 7 s self-test takes moments); one command sent.
rig=$(mktemp -d)
chown cablerig: "$rig"
as_cablerig=(setpriv --reuid=cablerig --regid=cablerig --init-groups)
(cd "$rig" && exec "${as_cablerig[@]}" env CABLERIG_SIM_CLOCK=virtual cablerig-sim) \
  >"$rig.out" 2>&1 &
sim=$!
# The sender answers at once where no controller has run yet: wait for the
# controller's first status, as a person starts it and then sends.
for _ in $(seq 600); do
  [ -e "$rig/CablerigStatus.json" ] && break
  sleep 0.1
done
"${as_cablerig[@]}" cablerig-send -C "$rig" -t 60 X,100 || fail "cablerig-send X,100 failed"
"${as_cablerig[@]}" cablerig-send -C "$rig" --status | grep -q 'X=100 Y=0 Z=0' ||
  fail "the status does not show X=100: $("${as_cablerig[@]}" cablerig-send -C "$rig" --status)"
kill -INT "$sim"
status=0
wait "$sim" || status=$?
[ "$status" = 0 ] || fail "the simulator ended with status $status"
grep -q "^commandsLine='X,100" "$rig.out" || fail "the simulator did not run X,100"

apt-get remove --purge -y -q cablerig-sim cablerig-kernel cablerig-tools cablerig-web >/tmp/remove.log 2>&1 ||
  { cat /tmp/remove.log; fail "the packages did not remove"; }
left=$(ls /usr/bin/cablerig* /lib/systemd/system/cablerig* 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
! dpkg -l 'cablerig*' 2>/dev/null | grep -q '^[a-z][a-z] ' || fail "still known to dpkg"
echo "packages-try: installed, ran X,100, removed"
