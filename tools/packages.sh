#!/usr/bin/env bash
# Builds the Debian packages of debian/ as a Pi owner would get them: amd64
# natively, arm64 and armhf cross-built from amd64 (multiarch build
# dependencies), each checked by lintian (no error may remain); then
# installs the amd64 ones into a clean Debian 12 root made from the archive
# (tools/clean-root.sh: mmdebstrap, cached in ~/.cache/cablerig), where the
# installed simulator takes a command from the installed cablerig-send, and
# removes them again. docs/packaging.md says what and why; docs/testing.md when CI
# runs it.
#
# Usage: tools/packages.sh [--if-changed] [ARCH...]   (default: amd64 arm64 armhf)
#   --if-changed  do nothing when the packaging's inputs (debian/, packaging/,
#                 cmake/, every CMakeLists.txt, this script, the scripts it
#                 runs and its package list) hash to debian/inputs.sha256;
#                 after a run that passed, the hash is written there (commit
#                 it with the change).
# Environment: CABLERIG_PACKAGES_DIR (default build-packages) holds the
# builds, kept for the next run's incremental build, and the .deb files.
# Runs as root (dpkg --add-architecture, apt-get, chroot), as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."

if_changed=false
if [ "${1:-}" = --if-changed ]; then
  if_changed=true
  shift
fi
archs=("$@")
((${#archs[@]})) || archs=(amd64 arm64 armhf)
for a in "${archs[@]}"; do
  case $a in amd64 | arm64 | armhf) ;; *) echo "tools/packages.sh: unknown architecture '$a'" >&2; exit 2 ;; esac
done

# What the packages are made of. A change to any of these can change what
# a package holds or how it installs.
inputs_hash() {
  git ls-files -z -- debian packaging cmake tools/packages.sh tools/packages-try.sh \
    tools/clean-root.sh tools/packages-deb.txt \
    ':(glob)**/CMakeLists.txt' ':!debian/inputs.sha256' |
    sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
recorded=debian/inputs.sha256
hash=$(inputs_hash)
if $if_changed && [ -f "$recorded" ] && [ "$(cat "$recorded")" = "$hash" ]; then
  echo "tools/packages.sh: the packaging's inputs are those of $recorded: nothing to do"
  exit 0
fi

mapfile -t wanted < <(cat tools/packages-run.txt tools/packages-web.txt tools/packages.txt \
  tools/packages-deb.txt | grep -v -e '^#' -e '^$')
tools/ensure-packages.sh "${wanted[@]}"

work=$(realpath -m "${CABLERIG_PACKAGES_DIR:-build-packages}")
version=$(dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(cablerig VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" != "$project_version" ]; then
  echo "tools/packages.sh: debian/changelog says $version, CMakeLists.txt's project() $project_version" >&2
  exit 1
fi
mkdir -p "$work"
# Every core unless DEB_BUILD_OPTIONS says how many (parallel=N).
[[ " ${DEB_BUILD_OPTIONS:-} " == *" parallel="* ]] ||
  export DEB_BUILD_OPTIONS="parallel=$(nproc)${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"

# The source as a tarball would hold it (no .git: the version is the
# project's alone), files' times kept, so that a kept build directory
# rebuilds only what changed.
copy_source() { # DIR
  local dir=$1 keep
  keep=$(mktemp -d "$work/keep.XXXXXX")
  [ -d "$dir" ] && find "$dir" -maxdepth 1 -name 'obj-*' -exec mv -t "$keep" {} +
  rm -rf "$dir"
  mkdir -p "$dir"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -x -C "$dir"
  find "$keep" -mindepth 1 -maxdepth 1 -exec mv -t "$dir" {} +
  rmdir "$keep"
}

build() { # ARCH
  local arch=$1 dir="$work/$1/cablerig-$version" args
  copy_source "$dir"
  rm -f "$work/$arch"/*.deb "$work/$arch"/*.changes "$work/$arch"/*.buildinfo
  if [ "$arch" = amd64 ]; then
    args=(-b) # with the architecture-independent cablerig-dryrun, and the --version check
  else
    args=(-B -a "$arch" -Pcross,nocheck)
  fi
  echo "== $arch: dpkg-buildpackage ${args[*]} (log: $work/$arch/build.log)"
  # -nc: the kept obj-* directory is built on, not made afresh (the
  # package directories are made afresh by dh_prep all the same).
  if ! (cd "$dir" && dpkg-buildpackage -us -uc -nc "${args[@]}") >"$work/$arch/build.log" 2>&1; then
    tail -40 "$work/$arch/build.log" >&2
    echo "tools/packages.sh: the $arch build failed" >&2
    return 1
  fi
  echo "== $arch: lintian"
  lintian --fail-on error --suppress-tags no-manual-page "$work/$arch"/cablerig_"${version}"_"$arch".changes
}

for a in "${archs[@]}"; do build "$a"; done

# ---- Installed as a new user would, in a clean Debian 12 ---------------------------

if [[ " ${archs[*]} " == *" amd64 "* ]]; then
  base=$(tools/clean-root.sh)
  root=$work/root
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" -xf "$base"
  mkdir "$root/debs"
  cp "$work/amd64"/cablerig-{sim,kernel,tools,web}_"${version}"_amd64.deb "$root/debs/"
  cleanup() { umount "$root/proc" 2>/dev/null || true; }
  trap cleanup EXIT
  mount -t proc proc "$root/proc"
  echo "== installing in a clean root: $(cd "$root/debs" && echo *.deb)"
  cp tools/packages-try.sh "$root/try.sh"
  chroot "$root" /bin/bash /try.sh "$version"
  cleanup
  rm -rf "$root"
fi

echo "$hash" >"$recorded"
echo "tools/packages.sh: ${archs[*]} built, lintian clean, amd64 installed, run and removed ($(cat "$recorded") in $recorded)"
