/* A file system whose flushes are slow, for the standstill benchmark
 * (bench/standstill_bench.cpp): loaded with LD_PRELOAD into the controller,
 * it makes every fsync, fdatasync, syncfs and sync wait
 * CABLERIG_BENCH_FLUSH_DELAY_US (default 20000 us, what a flushed write costs
 * on a Raspberry Pi's SD card) before it does the real one. A stand-in for a
 * slow device: the kernel's own work is unchanged, only the caller waits, so
 * it shows which thread waits for a flush, not how a slow device holds up
 * the others' writes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum { DefaultDelay_us = 20000 };

static void waitAsAFlushWould(void) {
    static long delay_us = -1;
    if (delay_us < 0) {
        const char* text = getenv("CABLERIG_BENCH_FLUSH_DELAY_US");
        delay_us = text != NULL ? atol(text) : DefaultDelay_us;
        if (delay_us < 0) delay_us = 0;
    }
    struct timespec left = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0) {
    }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd) {
    waitAsAFlushWould();
    return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
    waitAsAFlushWould();
    return REAL("fdatasync", int (*)(int))(fd);
}

int syncfs(int fd) {
    waitAsAFlushWould();
    return REAL("syncfs", int (*)(int))(fd);
}

void sync(void) {
    waitAsAFlushWould();
    REAL("sync", void (*)(void))();
}
