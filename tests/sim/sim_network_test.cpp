// Several boards hearing one sky (vardo_sim/network.h), checked the way a
// multilateration server would use them: each receiver's stream goes
// through the real libiio client into the real Mode S decoder, stamped with
// the frames' own time stamps, and the decoded times are compared with the
// geometry and with each receiver's clock truth.
#include "sim_client.h"

#include "SpecDecd.h"
#include "decoder_collector.h"
#include "clock_model.h"
#include "frame_time.h"
#include "geo.h"
#include "modes_crc.h"
#include "modes_encode.h"
#include "scene.h"
#include "traffic.h"
#include "vardo_sim/network.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace simtest;
using vardo::sim::Network;
using vardo::sim::NetworkConfig;
using vardo::sim::ReceiverSite;
using vardo::sim::TruthRecord;

namespace {

constexpr double kWave = 299792458.0 / 1.0003;  // m/s in air
constexpr double kEquatorRadius = 6378137.0;    // WGS-84 a
constexpr double kPi = 3.14159265358979323846;

int64_t utc_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A sky whose sample 0 lies a day ahead: every receiver's stream then starts
// at the epoch, so all see the whole scene.
NetworkConfig fast_network(std::vector<ReceiverSite> sites)
{
    NetworkConfig nc;
    nc.board.pacing = vardo::sim::Pacing::Fast;
    nc.board.gps_period_s = 0;
    nc.board.aircraft.clear();
    nc.board.scene.epoch_ns = static_cast<uint64_t>((utc_now() / 1000000000 + 86400) * 1000000000LL);
    nc.receivers = std::move(sites);
    nc.clock_jitter_ns = 0;
    nc.clock_wander_ns = 0;
    return nc;
}

using vardo::test::Decoded;
using Collector = vardo::test::DecoderCollector;

// Streams `frames` narrowband frames of receiver `sim` (channel 0 on
// 1090 MHz at 12 MS/s) through libiio into the decoder, each payload with
// its frame's time stamp converted by the library's own code, as the
// receiver service's dispatcher feeds it.
std::vector<Decoded> decode_receiver(vardo::sim::Simulator& sim, size_t frames)
{
    ContextPtr ctx = connect(sim);
    EXPECT_TRUE(ctx);
    if (!ctx)
        return {};
    EXPECT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true), "RX1_LO_frequency",
                                              1089000000LL),
              0);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, static_cast<int32_t>(1e6 / 24e6 * 4294967296.0));
    Collector col;
    vardo::FrameTimeCache cache;
    void* h = nullptr;
    EXPECT_EQ(SpecDecdInit(&h, 0, SPECDECD_SIG_MODES, 13, 12000000, Collector::cb, 1.0f, &col), 0);
    {
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 1 << 18);
        EXPECT_TRUE(rd.ok());
        size_t fed = 0;
        for (int refill = 0; refill < 400 && fed < frames; refill++) {
            std::vector<std::vector<uint8_t>> got;
            if (rd.refill(got) < 0)
                break;
            for (const auto& f : got) {
                if (f[vardo::sim::kOffType] != vardo::sim::kZdDdc || fed >= frames)
                    continue;
                const int64_t t = vardo::frame_time_ns(f.data(), cache);
                EXPECT_EQ(SpecDecdInput(h, f.data() + 64, 2048, static_cast<uint64_t>(t)), 0);
                fed++;
            }
        }
        EXPECT_EQ(fed, frames);
    }
    SpecDecdFree(&h);
    return col.got;
}

std::string hex_of(const uint8_t* b, int n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// A DF17 airborne position of `icao` at a position (any valid message
// does; each transmission of a test gets its own address so the bytes name
// it).
vardo::scene::Transmission df17_from(uint32_t icao, double t_s, double lat, double lon, double alt_ft)
{
    vardo::scene::Transmission t;
    uint8_t me[7];
    vardo::scene::me_airborne_position(lat, lon, alt_ft, false, me);
    vardo::scene::build_extended_squitter(icao, false, me, t.bytes);
    t.nbytes = 14;
    t.time_s = t_s;
    t.level_dbfs = -15.0;  // 35 dB over the -50 dBFS noise
    t.carrier_offset_hz = 10e3;
    t.lat_deg = lat;
    t.lon_deg = lon;
    t.altitude_ft = alt_ft;
    return t;
}

struct Heard {
    const TruthRecord* truth;
    uint64_t decoded_ns;
};

// Decoded messages matched to receiver truth by their bytes.
std::map<std::string, Heard> match(const std::vector<TruthRecord>& truth, const std::vector<Decoded>& dec)
{
    std::map<std::string, Heard> out;
    for (const TruthRecord& t : truth)
        for (const Decoded& d : dec)
            if (d.hex == hex_of(t.bytes, t.nbytes))
                out[d.hex] = {&t, d.time_ns};
    return out;
}

double diff_ns(uint64_t a, uint64_t b)
{
    return static_cast<double>(static_cast<int64_t>(a - b));
}

}  // namespace

// Receivers on the equator and an aircraft straight above each of them:
// distances a closed form gives (the straight up one is the height; along
// the equator, the chord of two radii). Jitter and wander off, offsets set:
// every receiver's decoder reports true arrival + its offset, and the time
// differences between receivers are those of the geometry to a few ns.
class SimNetworkFormats : public ::testing::TestWithParam<int> { };

TEST_P(SimNetworkFormats, ArrivalDifferencesFollowTheGeometry)
{
    const double offsets[3] = {0.0, 37.0, -81.0};
    NetworkConfig nc = fast_network(
        {{0.0, 0.0, 0.0, offsets[0]}, {0.0, 0.5, 0.0, offsets[1]}, {0.0, -0.8, 100.0, offsets[2]}});
    // Senders along the equator at 30000 ft, 2 ms apart.
    const double alt_ft = 30000, h = alt_ft * 0.3048;
    const double lons[] = {0.0, 0.5, 0.25, -0.8, 1.2, -0.3};
    for (size_t k = 0; k < std::size(lons); k++)
        nc.board.transmissions.push_back(df17_from(0x100000 + static_cast<uint32_t>(k),
                                                   0.002 + 0.002 * static_cast<double>(k), 0.0, lons[k],
                                                   alt_ft));
    nc.board.time_format = GetParam();  // every frame time stamp format
    Network net(nc);
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;

    // What each receiver's decoder makes of its stream, against its truth.
    std::vector<std::vector<TruthRecord>> truths(net.size());
    std::vector<std::map<std::string, Heard>> heard;
    for (size_t i = 0; i < net.size(); i++) {
        auto dec = decode_receiver(net.receiver(i), 340);  // 14.5 ms: 1.7 ms past the last
        truths[i] = net.receiver(i).truth();
        truths[i].resize(std::min(truths[i].size(), std::size(lons)));  // streamed ahead: repeats
        ASSERT_EQ(truths[i].size(), std::size(lons)) << "receiver " << i;
        heard.push_back(match(truths[i], dec));

        EXPECT_EQ(heard[i].size(), std::size(lons)) << "receiver " << i << " decodes every message";
    }

    double se = 0;
    int n = 0;
    for (size_t i = 0; i < net.size(); i++) {
        const ReceiverSite& s = net.site(i);
        for (const auto& [hex, hd] : heard[i]) {
            const TruthRecord& t = *hd.truth;
            // Independent distance: both points on the equator's circle of
            // radius a (+ heights), angle between them the longitude difference.
            const double ra = kEquatorRadius + h, rb = kEquatorRadius + s.height_m;
            const double dl = (t.lon_deg - s.lon_deg) * kPi / 180.0;
            const double d = std::sqrt(ra * ra + rb * rb - 2 * ra * rb * std::cos(dl));
            EXPECT_NEAR(t.delay_ns, d / kWave * 1e9, 0.01) << hex << " at receiver " << i;
            EXPECT_NEAR(t.range_m, d, 1e-3);
            EXPECT_NEAR(t.clock_error_ns, offsets[i], 1e-9);
            EXPECT_NEAR(diff_ns(t.arrival_utc_ns, t.tx_utc_ns), t.delay_ns, 1.0);
            EXPECT_NEAR(diff_ns(t.utc_ns, t.arrival_utc_ns), offsets[i], 1.0);
            // The decoder's time: true arrival + the clock's offset.
            const double e = diff_ns(hd.decoded_ns, t.arrival_utc_ns) - offsets[i];
            EXPECT_LE(std::fabs(e), 5.0) << hex << " at receiver " << i;
            se += e * e;
            n++;
        }
    }
    ASSERT_GT(n, 0);
    const double rms = std::sqrt(se / n);
    std::printf("decoded arrival time error against truth: %.2f ns rms over %d stamps\n", rms, n);
    EXPECT_LT(rms, 3.0);

    // Time differences of one transmission between receivers: the geometry's.
    for (const auto& [hex, a] : heard[0])
        for (size_t j = 1; j < net.size(); j++) {
            auto it = heard[j].find(hex);
            ASSERT_NE(it, heard[j].end());
            const Heard& b = it->second;
            EXPECT_EQ(a.truth->tx_utc_ns, b.truth->tx_utc_ns) << "one transmit instant";
            const double expect = (b.truth->delay_ns + offsets[j]) - (a.truth->delay_ns + offsets[0]);
            EXPECT_NEAR(diff_ns(b.decoded_ns, a.decoded_ns), expect, 6.0) << hex << " 0-" << j;
        }
}

INSTANTIATE_TEST_SUITE_P(TimeFormats, SimNetworkFormats, ::testing::Values(1, 2, 3, 4));

// Jitter and wander: the stamps carry exactly the truth's clock error, its
// jitter has the configured rms, and the slow part is what clock_error_ns()
// reports.
TEST(SimNetwork, ClockErrorTruthIsWhatTheDecoderSees)
{
    NetworkConfig nc = fast_network({{0.0, 0.0, 0.0, 55.0}, {0.0, 0.3, 0.0, -20.0}});
    nc.clock_jitter_ns = 20.0;
    nc.clock_wander_ns = 8.0;
    nc.clock_wander_period_s = 0.05;  // visible within the 80 ms streamed
    for (int k = 0; k < 150; k++)
        nc.board.transmissions.push_back(
            df17_from(0x200000 + static_cast<uint32_t>(k), 0.001 + 0.0005 * k, 0.0, 0.15, 20000));
    Network net(nc);
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;
    for (size_t i = 0; i < net.size(); i++) {
        auto dec = decode_receiver(net.receiver(i), 1850);  // 79 ms: 3 ms past the last
        auto truth = net.receiver(i).truth();
        auto heard = match(truth, dec);
        EXPECT_GE(heard.size(), 145u);
        double se_dec = 0, sj = 0, sj2 = 0;
        for (const auto& [hex, hd] : heard) {
            const TruthRecord& t = *hd.truth;
            // Decoder against truth: within its own few ns.
            const double e = diff_ns(hd.decoded_ns, t.arrival_utc_ns) - t.clock_error_ns;
            se_dec += e * e;
            // The jitter: clock error less the slow part at the arrival instant.
            const double jit = t.clock_error_ns - net.clock_error_ns(i, t.arrival_utc_ns);
            sj += jit;
            sj2 += jit * jit;
        }
        const double n = static_cast<double>(heard.size());
        const double mean = sj / n, sd = std::sqrt(sj2 / n - mean * mean);
        std::printf("receiver %zu: decoder %.2f ns rms against truth; jitter %.1f ns rms (mean %.1f)\n", i,
                    std::sqrt(se_dec / n), sd, mean);
        EXPECT_LT(std::sqrt(se_dec / n), 3.0);
        EXPECT_NEAR(sd, 20.0, 4.0);  // 150 draws: the rms within about 10 %
        EXPECT_NEAR(mean, 0.0, 5.0);
        // The slow part moves (8 ns rms over its 50 ms period) around the offset.
        double lo = 1e9, hi = -1e9;
        for (int k = 0; k < 100; k++) {
            const double v = net.clock_error_ns(i, net.epoch_ns() + static_cast<uint64_t>(k) * 1000000);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_GT(hi - lo, 10.0);
        EXPECT_NEAR((hi + lo) / 2, net.site(i).clock_offset_ns, 12.0);
    }
}

// The clock model alone: configured rms of jitter and wander, a fixed draw
// per key, and a wander that is smooth (a GPS-disciplined clock does not
// jump).
TEST(SimNetwork, ClockModelHasTheConfiguredStatistics)
{
    {
        // The fault: a jump at one instant, nothing before it.
        vardo::scene::ClockModel m;
        m.offset_ns = 10.0;
        m.step_ns = -700.0;
        m.step_at_s = 2.5;
        EXPECT_EQ(m.slow_error_ns(2.4999), 10.0);
        EXPECT_EQ(m.slow_error_ns(2.5), -690.0);
        EXPECT_EQ(m.error_ns(100.0, 1), -690.0);
        EXPECT_GE(m.bound_ns(), 710.0);
    }
    struct Case {
        double jitter, wander;
    } cases[] = {{20.0, 0.0}, {5.0, 10.0}, {0.0, 30.0}, {100.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jitter);
        vardo::scene::ClockModel m;
        m.offset_ns = -42.0;
        m.jitter_ns = c.jitter;
        m.wander_ns = c.wander;
        m.wander_period_s = 300.0;
        m.seed = 99;
        double sj = 0, sj2 = 0, sw2 = 0, max_step = 0;
        const int n = 20000;
        for (int k = 0; k < n; k++) {
            const double j = m.jitter_draw_ns(static_cast<uint64_t>(k));
            EXPECT_EQ(j, m.jitter_draw_ns(static_cast<uint64_t>(k)));
            EXPECT_LE(std::fabs(m.error_ns(1.0, static_cast<uint64_t>(k)) + 42.0), m.bound_ns() + 42.0);
            sj += j;
            sj2 += j * j;
            const double t = 3000.0 * k / n;  // ten periods
            const double w = m.slow_error_ns(t) - m.offset_ns;
            sw2 += w * w;
            max_step = std::max(max_step, std::fabs(m.slow_error_ns(t + 1.0) - m.slow_error_ns(t)));
        }
        EXPECT_NEAR(std::sqrt(sj2 / n - (sj / n) * (sj / n)), c.jitter, 0.03 * c.jitter + 1e-9);
        EXPECT_NEAR(std::sqrt(sw2 / n), c.wander, 0.1 * c.wander + 1e-9);
        // Largest change in a second: 2 pi / P x the amplitudes x the
        // period ratios, 1.4 ns at 10 ns rms and 300 s: no jumps.
        EXPECT_LT(max_step, 0.15 * c.wander + 1e-9);
    }
}

// Aircraft without ADS-B send DF11 and the replies only, with parity that
// checks (DF11: zero syndrome, interrogator 0; DF4/5/20/21: the address),
// at their interrogation rate; ADS-B aircraft keep their squitters.
TEST(SimNetwork, AircraftWithoutAdsbSendOnlyDf11AndReplies)
{
    vardo::scene::TrafficConfig tc;
    tc.count = 12;
    tc.without_adsb = 5;
    tc.without_adsb_reply_hz = 4.0;
    auto traffic = vardo::scene::make_traffic(tc);
    ASSERT_EQ(traffic.size(), 12u);
    std::set<uint32_t> no_adsb;
    for (const auto& a : traffic)
        if (!a.adsb)
            no_adsb.insert(a.icao);
    ASSERT_EQ(no_adsb.size(), 5u);

    vardo::scene::Config cfg;
    cfg.noise_dbfs = -300;
    cfg.receiver.enabled = true;  // heard by a receiver at the traffic centre
    cfg.receiver.lat_deg = cfg.rx_lat_deg;
    cfg.receiver.lon_deg = cfg.rx_lon_deg;
    vardo::scene::Scene scene(cfg, traffic);
    std::vector<vardo::scene::Truth> truth;
    std::vector<int16_t> iq(2 * (1u << 20));
    const double seconds = 10.0;
    for (uint64_t s = 0; s < static_cast<uint64_t>(seconds * 12e6); s += 1u << 20) {
        std::fill(iq.begin(), iq.end(), 0);
        scene.add_signals(s, 0.0, iq.data(), 1u << 20, &truth);
    }
    std::set<uint32_t> addresses;
    for (const auto& a : traffic)
        addresses.insert(a.icao);
    std::map<uint32_t, std::map<int, int>> per;  // icao -> df -> count
    for (const auto& t : truth) {
        const uint32_t syn = vardo::modes::crc_syndrome(t.bytes, t.nbytes * 8);
        const uint32_t aa = uint32_t(t.bytes[1]) << 16 | uint32_t(t.bytes[2]) << 8 | t.bytes[3];
        if (t.df == 11 || t.df == 17) {
            EXPECT_EQ(syn, 0u) << "DF" << t.df << ": parity over the message, interrogator 0";
            EXPECT_EQ(aa, t.icao);
        } else {
            EXPECT_EQ(syn, t.icao) << "DF" << t.df << ": address/parity gives the sender";
        }
        EXPECT_TRUE(addresses.count(t.icao)) << std::hex << t.icao;
        per[t.icao][t.df]++;
    }
    // Every aircraft of the list is heard (all within range of the centre).
    for (const auto& a : traffic) {
        SCOPED_TRACE(a.icao);
        const auto& dfs = per[a.icao];
        if (!a.adsb) {
            for (const auto& [df, count] : dfs)
                EXPECT_TRUE(df == 11 || df == 4 || df == 5 || df == 20 || df == 21) << "DF" << df;
            int replies = 0;
            for (int df : {4, 5, 20, 21}) {
                EXPECT_GT(dfs.count(df) ? dfs.at(df) : 0, 0) << "DF" << df << " in turn";
                replies += dfs.count(df) ? dfs.at(df) : 0;
            }
            EXPECT_NEAR(replies, 4.0 * seconds, 2.0);
            EXPECT_NEAR(dfs.count(11) ? dfs.at(11) : 0, 1.0 * seconds, 1.5);
        } else {
            EXPECT_GT(dfs.count(17) ? dfs.at(17) : 0, 40) << "2 positions + 2 velocities a second";
        }
    }
}

// The range law and the horizon: a receiver twice as far hears a
// transmission 6 dB weaker; one beyond the radio horizon hears nothing.
TEST(SimNetwork, LevelFallsWithRangeAndTheHorizonCutsOff)
{
    vardo::scene::Aircraft a;
    a.icao = 0x4840D6;
    a.lat_deg = 52.0;
    a.lon_deg = 5.0;
    a.altitude_ft = 3000;  // radio horizon 125 km (67 nm) from the ground
    a.level_dbfs = -20.0;  // at the reference point, 20 nm away
    struct Case {
        double lat;  // receiver on the aircraft's meridian, at this latitude
        bool heard;
        double level;  // expected
    } cases[] = {
        {52.0 + 20.0 / 60, true, -20.0}, {52.0 + 40.0 / 60, true, -26.0206}, {52.0 + 100.0 / 60, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lat);
        vardo::scene::Config cfg;
        cfg.noise_dbfs = -300;
        cfg.rx_lat_deg = 52.0 + 20.0 / 60;
        cfg.rx_lon_deg = 5.0;
        cfg.schedule.ident_period_s = 0;
        cfg.schedule.velocity_rate_hz = 0;
        cfg.schedule.position_rate_hz = 0;
        cfg.receiver.enabled = true;
        cfg.receiver.lat_deg = c.lat;
        cfg.receiver.lon_deg = 5.0;
        vardo::scene::Scene scene(cfg, {a});
        std::vector<vardo::scene::Truth> truth;
        std::vector<int16_t> iq(2 * 12000000 * 3 / 2, 0);  // 1.5 s: one or two DF11
        scene.add_signals(0, 0.0, iq.data(), iq.size() / 2, &truth);
        if (!c.heard) {
            EXPECT_TRUE(truth.empty());
            continue;
        }
        ASSERT_FALSE(truth.empty());
        EXPECT_NEAR(truth[0].level_dbfs, c.level, 0.05);
        EXPECT_NEAR(truth[0].range_m / kWave * 1e9, truth[0].delay_ns, 1e-6);
    }
}

// Each receiver reports its own position in its GPS_Info frames, and the
// shared truth file starts with one line per receiver, then the heard
// transmissions with the receiver's number.
TEST(SimNetwork, EachReceiverReportsItsOwnPositionAndTruthIsWritten)
{
    const std::string path = ::testing::TempDir() + "sim_network_truth.jsonl";
    NetworkConfig nc = fast_network({{39.9, 116.4, 50.0}, {52.0, 5.0, 12.0}, {52.1, 5.1, 0.0}});
    // Receiver 2 is a faulty one: it reports a position 2 km from its own.
    nc.receivers[2].gps_report = vardo::sim::gps_report_for(52.1, 5.13, 0.0);
    nc.board.gps_period_s = 0.001;
    nc.truth_path = path;
    nc.board.transmissions.push_back(df17_from(0x300001, 0.001, 40.0, 116.5, 10000));
    Network net(nc);
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;
    for (size_t i = 0; i < net.size(); i++) {
        const ReceiverSite& s = net.site(i);
        EXPECT_LE(std::fabs(s.clock_offset_ns), 100.0) << "drawn within the default range";
        ContextPtr ctx = connect(net.receiver(i));
        ASSERT_TRUE(ctx);
        ASSERT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true),
                                                  "RX1_LO_frequency", 1089000000LL),
                  0);
        Regs r{phy_channel(ctx.get(), "voltage0", false)};
        r.narrowband_on(0, 1, static_cast<int32_t>(1e6 / 24e6 * 4294967296.0));
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 1 << 16);
        auto gps = rd.collect(1, vardo::sim::kGpsInfo);
        ASSERT_EQ(gps.size(), 1u);
        std::string text(reinterpret_cast<const char*>(&gps[0][64]));
        std::reverse(text.begin(), text.end());  // stored last character first
        EXPECT_EQ(text,
                  i == 2 ? nc.receivers[2].gps_report
                         : vardo::sim::gps_report_for(s.lat_deg, s.lon_deg, s.height_m));
        rd.collect(40, vardo::sim::kZdDdc);
    }
    net.stop();
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("{\"receiver\":0,\"port\":" + std::to_string(net.receiver(0).port()), 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("{\"receiver\":1,", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("\"gps_report\":\"" + nc.receivers[2].gps_report + "\""), std::string::npos)
        << lines[2];
    // Receiver 1 is 8000 km away: only receiver 0 hears the aircraft over Beijing.
    int heard = 0;
    for (size_t k = 3; k < lines.size(); k++) {
        EXPECT_EQ(lines[k].rfind("{\"rx\":0,", 0), 0u) << lines[k];
        EXPECT_NE(lines[k].find("\"icao\":\"300001\""), std::string::npos);
        EXPECT_NE(lines[k].find("\"clock_error_ns\":"), std::string::npos);
        heard++;
    }
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(net.receiver(1).truth_count(), 0u);
    EXPECT_EQ(net.receiver(2).truth_count(), 0u);
}

TEST(SimNetwork, ReceiverSiteText)
{
    struct Case {
        const char* text;
        bool ok;
        double lat, lon, h, offset;  // offset NaN: drawn
    } cases[] = {
        {"52.3,4.8,10", true, 52.3, 4.8, 10, NAN}, {"-33.9,151.2,0,-45.5", true, -33.9, 151.2, 0, -45.5},
        {"52.3,4.8", false, 0, 0, 0, 0},           {"52.3,4.8,10,", false, 0, 0, 0, 0},
        {"52.3,4.8,10,5,6", false, 0, 0, 0, 0},    {"52.3,4.8,10x", false, 0, 0, 0, 0},
        {"86,4.8,10", false, 0, 0, 0, 0},          {"52,181,10", false, 0, 0, 0, 0},
        {"52,5,20000", false, 0, 0, 0, 0},         {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReceiverSite s;
        ASSERT_EQ(vardo::sim::parse_receiver_site(c.text, &s), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(s.lat_deg, c.lat);
        EXPECT_EQ(s.lon_deg, c.lon);
        EXPECT_EQ(s.height_m, c.h);
        if (std::isnan(c.offset)) {
            EXPECT_TRUE(std::isnan(s.clock_offset_ns));
        } else {
            EXPECT_EQ(s.clock_offset_ns, c.offset);
        }
    }
    EXPECT_THROW(Network(NetworkConfig{}), std::invalid_argument);
}

// Moving traffic heard by two receiver views of one sky: every
// transmission one receiver hears within range of both is the same
// transmission at the other (bytes and transmit instant), sent from where
// the aircraft was at that instant, and the arrival difference is the
// difference of the ranges from there.
TEST(SimNetwork, MovingTrafficIsOneSkyForEveryReceiver)
{
    vardo::scene::TrafficConfig tc;
    tc.count = 15;
    tc.without_adsb = 5;
    tc.range_nm = 60;
    tc.geometric_offset_sd_ft = 300;  // ranged from the geometric height, not the barometric one
    const auto traffic = vardo::scene::make_traffic(tc);
    const double sites[2][3] = {{52.2, 4.7, 15.0}, {51.7, 5.4, 40.0}};
    std::vector<std::map<std::string, vardo::scene::Truth>> heard(2);
    for (int r = 0; r < 2; r++) {
        vardo::scene::Config cfg;
        cfg.noise_dbfs = -300;
        cfg.receiver.enabled = true;
        cfg.receiver.id = static_cast<unsigned>(r);
        cfg.receiver.lat_deg = sites[r][0];
        cfg.receiver.lon_deg = sites[r][1];
        cfg.receiver.height_m = sites[r][2];
        vardo::scene::Scene scene(cfg, traffic);
        std::vector<vardo::scene::Truth> truth;
        std::vector<int16_t> iq(2 * (1u << 20));
        for (uint64_t s = 0; s < 24000000; s += 1u << 20) {  // 2 s
            std::fill(iq.begin(), iq.end(), 0);
            scene.add_signals(s, 0.0, iq.data(), 1u << 20, &truth);
        }
        for (const auto& t : truth)
            heard[r][hex_of(t.bytes, t.nbytes) + "@" + std::to_string(std::llround(t.tx_s * 1e9))] = t;
    }
    size_t both = 0;
    for (const auto& [key, a] : heard[0]) {
        auto it = heard[1].find(key);
        if (it == heard[1].end())
            continue;  // below the other's horizon
        const vardo::scene::Truth& b = it->second;
        both++;
        const vardo::scene::Aircraft* ac = nullptr;
        for (const auto& x : traffic)
            ac = x.icao == a.icao ? &x : ac;
        ASSERT_TRUE(ac) << key;
        const vardo::scene::AircraftState st = vardo::scene::flight_state_at(*ac, a.tx_s);
        EXPECT_DOUBLE_EQ(a.lat_deg, st.lat_deg);
        EXPECT_DOUBLE_EQ(b.lon_deg, st.lon_deg);
        EXPECT_DOUBLE_EQ(a.altitude_ft, st.altitude_ft);
        EXPECT_DOUBLE_EQ(a.height_m, (st.altitude_ft + ac->geometric_offset_ft) * 0.3048);
        const auto p = vardo::scene::to_ecef(st.lat_deg, st.lon_deg, a.height_m);
        const double ra =
            vardo::scene::distance_m(p, vardo::scene::to_ecef(sites[0][0], sites[0][1], sites[0][2]));
        const double rb =
            vardo::scene::distance_m(p, vardo::scene::to_ecef(sites[1][0], sites[1][1], sites[1][2]));
        // Clock errors are 0 here: the sample positions differ by the ranges.
        EXPECT_NEAR((b.sample - a.sample) / 12e6 * 1e9, (rb - ra) / kWave * 1e9, 0.01) << key;
    }
    EXPECT_GT(both, 100u);
    size_t offset = 0;
    for (const auto& a : traffic)
        offset += std::fabs(a.geometric_offset_ft) > 50 ? 1 : 0;
    EXPECT_GE(offset, 10u) << "most aircraft fly off their barometric altitude";
}
