/* A library preloaded into a test's child interpreter (LD_PRELOAD) that
 * plays a crowded host: the process sees 8 CPUs whatever the machine has,
 * and pthread_create fails with EAGAIN, as under a pids or process limit,
 * once a budget of thread starts set from the test is spent. The test sets
 * the budget and reads the counts through ctypes. Built for the tests only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>

enum { kCpus = 8 };

static int budget = -1; /* starts still allowed; -1: no limit */
static int started = 0;
static int refused = 0;

void thread_limit_set_budget(int starts) { __atomic_store_n(&budget, starts, __ATOMIC_SEQ_CST); }
int thread_limit_started(void) { return __atomic_load_n(&started, __ATOMIC_SEQ_CST); }
int thread_limit_refused(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }
void thread_limit_reset_counts(void) {
    __atomic_store_n(&started, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&refused, 0, __ATOMIC_SEQ_CST);
}

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*affinity_fn)(pid_t, size_t, cpu_set_t*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    int left = __atomic_load_n(&budget, __ATOMIC_SEQ_CST);
    for (;;) {
        if (left < 0) break;
        if (left == 0) {
            __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
            return EAGAIN;
        }
        if (__atomic_compare_exchange_n(&budget, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
    }
    int rc = real(thread, attr, start, arg);
    if (rc == 0) __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    return rc;
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    static affinity_fn real;
    if (!real) real = (affinity_fn)dlsym(RTLD_NEXT, "sched_getaffinity");
    int rc = real(pid, size, set);
    if (rc == 0) {
        CPU_ZERO_S(size, set);
        for (int cpu = 0; cpu < kCpus; ++cpu) CPU_SET_S(cpu, size, set);
    }
    return rc;
}
