# Cross build for 32-bit Raspberry Pi OS (armhf: still common on a Pi 3 or a
# Zero 2) on Debian with crossbuild-essential-armhf and, for the tests,
# qemu-user and libgtest-dev:armhf (docs/testing.md, "Cross builds").
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Target libraries (libgtest-dev:armhf) live in Debian's multiarch directories.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config sees the target's .pc files only, never the build machine's: a
# library installed for the build machine alone (libcpp-httplib-dev, whose
# absence skips the pendant) must not look present for the target.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# No binfmt_misc is needed: CTest and the test harnesses start target
# programs through this.
# The target's C library comes from the cross sysroot, loader and libc.so
# together: once the multiarch libc6:armhf is installed too (a package
# cross build pulls it in), the host's ld.so.cache would hand the sysroot's
# loader the multiarch libc of another build, and the first thread a
# program starts crashes. LD_LIBRARY_PATH is searched before the cache.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
