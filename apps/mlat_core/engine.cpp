/*
 * Copies wait in the matcher until advance() flushes them through process_fn_ into process(),
 * which decodes each group once and passes it to reference(), solve_group() or both. References
 * feed the clock filters, and the tree that advance() builds from them supplies the offsets
 * solve_group() subtracts, so a receiver outside the tree contributes nothing to a fix. An
 * existing track gives the solver its starting point. The number from add_receiver() indexes
 * receivers_ and also identifies the receiver in copies, arrivals and clock pairs. The scratch
 * vectors and result_ are reused from group to group.
 */
#include "engine.h"

#include <cmath>

#include "modes_decode.h"

namespace vardo {
namespace mlat {

namespace {

constexpr double kSameSite_m = 1000.0;    // receivers closer than this add no geometry
constexpr double kMaxRange_m = 600000.0;  // beyond any receiver's radio horizon
// At this age the sigma in solve_group() would have grown to 76 + 10 * 30 = 376 m.
constexpr double kAltitudeMaxAge_s = 30.0;

}  // namespace

// process_fn_ is built once and captures this, so an Engine must stay where it was constructed: a
// copy would still call process() on the old object.
Engine::Engine(Config c, ResultHandler on_result)
    : cfg_(c), on_result_(std::move(on_result)), sync_(kMaxReceivers),
      process_fn_([this](const Group& g) { process(g); })
{
    // Together with the limit in add_receiver() this means the vector never reallocates, so
    // references from receiver() survive later additions.
    receivers_.reserve(kMaxReceivers);
    arrivals_.reserve(kMaxCopies);
    subset_.reserve(kMaxCopies);
}

// Numbers count up from 0 and are never taken back; a lost receiver keeps its slot and position.
int Engine::add_receiver(const std::string& name)
{
    if (receivers_.size() >= static_cast<size_t>(kMaxReceivers))
        return -1;
    receivers_.emplace_back();
    receivers_.back().name = name;
    return static_cast<int>(receivers_.size()) - 1;
}

void Engine::set_position(int r, const Geodetic& g)
{
    if (r < 0 || r >= receiver_count())
        return;
    ReceiverInfo& ri = receivers_[static_cast<size_t>(r)];
    const Eigen::Vector3d e = to_ecef(g);
    // The comparison is with the stored position, so small steps add up: reports 40 and 80 m away
    // are ignored, one 120 m away is taken.
    if (ri.has_position && (e - ri.ecef).norm() < 100.0)
        return;
    // The pair offsets were computed with ranges from the old position; a 300 m move can shift
    // them by 1 us. A first position has no pairs to forget, as reference() skips receivers
    // without one.
    if (ri.has_position) {
        ++ri.position_changes;
        sync_.forget(r);
    }
    ri.has_position = true;
    ri.where = g;
    ri.ecef = e;
    ri.duplicate_site = false;
    // Already flagged receivers are passed over, so a site keeps one receiver in use: with A, B
    // and C placed there in that order, B and C are both flagged against A.
    for (int o = 0; o < receiver_count(); ++o) {
        const ReceiverInfo& other = receivers_[static_cast<size_t>(o)];
        if (o != r && other.has_position && !other.duplicate_site && (other.ecef - e).norm() < kSameSite_m)
            ri.duplicate_site = true;
    }
    update_window();
}

// Two arrivals of one transmission differ by at most the distance between the receivers. A longest
// baseline of 300 km gives 1000992 ns + 20000 = 1020992 ns; with fewer than two positions only the
// margin remains.
void Engine::update_window()
{
    double longest = 0;
    for (const ReceiverInfo& a : receivers_)
        for (const ReceiverInfo& b : receivers_)
            if (a.has_position && b.has_position)
                longest = std::max(longest, (a.ecef - b.ecef).norm());
    // The margin covers clock offsets of receivers not yet synchronised.
    matcher_.set_window(static_cast<int64_t>(longest / kPropagationSpeed * 1e9) + 20000);
}

void Engine::receiver_lost(int r)
{
    sync_.forget(r);
}

void Engine::on_message(int r, const FeedMessage& m)
{
    // Later steps index receivers_ with the copy's number unchecked, so a bad one must stop here.
    if (r < 0 || r >= receiver_count())
        return;
    ++receivers_[static_cast<size_t>(r)].messages;
    matcher_.add(r, m);
}

void Engine::advance(int64_t now_ns)
{
    const double now = now_ns * 1e-9;
    // The absolute difference also triggers a rebuild when the time of day falls back at midnight,
    // and the initial -1e9 triggers one on the first call.
    if (std::fabs(now - last_sync_) >= cfg_.sync_interval_s) {
        // Rebuilt before the flush, so the groups released below use the newest offsets.
        sync_.update_tree(now);
        last_sync_ = now;
    }
    matcher_.flush(now_ns - static_cast<int64_t>(cfg_.hold_s * 1e9), process_fn_);
}

void Engine::expire(double now_tod, double max_age)
{
    tracker_.expire(now_tod);
    table_.expire(now_tod, max_age);
    for (auto it = altitudes_.begin(); it != altitudes_.end();) {
        if (tod_diff(it->second.tod, now_tod) > max_age)
            it = altitudes_.erase(it);
        else
            ++it;
    }
}

void Engine::process(const Group& g)
{
    ++counts_.groups;
    const adsb::Message m = adsb::decode_message(g.bytes, g.len);
    const double tod = g.first_ns * 1e-9;
    const adsb::AircraftTable::Result res = table_.apply(m, tod, g.copies[0].level);
    if (res.aircraft == nullptr) {
        ++counts_.undecodable;
        return;
    }
    const adsb::Aircraft& a = *res.aircraft;
    // Stored before solving, so a group that carries its own altitude finds it in solve_group()
    // with age zero.
    if (m.has_alt_baro && m.on_ground != 1)
        altitudes_[m.icao] = AltitudeSeen{m.alt_baro_ft, tod};
    const bool adsb_position = (m.df == 17 || m.df == 18) && m.has_cpr;
    // An older position would not do: at 250 m/s one second moves the aircraft by about 0.8 us of
    // range.
    if (adsb_position && !m.cpr_surface && res.new_position && m.has_alt_baro)
        reference(g, a);
    if (adsb_position && !cfg_.solve_adsb)
        return;
    // Three arrivals plus an altitude are the least that solve_group() accepts.
    if (g.ncopies >= 3)
        solve_group(g, a, m, tod);
    else
        ++counts_.too_few;
}

void Engine::reference(const Group& g, const adsb::Aircraft& a)
{
    Geodetic where;
    where.lat_deg = a.lat;
    where.lon_deg = a.lon;
    where.height_m = a.alt_baro_ft * kFeetToMetres;
    const Eigen::Vector3d p = to_ecef(where);
    bool used = false;
    for (int i = 0; i < g.ncopies; ++i) {
        const ReceiverInfo& ri = receivers_[static_cast<size_t>(g.copies[i].receiver)];
        if (!ri.has_position || (p - ri.ecef).norm() > kMaxRange_m)
            continue;
        for (int j = i + 1; j < g.ncopies; ++j) {
            const ReceiverInfo& rj = receivers_[static_cast<size_t>(g.copies[j].receiver)];
            if (!rj.has_position || (p - rj.ecef).norm() > kMaxRange_m)
                continue;
            // With j at 90 km and i at 60 km, j should hear it 100.10 us later; a measured 100.25
            // us leaves clock j 0.15 us ahead of clock i.
            const double expected = ((p - rj.ecef).norm() - (p - ri.ecef).norm()) / kPropagationSpeed;
            const double measured = (g.copies[j].time_ns - g.copies[i].time_ns) * 1e-9;
            sync_.observe(g.copies[i].receiver, g.copies[j].receiver, g.copies[i].time_ns * 1e-9,
                          measured - expected);
            // Counted once per group, however many pairs it gave.
            used = true;
        }
    }
    if (used)
        ++counts_.references;
}

// How badly the copies' signal levels fit a transmitter at p: a level in
// dB falls by 20 per decade of range, up to a common constant (the
// transmitter's power), so the fit is the scatter of level + 20 log10(range)
// over the receivers. Coarse (antennas and multipath add decibels), but
// enough to tell two solutions tens of kilometres apart.
double Engine::level_misfit(const Group& g, const Eigen::Vector3d& p) const
{
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int i = 0; i < g.ncopies; ++i) {
        const ReceiverInfo& ri = receivers_[static_cast<size_t>(g.copies[i].receiver)];
        if (!ri.has_position)
            continue;
        // The floors here and on the range keep log10 away from zero.
        const double db = 20.0 * std::log10(std::max<double>(g.copies[i].level, 0.5));
        const double v = db + 20.0 * std::log10(std::max((p - ri.ecef).norm(), 100.0));
        sum += v;
        sum2 += v * v;
        ++n;
    }
    // This is the variance, in which the unknown power cancels: level 100 at 10 km and level 50 at
    // 20 km both give 120, so the misfit is 0. A single receiver also gives 0 and favours neither
    // solution.
    return n > 1 ? sum2 / n - (sum / n) * (sum / n) : 0.0;
}

// Tries every subset with one arrival missing and keeps the lowest chi2 per degree of freedom.
// left_out is written only when a subset succeeds; otherwise the returned status stays
// Inconsistent and the caller keeps its own fix.
Fix Engine::outvote(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, int* left_out)
{
    Fix best;
    best.status = SolveStatus::Inconsistent;
    for (size_t skip = 0; skip < arr.size(); ++skip) {
        subset_.clear();
        for (size_t k = 0; k < arr.size(); ++k)
            if (k != skip)
                subset_.push_back(arr[k]);
        const Fix f = solve(subset_, alt);
        // Without its worst receiver a fix with spare measurements must fit
        // well; with none to spare nothing would show a bad one.
        if (f.status == SolveStatus::Ok && f.dof > 0 &&
            (best.status != SolveStatus::Ok || f.chi2 / f.dof < best.chi2 / best.dof)) {
            best = f;
            *left_out = arr[skip].id;
        }
    }
    return best;
}

// Returns true once the tracker accepts the fix, even if the track is not yet published. Each
// earlier exit adds to a counter that tells why.
bool Engine::solve_group(const Group& g, const adsb::Aircraft& a, const adsb::Message& m, double tod)
{
    arrivals_.clear();
    for (int i = 0; i < g.ncopies; ++i) {
        const int r = g.copies[i].receiver;
        const ReceiverInfo& ri = receivers_[static_cast<size_t>(r)];
        double off = 0, var = 0;
        if (!ri.has_position || ri.duplicate_site)
            continue;
        if (!sync_.offset(r, g.copies[i].time_ns * 1e-9, &off, &var)) {
            ++counts_.unsynchronised;
            continue;
        }
        Arrival arr;
        arr.receiver = ri.ecef;
        // Subtracting the offset moves the stamp to the root's clock: 400 us after first_ns on a
        // clock 0.15 us ahead becomes 399.85 us.
        arr.time = (g.copies[i].time_ns - g.first_ns) * 1e-9 - off;
        // Independent errors add as squares: 20 ns of jitter and a 15 ns offset sigma give 25 ns.
        arr.sigma = std::sqrt(cfg_.jitter_s * cfg_.jitter_s + var);
        arr.id = r;
        arrivals_.push_back(arr);
    }
    AltitudeConstraint alt;
    const auto seen = altitudes_.find(m.icao);
    // An altitude 12 s old gets a sigma of 76 + 120 = 196 m.
    if (seen != altitudes_.end() && tod_diff(seen->second.tod, tod) < kAltitudeMaxAge_s) {
        alt.valid = true;
        alt.height_m = seen->second.feet * kFeetToMetres;
        // An older altitude is worth less: a climb of 2000 ft/min moves 10 m/s.
        alt.sigma_m = 76.0 + 10.0 * std::max(tod_diff(seen->second.tod, tod), 0.0);
    }
    // Three coordinates and the transmit time are four unknowns; each arrival and the altitude
    // supply one equation.
    if (arrivals_.size() + (alt.valid ? 1 : 0) < 4) {
        ++counts_.too_few;
        return false;
    }
    SolveOptions opt;
    const Track* tr = tracker_.find(m.icao);
    if (tr != nullptr)
        opt.start = tr->position();
    Fix fix = solve(arrivals_, alt, opt);
    if (fix.status == SolveStatus::Ok && fix.ambiguous && tr == nullptr &&
        level_misfit(g, fix.alternative) < level_misfit(g, fix.position)) {
        // Solving again from the other point, instead of swapping positions, makes all fields of
        // fix belong to the chosen solution.
        opt.start = fix.alternative;
        fix = solve(arrivals_, alt, opt);
        ++counts_.picked_by_level;
    }
    // -1 matches no receiver, so without an outvote every arrival is listed in the result.
    int left_out = -1;
    // Leaving one arrival out costs a degree of freedom, and outvote() needs one to spare
    // afterwards.
    if (fix.status == SolveStatus::Inconsistent && fix.dof >= 2) {
        Fix second = outvote(arrivals_, alt, &left_out);
        if (second.status == SolveStatus::Ok) {
            fix = second;
            ++counts_.outvoted;
            ++receivers_[static_cast<size_t>(left_out)].outvoted;
        }
    }
    if (fix.status == SolveStatus::Ok) {
        double nearest = 1e18;
        for (const Arrival& arr : arrivals_)
            nearest = std::min(nearest, (fix.position - arr.receiver).norm());
        if (nearest > kMaxRange_m)
            fix.status = SolveStatus::PoorGeometry;
    }
    if (fix.status != SolveStatus::Ok) {
        // refused has six slots, so a status value of 6 or more would write past it.
        ++counts_.refused[static_cast<int>(fix.status)];
        return false;
    }
    ++counts_.solved;
    // transmit_time is relative to first_ns and normally negative: a signal from 60 km away left
    // about 200 us before it was heard.
    const double tx = g.first_ns * 1e-9 + fix.transmit_time;
    const Tracker::Outcome out = tracker_.update(m.icao, tx, fix);
    if (out == Tracker::Outcome::Rejected) {
        ++counts_.track_rejected;
        return false;
    }
    // Looked up after the update, since a new aircraft had no track when tr was fetched.
    const Track* t = tracker_.find(m.icao);
    if (t == nullptr || !t->published())
        return true;
    result_.icao = m.icao;
    result_.tod = tx;
    result_.where = to_geodetic(t->position());
    result_.track = t;
    result_.fix = fix;
    result_.aircraft = &a;
    result_.receivers.clear();
    for (const Arrival& arr : arrivals_) {
        if (arr.id != left_out) {
            result_.receivers.push_back(arr.id);
            ++receivers_[static_cast<size_t>(arr.id)].used;
        }
    }
    ++counts_.published;
    // The handler gets a reference to the reused result_, so it must copy what it wants to keep.
    if (on_result_)
        on_result_(result_);
    return true;
}

}  // namespace mlat
}  // namespace vardo
