#!/usr/bin/env bash
# Usage: tools/clean-root.sh
# Prints the path of a tarball of a clean Debian 12 (bookworm) amd64 root, as
# a new machine has it: mmdebstrap's apt variant (the essential packages and
# apt) with systemd, and nothing of cablerig's build. tools/packages.sh
# installs the packages in it, tools/quickstart.sh runs tools/run.sh there.
# Made from the archive once and kept in ~/.cache/cablerig for a week at most
# (the archive moves on, and apt in the root must find the versions its
# lists name). Callers at the same time (two stages of tools/test.sh) wait
# for the one that makes it. Runs as root, as CI does (mmdebstrap's device
# nodes).
set -euo pipefail
cache=${XDG_CACHE_HOME:-$HOME/.cache}/cablerig
base=$cache/bookworm-amd64.tar
mkdir -p "$cache"
exec 9>"$cache/bookworm-amd64.lock"
flock 9
if [ ! -f "$base" ] || [ -n "$(find "$base" -mtime +7)" ]; then
  echo "== making a clean Debian 12 root (mmdebstrap, into $base)" >&2
  # Made under another name and moved into place whole. The format is
  # named: mmdebstrap otherwise goes by the name's ending, and for one it
  # does not know makes a directory (which an earlier failed run may have
  # left in place of the tarball, so it goes first).
  new=$cache/bookworm-amd64.new.tar
  rm -rf "$new" "$base"
  mmdebstrap --quiet --variant=apt --include=systemd --format=tar bookworm "$new" >&2
  mv "$new" "$base"
fi
echo "$base"
