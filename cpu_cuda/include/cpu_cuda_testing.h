/* cpu_cuda_testing.h - test equipment of the CPU stand-in for the CUDA
 * runtime: launch records, the device allocation log, allocation failure
 * injection, the scheduling seed and the number of host threads.  C linkage,
 * exported by libcpu_cuda.so (reachable from Python with ctypes); one
 * process-wide instance, thread-safe. */
#ifndef CPU_CUDA_TESTING_H
#define CPU_CUDA_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char kernel[128]; /* the kernel function's name */
    unsigned grid[3];
    unsigned block[3];
    size_t shared_bytes;
    void* stream;
    int status; /* cudaError_t of the launch */
} cpucuda_launch_record;

size_t cpucuda_launch_count(void); /* launches (accepted or refused) since clear */
int cpucuda_launch_get(size_t i, cpucuda_launch_record* out); /* 0 on success */
void cpucuda_launch_clear(void);

size_t cpucuda_alloc_count(void);   /* cudaMalloc requests since clear, in order */
size_t cpucuda_alloc_size(size_t i); /* bytes requested by request i */
int cpucuda_alloc_status(size_t i);  /* its cudaError_t */
void cpucuda_alloc_clear(void);      /* clears the log, not the live allocations */
size_t cpucuda_live_allocations(void); /* device allocations not yet freed */
size_t cpucuda_live_bytes(void);
/* The k-th cudaMalloc from now (1-based) fails with cudaErrorMemoryAllocation;
 * 0 disarms. */
void cpucuda_fail_allocation(size_t k);

/* Seed of the generator that orders the threads of every block (default:
 * CPU_CUDA_SEED, else random).  Setting it restarts the sequence of launches. */
void cpucuda_set_seed(unsigned long long seed);
unsigned long long cpucuda_seed(void);
/* Host threads running blocks, the launching thread included; 0 = all cores. */
void cpucuda_set_workers(int n);

#ifdef __cplusplus
}
#endif

#endif /* CPU_CUDA_TESTING_H */
