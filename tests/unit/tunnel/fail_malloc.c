/* Preloaded into a test process: malloc of exactly CORVEL_FAIL_MALLOC_SIZE bytes fails once
   the process has armed it through corvelArmMallocFailure. */
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static volatile size_t failSize = (size_t)-1;

void corvelArmMallocFailure(size_t size) { failSize = size; }

void* malloc(size_t size) {
    if (size == failSize) return NULL;
    return __libc_malloc(size);
}
