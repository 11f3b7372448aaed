#!/usr/bin/env bash
# The controller's kernel backend (cablerig-kernel) on real Linux kernels:
# Debian's own kernels booted under qemu-system from a small initramfs, one
# boot per machine running every case, the results judged on the host by
# check.py. docs/testing.md says what each machine checks, how long it takes
# and where the cache is.
#
#   amd64    Debian's amd64 kernel (q35), a gpio-sim chip labelled like the
#            Pi's pin controller (gpio-sim built here as an external module
#            from Debian's linux-source against the matching headers)
#   raspi3b  Debian's arm64 kernel on qemu's Raspberry Pi 3 model with the
#            arm64 build: the real pinctrl-bcm2835, and three real PWM chips
#            (pwm-bcm2835) that the device tree gives one servo GPIO each
#
# Environment: CABLERIG_REALKERNEL_MACHINES (default "amd64 raspi3b"),
# CABLERIG_REALKERNEL_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/cablerig-realkernel),
# CABLERIG_REALKERNEL_BUILD (default build-realkernel: the two builds of
# cablerig-kernel, the initramfs trees, the consoles and the results);
# CABLERIG_REALKERNEL_PROGRAMS_AMD64 and _ARM64: build directories that hold
# cablerig-kernel and cablerig-safe-outputs already (tools/test.sh passes
# its native and arm64 stages'), so that this script builds none of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tests/realkernel
work=$(realpath -m "${CABLERIG_REALKERNEL_BUILD:-build-realkernel}")
cache=$(realpath -m "${CABLERIG_REALKERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cablerig-realkernel}")
read -r -a machines <<<"${CABLERIG_REALKERNEL_MACHINES:-amd64 raspi3b}"
mkdir -p "$work" "$cache/debs"

say() { echo "realkernel: $*" >&2; }

# ---- Debian packages, by the versions apt knows --------------------------------

# The arm64 kernel and busybox are looked up as arm64 packages.
if [[ " ${machines[*]} " == *" raspi3b "* ]] &&
  ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "realkernel: needs the arm64 package lists: sudo dpkg --add-architecture arm64 && sudo apt-get update" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
  apt-get update -q
fi

# A machine whose packages are all installed may have no package lists
# (they are often cleaned out of images): read them once then.
if [ -z "$(apt-cache policy linux-image-amd64 | awk '/Candidate:/ && $2 != "(none)"')" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "realkernel: apt knows no linux-image-amd64: sudo apt-get update" >&2
    exit 1
  fi
  apt-get update -q
fi

# PACKAGE[:ARCH] -> its candidate version, as apt-get would fetch it.
candidate() {
  apt-cache policy "$1" | awk '/Candidate:/ { print $2 }'
}

# The .deb of PACKAGE[:ARCH] at VERSION, downloaded once into the cache
# (apt-get download names it PACKAGE_VERSION_ARCH.deb); prints its path.
deb() { # PACKAGE[:ARCH] VERSION
  local name=${1%%:*} arch=${1#*:} version=$2
  [ "$arch" != "$1" ] || arch=$(apt-cache show --no-all-versions "$1=$version" | awk '/^Architecture:/ { print $2; exit }')
  local file="$cache/debs/${name}_${version//:/%3a}_${arch}.deb"
  if [ ! -s "$file" ]; then
    say "downloading $1 $version"
    # Lists older than the archive: apt's own remedy, then once more.
    # As root apt would hand the download to its own user, who may not write
    # into this cache.
    local sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$cache/debs" && { apt-get download -q "${sandbox[@]}" "$1=$version" ||
      { apt-get update -q && apt-get download -q "${sandbox[@]}" "$1=$version"; }; }) >&2
  fi
  [ -s "$file" ] || { echo "realkernel: no $file after apt-get download" >&2; exit 1; }
  echo "$file"
}

# Unpacks the .deb of PACKAGE[:ARCH] at VERSION once into DIR (kept while
# its stamp names the same file).
unpack() { # PACKAGE[:ARCH] VERSION DIR
  local file
  file=$(deb "$1" "$2")
  shift 2
  set -- "$file" "$@"
  if [ "$(cat "$2/.unpacked" 2>/dev/null)" != "$1" ]; then
    rm -rf "$2" && mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
    echo "$1" >"$2/.unpacked"
  fi
}

# The kernel image package behind linux-image-ARCH (linux-image-6.1.0-N-ARCH).
image_package() { # ARCH
  apt-cache depends "linux-image-$1${2:-}" | awk '/Depends: linux-image-/ { sub(/:.*/, "", $2); print $2; exit }'
}

# ---- The controller, built for each machine ------------------------------------

build_controller() { # DIR [CMAKE ARGS...]
  local dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCABLERIG_WERROR=ON -DCABLERIG_TESTS=OFF -DCABLERIG_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" --target cablerig-kernel cablerig-safe-outputs >/dev/null
}

# Copies PROGRAM, its ELF interpreter and the shared libraries it loads
# into the initramfs tree ROOT: the libraries into /lib, where the loader
# looks by default. LIST is what "ld.so --list" says of it (the library
# names), SYSROOT the cross toolchain's (empty for the host's own
# architecture).
install_program() { # ROOT PROGRAM SYSROOT LIST
  local root=$1 program=$2 sysroot=$3 interp name arrow path rest
  cp "$program" "$root/"
  interp=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  mkdir -p "$root$(dirname "$interp")" "$root/lib"
  cp -L "$sysroot$interp" "$root$interp"
  while read -r name arrow path rest; do
    [ "$arrow" = "=>" ] && [ "${path#/}" != "$path" ] && [ "${name#*/}" = "$name" ] || continue
    # A cross build's libraries from its own sysroot, whatever else the
    # loader found: one C library, the one its loader belongs to.
    [ -z "$sysroot" ] || path=$sysroot/lib/$name
    cp -L "$path" "$root/lib/$name"
  done <<<"$4"
}

# The common part of every initramfs: busybox, the guest scripts, the
# golden session's command files.
initramfs_tree() { # ROOT BUSYBOX INIT
  rm -rf "$1" && mkdir -p "$1"/{bin,modules,proc,sys,dev,tmp,golden/commands}
  cp "$2" "$1/bin/busybox"
  cp "$here/$3" "$1/init"
  cp "$here/guest-lib.sh" "$1/"
  cp tests/golden/session.rig "$1/golden/"
  python3 "$here/check.py" golden-files tests/golden/session.commands "$1/golden/commands"
}

pack() { # ROOT IMAGE
  (cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$2"
}

# Boots the machine until the guest has sent its results (it cannot power
# off every model: the Pi 3 model halts), then stops qemu. Bounded: a guest
# that hangs fails the stage after TIMEOUT seconds, a safety net well above
# the time on a loaded machine (two cores beside all of tools/test.sh's
# stages: 118 s for amd64, 223 s for the Pi 3 model, against 7 and 45 s
# alone).
boot() { # NAME TIMEOUT QEMU ARGS...
  local name=$1 timeout=$2 console="$work/$1.console"
  shift 2
  rm -f "$console"
  "$@" -nographic -no-reboot -monitor none -serial "file:$console" >"$work/$name.qemu" 2>&1 &
  local qemu=$! start=$SECONDS
  while ! grep -q '^=====cablerig-results-end=====' "$console" 2>/dev/null; do
    if ! kill -0 "$qemu" 2>/dev/null || ((SECONDS - start > timeout)); then
      kill "$qemu" 2>/dev/null || true
      wait "$qemu" || true
      echo "realkernel: $name: no results after $((SECONDS - start)) s; the end of its console:" >&2
      tail -30 "$console" >&2 || true
      cat "$work/$name.qemu" >&2
      return 1
    fi
    sleep 0.2
  done
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" || true
  rm -rf "$work/$name.results" && mkdir -p "$work/$name.results"
  tr -d '\r' <"$console" | sed -n '/=====cablerig-results-begin=====$/,/^=====cablerig-results-end=====$/p' |
    sed '1d;$d' | base64 -d | tar -xz -C "$work/$name.results"
  say "$name: booted and ran in $((SECONDS - start)) s"
}

# ---- amd64: gpio-sim ------------------------------------------------------------

machine_amd64() {
  local image version release
  image=$(image_package amd64)
  version=$(candidate "$image")
  release=${image#linux-image-}
  local kdir="$cache/amd64-$version"
  unpack "$image" "$version" "$kdir/image"
  gpio_sim_module "$release" "$version" "$kdir"

  local programs=${CABLERIG_REALKERNEL_PROGRAMS_AMD64:-}
  [ -n "$programs" ] || { programs=$work/amd64 && build_controller "$programs"; }
  local root="$work/amd64.root"
  local busybox
  busybox=$(busybox_for amd64)
  initramfs_tree "$root" "$busybox" guest-amd64.sh
  local list
  list=$(ldd "$programs/cablerig-kernel")
  install_program "$root" "$programs/cablerig-kernel" "" "$list"
  cp "$programs/cablerig-safe-outputs" "$root/"
  cp "$kdir/module/gpio-sim.ko" "$kdir/module/irq_sim.ko" \
    "$kdir/image/lib/modules/$release/kernel/fs/configfs/configfs.ko" "$root/modules/"
  pack "$root" "$work/amd64.initramfs"
  # Software emulation: the KVM of the machines this runs on hangs this
  # kernel early in its boot (after "Probing EDD"), and TCG runs anywhere.
  boot amd64 600 qemu-system-x86_64 -M q35 -m 512 -smp 1 -accel tcg \
    -kernel "$kdir/image/boot/vmlinuz-$release" -initrd "$work/amd64.initramfs" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init"
  python3 "$here/check.py" judge amd64 "$work/amd64.results/out"
}

# gpio-sim and the interrupt simulator it needs (CONFIG_GPIO_SIM and
# CONFIG_IRQ_SIM are unset in this kernel), built once per kernel version
# against its own headers, so that the modules' vermagic is the kernel's.
gpio_sim_module() { # RELEASE VERSION KDIR
  local release=$1 version=$2 kdir=$3
  [ -f "$kdir/module/.built" ] && return
  local headers="$kdir/headers" src="$kdir/src"
  rm -rf "$headers" "$src" "$kdir/module"
  mkdir -p "$headers" "$src" "$kdir/module"
  local common=${release%-amd64}-common
  local p file
  for p in "linux-headers-$release" "linux-headers-$common" linux-kbuild-6.1; do
    file=$(deb "$p" "$version")
    dpkg-deb -x "$file" "$headers"
  done
  # The headers' Makefile includes the common tree by its installed path.
  sed -i "s#^include /usr/src/#include $headers/usr/src/#" "$headers/usr/src/linux-headers-$release/Makefile"
  say "extracting gpio-sim and irq_sim from linux-source-6.1 $version"
  file=$(deb linux-source-6.1 "$version")
  dpkg-deb --fsys-tarfile "$file" |
    tar -xO ./usr/src/linux-source-6.1.tar.xz |
    tar -xJ -C "$src" linux-source-6.1/drivers/gpio/gpio-sim.c linux-source-6.1/drivers/gpio/gpiolib.h \
      linux-source-6.1/kernel/irq/irq_sim.c
  cp "$src"/linux-source-6.1/drivers/gpio/{gpio-sim.c,gpiolib.h} "$src"/linux-source-6.1/kernel/irq/irq_sim.c \
    "$kdir/module/"
  # irq_sim is built into kernels that select it; as a module it needs a
  # licence, and irq_to_desc is not exported to modules: generic_handle_irq
  # runs the same handle_simple_irq that irq_sim installs for each line.
  sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$kdir/module/irq_sim.c"
  grep -q 'generic_handle_irq(irqnum)' "$kdir/module/irq_sim.c"
  printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>"$kdir/module/irq_sim.c"
  echo 'obj-m += irq_sim.o gpio-sim.o' >"$kdir/module/Kbuild"
  say "building gpio-sim for $release"
  make -s -C "$headers/usr/src/linux-headers-$release" M="$kdir/module" modules >"$kdir/module/build.log" 2>&1 ||
    { cat "$kdir/module/build.log" >&2; exit 1; }
  rm -rf "$headers" "$src"
  touch "$kdir/module/.built"
}

# Debian's static busybox for ARCH, unpacked once.
busybox_for() { # ARCH
  local p=busybox-static
  [ "$1" = "$(dpkg --print-architecture)" ] || p=busybox-static:$1
  local version dir
  version=$(candidate "$p")
  dir="$cache/busybox-$1-$version"
  unpack "$p" "$version" "$dir"
  echo "$dir/bin/busybox"
}

# ---- raspi3b: pinctrl-bcm2835 and pwm-bcm2835 ----------------------------------

machine_raspi3b() {
  local image version release
  image=$(image_package arm64 :arm64)
  version=$(candidate "$image:arm64")
  release=${image#linux-image-}
  local kdir="$cache/arm64-$version"
  unpack "$image:arm64" "$version" "$kdir/image"
  local dtb="$work/raspi3b.dtb" stock="$kdir/image/usr/lib/linux-image-$release/broadcom/bcm2837-rpi-3-b.dtb"
  raspi3b_device_tree "$stock" "$dtb"
  raspi3b_device_tree "$stock" "$work/raspi3b-serial.dtb" serial

  local programs=${CABLERIG_REALKERNEL_PROGRAMS_ARM64:-}
  [ -n "$programs" ] || { programs=$work/arm64 && build_controller "$programs" --toolchain cmake/toolchain-aarch64-linux-gnu.cmake; }
  local root="$work/raspi3b.root" sysroot=/usr/aarch64-linux-gnu
  local busybox
  busybox=$(busybox_for arm64)
  initramfs_tree "$root" "$busybox" guest-raspi3b.sh
  local list
  list=$(qemu-aarch64 -L "$sysroot" "$sysroot/lib/ld-linux-aarch64.so.1" --list "$programs/cablerig-kernel")
  install_program "$root" "$programs/cablerig-kernel" "$sysroot" "$list"
  cp "$programs/cablerig-safe-outputs" "$root/"
  cp "$kdir/image/lib/modules/$release/kernel/drivers/pwm/pwm-bcm2835.ko" "$root/modules/"
  pack "$root" "$work/raspi3b.initramfs"
  local pi3=(qemu-system-aarch64 -M raspi3b -m 1G -kernel "$kdir/image/boot/vmlinuz-$release"
    -initrd "$work/raspi3b.initramfs")
  local cmdline="console=ttyAMA0 quiet loglevel=1 panic=-1 rdinit=/init no_hash_pointers"
  boot raspi3b 900 "${pi3[@]}" -dtb "$dtb" -append "$cmdline"
  # The serial port's refusal needs a device tree of its own: a second,
  # short boot.
  boot raspi3b-serial 300 "${pi3[@]}" -dtb "$work/raspi3b-serial.dtb" -append "$cmdline cablerig.serial"
  python3 "$here/check.py" judge raspi3b "$work/raspi3b.results/out"
  python3 "$here/check.py" judge raspi3b-serial "$work/raspi3b-serial.results/out"
}

# The Pi 3's device tree with what the rig's servos need and qemu's model
# can run. qemu models no PWM block, so three pwm-bcm2835 chips sit on
# register blocks it answers without effect (the disabled I2S, SPI0 and
# I2C0, whose drivers stay away), timed by a fixed 10 MHz clock; each names
# its servo GPIO as a per-GPIO PWM chip does (compatible "pwm-gpio", gpios
# <&gpio N 0>): the driver matches the first compatible, the backend reads
# the second. (pwm_apply names a channel by its pointer: no_hash_pointers
# on the command line prints it whole, since a hashed pointer reads
# "(____ptrval____)" until the kernel's random key is ready.) The mini
# UART, which holds GPIO 14/15 on a Pi 3, is disabled but for the serial
# port's own case;
# the console is the PL011 (on GPIO 32/33, the Bluetooth pins).
raspi3b_device_tree() { # DTB OUT [serial: keep the mini UART]
  local out=$2
  cp "$1" "$out"
  fdtput -t s "$out" /soc/pwm@7e20c000 status disabled
  fdtput -t s "$out" /soc/i2c@7e205000 status disabled
  [ "${3:-}" = serial ] || fdtput -t s "$out" /soc/serial@7e215040 status disabled
  fdtput -c "$out" /servo-clock
  fdtput -t s "$out" /servo-clock compatible fixed-clock
  fdtput -t u "$out" /servo-clock '#clock-cells' 0
  fdtput -t u "$out" /servo-clock clock-frequency 10000000
  fdtput -t x "$out" /servo-clock phandle 7e57
  local gpio
  gpio=$(fdtget -t x "$out" /soc/gpio@7e200000 phandle)
  for chip in "7e203000 16" "7e204000 17" "7e205000 27"; do
    set -- $chip
    local node=/soc/pwm@$1
    fdtput -c "$out" "$node"
    fdtput -t s "$out" "$node" compatible brcm,bcm2835-pwm pwm-gpio
    fdtput -t x "$out" "$node" reg "$1" 28
    fdtput -t x "$out" "$node" clocks 7e57
    fdtput -t u "$out" "$node" '#pwm-cells' 2
    fdtput -t x "$out" "$node" gpios "$gpio" "$(printf %x "$2")" 0
    fdtput -t s "$out" "$node" status okay
  done
}

start=$SECONDS
for m in "${machines[@]}"; do
  case $m in
    amd64 | raspi3b) "machine_$m" ;;
    *) echo "CABLERIG_REALKERNEL_MACHINES: unknown machine '$m' (amd64, raspi3b)" >&2; exit 2 ;;
  esac
done
say "all ${#machines[@]} machines passed (${machines[*]}) in $((SECONDS - start)) s"
