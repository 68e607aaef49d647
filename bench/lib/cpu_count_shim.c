/* Loaded with LD_PRELOAD by bench/rest_bench.sh: makes sched_getaffinity
 * report KVM_BENCH_CPUS processors (the first N), so that the service starts
 * that many workers on a machine with fewer cores. Benchmark use only. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <string.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    (void)pid;
    const char* n_text = getenv("KVM_BENCH_CPUS");
    int n = n_text ? atoi(n_text) : 1;
    if (n < 1) n = 1;
    memset(set, 0, size);
    for (int i = 0; i < n && (size_t)i < size * 8; ++i) CPU_SET_S((size_t)i, size, set);
    return 0;
}
