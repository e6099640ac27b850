// Drives the multilateration engine with a Sky and scores its results
// against the sky's truth (tests and benchmarks).
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "engine.h"
#include "geodesy.h"
#include "mlat_sky.h"

namespace vardo::test {

struct Score {
    std::vector<double> errors_m;          // horizontal error of every result (no ADS-B)
    std::vector<double> adsb_errors_m;     // the same for ADS-B aircraft
    std::map<uint32_t, double> first_fix;  // sky time of an aircraft's first result
    std::vector<double> raw_errors_m;      // the solver's fixes before tracking (no ADS-B)
    std::vector<double> distances_km;      // of every result (no ADS-B): from the network's centre
    size_t results = 0;
    double worst_m = 0;

    static double percentile(std::vector<double> v, double q)
    {
        if (v.empty())
            return NAN;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
    }
};

// Feeds the engine the sky's receptions from t = 0 to duration in slices
// of `slice` seconds. `edit` may change or drop a reception (return false).
// Receivers 0.. of the engine are the sky's receivers, positions set here
// unless `positions` is false.
class SkyRun {
public:
    SkyRun(Sky& sky, mlat::Engine::Config cfg = mlat::Engine::Config())
        : sky_(sky), engine_(cfg, [this](const mlat::Result& r) { score(r); })
    {
        for (size_t i = 0; i < sky_.config().receivers.size(); ++i) {
            engine_.add_receiver("rx" + std::to_string(i));
            const SkyReceiver& r = sky_.config().receivers[i];
            mlat::Geodetic g;
            g.lat_deg = r.lat;
            g.lon_deg = r.lon;
            g.height_m = r.height_m;
            engine_.set_position(static_cast<int>(i), g);
        }
        for (size_t k = 0; k < sky_.aircraft().size(); ++k)
            index_[sky_.aircraft()[k].icao] = k;
    }

    mlat::Engine& engine() { return engine_; }
    Score& score() { return score_; }

    void run(double duration, const std::function<bool(Reception&)>& edit = nullptr, double slice = 0.25)
    {
        std::vector<Reception> rec;
        for (; t_ < duration - 1e-9; t_ += slice) {
            sky_.receptions(t_ + slice, rec);
            for (Reception& r : rec)
                if (!edit || edit(r))
                    engine_.on_message(r.receiver, r.msg);
            if (!rec.empty())
                engine_.advance(rec.back().msg.time_ns);
        }
        engine_.advance(sky_.config().epoch_tod_ns + static_cast<int64_t>((t_ + 10) * 1e9));
    }

    // Horizontal error of a position against aircraft icao's truth at sky time t.
    double error_m(uint32_t icao, double t, const mlat::Geodetic& where) const
    {
        const scene::Aircraft& a = sky_.aircraft()[index_.at(icao)];
        const scene::AircraftState s = scene::flight_state_at(a, t);
        mlat::Geodetic g;
        g.lat_deg = s.lat_deg;
        g.lon_deg = s.lon_deg;
        g.height_m = s.altitude_ft * mlat::kFeetToMetres;
        return mlat::horizontal_distance(mlat::to_ecef(g), mlat::to_ecef(where));
    }
    // Horizontal distance from the receivers' centroid.
    double distance_from_centre_m(const mlat::Geodetic& where) const
    {
        Eigen::Vector3d c = Eigen::Vector3d::Zero();
        for (int i = 0; i < engine_.receiver_count(); ++i)
            c += engine_.receiver(i).ecef;
        c /= std::max(engine_.receiver_count(), 1);
        return mlat::horizontal_distance(c, mlat::to_ecef(where));
    }
    double sky_time(double tod) const { return tod - sky_.config().epoch_tod_ns * 1e-9; }
    bool has_adsb(uint32_t icao) const { return sky_.aircraft()[index_.at(icao)].adsb; }

private:
    void score(const mlat::Result& r)
    {
        const double t = sky_time(r.tod);
        const double e = error_m(r.icao, t, r.where);
        (has_adsb(r.icao) ? score_.adsb_errors_m : score_.errors_m).push_back(e);
        if (!has_adsb(r.icao))
            score_.raw_errors_m.push_back(error_m(r.icao, t, mlat::to_geodetic(r.fix.position)));
        if (!has_adsb(r.icao))
            score_.distances_km.push_back(distance_from_centre_m(r.where) / 1000.0);
        score_.first_fix.emplace(r.icao, t);
        score_.worst_m = std::max(score_.worst_m, e);
        ++score_.results;
    }

    Sky& sky_;
    mlat::Engine engine_;
    Score score_;
    std::map<uint32_t, size_t> index_;
    double t_ = 0;
};

}  // namespace vardo::test
