// Multilateration core: the solver on exact geometry, refusals with their
// reason, clock offsets learnt from ADS-B references, and the whole engine
// on a simulated sky with bad receivers (clock jump, wrong position, one
// going away) and bad feeds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "DataOutputFormats.h"
#include "cpr.h"
#include "engine.h"
#include "feed_parser.h"
#include "geodesy.h"
#include "json_out.h"
#include "mlat_run.h"
#include "modes_encode.h"
#include "modes_decode.h"
#include "outputs.h"
#include "results_input.h"
#include "solver.h"

using namespace vardo;
using namespace vardo::mlat;

namespace {

Eigen::Vector3d at(double lat, double lon, double h)
{
    Geodetic g;
    g.lat_deg = lat;
    g.lon_deg = lon;
    g.height_m = h;
    return to_ecef(g);
}

// Exact arrival times at the receivers of a transmission at t0 from p.
std::vector<Arrival> exact(const Eigen::Vector3d& p, const std::vector<Eigen::Vector3d>& rx, double t0)
{
    std::vector<Arrival> v;
    for (size_t i = 0; i < rx.size(); ++i) {
        Arrival a;
        a.receiver = rx[i];
        a.time = t0 + (p - rx[i]).norm() / kPropagationSpeed;
        a.id = static_cast<int>(i);
        v.push_back(a);
    }
    return v;
}

const std::vector<Eigen::Vector3d> kFive = {at(52.0, 5.0, 30), at(52.4, 4.75, 10), at(52.35, 5.6, 15),
                                            at(51.65, 5.45, 5), at(51.7, 4.5, 20)};

}  // namespace

TEST(MlatGeodesy, EcefRoundTrip)
{
    for (double lat : {-89.0, -45.0, 0.0, 52.3, 89.9}) {
        const Geodetic g = to_geodetic(at(lat, 123.4, 11000));
        EXPECT_NEAR(g.lat_deg, lat, 1e-9);
        EXPECT_NEAR(g.lon_deg, 123.4, 1e-9);
        EXPECT_NEAR(g.height_m, 11000, 1e-3);
    }
}

// Exact times give the position back to centimetres: inside and outside
// the network, with and without the altitude.
TEST(MlatSolver, ExactGeometryToCentimetres)
{
    struct Case {
        const char* name;
        double lat, lon, h;
        size_t receivers;  // the first N of kFive
        bool altitude;
    } cases[] = {
        {"centre, 5 receivers", 52.05, 5.05, 10000, 5, false},
        {"edge, 4 receivers", 52.45, 5.9, 6000, 4, false},
        {"outside, 5 receivers", 53.2, 5.0, 11000, 5, true},
        {"3 receivers and altitude", 52.1, 5.1, 9000, 3, true},
        {"low, 4 receivers and altitude", 51.9, 5.2, 500, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Vector3d p = at(c.lat, c.lon, c.h);
        const std::vector<Eigen::Vector3d> rx(kFive.begin(), kFive.begin() + static_cast<long>(c.receivers));
        AltitudeConstraint alt;
        alt.valid = c.altitude;
        alt.height_m = c.h;
        const Fix f = solve(exact(p, rx, 0.123456789), alt);
        ASSERT_EQ(f.status, SolveStatus::Ok) << solve_status_text(f.status);
        EXPECT_LT((f.position - p).norm(), 0.01);
        EXPECT_NEAR(f.transmit_time, 0.123456789, 1e-10);
        EXPECT_EQ(f.receivers, static_cast<int>(c.receivers));
        EXPECT_GT(f.sigma_horizontal_m, 0.0);
    }
}

// Geometry that cannot fix a point is refused with the reason, never a
// position.
TEST(MlatSolver, RefusesWithReason)
{
    const Eigen::Vector3d p = at(52.1, 5.3, 10000);
    // Receivers on one straight line (in ECEF) through the network.
    std::vector<Eigen::Vector3d> line;
    for (int i = 0; i < 5; ++i)
        line.push_back(kFive[0] + (kFive[2] - kFive[0]) * (i / 4.0));
    AltitudeConstraint none, alt;
    alt.valid = true;
    alt.height_m = 10000;
    struct Case {
        const char* name;
        std::vector<Eigen::Vector3d> rx;
        AltitudeConstraint alt;
        SolveStatus want;
    } cases[] = {
        {"receivers on a line", line, none, SolveStatus::ReceiversOnALine},
        {"on a line, even with altitude", line, alt, SolveStatus::ReceiversOnALine},
        {"two receivers", {kFive[0], kFive[1]}, alt, SolveStatus::TooFewReceivers},
        {"three without altitude", {kFive[0], kFive[1], kFive[2]}, none, SolveStatus::TooFewReceivers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fix f = solve(exact(p, c.rx, 1.0), c.alt);
        EXPECT_EQ(f.status, c.want) << solve_status_text(f.status);
        EXPECT_NE(std::string(solve_status_text(f.status)), "ok");
    }
    // One time 3 us off among five: the times fit no single point.
    std::vector<Arrival> arr = exact(p, kFive, 1.0);
    arr[2].time += 3e-6;
    EXPECT_EQ(solve(arr, none).status, SolveStatus::Inconsistent);
}

// Offsets of the receivers' clocks learnt from the ADS-B aircraft alone
// match the simulated clocks' errors (offsets up to 90 ns, 10 ns of
// wander, 20 ns of jitter) to a few nanoseconds.
TEST(MlatClockSync, OffsetsLearntFromReferenceAircraft)
{
    test::SkyConfig sc;
    sc.receivers = test::five_receivers();
    sc.aircraft = 30;
    sc.without_adsb = 0;
    test::Sky sky(sc);
    test::SkyRun run(sky);
    run.run(40.0);
    const ClockSync& sync = run.engine().sync();
    ASSERT_EQ(sync.synchronised_count(), 5);
    const int root = sync.root();
    const double t = 39.0;
    for (int r = 0; r < 5; ++r) {
        double off = 0;
        ASSERT_TRUE(sync.offset(r, sc.epoch_tod_ns * 1e-9 + t, &off));
        const double truth = sky.clock_error_ns(r, t) - sky.clock_error_ns(root, t);
        EXPECT_NEAR(off * 1e9, truth, 5.0) << "receiver " << r;
    }
    EXPECT_GT(run.engine().counts().references, 1000u);
}

// The engine on a sky of 5 receivers: aircraft without ADS-B placed, with
// no wild fix.
TEST(MlatEngine, PlacesAircraftWithoutAdsb)
{
    test::SkyConfig sc;
    sc.receivers = test::five_receivers();
    sc.aircraft = 30;
    sc.without_adsb = 10;
    test::Sky sky(sc);
    test::SkyRun run(sky);
    run.run(30.0);
    const test::Score& s = run.score();
    size_t placed = 0;
    for (const auto& a : sky.aircraft())
        placed += !a.adsb && s.first_fix.count(a.icao) ? 1 : 0;
    EXPECT_GE(placed, 8u);
    ASSERT_GT(s.errors_m.size(), 100u);
    EXPECT_LT(test::Score::percentile(s.errors_m, 0.5), 30.0);
    EXPECT_LT(s.worst_m, 2000.0);
}

// Bad receivers: outvoted or left unsynchronised, counted, never a wild
// fix; the others go on placing aircraft.
TEST(MlatEngine, BadReceiversAreOutvoted)
{
    struct Case {
        const char* name;
        double jump_ns;  // receiver 2's clock steps by this at t = 15 s
        double shift_m;  // receiver 2 reports a position this far north of the truth
        bool goes_away;  // receiver 2 falls silent at t = 15 s
    } cases[] = {
        {"clock jumps 2 us", 2000, 0, false},
        {"wrong position (3 km)", 0, 3000, false},
        {"receiver goes away", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SkyConfig sc;
        sc.receivers = test::five_receivers();
        sc.aircraft = 30;
        sc.without_adsb = 10;
        test::Sky sky(sc);
        test::SkyRun run(sky);
        if (c.shift_m > 0) {
            Geodetic g;
            g.lat_deg = sc.receivers[2].lat + c.shift_m / 111200.0;
            g.lon_deg = sc.receivers[2].lon;
            g.height_m = sc.receivers[2].height_m;
            run.engine().set_position(2, g);
        }
        const int64_t t_bad = sc.epoch_tod_ns + 15000000000LL;
        run.run(40.0, [&](test::Reception& r) {
            if (r.receiver != 2 || r.msg.time_ns < t_bad)
                return true;
            r.msg.time_ns += static_cast<int64_t>(c.jump_ns);
            return !c.goes_away;
        });
        const test::Score& s = run.score();
        ASSERT_GT(s.errors_m.size(), 100u);
        EXPECT_LT(test::Score::percentile(s.errors_m, 0.5), 40.0);
        EXPECT_LT(s.worst_m, 2000.0);
        const Engine::Counts& k = run.engine().counts();
        if (c.jump_ns > 0) {
            EXPECT_GT(run.engine().sync().counts().resets, 0u);
        }
        if (c.shift_m > 0) {
            // Its clock pairs scatter by microseconds: it stays out of
            // the time base, and its copies are counted as unusable.
            EXPECT_FALSE(run.engine().sync().synchronised(2));
            EXPECT_GT(k.unsynchronised, 1000u);
        }
    }
}

// Feeds with garbage, cut packets, impossible times and results fed back:
// refused and counted, every good packet still delivered.
TEST(MlatFeed, BadInputRefusedAndCounted)
{
    const std::string good = packet_to_escape_format(std::string(
        "\x1A\x33\x00\x00\x1A\x00\x00\x05\x80\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 23));
    const std::string mlat = packet_to_escape_format(
        std::string("\x1A\x33\xFF\x00MLAT\xFF\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 23));
    const std::string bad_time = packet_to_escape_format(
        std::string("\x1A\x32\xFF\xFF\xFF\xFF\xFF\xFF\x10\x5D\x48\x40\xD6\x20\x2C\xC3", 16));
    struct Case {
        const char* name;
        std::string stream;
        uint64_t messages, bad_packets, bad_times, mlat_results;
    } cases[] = {
        {"one good packet", good + good, 2, 0, 0, 0},
        {"garbage before", std::string("hello\x00\xFF", 7) + good + good, 2, 1, 0, 0},
        {"cut packet", good.substr(0, 10) + good + good, 2, 1, 0, 0},
        {"unknown type", std::string("\x1A\x77\x01\x02", 4) + good + good, 2, 1, 0, 0},
        {"time out of range", bad_time + good, 1, 0, 1, 0},
        {"result fed back", mlat + good, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t(1), size_t(3), size_t(1000)}) {
            std::vector<FeedMessage> got;
            FeedParser p([&](const FeedMessage& m) { got.push_back(m); }, nullptr);
            for (size_t i = 0; i < c.stream.size(); i += chunk)
                p.feed(c.stream.data() + i, std::min(chunk, c.stream.size() - i));
            EXPECT_EQ(p.counts().messages, c.messages);
            EXPECT_EQ(p.counts().bad_packets, c.bad_packets);
            EXPECT_EQ(p.counts().bad_times, c.bad_times);
            EXPECT_EQ(p.counts().mlat_results, c.mlat_results);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().len, 14);
            EXPECT_EQ(got.back().time_ns, 0x1A000005LL);  // 00 00 1A 00 00 05: 0 s, 436207621 ns
        }
    }
}

// The GPS packet gives the receiver's position.
TEST(MlatFeed, GpsPositionPacket)
{
    std::string p("\x1A\x48\x01\x18", 4);
    p.append(12, '\0');
    auto be32 = [&](int32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            p += static_cast<char>((static_cast<uint32_t>(v) >> s) & 0xFF);
    };
    be32(static_cast<int32_t>(std::lround(52.25 / 360.0 * 4294967296.0)));
    be32(static_cast<int32_t>(std::lround(-4.5 / 360.0 * 4294967296.0)));
    p += '\x00';
    p += '\x1A';  // 26 m, an escaped byte in the height
    p.append(2, '\0');
    FeedPosition got;
    FeedParser parser(nullptr, [&](const FeedPosition& g) { got = g; });
    const std::string s = packet_to_escape_format(p);
    parser.feed(s.data(), s.size());
    EXPECT_EQ(parser.counts().positions, 1u);
    EXPECT_NEAR(got.lat, 52.25, 1e-6);
    EXPECT_NEAR(got.lon, -4.5, 1e-6);
    EXPECT_EQ(got.alt_m, 26);
}

// A result as vardo-mlat sends it reaches vardo-adsb's aircraft table as a
// multilaterated position; a reception on the results input and a result
// for an aircraft with its own ADS-B position are refused.
TEST(MlatResults, DF18WithMarkerBecomesMlatPosition)
{
    Result r;
    r.icao = 0x3C1234;
    r.where.lat_deg = 52.1234;
    r.where.lon_deg = 5.4321;
    r.where.height_m = 9000;
    const std::string packets = result_packets(r);
    adsb::AircraftTable table;
    adsb::ResultsParser parser(
        [&](const uint8_t* msg, int len) { table.apply_result(adsb::decode_message(msg, len), 100.0); });
    parser.feed(packets.data(), packets.size());
    EXPECT_EQ(parser.counts().results, 2u);
    const adsb::Aircraft* a = table.find(0x3C1234);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->source, adsb::DataSource::Mlat);
    ASSERT_TRUE(a->has_position);
    EXPECT_LT(adsb::distance_m(a->lat, a->lon, r.where.lat_deg, r.where.lon_deg), 10.0);
    EXPECT_NE(adsb::aircraft_json(table, 100.0, 0).find("\"type\":\"mlat\""), std::string::npos);

    // The same message with a real time stamp: a reception, refused.
    std::string reception = packets.substr(0, packets.size() / 2);
    reception.replace(2, 6, std::string("\x00\x00\x00\x10\x00\x00", 6));
    parser.feed(reception.data(), reception.size());
    EXPECT_EQ(parser.counts().not_results, 1u);

    // An aircraft that broadcasts its own position keeps it.
    uint8_t me[7], msg[14];
    scene::me_airborne_position(51.0, 4.0, 30000, false, me);
    scene::build_extended_squitter(0x4840D6, false, me, msg);
    table.apply(adsb::decode_message(msg, 14), 101.0, 50);
    scene::me_airborne_position(51.0, 4.0, 30000, true, me);
    scene::build_extended_squitter(0x4840D6, false, me, msg);
    table.apply(adsb::decode_message(msg, 14), 101.5, 50);
    ASSERT_TRUE(table.find(0x4840D6)->has_position);
    r.icao = 0x4840D6;
    const std::string other = result_packets(r);
    parser.feed(other.data(), other.size());
    EXPECT_EQ(table.counts().results_refused, 2u);
    EXPECT_EQ(table.find(0x4840D6)->source, adsb::DataSource::AdsbIcao);
    EXPECT_NEAR(table.find(0x4840D6)->lat, 51.0, 1e-3);
}

// The SBS line of a result: an airborne position, MSG type 3, with the
// track's ground speed and course.
TEST(MlatResults, SbsLine)
{
    Track t;
    t.icao = 0x3C1234;
    Geodetic g;
    g.lat_deg = 52.5;
    g.lon_deg = 5.25;
    g.height_m = 10000;
    t.x.head<3>() = to_ecef(g);
    t.x.tail<3>() = enu_rotation(52.5, 5.25).transpose() * Eigen::Vector3d(0, 128.6111, 0);  // 250 kt north
    Result r;
    r.icao = t.icao;
    r.where = g;
    r.track = &t;
    const std::string line = mlat_sbs_line(r, 1798128000.5, 1798128001.0);
    EXPECT_EQ(line.rfind("MSG,3,1,1,3C1234,1,2026/12/24,", 0), 0u) << line;
    EXPECT_NE(line.find(",250.0,0.0,52.50000,5.25000,"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}
