// Frame splitter throughput over channel 0's 4325376-byte refills, and the
// allocations it makes per refill (must be zero: counted through a global
// operator new replacement active only inside the timed loop).
#include "frame_splitter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The replacement pair allocates with malloc, so free is the matching release
// (GCC cannot see that through the replaced operator new).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr size_t F = vardo::FrameSplitter::kFrameBytes;
constexpr size_t kRefill = 4325376;  // 1081344 samples x 4 bytes

// Back-to-back frames; the refill size is not a multiple of the frame size,
// so successive refills cut frames at ever-changing offsets. garbage_every:
// insert 37 junk bytes after every N-th frame (0 = never).
std::vector<uint8_t> make_stream(size_t bytes, int garbage_every)
{
    std::vector<uint8_t> s;
    s.reserve(bytes + F);
    int n = 0;
    while (s.size() < bytes) {
        size_t at = s.size();
        s.resize(at + F, 0x11);
        s[at] = 0xF6;
        s[at + 1] = 0xF6;
        s[at + 2] = 0x28;
        s[at + 3] = 0xF6;
        if (garbage_every && ++n % garbage_every == 0)
            s.insert(s.end(), 37, 0x5A);
    }
    s.resize(bytes);
    return s;
}

void sink(void* user, uint8_t* frame)
{
    *static_cast<uint64_t*>(user) += frame[12];
}

void BM_Split(benchmark::State& state)
{
    const int garbage_every = static_cast<int>(state.range(0));
    // Eight distinct refills of the stream, fed round-robin.
    std::vector<uint8_t> stream = make_stream(8 * kRefill, garbage_every);
    vardo::FrameSplitter splitter(2 * 2162688);
    std::atomic<bool> run{true};
    uint64_t checksum = 0;
    size_t k = 0;
    g_allocs = 0;
    g_counting = true;
    for (auto _ : state) {
        splitter.feed(stream.data() + (k % 8) * kRefill, kRefill, sink, &checksum, run);
        ++k;
    }
    g_counting = false;
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(static_cast<int64_t>(k * kRefill));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(splitter.frames()), benchmark::Counter::kIsRate);
    state.counters["allocs/refill"] = static_cast<double>(g_allocs.load()) / static_cast<double>(k);
}
BENCHMARK(BM_Split)->Arg(0)->Arg(10)->ArgName("garbage_every");

}  // namespace

BENCHMARK_MAIN();
