#!/usr/bin/env bash
# Usage: tools/ensure-packages.sh PACKAGE...
# Installs the Debian packages that are missing: with apt-get when run as
# root, otherwise prints the exact commands and fails. A PACKAGE:ARCH of an
# architecture dpkg does not know yet (libgtest-dev:armhf for a cross build)
# adds that architecture first.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
new_archs=()
for p in "${missing[@]}"; do
  [[ $p == *:* ]] || continue
  arch=${p##*:}
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
    [[ " ${new_archs[*]} " != *" $arch "* ]]; then
    new_archs+=("$arch")
  fi
done
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  for arch in "${new_archs[@]}"; do dpkg --add-architecture "$arch"; done
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  for arch in "${new_archs[@]}"; do echo "  sudo dpkg --add-architecture $arch" >&2; done
  ((${#new_archs[@]} == 0)) || echo "  sudo apt-get update" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
