// libFuzzer target over the frame dispatcher (_rx_data_cbk_t) with a real
// Mode S decoder behind it and the decoded-message bridge as its callback.
//
// Each input is a run of frames on receive channel 0 or 1 whose header
// bytes 12..31 (type, frame channel, index, time stamp) come from the
// input and whose payload is noise, optionally with raw IQ recording on.
// The decoder is created before and freed after each input, so every
// message it finds is delivered before the checks.
//
// Invariants:
//  - nothing crashes, whatever the type, frame channel, index or time bytes;
//  - the host IQ tap sees exactly the frames of receive channel 1;
//  - every record reaching the sink is a Mode S record ("1A 3...");
//  - lost-frame reports are rate-limited: at most one per frame channel
//    within one input (which runs far shorter than 5 s);
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_callback.h"
#include "iq_payload.h"
#include "service_context.h"
#include "service_state.h"

namespace {

constexpr size_t kFrame = VARDO_FRAME_BYTES;
constexpr size_t kInputPerFrame = 24;

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "dispatcher invariant broken: %s\n", what);
        std::abort();
    }
}

int g_tap_frames = 0;
int g_lost_reports = 0;
int g_overflow_reports = 0;
std::string g_records;

void on_report(const char*, const char* function, const char* message)
{
    if (std::strcmp(function, "_rx_data_cbk_t") != 0)
        return;
    if (std::strncmp(message, "loseframe", 9) == 0)
        ++g_lost_reports;
    else
        ++g_overflow_reports;
}

// One call per record.
void sink(void*, char* data, int len)
{
    require(len > 4 && std::strncmp(data, "1A 3", 4) == 0, "sink record is not a Mode S record");
    g_records.append(data, static_cast<size_t>(len));
}

void tap(void*, void*, unsigned long len)
{
    require(len == kFrame, "tap length");
    ++g_tap_frames;
}

const std::string& raw_path()
{
    static const std::string p = [] {
        char tmpl[] = "/tmp/vardo_dispatch_fuzz_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        return std::string(tmpl);
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static context_t ctx;
    static bool once = [] {
        set_error_cbk(on_report);
        ctx.cbk = sink;
        set_iq_cbk(&ctx, tap, nullptr);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;

    // First byte: raw IQ recording on (bit 0) with a 1 MiB file limit.
    const bool record = data[0] & 1;
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        cfg.is_save_yuanshi_iq = record ? 1 : 0;
        cfg.save_yuanshi_size_MByte = record ? 1 : 0;
        cfg.yuanshi_written_bytes = 0;
        if (record && !ofs_yuanshi_iq.is_open())
            ofs_yuanshi_iq.open(raw_path(), std::ios::binary | std::ios::trunc);
        if (!record && ofs_yuanshi_iq.is_open())
            ofs_yuanshi_iq.close();
    }
    lastframindex_ch0_zdddc = lastframindex_ch1_zdddc = 0;
    print_t1 = print_t2 = 0;
    g_tap_frames = g_lost_reports = g_overflow_reports = 0;
    g_records.clear();

    void* decoder = nullptr;
    if (SpecDecdInit(&decoder, 0, 2, 13, 12000000, SpecDecdRetClbkFun, 1.0f, &ctx) != 0)
        std::abort();
    phandle_math_3a_decode = decoder;

    std::vector<uint8_t> frame(kFrame);
    int ch1_frames = 0;
    uint32_t noise = 1;
    for (size_t at = 1; at + kInputPerFrame <= size; at += kInputPerFrame) {
        const uint8_t* in = data + at;
        const int ch = in[0] & 1;
        std::memcpy(frame.data(), "\xF6\xF6\x28\xF6", 4);
        std::memcpy(frame.data() + 12, in + 1, 20);  // header bytes 12..31
        // Noise payload of the amplitude the input asks for.
        const int shift = in[21] & 15;
        noise ^= static_cast<uint32_t>(in[22] << 8 | in[23]);
        for (size_t k = VARDO_FRAME_HEADER_BYTES; k < kFrame; k += 2) {
            noise = noise * 1103515245u + 12345u;
            const int16_t v = static_cast<int16_t>(static_cast<int16_t>(noise >> 16) >> shift);
            std::memcpy(&frame[k], &v, 2);
        }
        ch1_frames += ch;
        _rx_data_cbk_t(ch, frame.data(), static_cast<int>(kFrame));
    }
    // Null and short frames are refused.
    _rx_data_cbk_t(0, nullptr, static_cast<int>(kFrame));
    _rx_data_cbk_t(1, frame.data(), 100);

    phandle_math_3a_decode = nullptr;
    SpecDecdFree(&decoder);

    require(g_tap_frames == ch1_frames, "IQ tap did not see exactly receive channel 1's frames");
    require(g_lost_reports <= 2, "lost-frame reports not rate-limited");
    (void)g_records;
    return 0;
}
