#!/usr/bin/env bash
# Usage: tools/ensure-npm-tools.sh
# Installs the npm packages the tests drive (tools/npm/: CNCjs, a G-code
# sender, at the versions of its package-lock.json) into a cache directory
# of this user's, once per lock file, and prints the path of their
# node_modules directory on standard output (progress goes to standard
# error). Node.js and npm come from Debian (tools/ensure-packages.sh).
#
# The cache: ${CABLERIG_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cablerig-npm}/KEY,
# KEY a hash of tools/npm/package.json and package-lock.json, so a changed
# lock file installs anew and an unchanged one costs nothing. npm ci installs
# exactly the lock's versions and checks each tarball's integrity hash.
# Concurrent callers (parallel tests) wait on one lock; an install is made
# in a scratch directory and renamed into place only when complete, so a
# killed install leaves nothing that looks installed.
#
# Install scripts are not run (--ignore-scripts): none of these packages
# needs one here. The serial port's native part comes prebuilt inside its
# package (@serialport/bindings-cpp's prebuilds/, loaded by node-gyp-build
# at run time); the install checks that it loads on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
manifests=$root/tools/npm
cache=${CABLERIG_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cablerig-npm}
key=$(cat "$manifests/package.json" "$manifests/package-lock.json" | sha256sum | cut -c1-16)
dest=$cache/$key

if [ -f "$dest/complete" ]; then
  echo "$dest/node_modules"
  exit 0
fi

# Debian's nodejs brings no npm; where Node.js came with its own npm, the
# Debian package npm would conflict with it, so npm is installed only when
# no npm is found.
command -v node >/dev/null || "$root/tools/ensure-packages.sh" nodejs >&2
command -v npm >/dev/null || "$root/tools/ensure-packages.sh" npm >&2

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ -f "$dest/complete" ]; then # installed while this one waited
  echo "$dest/node_modules"
  exit 0
fi

started=$SECONDS
echo "ensure-npm-tools: installing into $dest (node $(node --version), npm $(npm --version))" >&2
rm -rf "$cache"/.partial-*
tmp=$(mktemp -d "$cache/.partial-XXXXXX")
chmod 755 "$tmp" # as npm would make it: other users' tests may run it
cp "$manifests/package.json" "$manifests/package-lock.json" "$tmp/"
(cd "$tmp" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
# The serial port's prebuilt binary for this platform, loaded as CNCjs
# loads it; without one the sender could not open any port.
(cd "$tmp" && node -e '
  const path = require("path");
  const dir = path.dirname(require.resolve("@serialport/bindings-cpp/package.json"));
  require("node-gyp-build")(dir);
') >&2 || {
  echo "ensure-npm-tools: the serial port's native binding does not load on $(uname -m)" >&2
  exit 1
}
touch "$tmp/complete"
rm -rf "$dest"
mv "$tmp" "$dest"
# Installs of other lock files are kept by nobody: remove them.
for old in "$cache"/*/; do
  [ "${old%/}" = "$dest" ] || rm -rf "${old%/}"
done
echo "ensure-npm-tools: installed in $((SECONDS - started)) s" >&2
echo "$dest/node_modules"
