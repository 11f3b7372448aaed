// The kernel backend's system calls, passed straight to the kernel.
#include "hardware/kernel_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hardware/host_time.h"
#include "hardware/play.h"

namespace ksys {

int openFile(const char* path, int flags) {
    return ::open(path, flags | O_CLOEXEC);
}

int closeFile(int fd) {
    return ::close(fd);
}

int control(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}

long readFile(int fd, void* buffer, std::size_t bytes) {
    return ::read(fd, buffer, bytes);
}

long writeFile(int fd, const void* buffer, std::size_t bytes) {
    return ::pwrite(fd, buffer, bytes, 0);
}

int forEachEntry(const char* directory,
                 void (*visit)(const char* name, bool directory, void* context), void* context) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            isDirectory =
                ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        visit(entry->d_name, isDirectory, context);
    }
    ::closedir(dir);
    return 0;
}

}  // namespace ksys

// The seam's pauses, move clock and real-time priority (hardware.h) for the
// backends whose time is the host's own: the kernel and the Pi backend. The
// kernel backend's tests link a fake kernel instead of this file, whose clock
// then sets the pace.
namespace hw {

namespace {
constexpr std::uint64_t NanosPerMicro = 1000;
constexpr std::uint64_t NanosPerSecond = 1000000000;
}  // namespace

// A pause of 0 makes no system call.
void pause_us(std::uint32_t pause) {
    if (pause == 0) return;
    host::sleepFor_ns(std::uint64_t{pause} * NanosPerMicro);
}

void pause_s(std::uint32_t pause) {
    if (pause == 0) return;
    host::sleepFor_ns(std::uint64_t{pause} * NanosPerSecond);
}

std::uint64_t moveClock_us() {
    return host::monotonic_us();
}

std::uint64_t passClock_us() {
    return host::monotonic_us();
}

int setUpRealTime() {
    return host::probeRealTime();
}

// The move clock is host::monotonic_us, the clock the slot wait sleeps on.
void waitForSlot(std::uint64_t deadline_us) {
    host::waitForSlot_us(deadline_us);
}

// The kernel and the Pi backend play a window through the shared loop, on
// the calls above and the backend's writePins and setServoWidth.
PlayResult playWindow(const Window& window, PlayControl& control) {
    return host::playWindow(window, control);
}

}  // namespace hw
