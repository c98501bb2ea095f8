// exhaustive_half - compares the F16C path of the half conversions with the
// portable code on every input: all 2^32 floats to half and all 2^16 halves
// to float, in the host's floating-point mode and in device code's: 2^33
// conversions by each path, spread over all cores.  Not part of the default
// test run; run it by hand (out/cpu_cuda/exhaustive_half) after a change to
// cuda_fp16.h.  Exit status 0 when the paths agree everywhere.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host_arithmetic.h"

using namespace host_arithmetic;

namespace {

// Floats whose bits lie in [first, first + count).
Mismatches compare_floats(std::uint64_t first, std::uint64_t count, bool device) {
    Mode mode(device);
    Mismatches m;
    for (std::uint64_t x = first; x < first + count; ++x)
        if (!same_half(static_cast<std::uint32_t>(x))) m.add(static_cast<std::uint32_t>(x));
    return m;
}

}  // namespace

int main() {
    if (!has_f16c()) {
        std::printf("exhaustive_half: the processor has no F16C; nothing to compare\n");
        return 0;
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool all_same = true;
    for (bool device : {false, true}) {
        const char* name = device ? "device mode (FTZ/DAZ)" : "host mode";
        Mismatches halves;
        {
            Mode mode(device);
            for (std::uint32_t h = 0; h < 0x10000u; ++h)
                if (!same_float(static_cast<std::uint16_t>(h))) halves.add(h);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t total = 1ull << 32, part = total / threads + 1;
        std::vector<Mismatches> found(threads);
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            const std::uint64_t first = t * part;
            const std::uint64_t count = first >= total ? 0 : std::min(part, total - first);
            pool.emplace_back([&found, t, first, count, device] { found[t] = compare_floats(first, count, device); });
        }
        for (std::thread& t : pool) t.join();
        Mismatches floats;
        for (const Mismatches& m : found)
            if (m.count != 0) {
                if (floats.count == 0) floats.first = m.first;
                floats.count += m.count;
            }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %llu of 65536 halves to float differ; %llu of 4294967296 floats to half differ (%.1f s)\n",
                    name, halves.count, floats.count, seconds);
        if (halves.count) std::printf("  first half 0x%04x\n", halves.first);
        if (floats.count) std::printf("  first float 0x%08x\n", floats.first);
        all_same = all_same && halves.count == 0 && floats.count == 0;
    }
    return all_same ? 0 : 1;
}
