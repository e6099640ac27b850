// A sky heard by a network of receivers, as arrival times: the simulator's
// traffic and kinematics (make_traffic, flight_state_at), Mode S encoding
// and clock model, without rendering any samples. For the multilateration
// tests and benchmarks, which need many minutes of traffic in seconds; the
// end-to-end test takes the same sky through the real simulator instead.
//
// Every transmission: transmit instant tx (s after the sky's epoch), the
// aircraft where flight_state_at puts it then, heard by every receiver
// within its radio horizon at
//   tx + range / (c / 1.0003) + clock error (offset + wander + jitter),
// stamped as nanoseconds of the UTC day.
// Schedule: ADS-B aircraft send DF17 airborne positions (even/odd in turn,
// 2/s) and DF11 (1/s); aircraft without ADS-B DF11 (1/s) and the replies
// DF4/DF5 in turn (reply_hz). Every period jitters by +-20 %.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "clock_model.h"
#include "feed_parser.h"
#include "geo.h"
#include "modes_encode.h"
#include "scene.h"
#include "traffic.h"

namespace vardo::test {

struct SkyReceiver {
    double lat = 0, lon = 0, height_m = 0;
    double offset_ns = 0;
};

struct SkyConfig {
    std::vector<SkyReceiver> receivers;
    unsigned aircraft = 50;
    unsigned without_adsb = 20;
    double range_nm = 80;  // traffic around the network's centre
    double jitter_ns = 20;
    double wander_ns = 10;
    double reply_hz = 2.0;
    double loss = 0.1;  // fraction of receptions lost at random
    uint64_t seed = 1;
    int64_t epoch_tod_ns = 43200LL * 1000000000LL;  // the sky's time 0 at 12:00 UTC
};

// Five receivers spread over 100 km around 52 N 5 E: a centre and four
// 50 km out, clock offsets within +-100 ns.
inline std::vector<SkyReceiver> five_receivers()
{
    return {{52.00, 5.00, 30, 40},
            {52.45, 4.95, 10, -70},
            {52.05, 5.73, 15, 90},
            {51.55, 5.05, 5, -20},
            {51.95, 4.27, 20, 60}};
}

struct Reception {
    int receiver = 0;
    vardo::mlat::FeedMessage msg;
    uint32_t icao = 0;
    double tx_s = 0;  // true transmit instant
};

class Sky {
public:
    explicit Sky(SkyConfig cfg) : cfg_(std::move(cfg)), rng_(cfg_.seed)
    {
        double lat = 0, lon = 0;
        for (const SkyReceiver& r : cfg_.receivers) {
            lat += r.lat / cfg_.receivers.size();
            lon += r.lon / cfg_.receivers.size();
            clocks_.emplace_back();
            clocks_.back().offset_ns = r.offset_ns;
            clocks_.back().wander_ns = cfg_.wander_ns;
            clocks_.back().seed = cfg_.seed * 131 + clocks_.size();
            ecef_.push_back(scene::to_ecef(r.lat, r.lon, r.height_m));
        }
        scene::TrafficConfig t;
        t.count = cfg_.aircraft;
        t.without_adsb = cfg_.without_adsb;
        t.rx_lat_deg = lat;
        t.rx_lon_deg = lon;
        t.range_nm = cfg_.range_nm;
        t.seed = cfg_.seed;
        aircraft_ = scene::make_traffic(t);
        next_.resize(aircraft_.size());
        std::uniform_real_distribution<double> u(0, 1);
        for (auto& n : next_)
            n = {u(rng_) * 0.5, u(rng_), u(rng_) * 0.5};
        odd_.assign(aircraft_.size(), false);
        reply_df5_.assign(aircraft_.size(), false);
    }

    const std::vector<scene::Aircraft>& aircraft() const { return aircraft_; }
    const SkyConfig& config() const { return cfg_; }
    bool has_adsb(size_t k) const { return aircraft_[k].adsb; }
    // Clock error of receiver r without jitter at sky time t (ns).
    double clock_error_ns(int r, double t) const { return clocks_[static_cast<size_t>(r)].slow_error_ns(t); }
    scene::Ecef receiver_ecef(int r) const { return ecef_[static_cast<size_t>(r)]; }
    // Receivers that hear aircraft k at time t.
    int hearing(size_t k, double t) const
    {
        const scene::AircraftState s = scene::flight_state_at(aircraft_[k], t);
        const scene::Ecef p = scene::to_ecef(s.lat_deg, s.lon_deg, s.altitude_ft * scene::kFeet);
        int n = 0;
        for (size_t r = 0; r < ecef_.size(); ++r)
            n += scene::distance_m(p, ecef_[r]) <
                    scene::radio_horizon_m(s.altitude_ft * scene::kFeet, cfg_.receivers[r].height_m)
                ? 1
                : 0;
        return n;
    }

    // Every reception of the transmissions sent after the last call and
    // before t1, ordered by stamp.
    void receptions(double t1, std::vector<Reception>& out)
    {
        out.clear();
        std::uniform_real_distribution<double> u(0.8, 1.2);
        for (size_t k = 0; k < aircraft_.size(); ++k) {
            const scene::Aircraft& a = aircraft_[k];
            // next_[k]: DF17 position, DF11, reply.
            const double periods[3] = {a.adsb ? 0.5 : 0, 1.0, a.adsb ? 0 : 1.0 / cfg_.reply_hz};
            for (int kind = 0; kind < 3; ++kind) {
                if (periods[kind] <= 0)
                    continue;
                double& n = next_[k][static_cast<size_t>(kind)];
                for (; n < t1; n += periods[kind] * u(rng_))
                    transmit(k, kind, n, out);
            }
        }
        std::sort(out.begin(), out.end(),
                  [](const Reception& x, const Reception& y) { return x.msg.time_ns < y.msg.time_ns; });
    }

private:
    void transmit(size_t k, int kind, double tx, std::vector<Reception>& out)
    {
        const scene::Aircraft& a = aircraft_[k];
        const scene::AircraftState s = scene::flight_state_at(a, tx);
        Reception rec;
        rec.icao = a.icao;
        rec.tx_s = tx;
        if (kind == 0) {
            uint8_t me[7];
            scene::me_airborne_position(s.lat_deg, s.lon_deg, s.altitude_ft, odd_[k], me);
            odd_[k] = !odd_[k];
            scene::build_extended_squitter(a.icao, false, me, rec.msg.bytes);
            rec.msg.len = 14;
        } else if (kind == 1) {
            scene::build_df11(a.icao, rec.msg.bytes);
            rec.msg.len = 7;
        } else {
            if (reply_df5_[k])
                scene::build_df5(a.icao, a.squawk, rec.msg.bytes);
            else
                scene::build_df4(a.icao, s.altitude_ft, rec.msg.bytes);
            reply_df5_[k] = !reply_df5_[k];
            rec.msg.len = 7;
        }
        const double h = s.altitude_ft * scene::kFeet;
        const scene::Ecef p = scene::to_ecef(s.lat_deg, s.lon_deg, h);
        std::normal_distribution<double> jitter(0.0, cfg_.jitter_ns);
        std::uniform_real_distribution<double> u(0, 1);
        std::normal_distribution<double> level_db(0.0, 2.0);
        for (size_t r = 0; r < ecef_.size(); ++r) {
            const double range = scene::distance_m(p, ecef_[r]);
            if (range > scene::radio_horizon_m(h, cfg_.receivers[r].height_m) || u(rng_) < cfg_.loss)
                continue;
            const double err = clocks_[r].slow_error_ns(tx) + (cfg_.jitter_ns > 0 ? jitter(rng_) : 0.0);
            const double arrival_ns = tx * 1e9 + range / scene::kAirWaveSpeed * 1e9 + err;
            rec.receiver = static_cast<int>(r);
            rec.msg.time_ns = cfg_.epoch_tod_ns + static_cast<int64_t>(std::llround(arrival_ns));
            // The simulator's level by range: 20 dB per decade, -15 dBFS
            // at 10 NM, a few dB of scatter; level 255 is full scale.
            const double db = -15.0 - 20.0 * std::log10(std::max(range, 1852.0) / 18520.0) + level_db(rng_);
            rec.msg.level =
                static_cast<uint8_t>(std::clamp(std::lround(255.0 * std::pow(10.0, db / 20.0)), 1L, 255L));
            out.push_back(rec);
        }
    }

    SkyConfig cfg_;
    std::mt19937_64 rng_;
    std::vector<scene::ClockModel> clocks_;
    std::vector<scene::Ecef> ecef_;
    std::vector<scene::Aircraft> aircraft_;
    std::vector<std::array<double, 3>> next_;
    std::vector<bool> odd_, reply_df5_;
};

}  // namespace vardo::test
