// The receiver program's message decoder, CPR and record reader, checked
// against published Mode S messages with known contents, the field tables
// of the standards and the radio-scene model's encoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adsb_records.h"  // the service's own record rendering (lib/)
#include "aircraft_table.h"
#include "cpr.h"
#include "modes_crc.h"
#include "modes_decode.h"
#include "modes_encode.h"  // the scene's transponder encoders (sim/scene)
#include "record_reader.h"

using namespace vardo::adsb;
namespace scene = vardo::scene;

namespace {

std::vector<uint8_t> hex(const std::string& h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

Message decode(const std::string& h)
{
    const auto b = hex(h);
    return decode_message(b.data(), static_cast<int>(b.size()));
}

}  // namespace

// Published example messages (decoded by hand in the public Mode S
// literature) and the fields they are known to carry.
TEST(AdsbDecode, PublishedExtendedSquitters)
{
    {
        const Message m = decode("8D4840D6202CC371C32CE0576098");  // identification
        ASSERT_EQ(m.status, DecodeStatus::Ok);
        EXPECT_EQ(m.df, 17);
        EXPECT_EQ(m.icao, 0x4840D6u);
        EXPECT_EQ(m.tc, 4);
        ASSERT_TRUE(m.has_callsign);
        EXPECT_STREQ(m.callsign, "KLM1023 ");
        EXPECT_STREQ(m.category, "A0");
    }
    {
        const Message m = decode("8D40621D58C382D690C8AC2863A7");  // airborne position, even
        ASSERT_EQ(m.status, DecodeStatus::Ok);
        EXPECT_EQ(m.icao, 0x40621Du);
        EXPECT_EQ(m.tc, 11);
        ASSERT_TRUE(m.has_alt_baro);
        EXPECT_EQ(m.alt_baro_ft, 38000);
        ASSERT_TRUE(m.has_cpr);
        EXPECT_FALSE(m.cpr_odd);
        EXPECT_FALSE(m.cpr_surface);
        EXPECT_EQ(m.cpr_lat, 93000u);
        EXPECT_EQ(m.cpr_lon, 51372u);
        EXPECT_EQ(m.on_ground, 0);
    }
    {
        const Message m = decode("8D485020994409940838175B284F");  // velocity, subtype 1
        ASSERT_EQ(m.status, DecodeStatus::Ok);
        EXPECT_EQ(m.tc, 19);
        EXPECT_EQ(m.subtype, 1);
        ASSERT_TRUE(m.has_ground_speed && m.has_track && m.has_vrate);
        EXPECT_NEAR(m.ground_speed_kt, 159.20, 0.01);
        EXPECT_NEAR(m.track_deg, 182.88, 0.01);
        EXPECT_EQ(m.vrate_fpm, -832);
    }
    {
        const Message m = decode("8DA05F219B06B6AF189400CBC33F");  // velocity, subtype 3
        ASSERT_EQ(m.status, DecodeStatus::Ok);
        EXPECT_EQ(m.subtype, 3);
        ASSERT_TRUE(m.has_airspeed && m.has_heading && m.has_vrate);
        EXPECT_TRUE(m.airspeed_true);
        EXPECT_EQ(m.airspeed_kt, 375.0);
        EXPECT_NEAR(m.heading_deg, 243.98, 0.01);
        EXPECT_EQ(m.vrate_fpm, -2304);
        EXPECT_FALSE(m.has_ground_speed);
    }
}

TEST(AdsbDecode, PublishedPositionPairGlobalAndLocal)
{
    const Message even = decode("8D40621D58C382D690C8AC2863A7");
    const Message odd = decode("8D40621D58C386435CC412692AD6");
    ASSERT_TRUE(odd.cpr_odd);
    // The even message is the newer one: the position is the even one's.
    double lat, lon;
    ASSERT_TRUE(cpr_global_airborne(even.cpr_lat, even.cpr_lon, odd.cpr_lat, odd.cpr_lon, false, &lat, &lon));
    EXPECT_NEAR(lat, 52.2572, 1e-4);
    EXPECT_NEAR(lon, 3.91937, 1e-4);
    // Locally against a reference a few km away: the same position.
    cpr_local(even.cpr_lat, even.cpr_lon, false, false, 52.258, 3.918, &lat, &lon);
    EXPECT_NEAR(lat, 52.2572, 1e-4);
    EXPECT_NEAR(lon, 3.91937, 1e-4);

    // Through the aircraft table: odd first, even 2 s later.
    AircraftTable table;
    EXPECT_FALSE(table.apply(odd, 100.0, 100).new_position);
    const auto r = table.apply(even, 102.0, 100);
    ASSERT_TRUE(r.aircraft);
    ASSERT_TRUE(r.new_position);
    EXPECT_NEAR(r.aircraft->lat, 52.2572, 1e-4);
    EXPECT_NEAR(r.aircraft->lon, 3.91937, 1e-4);
    EXPECT_EQ(r.aircraft->alt_baro_ft, 38000);

    // A pair further apart than 10 s gives no global fix.
    AircraftTable late;
    late.apply(odd, 100.0, 100);
    EXPECT_FALSE(late.apply(even, 111.0, 100).new_position);
}

// Surface messages of the public literature: a movement of 17 kt on track
// 92.8 degrees; and a position pair (the odd message the newer) that, with
// the receiver as reference, lies at 52.32061 N 4.73473 E.
TEST(AdsbDecode, PublishedSurfacePosition)
{
    const Message v = decode("8C4841753A9A153237AEF0F275BE");
    ASSERT_EQ(v.status, DecodeStatus::Ok);
    EXPECT_EQ(v.tc, 7);
    EXPECT_TRUE(v.cpr_surface);
    EXPECT_EQ(v.on_ground, 1);
    ASSERT_TRUE(v.has_ground_speed && v.has_track);
    EXPECT_EQ(v.ground_speed_kt, 17.0);
    EXPECT_NEAR(v.track_deg, 92.8125, 1e-9);

    const Message even = decode("8C4841753AAB238733C8CD4020B1");
    const Message odd = decode("8C4841753A8A35323FAEBDAC702D");
    ASSERT_EQ(even.status, DecodeStatus::Ok);
    ASSERT_EQ(odd.status, DecodeStatus::Ok);
    ASSERT_FALSE(even.cpr_odd);
    ASSERT_TRUE(odd.cpr_odd);
    double lat, lon;
    ASSERT_TRUE(cpr_global_surface(even.cpr_lat, even.cpr_lon, odd.cpr_lat, odd.cpr_lon, true, 51.990, 4.375,
                                   &lat, &lon));
    EXPECT_NEAR(lat, 52.32061, 1e-5);
    EXPECT_NEAR(lon, 4.73473, 1e-5);
    // A reference in the southern / western quadrants picks the other
    // solutions, 90 degrees away.
    ASSERT_TRUE(cpr_global_surface(even.cpr_lat, even.cpr_lon, odd.cpr_lat, odd.cpr_lon, true, -37.0, -85.0,
                                   &lat, &lon));
    EXPECT_NEAR(lat, 52.32061 - 90.0, 1e-5);
    EXPECT_NEAR(lon, 4.73473 - 90.0, 1e-5);

    AircraftTable table;
    table.set_receiver(51.990, 4.375);
    table.apply(even, 10.0, 50);
    const auto r = table.apply(odd, 11.0, 50);
    ASSERT_TRUE(r.new_position);
    EXPECT_NEAR(r.aircraft->lat, 52.32061, 1e-5);
    EXPECT_NEAR(r.aircraft->lon, 4.73473, 1e-5);
    EXPECT_EQ(r.aircraft->on_ground, 1);
}

// CPR round trips through the scene's transponder encoder, over both
// hemispheres, the date line and the high latitudes where the longitude
// zones thin out.
TEST(AdsbDecode, CprRoundTripsAroundTheGlobe)
{
    struct Case {
        double lat, lon;
    } cases[] = {
        {52.2572, 3.9194}, {-33.9425, 151.1753}, {-54.8, -68.3}, {0.0001, -179.9999},
        {71.29, -156.78},  {86.9, 10.0},         {-89.5, 45.0},  {37.6213, -122.379},
    };
    for (const Case& c : cases) {
        uint32_t y0, x0, y1, x1;
        scene::cpr_encode_airborne(c.lat, c.lon, false, &y0, &x0);
        scene::cpr_encode_airborne(c.lat, c.lon, true, &y1, &x1);
        for (bool newest_odd : {false, true}) {
            double lat, lon;
            ASSERT_TRUE(cpr_global_airborne(y0, x0, y1, x1, newest_odd, &lat, &lon)) << c.lat << " " << c.lon;
            EXPECT_LT(distance_m(lat, lon, c.lat, c.lon), 10.0) << c.lat << " " << c.lon;
            // Local decoding from a reference 100 km to the north-east.
            cpr_local(newest_odd ? y1 : y0, newest_odd ? x1 : x0, newest_odd, false,
                      std::min(89.9, c.lat + 0.6), c.lon + 0.6, &lat, &lon);
            EXPECT_LT(distance_m(lat, lon, c.lat, c.lon), 10.0) << c.lat << " " << c.lon;
        }
    }
}

// Altitude codes: 25 ft (Q bit) through the scene's encoder, and the
// 100 ft Gillham code against rows of the published encoder table (bits
// D1 D2 D4 A1 A2 A4 B1 B2 B4 C1 C2 C4).
TEST(AdsbDecode, AltitudeCodes)
{
    for (int ft : {-1000, -975, 0, 1025, 38000, 50175}) {
        int got = 0;
        ASSERT_TRUE(decode_ac12(scene::altitude_ac12(ft), &got)) << ft;
        EXPECT_EQ(got, ft);
        ASSERT_TRUE(decode_ac13(scene::altitude_ac13(ft), &got)) << ft;
        EXPECT_EQ(got, ft);
    }
    struct Row {
        int ft;
        const char* code;  // D1 .. C4
    } rows[] = {
        {-1200, "000000000001"}, {-1100, "000000000011"}, {-1000, "000000000010"}, {-800, "000000000100"},
        {-700, "000000001100"},  {0, "000000011010"},     {700, "000000010001"},   {3000, "000001100010"},
        {4700, "000001110001"},  {6000, "000001001010"},
    };
    for (const Row& r : rows) {
        const uint32_t g = static_cast<uint32_t>(std::stoul(r.code, nullptr, 2));
        int got = 0;
        ASSERT_TRUE(decode_gillham(g, &got)) << r.code;
        EXPECT_EQ(got, r.ft) << r.code;
        // The same pulses in the 13-bit field (C1 A1 C2 A2 C4 A4 M B1 D1 B2
        // D2 B4 D4, M = 0), as DF4/DF20 carry them.
        auto bit = [&](int i) { return (g >> i) & 1u; };  // 11 = D1 ... 0 = C4
        const uint32_t ac13 = bit(2) << 12 | bit(8) << 11 | bit(1) << 10 | bit(7) << 9 | bit(0) << 8 |
            bit(6) << 7 | bit(5) << 5 | bit(11) << 4 | bit(4) << 3 | bit(10) << 2 | bit(3) << 1 | bit(9);
        ASSERT_TRUE(decode_ac13(ac13, &got)) << r.code;
        EXPECT_EQ(got, r.ft) << r.code;
    }
    int got;
    EXPECT_FALSE(decode_ac13(0, &got));                               // not available
    EXPECT_FALSE(decode_ac13(scene::altitude_ac13(0) | 0x40, &got));  // metric
    EXPECT_FALSE(decode_gillham(0x018, &got));                        // C code 000 is never sent
}

// Replies with address/parity and the all-call reply, built by the scene's
// transponder: the address comes back from the parity.
TEST(AdsbDecode, SurveillanceRepliesAndSquawk)
{
    const uint32_t icao = 0x4D2023;
    const uint8_t mb[7] = {0x20, 0, 0, 0, 0, 0, 0};
    uint8_t b7[7], b14[14];
    struct Case {
        const char* what;
        int df;
        uint16_t squawk;  // 0: an altitude reply
        double alt;
    } cases[] = {
        {"DF4", 4, 0, 36000},
        {"DF5 emergency", 5, 07700, 0},
        {"DF20", 20, 0, 1025},
        {"DF21", 21, 01234, 0},
    };
    for (const Case& c : cases) {
        const uint8_t* b = b14;
        int len = 14;
        switch (c.df) {
        case 4:
            scene::build_df4(icao, c.alt, b7);
            b = b7;
            len = 7;
            break;
        case 5:
            scene::build_df5(icao, c.squawk, b7);
            b = b7;
            len = 7;
            break;
        case 20:
            scene::build_df20(icao, c.alt, mb, b14);
            break;
        default:
            scene::build_df21(icao, c.squawk, mb, b14);
            break;
        }
        const Message m = decode_message(b, len);
        ASSERT_EQ(m.status, DecodeStatus::Ok) << c.what;
        EXPECT_EQ(m.df, c.df) << c.what;
        EXPECT_EQ(m.icao, icao) << c.what;
        EXPECT_TRUE(m.address_from_parity) << c.what;
        if (c.squawk) {
            ASSERT_TRUE(m.has_squawk) << c.what;
            EXPECT_EQ(m.squawk, c.squawk) << c.what;
            EXPECT_EQ(m.emergency, c.squawk == 07700) << c.what;
        } else {
            ASSERT_TRUE(m.has_alt_baro) << c.what;
            EXPECT_EQ(m.alt_baro_ft, c.alt) << c.what;
        }
    }
    scene::build_df11(icao, b7);
    const Message m = decode_message(b7, 7);
    ASSERT_EQ(m.status, DecodeStatus::Ok);
    EXPECT_EQ(m.icao, icao);
    EXPECT_FALSE(m.address_from_parity);
    EXPECT_EQ(m.on_ground, 0);  // capability 5: airborne

    // The table takes a reply only for an address it has heard clean.
    AircraftTable table;
    scene::build_df5(icao, 01234, b7);
    EXPECT_EQ(table.apply(decode_message(b7, 7), 1.0, 10).aircraft, nullptr);
    EXPECT_EQ(table.counts().unknown_address, 1u);
    scene::build_df11(icao, b14);
    ASSERT_NE(table.apply(decode_message(b14, 7), 2.0, 10).aircraft, nullptr);
    scene::build_df5(icao, 01234, b7);
    const auto r = table.apply(decode_message(b7, 7), 3.0, 10);
    ASSERT_NE(r.aircraft, nullptr);
    EXPECT_EQ(r.aircraft->squawk, 01234);
}

// A corrupted DF11/17/18 is refused; so is a message of the wrong length.
TEST(AdsbDecode, WrongParityIsRejected)
{
    auto ident = hex("8D4840D6202CC371C32CE0576098");
    for (int bit : {5, 8, 40, 87, 100, 111}) {
        auto b = ident;
        b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_EQ(decode_message(b.data(), 14).status, DecodeStatus::BadCrc) << bit;
    }
    uint8_t df11[7];
    scene::build_df11(0xABCDEF, df11);
    for (int bit : {6, 12, 31, 40}) {  // data bits and the upper parity bits
        uint8_t b[7];
        std::memcpy(b, df11, 7);
        b[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_EQ(decode_message(b, 7).status, DecodeStatus::BadCrc) << bit;
    }
    EXPECT_EQ(decode_message(ident.data(), 7).status, DecodeStatus::BadLength);

    AircraftTable table;
    ident[6] ^= 1;
    EXPECT_EQ(table.apply(decode_message(ident.data(), 14), 1.0, 1).aircraft, nullptr);
    EXPECT_EQ(table.counts().bad_crc, 1u);
    EXPECT_EQ(table.size(), 0u);
}

// A jump no aircraft can fly is refused and counted; aircraft that stay
// silent for 60 s leave the table.
TEST(AdsbDecode, ImplausibleJumpAndExpiry)
{
    const uint32_t icao = 0x123456;
    auto pos = [&](double lat, double lon, bool odd) {
        uint8_t me[7], msg[14];
        scene::me_airborne_position(lat, lon, 30000, odd, me);
        scene::build_extended_squitter(icao, false, me, msg);
        return decode_message(msg, 14);
    };
    AircraftTable table;
    table.apply(pos(50.0, 8.0, false), 0.0, 10);
    ASSERT_TRUE(table.apply(pos(50.0, 8.0, true), 0.5, 10).new_position);
    // 1 s later, 2 degrees of latitude (222 km) away: refused.
    table.apply(pos(52.0, 8.0, false), 1.0, 10);
    EXPECT_FALSE(table.apply(pos(52.0, 8.0, true), 1.5, 10).new_position);
    EXPECT_GE(table.counts().positions_rejected, 1u);
    EXPECT_NEAR(table.find(icao)->lat, 50.0, 1e-3);
    // A normal step is taken (local decoding from the last position).
    EXPECT_TRUE(table.apply(pos(50.001, 8.001, false), 2.0, 10).new_position);
    EXPECT_NEAR(table.find(icao)->lat, 50.001, 1e-4);

    // A stored position that was wrong: two fixes from fresh pairs that
    // agree with each other replace it.
    table.apply(pos(40.0, 8.0, false), 3.0, 10);
    EXPECT_FALSE(table.apply(pos(40.0, 8.0, true), 3.5, 10).new_position);
    table.apply(pos(40.0, 8.0, false), 4.0, 10);
    EXPECT_TRUE(table.apply(pos(40.0, 8.0, true), 4.5, 10).new_position);
    EXPECT_NEAR(table.find(icao)->lat, 40.0, 1e-4);

    EXPECT_EQ(table.expire(64.0, 60.0), 0u);
    EXPECT_EQ(table.expire(65.0, 60.0), 1u);
    EXPECT_EQ(table.size(), 0u);
}

// Record text as the service renders it, back into packets.
TEST(AdsbRecords, ServiceTextBackToPackets)
{
    // The service's own renderings: a type '3' Mode S record whose level
    // byte is 0x1A (escaped), and the GPS record of 39.9 N 116.4 E 50 m.
    char rec[vardo::kRecordBytes] = {};
    const float level = 25.6f;  // rounds to 26 = 0x1A
    const uint64_t t_ns = 3661ull * 1000000000ull + 5;
    std::memcpy(rec + vardo::kRecordLevelOffset, &level, 4);
    std::memcpy(rec + vardo::kRecordDigitsOffset, "8D4840D6202CC371C32CE0576098", 28);
    std::memcpy(rec + vardo::kRecordTimeOffset, &t_ns, 8);
    char out[vardo::kModeSTextMax];
    const std::string modes(out, vardo::mode_s_record_text(rec, out));
    ASSERT_EQ(modes, "1A 33 03 93 40 00 00 05 1A 1A 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98");
    vardo::GpsFix fix;
    fix.lat = 39.9;
    fix.lon = 116.4;
    fix.alt = 50;
    const std::string gps = vardo::gps_record_text(fix);
    const std::string text = modes + gps + modes + gps + modes;

    // Fed whole and in two chunks split at every position: the same packets.
    for (size_t split = 0; split <= text.size(); ++split) {
        std::vector<ModeSRecord> ms;
        std::vector<GpsRecord> gs;
        RecordReader reader([&](const ModeSRecord& r, const std::string&) { ms.push_back(r); },
                            [&](const GpsRecord& g, const std::string&) { gs.push_back(g); });
        reader.feed(text.substr(0, split));
        reader.feed(text.substr(split));
        // Each record is delivered when complete, not only at the next marker.
        ASSERT_EQ(ms.size(), 3u) << split;
        ASSERT_EQ(gs.size(), 2u) << split;
        EXPECT_EQ(reader.counts().bad_packets + reader.counts().bad_chars, 0u) << split;
        const ModeSRecord& r = ms[2];
        EXPECT_EQ(r.type, '3');
        EXPECT_EQ(r.day_seconds, 3661u);
        EXPECT_EQ(r.nanoseconds, 5u);
        EXPECT_EQ(r.level, 0x1A);
        ASSERT_EQ(r.len, 14);
        EXPECT_EQ(std::memcmp(r.msg, hex("8D4840D6202CC371C32CE0576098").data(), 14), 0);
        EXPECT_NEAR(gs[1].lat, 39.9, 1e-6);
        EXPECT_NEAR(gs[1].lon, 116.4, 1e-6);
        EXPECT_EQ(gs[1].alt_m, 50);
    }
}

TEST(AdsbRecords, MalformedTextIsCountedNotDelivered)
{
    struct Case {
        const char* what;
        std::string text;
        size_t mode_s;     // packets delivered
        bool bad_chars;    // stray characters counted
        bool bad_packets;  // malformed packets counted
    } cases[] = {
        {"unknown packet type", "1A 77 01 02 03", 0, false, true},
        {"short Mode S packet then a good one",
         "1A 33 00 00 00 00 00 01 10 8D 48"
         "1A 32 00 00 00 00 00 01 10 5D 48 40 D6 00 00 00",
         1, false, true},
        {"bytes before the first marker", "00 11 1A 32 00 00 00 00 00 01 10 5D 48 40 D6 00 00 00", 1, false,
         true},
        {"stray characters", "1A 32 00 00 00 00 00 01 10 5D 48 40 D6 00 00 00 zz", 1, true, false},
        {"lower-case hex is read too", "1a 32 00 00 00 00 00 01 10 5d 48 40 d6 00 00 00", 1, false, false},
    };
    for (const Case& c : cases) {
        size_t n = 0;
        RecordReader reader([&](const ModeSRecord&, const std::string&) { ++n; }, nullptr);
        reader.feed(c.text);
        reader.finish();
        EXPECT_EQ(n, c.mode_s) << c.what;
        EXPECT_EQ(reader.counts().bad_chars > 0, c.bad_chars) << c.what;
        EXPECT_EQ(reader.counts().bad_packets > 0, c.bad_packets) << c.what;
    }
}
