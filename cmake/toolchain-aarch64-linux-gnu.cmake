# Cross build for 64-bit Raspberry Pi OS (Pi 3, 4, 5 with a 64-bit kernel) on
# Debian with crossbuild-essential-arm64 and, for the tests,
# qemu-user and libgtest-dev:arm64 (docs/testing.md, "Cross builds").
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Target libraries (libgtest-dev:arm64) live in Debian's multiarch directories.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config sees the target's .pc files only, never the build machine's: a
# library installed for the build machine alone (libcpp-httplib-dev, whose
# absence skips the pendant) must not look present for the target.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# No binfmt_misc is needed: CTest and the test harnesses start target
# programs through this.
# The target's C library comes from the cross sysroot, loader and libc.so
# together: once the multiarch libc6:arm64 is installed too (a package
# cross build pulls it in), the host's ld.so.cache would hand the sysroot's
# loader the multiarch libc of another build, and the first thread a
# program starts crashes. LD_LIBRARY_PATH is searched before the cache.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
