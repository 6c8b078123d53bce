/* Linked into a test program ahead of the C library, so that it answers every pthread_create
   of the process, the tunnel library's included. Once armed through corvelArmTaskStartFailure,
   a start with a stack of exactly that size fails as if the system had no thread left; threads
   started without attributes of their own (std::thread) are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static volatile size_t failStackSize = 0;

void corvelArmTaskStartFailure(size_t stackSize) { failStackSize = stackSize; }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                   void* arg) {
    static CreateFn real = NULL;
    size_t size = 0;
    if (failStackSize != 0 && attr != NULL && pthread_attr_getstacksize(attr, &size) == 0 &&
        size == failStackSize)
        return EAGAIN;
    if (real == NULL) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
    return real(thread, attr, body, arg);
}
