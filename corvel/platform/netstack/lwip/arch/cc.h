/* Compiler and platform facts for lwIP: the same on Linux (gcc) and MinGW-w64. */
#ifndef CORVEL_LWIP_ARCH_CC_H
#define CORVEL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define BYTE_ORDER LITTLE_ENDIAN

#ifdef __cplusplus
extern "C" {
#endif
/* Initial sequence numbers and local ports come from the system's random source. */
unsigned int corvel_lwip_rand(void);
/* Reports a broken invariant of lwIP on standard error and ends the process. */
void corvel_lwip_assert(const char* message, const char* file, int line);
/* Debug output of lwIP (only with LWIP_DEBUG), to standard error. */
void corvel_lwip_diag(const char* format, ...);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() ((u32_t)corvel_lwip_rand())
#define LWIP_PLATFORM_DIAG(x) do { corvel_lwip_diag x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) corvel_lwip_assert((x), __FILE__, __LINE__)

#endif /* CORVEL_LWIP_ARCH_CC_H */
