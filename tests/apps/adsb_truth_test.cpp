// The receiver core against ground truth: the radio scene's transmissions
// and the real decoder's output on a real recording, both rendered into
// records by the service's own record code, read back by the receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SpecDecd.h"
#include "adsb_records.h"
#include "cpr.h"
#include "iq_payload.h"
#include "receiver.h"
#include "scene.h"

using namespace vardo::adsb;
namespace scene = vardo::scene;

namespace {

constexpr double kPi = 3.14159265358979323846;

// One service record text from message bytes, a time and a level, exactly
// as the service's decoded-message bridge renders it.
std::string record_text(const uint8_t* bytes, int nbytes, uint64_t time_ns, float level)
{
    char rec[vardo::kRecordBytes] = {};
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < nbytes; ++i) {
        rec[vardo::kRecordDigitsOffset + 2 * i] = kHex[bytes[i] >> 4];
        rec[vardo::kRecordDigitsOffset + 2 * i + 1] = kHex[bytes[i] & 15];
    }
    std::memcpy(rec + vardo::kRecordLevelOffset, &level, 4);
    std::memcpy(rec + vardo::kRecordTimeOffset, &time_ns, 8);
    char out[vardo::kModeSTextMax];
    return std::string(out, vardo::mode_s_record_text(rec, out));
}

// Where the scene puts an aircraft t seconds after sample 0 (straight
// flight, flat-earth steps, as the scene model moves it).
void truth_position(const scene::Aircraft& a, double t, double* lat, double* lon, double* alt)
{
    const double d_nm = a.ground_speed_kt * t / 3600.0;
    const double tr = a.track_deg * kPi / 180.0;
    *lat = a.lat_deg + d_nm * std::cos(tr) / 60.0;
    *lon = a.lon_deg + d_nm * std::sin(tr) / (60.0 * std::cos(a.lat_deg * kPi / 180.0));
    *alt = a.altitude_ft + a.vertical_rate_fpm * t / 60.0;
}

}  // namespace

// Twenty random aircraft for 30 s, every transmission through the record
// format (fed in odd-sized chunks): each aircraft appears with its
// callsign, squawk, speed and track, and its last position lies within
// 50 m of where the scene had it at that time.
TEST(AdsbTruth, SceneAircraftAppearWithTheirFields)
{
    scene::Config cfg;
    cfg.sample_rate_hz = 2e6;  // only the truth matters here: a cheap render
    cfg.channel_filter = false;
    cfg.noise_dbfs = -300;
    cfg.seed = 7;
    cfg.random_aircraft = 20;
    cfg.schedule.reply_rate_hz = 1.0;                             // DF4/5/20/21 as well
    cfg.epoch_ns = 1700000000ull * 1000000000ull + 123456789ull;  // 2023-11-14 22:13:20 UTC
    scene::Scene sc(cfg);
    ASSERT_EQ(sc.aircraft().size(), 20u);

    std::vector<scene::Truth> truth;
    std::vector<int16_t> iq(2 * 1000000);
    const double seconds = 30.0;
    for (uint64_t s = 0; s < static_cast<uint64_t>(seconds * cfg.sample_rate_hz); s += 1000000)
        sc.render(s, 0.0, iq.data(), 1000000, &truth);
    ASSERT_GT(truth.size(), 20u * 30u * 4u);

    // The receiver's own position first, as the GPS worker sends it.
    vardo::GpsFix fix;
    fix.lat = cfg.rx_lat_deg;
    fix.lon = cfg.rx_lon_deg;
    fix.alt = 12;
    std::string text = vardo::gps_record_text(fix);
    for (const scene::Truth& t : truth) {
        const float level = static_cast<float>(255.0 * std::pow(10.0, t.level_dbfs / 20.0));
        text += record_text(t.bytes, t.nbytes, t.time_ns, level);
    }

    std::string sbs;
    uint64_t beast_bytes = 0;
    Receiver::Sinks sinks;
    sinks.sbs = [&](const std::string& s) { sbs += s; };
    sinks.beast = [&](const std::string& s) { beast_bytes += s.size(); };
    Receiver rx(sinks);
    const double epoch = cfg.epoch_ns * 1e-9;
    // Chunks of 997 characters: records split anywhere, as a reader of a
    // stream may see them.
    for (size_t off = 0; off < text.size(); off += 997) {
        const double t = epoch + seconds * off / text.size();
        rx.feed(text.data() + off, std::min<size_t>(997, text.size() - off), t - epoch, t);
    }
    rx.finish(seconds, epoch + seconds);

    EXPECT_EQ(rx.messages(), truth.size());
    EXPECT_EQ(rx.record_counts().gps, 1u);
    EXPECT_EQ(rx.record_counts().bad_packets + rx.record_counts().bad_chars, 0u);
    EXPECT_EQ(rx.table().counts().bad_crc, 0u);
    EXPECT_EQ(rx.table().counts().positions_rejected, 0u);
    EXPECT_EQ(rx.clock().outliers(), 0u);
    EXPECT_GT(beast_bytes, text.size() / 3);  // binary is a third of the spaced hex
    double rlat, rlon;
    ASSERT_TRUE(rx.table().receiver(&rlat, &rlon));
    EXPECT_NEAR(rlat, cfg.rx_lat_deg, 1e-6);

    EXPECT_EQ(rx.table().size(), sc.aircraft().size());
    for (const scene::Aircraft& a : sc.aircraft()) {
        SCOPED_TRACE(a.callsign);
        const Aircraft* got = rx.table().find(a.icao);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->flight(), a.callsign);
        ASSERT_TRUE(got->has_squawk);
        EXPECT_EQ(got->squawk, a.squawk);
        ASSERT_TRUE(got->has_ground_speed && got->has_track && got->has_vrate);
        EXPECT_NEAR(got->ground_speed_kt, a.ground_speed_kt, 1.0);
        const double dtrack = std::fabs(std::remainder(got->track_deg - a.track_deg, 360.0));
        EXPECT_LT(dtrack, 0.5);
        EXPECT_NEAR(got->vrate_fpm, a.vertical_rate_fpm, 32.0);
        ASSERT_TRUE(got->has_position);
        EXPECT_GT(got->positions, 40u);  // 2 per second, from the first pair on
        double lat, lon, alt;
        truth_position(a, got->position_time - epoch, &lat, &lon, &alt);
        EXPECT_LT(distance_m(got->lat, got->lon, lat, lon), 50.0);
        ASSERT_TRUE(got->has_alt_baro);
        EXPECT_NEAR(got->alt_baro_ft, alt, 100.0);
        // The level byte carries 255 A / 32767, rounded.
        const double byte = std::floor(255.0 * std::pow(10.0, a.level_dbfs / 20.0) + 0.5);
        EXPECT_NEAR(got->signal_dbfs(), 20.0 * std::log10(byte / 255.0), 0.01);
        // BaseStation lines: identification and positions of this aircraft.
        char hexid[8];
        std::snprintf(hexid, sizeof hexid, "%06X", a.icao);
        EXPECT_NE(sbs.find(std::string("MSG,1,1,1,") + hexid), std::string::npos);
        EXPECT_NE(sbs.find(std::string("MSG,3,1,1,") + hexid), std::string::npos);
    }
    // Every SBS line has 22 fields.
    size_t lines = 0;
    for (size_t p = 0; p < sbs.size();) {
        const size_t e = sbs.find("\r\n", p);
        ASSERT_NE(e, std::string::npos);
        EXPECT_EQ(std::count(sbs.begin() + static_cast<long>(p), sbs.begin() + static_cast<long>(e), ','),
                  21);
        p = e + 2;
        ++lines;
    }
    EXPECT_GT(lines, truth.size() / 2);

    // Silence: 60 s later every aircraft is gone.
    EXPECT_EQ(rx.expire(seconds + 61.0, epoch + seconds + 61.0), sc.aircraft().size());
}

// The real decoder on a real recording (one aircraft, 4D2023), its records
// rendered by the service's record code: every message reaches the table.
TEST(AdsbTruth, RealRecordingThroughDecoderAndRecords)
{
    const std::string path = std::string(VARDO_TEST_DATA_DIR) + "/modes1_12msps.sc16";
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "cannot read the recording " << path;
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    struct Collector {
        std::mutex m;
        std::string text;
        size_t n = 0;
        static void cb(void* user, int, MSpecDecdSigType type, char* record, int)
        {
            auto* c = static_cast<Collector*>(user);
            if (type != SPECDECD_SIG_MODES)
                return;
            char out[vardo::kModeSTextMax];
            const size_t len = vardo::mode_s_record_text(record, out);
            std::lock_guard<std::mutex> lock(c->m);
            c->text.append(out, len);
            ++c->n;
        }
    } col;
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, Collector::cb, 1.0f, &col), 0);
    std::vector<char> payload(VARDO_PAYLOAD_BYTES, 0);
    const uint64_t t0 = 1700000000ull * 1000000000ull;
    uint64_t s = 0;
    for (size_t off = 0; off < data.size(); off += VARDO_PAYLOAD_BYTES, s += VARDO_PAYLOAD_SAMPLES) {
        const size_t n = std::min<size_t>(VARDO_PAYLOAD_BYTES, data.size() - off);
        std::fill(payload.begin(), payload.end(), 0);
        std::memcpy(payload.data(), data.data() + off, n);
        // 512 samples at 12 MS/s: 42666.67 ns per payload.
        const uint64_t t = t0 + s * 1000000000ull / 12000000ull;
        while (SpecDecdInput(h, payload.data(), VARDO_PAYLOAD_BYTES, t) == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // queue full: wait
    }
    ASSERT_EQ(SpecDecdFree(&h), 0);
    ASSERT_GT(col.n, 200u);

    Receiver rx(Receiver::Sinks{});
    rx.feed(col.text, 0.0, t0 * 1e-9);
    rx.finish(0.2, t0 * 1e-9 + 0.2);
    EXPECT_EQ(rx.messages(), col.n);
    EXPECT_EQ(rx.not_used(), 0u);  // the decoder reports only checked messages
    ASSERT_EQ(rx.table().size(), 1u);
    const Aircraft* a = rx.table().find(0x4D2023);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->messages, col.n);
    EXPECT_TRUE(a->has_alt_baro);
    EXPECT_TRUE(a->has_squawk);
}
