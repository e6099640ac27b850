// The web page's data behind the server: the low band's spectrum as the
// board's FFT frames bring it (assembled on the receive thread, taken on
// the receiver's), its 0-30 MHz document, and the trails' bounds.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "low_band.h"
#include "trails.h"

using namespace vardo::adsb;

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// A kd_fft frame of receive channel `ch`: bins [first, first + 1024) of
// spectrum `number`, bin i at `db(i)` dB.
template <class F>
std::vector<uint8_t> fft_frame(uint32_t first, uint32_t number, F db, uint8_t ch = 1, uint8_t type = 3)
{
    std::vector<uint8_t> f(2112, 0);
    f[0] = f[1] = 0xF6;
    f[2] = 0x28;
    f[3] = 0xF6;
    std::memcpy(&f[4], &first, 4);
    std::memcpy(&f[8], &number, 4);
    f[12] = type;
    f[14] = ch;
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint16_t v = static_cast<uint16_t>(std::lround(32768 + db(first + i) * 100));
        f[64 + 2 * i] = static_cast<uint8_t>(v & 0xFF);
        f[64 + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return f;
}

}  // namespace

// A 4096-bin spectrum in four frames is taken whole; frames of channel 0,
// other frame types and short frames are not spectra of the low band; a
// spectrum cut short by the next one is handed over with what arrived.
TEST(AdsbWebData, LowBandSpectrumAssembly)
{
    LowBandSpectrum s(4096);
    std::vector<float> db;
    auto level = [](uint32_t i) { return -60.0 + (i % 97) * 0.25; };
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_FALSE(s.take(db)) << "not whole before its last frame";
        const auto f = fft_frame(k * 1024, 7, level);
        s.on_frame(f.data(), f.size());
    }
    uint64_t number = 0;
    ASSERT_TRUE(s.take(db, &number));
    EXPECT_EQ(number, 7u);
    ASSERT_EQ(db.size(), 4096u);
    for (uint32_t i = 0; i < 4096; i += 511)
        EXPECT_NEAR(db[i], level(i), 0.006) << i;
    EXPECT_FALSE(s.take(db)) << "taken once";

    for (const auto& f : {fft_frame(0, 8, level, 0), fft_frame(0, 8, level, 1, 1)})
        s.on_frame(f.data(), f.size());
    const auto short_frame = fft_frame(0, 8, level);
    s.on_frame(short_frame.data(), 2000);
    EXPECT_EQ(s.frames(), 4u);

    // Spectrum 9 loses its last two frames: spectrum 10 begins.
    for (const auto& f : {fft_frame(0, 9, level), fft_frame(1024, 9, level), fft_frame(0, 10, level)})
        s.on_frame(f.data(), f.size());
    ASSERT_TRUE(s.take(db, &number));
    EXPECT_EQ(number, 9u);
    EXPECT_EQ(db.size(), 2048u);
    EXPECT_EQ(s.spectra(), 2u);
}

// The receive thread hands over spectra as fast as it can while the reader
// takes them: every spectrum the reader gets is one whole spectrum (all its
// bins of one number), never a mix of two.
TEST(AdsbWebData, LowBandHandOverBetweenThreads)
{
    LowBandSpectrum s(1024);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t n = 0; !stop; ++n) {
            const auto f = fft_frame(0, n, [n](uint32_t) { return -100.0 + (n % 1000) * 0.1; });
            s.on_frame(f.data(), f.size());
        }
    });
    std::vector<float> db;
    int taken = 0;
    uint64_t last = 0;
    while (taken < 2000) {
        uint64_t number;
        if (!s.take(db, &number))
            continue;
        ++taken;
        ASSERT_EQ(db.size(), 1024u);
        const float expect = static_cast<float>(-100.0 + (number % 1000) * 0.1);
        for (float v : db)
            ASSERT_NEAR(v, expect, 0.006) << "spectrum " << number;
        EXPECT_TRUE(taken == 1 || number > last);
        last = number;
    }
    stop = true;
    writer.join();
}

// The document covers 0-30 MHz of the channel's span (centre 15 MHz, 61.44
// MS/s), at most 512 points here, each the strongest bin it covers, the
// power mean of the second's spectra.
TEST(AdsbWebData, LowBandDocument)
{
    LowBandView view(15e6, 61.44e6, 0, 30e6, 512);
    const size_t n = 32768;
    const double step = 61.44e6 / n;
    const size_t carrier = static_cast<size_t>(std::lround((9.6e6 - (15e6 - 30.72e6)) / step));
    std::vector<float> a(n, -60.0f), b(n, -60.0f);
    a[carrier] = -20.0f;
    b[carrier] = -30.0f;
    view.add(a);
    view.add(b);
    Json doc(cJSON_Parse(view.json(100.0).c_str()), cJSON_Delete);
    ASSERT_TRUE(doc);
    EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "spectra")->valueint, 2);
    const double start = cJSON_GetObjectItem(doc.get(), "start_hz")->valuedouble;
    const double dstep = cJSON_GetObjectItem(doc.get(), "step_hz")->valuedouble;
    const cJSON* db = cJSON_GetObjectItem(doc.get(), "db");
    const int points = cJSON_GetArraySize(db);
    EXPECT_LE(points, 512);
    EXPECT_GE(start, 0.0);
    EXPECT_LT(start, step);
    EXPECT_GE(start + dstep * points, 30e6 - dstep);
    int peak = 0;
    for (int i = 0; i < points; ++i)
        if (cJSON_GetArrayItem(db, i)->valuedouble > cJSON_GetArrayItem(db, peak)->valuedouble)
            peak = i;
    EXPECT_NEAR(start + peak * dstep, 9.6e6, dstep);
    // Mean power of -20 and -30 dB: 10 log10((0.01 + 0.001) / 2) = -22.6 dB.
    EXPECT_NEAR(cJSON_GetArrayItem(db, peak)->valuedouble, -22.6, 0.1);
    EXPECT_NEAR(cJSON_GetArrayItem(db, 0)->valuedouble, -60.0, 0.1);
    Json empty(cJSON_Parse(view.json(101.0).c_str()), cJSON_Delete);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(empty.get(), "db")), 0) << "each second afresh";
}

// Trails keep one point per 4 s, at most their ring, within the keep time;
// the trails of aircraft gone for the keep time go; their number is bounded.
TEST(AdsbWebData, TrailsAreBounded)
{
    Trails trails(900.0);
    Aircraft a;
    a.icao = 0x4840D6;
    a.has_position = true;
    a.has_alt_baro = true;
    a.alt_baro_ft = 12000;
    for (int i = 0; i < 4000; ++i) {  // 2000 s of positions twice a second
        a.lat = 52.0 + i * 1e-4;
        a.lon = 5.0;
        trails.add(a, 1000.0 + i * 0.5);
    }
    EXPECT_EQ(trails.points(0x4840D6), Trails::kPoints);
    Json doc(cJSON_Parse(trails.json(3000.0).c_str()), cJSON_Delete);
    ASSERT_TRUE(doc);
    const cJSON* pts = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "aircraft"), "4840d6");
    ASSERT_NE(pts, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(pts), 225) << "900 s at one point per 4 s";
    const cJSON* newest = cJSON_GetArrayItem(pts, cJSON_GetArraySize(pts) - 1);
    EXPECT_NEAR(cJSON_GetArrayItem(newest, 0)->valuedouble, 52.0 + 3992 * 1e-4, 1e-5);  // every 8th of 4000
    EXPECT_EQ(cJSON_GetArrayItem(newest, 2)->valuedouble, 12000);

    trails.expire(2999.5 + 900.0 + 1.0);
    EXPECT_EQ(trails.size(), 0u);
    for (uint32_t i = 0; i < Trails::kMaxTrails + 50; ++i) {
        a.icao = i;
        trails.add(a, 5000.0 + i);
    }
    EXPECT_EQ(trails.size(), Trails::kMaxTrails);
    EXPECT_EQ(trails.points(0), 0u) << "the stalest went first";
    EXPECT_EQ(trails.points(Trails::kMaxTrails + 49), 1u);
}
