/* Counting allocator of the step-timing benchmark.
 *
 * Interposes malloc and its relatives for the whole benchmark process (libc
 * and libstdc++ included, since the executable's definitions win) and counts
 * every call made while benchAllocArmed is set, that is while a timed phase
 * runs. The memory itself comes from glibc's allocator through its
 * __libc_* entry points, so behaviour is otherwise unchanged. free is not
 * counted: releasing memory on the timed path would need an allocation
 * there first. glibc only; the benchmark is built for glibc hosts. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

/* Defined in probe.cpp. */
extern volatile int benchAllocArmed;
extern volatile unsigned long benchAllocCount;

static void countOne(void) {
    if (benchAllocArmed) benchAllocCount = benchAllocCount + 1;
}

void* malloc(size_t size) {
    countOne();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countOne();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    countOne();
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    countOne();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countOne();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    countOne();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = __libc_memalign(alignment, size);
    if (block == NULL && size != 0) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) {
    countOne();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    countOne();
    return __libc_pvalloc(size);
}
