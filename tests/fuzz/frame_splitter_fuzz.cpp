// libFuzzer target over the frame splitter: a byte stream with frames,
// stray sync words, cut frames and garbage, fed in refills of random size.
//
// The stream is built from the input by a small grammar so that the fuzzer
// reaches the interesting places (a sync word straddling a refill, a frame
// cut by one, a false sync word inside a frame) without guessing 4-byte
// words. Refill sizes come from the first eight input bytes.
//
// Invariant: the refills form one continuous stream, so the frames handed
// out are exactly those a single sequential scan of the whole stream finds
// (at a sync word with a whole frame left: one frame, jump 2112; elsewhere:
// one byte on), byte for byte and in order, whatever the refill sizes and
// whether the accumulation buffer is the receive channel's or the smallest
// one (two frames).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_splitter.h"

namespace {

constexpr size_t kFrame = vardo::FrameSplitter::kFrameBytes;
const uint8_t kSync[4] = {0xF6, 0xF6, 0x28, 0xF6};

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "frame splitter invariant broken: %s\n", what);
        std::abort();
    }
}

// Grammar: each input byte b adds to the stream
//   0x00-0x3F  a whole frame whose body is numbered by its position
//   0x40-0x4F  a sync word alone (a false start, or the head of a cut frame)
//   0x50-0x5F  the first (b & 15) * 140 + 5 bytes of a frame
//   else       the byte itself (garbage; may complete a sync word)
std::vector<uint8_t> build_stream(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> s;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b < 0x40 || (b >= 0x50 && b < 0x60)) {
            const size_t n = b < 0x40 ? kFrame : (b & 15u) * 140u + 5u;
            const size_t at = s.size();
            s.resize(at + n);
            for (size_t k = 0; k < n; ++k)
                s[at + k] = static_cast<uint8_t>((i * 131u + k) ^ (k >> 8));
            std::memcpy(&s[at], kSync, std::min<size_t>(4, n));
        } else if (b < 0x50) {
            s.insert(s.end(), kSync, kSync + 4);
        } else {
            s.push_back(b);
        }
    }
    return s;
}

// The frames a single scan over the whole stream finds: offsets.
std::vector<size_t> reference_frames(const std::vector<uint8_t>& s)
{
    std::vector<size_t> out;
    size_t i = 0;
    while (i + 4 < s.size()) {
        if (std::memcmp(&s[i], kSync, 4) != 0) {
            ++i;
            continue;
        }
        if (i + kFrame > s.size())
            break;
        out.push_back(i);
        i += kFrame;
    }
    return out;
}

struct Check {
    const std::vector<uint8_t>* stream;
    const std::vector<size_t>* expected;
    size_t next = 0;
};

void on_frame(void* user, uint8_t* frame)
{
    Check& c = *static_cast<Check*>(user);
    require(c.next < c.expected->size(), "more frames than the stream holds");
    require(std::memcmp(frame, c.stream->data() + (*c.expected)[c.next], kFrame) == 0,
            "frame bytes differ from the stream's frame at that place");
    ++c.next;
}

void run(const std::vector<uint8_t>& stream, const std::vector<size_t>& expected, uint64_t seed,
         size_t accum_bytes)
{
    std::vector<uint8_t> accum(accum_bytes);
    vardo::FrameSplitter sp(accum.data(), accum.size());
    std::atomic<bool> on{true};
    Check c{&stream, &expected, 0};
    size_t at = 0;
    // The refill is copied into a buffer of its own, as an IIO buffer is
    // overwritten by the next refill: nothing may point into it later.
    std::vector<uint8_t> refill;
    while (at < stream.size()) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Mostly short refills (straddles everywhere), now and then long ones.
        const size_t most = (seed >> 60) < 2 ? 3 * kFrame : 300;
        size_t n = 1 + static_cast<size_t>((seed >> 33) % most);
        n = std::min(n, stream.size() - at);
        refill.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        sp.feed(refill.data(), refill.size(), on_frame, &c, on);
        std::memset(refill.data(), 0xF6, refill.size());  // the IIO buffer is reused
        at += n;
    }
    require(c.next == expected.size(), "a frame of the stream was not handed out");
    require(sp.frames() == expected.size(), "frame counter differs from frames handed out");
    require(sp.pending() <= accum_bytes, "pending bytes beyond the accumulation buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    const std::vector<uint8_t> stream = build_stream(data + 8, size - 8);
    const std::vector<size_t> expected = reference_frames(stream);
    run(stream, expected, seed, 2 * 0x21000);  // receive channel 1's buffer
    run(stream, expected, seed, 2 * kFrame);   // the smallest buffer
    return 0;
}
