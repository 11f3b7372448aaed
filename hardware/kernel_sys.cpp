// The kernel backend's system calls, passed straight to the kernel.
#include "hardware/kernel_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "hardware/host_time.h"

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

int forEachEntry(const char* directory, void (*visit)(const char* name, void* context),
                 void* context) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        visit(entry->d_name, context);
    }
    ::closedir(dir);
    return 0;
}

std::uint64_t monotonic_us() {
    return host::monotonic_us();
}

void sleep_ns(std::uint64_t pause_ns) {
    host::sleepFor_ns(pause_ns);
}

int probeRealTime() {
    return host::probeRealTime();
}

void enterRealTime() {
    host::enterRealTime();
}

void leaveRealTime() {
    host::leaveRealTime();
}

void waitForSlot_us(std::uint64_t deadline_us) {
    host::waitForSlot_us(deadline_us);
}

}  // namespace ksys
