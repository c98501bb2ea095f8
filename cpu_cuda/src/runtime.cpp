// Host API of the CPU stand-in: error state, device memory with guard pages,
// launch validation and records, and the test equipment of cpu_cuda_testing.h.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_cuda_testing.h"
#include "cuda_runtime.h"
#include "scheduler.h"

namespace cpucuda {
namespace {

#if defined(CPUCUDA_FMA_F16C)
// Built for the FMA3 and F16C instructions (ORVANTA_CPU_FMA_F16C): a processor
// without them would stop at the first kernel with an illegal instruction.
__attribute__((constructor)) void refuse_processor_without_fma_f16c() {
    // GCC requires __builtin_cpu_init before __builtin_cpu_supports in code that can run before
    // the library's own initialisation, as a constructor can.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c")) {
        std::fprintf(stderr,
                     "cpu_cuda: built for the FMA3 and F16C instructions, which this processor "
                     "lacks (configure with -DORVANTA_CPU_FMA_F16C=OFF)\n");
        std::abort();
    }
}
#endif

// Per host thread and sticky: it keeps the most recent failure until cudaGetLastError reads and
// clears it; successful calls leave it alone.
thread_local cudaError_t last_error = cudaSuccess;

// Returns its argument so that error paths can be written `return fail(...)`.
cudaError_t fail(cudaError_t error) {
    last_error = error;
    return error;
}

// ---------------------------------------------------------------------------
// Device memory: one mapping per allocation, the buffer ending exactly at an
// inaccessible guard page (another guards the start), filled with garbage.
// ---------------------------------------------------------------------------
struct Allocation {
    // Start of the whole mapping, lower guard page included, and its full length, both kept for
    // munmap; `size` is the caller's requested size.
    char* mapping;
    size_t mapping_bytes;
    size_t size;
};

struct MemoryState {
    std::mutex mutex;
    // Keyed by buffer start, so range_ok can find the buffer that begins at or below an address
    // with upper_bound.
    std::map<uintptr_t, Allocation> live;  // by buffer start
    size_t live_bytes = 0;
    // One entry per cudaMalloc call, failed ones included.
    std::vector<std::pair<size_t, int>> log;  // request size, status
    // Zero means no injection; k > 0 makes the k-th following cudaMalloc fail. With 2, the first
    // call decrements it to 1 and succeeds, and the second reaches 0 and fails.
    size_t fail_countdown = 0;
};

MemoryState& memory() {
    // Heap-allocated and never freed, so calls made during static destruction still find it.
    static MemoryState* state = new MemoryState;  // never destroyed: used until exit
    return *state;
}

// The memory state, locked for the caller's scope (`LockedMemory m;`) or
// full expression (`LockedMemory()->live_bytes`).
struct LockedMemory {
    // Members initialise in declaration order, so `m` must come before `lock`, which locks
    // `m.mutex`.
    MemoryState& m = memory();
    std::lock_guard<std::mutex> lock{m.mutex};
    MemoryState* operator->() { return &m; }
};

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The "device" holds half of the machine's memory.
size_t device_capacity() {
    // For example, 4194304 physical pages of 4096 bytes (16 GiB) give a capacity of 8 GiB.
    static const size_t capacity =
        static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * page_size() / 2;
    return capacity;
}

// Fresh buffers are filled with this non-zero byte, so a kernel that reads memory it never wrote
// sees neither zeros nor stale data.
constexpr unsigned char garbage = 0xA5;

// Checks [p, p + count) against the known allocations: a range starting
// inside a buffer must end inside it.
bool range_ok(const void* p, size_t count) {
    // A zero-length range is accepted for any pointer, null included.
    if (count == 0) return true;
    if (p == nullptr) return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Rejects a range whose end wraps past the top of the address space.
    if (a + count < a) return false;
    LockedMemory m;
    // upper_bound gives the first buffer starting after `a`; stepping back gives the last one
    // starting at or before it. For a 16-byte buffer at 0x1000, a = 0x1008 with count 8 ends at
    // 0x1010 and passes, while count 9 fails.
    auto it = m->live.upper_bound(a);
    // No buffer starts at or below `a`, so the range is memory not known here, such as host
    // memory, and it is accepted.
    if (it == m->live.begin()) return true;
    --it;
    const uintptr_t start = it->first;
    const uintptr_t end = start + it->second.size;
    if (a >= end) return true;  // not inside this buffer
    return a + count <= end;
}

// ---------------------------------------------------------------------------
// Launch records and kernel names
// ---------------------------------------------------------------------------
// Records are kept compact (a million launches are a test's everyday work):
// the kernel's name is shared by all its launches.
struct Launch {
    // Points into LaunchLog::names; unordered_map elements keep their addresses across rehashing,
    // so the pointer stays valid.
    const std::string* kernel;
    dim3 grid, block;
    size_t shared_bytes;
    cudaStream_t stream;
    cudaError_t status;
};

struct LaunchLog {
    std::mutex mutex;
    std::vector<Launch> records;
    std::unordered_map<const void*, std::string> names;  // never erased: records point into it
};

LaunchLog& launches() {
    static LaunchLog* log = new LaunchLog;
    return *log;
}

std::string find_kernel_name(const void* kernel) {
    Dl_info info;
    // The name is used only when `kernel` is exactly the start of a symbol; any other address is
    // printed in hex.
    if (dladdr(kernel, &info) && info.dli_sname && info.dli_saddr == kernel) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        // Cuts the parameter list, and for template instances the leading return type, so "void
        // scale<float>(float*, int)" becomes "scale<float>".
        const size_t paren = name.find('(');
        if (paren != std::string::npos) name.resize(paren);
        if (name.compare(0, 5, "void ") == 0) name.erase(0, 5);  // template instances
        return name;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%p", kernel);
    return hex;
}

// Records the launch and returns the kernel's name.
const char* record_launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, cudaError_t status) {
    LaunchLog& log = launches();
    std::unique_lock<std::mutex> lock(log.mutex);
    auto it = log.names.find(kernel);
    if (it == log.names.end()) {
        // The lookup runs unlocked. If another thread names the same kernel meanwhile, emplace
        // keeps the first entry and returns it, so each kernel has one name.
        lock.unlock();
        std::string name = kernel ? find_kernel_name(kernel) : std::string("(null)");
        lock.lock();
        it = log.names.emplace(kernel, std::move(name)).first;
    }
    log.records.push_back(Launch{&it->second, grid, block, shared_bytes, stream, status});
    // The returned pointer stays valid because names are never erased.
    return it->second.c_str();
}

bool configuration_ok(dim3 grid, dim3 block, size_t shared_bytes) {
    // Only used once the other checks pass, when x and y are at most max_block_threads and z at
    // most 64, so the 64-bit product cannot overflow.
    const unsigned long long threads =
        static_cast<unsigned long long>(block.x) * block.y * block.z;
    return grid.x >= 1 && grid.x <= 0x7fffffffu && grid.y >= 1 && grid.y <= 65535 &&
           grid.z >= 1 && grid.z <= 65535 && block.x >= 1 && block.x <= max_block_threads &&
           block.y >= 1 && block.y <= max_block_threads && block.z >= 1 && block.z <= 64 &&
           threads <= max_block_threads && shared_bytes <= max_dynamic_shared;
}

}  // namespace
}  // namespace cpucuda

using namespace cpucuda;

extern "C" {

cudaError_t cudaGetLastError(void) {
    // Reads and resets this thread's error only.
    const cudaError_t error = last_error;
    last_error = cudaSuccess;
    return error;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    }
    return "unrecognized error code";
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
    cudaError_t status = cudaSuccess;
    void* result = nullptr;
    {
        LockedMemory m;
        // Evaluated before any argument check, so every call, including one with a null `ptr`,
        // consumes the countdown.
        const bool injected = m->fail_countdown != 0 && --m->fail_countdown == 0;
        if (ptr == nullptr) {
            status = cudaErrorInvalidValue;
        } else if (injected || size > device_capacity() - m->live_bytes) {
            status = cudaErrorMemoryAllocation;
        } else if (size != 0) {
            const size_t page = page_size();
            // With 4096-byte pages and size 100, body is 4096 and bytes is 12288. The buffer
            // starts at map + 4096 + 3996, so its last byte sits just below the upper guard at map
            // + 8192.
            const size_t body = (size + page - 1) / page * page;
            const size_t bytes = body + 2 * page;
            void* map = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) {
                status = cudaErrorMemoryAllocation;
            } else if (mprotect(static_cast<char*>(map) + page, body, PROT_READ | PROT_WRITE) != 0) {
                munmap(map, bytes);
                status = cudaErrorMemoryAllocation;
            } else {
                char* start = static_cast<char*>(map) + page + (body - size);
                std::memset(start, garbage, size);
                m->live.emplace(reinterpret_cast<uintptr_t>(start),
                               Allocation{static_cast<char*>(map), bytes, size});
                m->live_bytes += size;
                result = start;
            }
        }
        m->log.emplace_back(size, status);
    }
    // `*ptr` is set to null on failure.
    if (ptr != nullptr) *ptr = result;
    return status == cudaSuccess ? status : fail(status);
}

cudaError_t cudaFree(void* ptr) {
    if (ptr == nullptr) return cudaSuccess;
    Allocation a;
    {
        LockedMemory m;
        auto it = m->live.find(reinterpret_cast<uintptr_t>(ptr));
        // Interior pointers and pointers already freed are not keys of `live`, so they are
        // rejected.
        if (it == m->live.end()) return fail(cudaErrorInvalidValue);
        a = it->second;
        m->live_bytes -= a.size;
        m->live.erase(it);
    }
    // Unmapped after the lock is released; the entry is already gone, so no other call can reach
    // it.
    munmap(a.mapping, a.mapping_bytes);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    if (!range_ok(ptr, count)) return fail(cudaErrorInvalidValue);
    if (count != 0) std::memset(ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    // All memory here is host memory, so every valid direction is the same memmove; only kinds
    // outside the enum's range are refused.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    if (!range_ok(dst, count) || !range_ok(src, count)) return fail(cudaErrorInvalidValue);
    if (count != 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    return cudaSuccess;  // kernels run to completion inside their launch
}

cudaError_t cpucuda_launch(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                           cudaStream_t stream, void (*entry)(void*), void* args) {
    cudaError_t status = cudaSuccess;
    // Checks run in this order and only the first failure is reported; failed launches are still
    // recorded, with their status.
    if (kernel == nullptr)
        status = cudaErrorInvalidDeviceFunction;
    else if (!configuration_ok(grid, block, shared_bytes))
        status = cudaErrorInvalidConfiguration;
    else if (stream != nullptr)
        status = cudaErrorInvalidResourceHandle;  // only the default stream exists
    const char* name = record_launch(kernel, grid, block, shared_bytes, stream, status);
    if (status != cudaSuccess) return fail(status);
    // Runs every block before returning, which is why cudaDeviceSynchronize has nothing to wait
    // for.
    run_grid(Grid{name, grid, block, shared_bytes, entry, args});
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Test equipment
// ---------------------------------------------------------------------------
size_t cpucuda_launch_count(void) {
    LaunchLog& log = launches();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.records.size();
}

int cpucuda_launch_get(size_t i, cpucuda_launch_record* out) {
    LaunchLog& log = launches();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Returns 1 for a null `out` or an index past the end; snprintf truncates long kernel names to
    // fit `r.kernel`.
    if (out == nullptr || i >= log.records.size()) return 1;
    const Launch& l = log.records[i];
    cpucuda_launch_record r{};
    std::snprintf(r.kernel, sizeof r.kernel, "%s", l.kernel->c_str());
    r.grid[0] = l.grid.x, r.grid[1] = l.grid.y, r.grid[2] = l.grid.z;
    r.block[0] = l.block.x, r.block[1] = l.block.y, r.block[2] = l.block.z;
    r.shared_bytes = l.shared_bytes;
    r.stream = l.stream;
    r.status = l.status;
    *out = r;
    return 0;
}

void cpucuda_launch_clear(void) {
    LaunchLog& log = launches();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Records go but names stay, because the names map is never cleared.
    log.records.clear();
}

size_t cpucuda_alloc_count(void) {
    // The temporary holds the lock until the end of the full expression.
    return LockedMemory()->log.size();
}

size_t cpucuda_alloc_size(size_t i) {
    LockedMemory m;
    return i < m->log.size() ? m->log[i].first : 0;
}

int cpucuda_alloc_status(size_t i) {
    LockedMemory m;
    return i < m->log.size() ? m->log[i].second : -1;
}

void cpucuda_alloc_clear(void) {
    LockedMemory()->log.clear();
}

size_t cpucuda_live_allocations(void) {
    return LockedMemory()->live.size();
}

size_t cpucuda_live_bytes(void) {
    return LockedMemory()->live_bytes;
}

void cpucuda_fail_allocation(size_t k) {
    // Zero cancels a pending injection.
    LockedMemory()->fail_countdown = k;
}

}  // extern "C"
