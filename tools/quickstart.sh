#!/usr/bin/env bash
# The README's quick start from nothing: in a clean Debian 12 root (the
# tarball of tools/clean-root.sh, which holds none of the build's packages),
# a copy of this working tree (tracked files and new ones not ignored, as
# they are now: uncommitted work is tried too) runs tools/run.sh as root,
# which must install what it needs with apt-get and build; then the built
# cablerig-send sends a command, the status and the controller's output
# must show it run, and SIGINT must end the controller with exit status 0
# (tools/quickstart-try.sh, inside the root). docs/testing.md says when CI
# runs it.
#
# Environment: CABLERIG_QUICKSTART_DIR (default build-quickstart) holds the
# root while it runs and the log of tools/run.sh after (run.log); the
# Debian packages apt downloads stay in ~/.cache/cablerig/quickstart-apt for
# the next run (downloaded, never installed, in the root: it starts clean).
# Runs as root (chroot, mount), as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/quickstart.sh: runs as root (a chroot with /proc mounted)" >&2
  exit 1
fi

work=$(realpath -m "${CABLERIG_QUICKSTART_DIR:-build-quickstart}")
base=$(tools/clean-root.sh)
archives=${XDG_CACHE_HOME:-$HOME/.cache}/cablerig/quickstart-apt
root=$work/root
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  mounted=()
  # Never through a mount still in place: the downloads' cache is one.
  if grep -q " $root/" /proc/mounts; then
    echo "tools/quickstart.sh: $root still has mounts; left in place" >&2
    return
  fi
  rm -rf "$root"
}
trap cleanup EXIT
rm -rf "$root"
mkdir -p "$root" "$archives/partial"
tar -C "$root" -xf "$base"

# From nothing: none of what tools/run.sh installs is there yet.
mapfile -t wanted < <(grep -v -e '^#' -e '^$' tools/packages-run.txt)
present=$(chroot "$root" dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
  awk '/ installed$/ { print $1 }' || true)
if [ -n "$present" ]; then
  echo "tools/quickstart.sh: the clean root already has $(echo $present): not from nothing" >&2
  exit 1
fi

mkdir -p "$root/src/cablerig"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - | tar -x -C "$root/src/cablerig"
cp tools/quickstart-try.sh "$root/quickstart-try.sh"
# The host's name server, for apt in the root.
[ -e "$root/etc/resolv.conf" ] || cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mounted=("$root/proc")
mount --bind "$archives" "$root/var/cache/apt/archives"
mounted=("$root/var/cache/apt/archives" "${mounted[@]}")

echo "== tools/run.sh in a clean Debian 12 root (log: $work/run.log)"
status=0
chroot "$root" /bin/bash /quickstart-try.sh || status=$?
cp "$root/quickstart/run.log" "$work/run.log" 2>/dev/null || true
if ((status != 0)); then
  echo "tools/quickstart.sh: FAILED; the end of tools/run.sh's output:" >&2
  tail -40 "$work/run.log" >&2 || true
  exit 1
fi
echo "tools/quickstart.sh: from nothing, tools/run.sh installed, built and started the" \
  "controller, cablerig-send's X,100 ran, SIGINT ended it with status 0"
