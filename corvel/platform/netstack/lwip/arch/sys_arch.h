/* lwIP's operating-system types, implemented in sys_arch.cpp over the C++ standard library
 * (threads, mutexes, condition variables), so that one layer serves Linux and Windows. */
#ifndef CORVEL_LWIP_ARCH_SYS_ARCH_H
#define CORVEL_LWIP_ARCH_SYS_ARCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct corvel_sys_sem;
struct corvel_sys_mutex;
struct corvel_sys_mbox;
struct corvel_sys_thread;

typedef struct corvel_sys_sem* sys_sem_t;
typedef struct corvel_sys_mutex* sys_mutex_t;
typedef struct corvel_sys_mbox* sys_mbox_t;
typedef struct corvel_sys_thread* sys_thread_t;
/* SYS_ARCH_PROTECT takes one process-wide recursive lock; the level is unused. */
typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

#define sys_sem_valid(s) ((s) != NULL && *(s) != NULL)
#define sys_sem_set_invalid(s) do { if ((s) != NULL) *(s) = NULL; } while (0)
#define sys_mutex_valid(m) ((m) != NULL && *(m) != NULL)
#define sys_mutex_set_invalid(m) do { if ((m) != NULL) *(m) = NULL; } while (0)
#define sys_mbox_valid(b) ((b) != NULL && *(b) != NULL)
#define sys_mbox_set_invalid(b) do { if ((b) != NULL) *(b) = NULL; } while (0)

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_LWIP_ARCH_SYS_ARCH_H */
