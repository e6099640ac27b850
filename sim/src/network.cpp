/*
 * Runs several simulated receivers under one shared sky, each a Simulator of its own. The
 * constructor settles what they share, namely the epoch, the clock models, the aircraft list and
 * the truth file, and then derives one Config per receiver from the common board settings. start()
 * brings the receivers up in index order and then writes one header line for each to the truth
 * file, which their sinks append to under a mutex. The query methods answer from the same clocks,
 * aircraft and epoch. parse_receiver_site() turns a comma-separated text into one site.
 */
#include "vardo_sim/network.h"

#include "board.h"
#include "sim_resources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vardo::sim {

namespace {

// One splitmix64 step: neighbouring inputs, such as seeds that differ only by a receiver index,
// give unrelated outputs, and distinct inputs give distinct outputs.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Maps the top 53 bits of h to [0, 1) by scaling with 2^-53, so the conversion to double is exact
// and 1.0 is not reached. For example, h = 2^63 gives 0.5.
double unit(uint64_t h)
{
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// The truth file all receivers share: one writer at a time.
struct TruthFile {
    std::mutex mu;
    FILE* f = nullptr;
    ~TruthFile()
    {
        if (f)
            std::fclose(f);
    }
    // Needs an open f; receiver_config() installs a sink only when there is one. The lock covers
    // the whole batch, so records of two receivers do not interleave.
    void write(const TruthRecord* r, size_t n)
    {
        std::lock_guard<std::mutex> lk(mu);
        for (size_t i = 0; i < n; i++)
            write_network_truth(f, r[i]);
        std::fflush(f);
    }
};

}  // namespace

struct Network::Impl {
    NetworkConfig cfg;
    std::vector<scene::ClockModel> clocks;
    std::vector<scene::Aircraft> aircraft;  // given and random ones
    // Declared before sims so that it is destroyed after them: the sinks inside the simulators
    // hold a pointer to it.
    TruthFile truth;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> sims_gps;  // the GPS report each receiver sends
    std::string error;                  // why the truth file cannot be written

    Config receiver_config(size_t i);
    void write_header();
};

// Needs clocks[i] filled and the truth file already opened, since both are copied or tested here.
// A first_port of 0 stays 0 for each receiver; otherwise receiver i gets first_port + i, so 5000
// gives receiver 2 port 5002.
Config Network::Impl::receiver_config(size_t i)
{
    Config c = cfg.board;
    const ReceiverSite& s = cfg.receivers[i];
    c.port = cfg.first_port == 0 ? 0 : static_cast<uint16_t>(cfg.first_port + i);
    // Receiver noise of its own; the sky's choices come from scene.seed.
    c.seed = mix(cfg.board.seed ^ (0x5EC0ull + i));
    c.scene.receiver.enabled = true;
    c.scene.receiver.id = static_cast<unsigned>(i);
    c.scene.receiver.lat_deg = s.lat_deg;
    c.scene.receiver.lon_deg = s.lon_deg;
    c.scene.receiver.height_m = s.height_m;
    c.scene.receiver.clock = clocks[i];
    c.gps_report = s.gps_report.empty() ? gps_report_for(s.lat_deg, s.lon_deg, s.height_m) : s.gps_report;
    c.truth_path.clear();
    c.truth_sink = nullptr;
    if (truth.f) {
        TruthFile* t = &truth;
        c.truth_sink = [t](const TruthRecord* r, size_t n) { t->write(r, n); };
    }
    return c;
}

// Runs after the simulators have started, because it asks each for its port. The receivers may be
// writing truth records by then, hence the lock.
void Network::Impl::write_header()
{
    if (!truth.f)
        return;
    std::lock_guard<std::mutex> lk(truth.mu);
    for (size_t i = 0; i < sims.size(); i++) {
        const ReceiverSite& s = cfg.receivers[i];
        const scene::ClockModel& k = clocks[i];
        std::fprintf(truth.f,
                     "{\"receiver\":%zu,\"port\":%u,\"lat\":%.8f,\"lon\":%.8f,\"height_m\":%.3f,"
                     "\"clock_offset_ns\":%.3f,\"clock_jitter_ns\":%.3f,\"clock_wander_ns\":%.3f,"
                     "\"clock_wander_period_s\":%.3f,\"clock_step_ns\":%.3f,\"clock_step_at_s\":%.6f,"
                     "\"gps_report\":%s,\"epoch_ns\":%llu}\n",
                     i, static_cast<unsigned>(sims[i]->port()), s.lat_deg, s.lon_deg, s.height_m, k.offset_ns,
                     k.jitter_ns, k.wander_ns, k.wander_period_s, k.step_ns, k.step_at_s,
                     json_quote(sims_gps[i]).c_str(),
                     static_cast<unsigned long long>(cfg.board.scene.epoch_ns));
    }
    std::fflush(truth.f);
}

Network::Network(NetworkConfig config) : impl_(std::make_unique<Impl>())
{
    if (config.receivers.empty())
        throw std::invalid_argument("network: no receivers");
    Impl& m = *impl_;
    m.cfg = std::move(config);
    Config& b = m.cfg.board;
    // One time base for the whole sky, on a whole microsecond.
    if (b.scene.epoch_ns == 0)
        b.scene.epoch_ns = static_cast<uint64_t>(utc_now_ns() / 1000) * 1000;
    // Clocks depend on the scene seed and the receiver index, so equal settings give equal clocks.
    // A NaN offset means none was given: one is drawn from [-max, max), e.g. a draw of 0.75 with a
    // maximum of 1000 ns gives +500 ns. It is stored back into the site, so site() reports the
    // value in use.
    for (size_t i = 0; i < m.cfg.receivers.size(); i++) {
        ReceiverSite& s = m.cfg.receivers[i];
        const uint64_t key = mix(b.scene.seed * 0x100000001B3ull ^ (0xC10C7ull + i));
        if (std::isnan(s.clock_offset_ns))
            s.clock_offset_ns = (2.0 * unit(key) - 1.0) * m.cfg.max_clock_offset_ns;
        scene::ClockModel k;
        k.offset_ns = s.clock_offset_ns;
        k.jitter_ns = m.cfg.clock_jitter_ns;
        k.wander_ns = m.cfg.clock_wander_ns;
        k.wander_period_s = m.cfg.clock_wander_period_s;
        k.seed = mix(key);
        k.step_ns = s.clock_step_ns;
        k.step_at_s = s.clock_step_at_s;
        m.clocks.push_back(k);
    }
    // The aircraft every receiver's scene holds (random ones included).
    m.aircraft = scene::Scene(b.scene, b.aircraft).aircraft();
    // A failed open does not throw; the message is kept and start() returns it.
    if (!m.cfg.truth_path.empty()) {
        m.truth.f = std::fopen(m.cfg.truth_path.c_str(), "w");
        if (!m.truth.f)
            m.error = "cannot write " + m.cfg.truth_path;
    }
    for (size_t i = 0; i < m.cfg.receivers.size(); i++) {
        const Config c = m.receiver_config(i);
        m.sims_gps.push_back(c.gps_report);
        m.sims.push_back(std::make_unique<Simulator>(c));
    }
}

Network::~Network()
{
    stop();
}

// All or nothing: if one receiver fails, stop() is called on the whole set before the error names
// the failing index. error may be null.
bool Network::start(std::string* error)
{
    Impl& m = *impl_;
    if (!m.error.empty()) {
        if (error)
            *error = m.error;
        return false;
    }
    for (size_t i = 0; i < m.sims.size(); i++) {
        std::string why;
        if (!m.sims[i]->start(&why)) {
            stop();
            if (error)
                *error = "receiver " + std::to_string(i) + ": " + why;
            return false;
        }
    }
    m.write_header();
    return true;
}

void Network::stop()
{
    for (auto& s : impl_->sims)
        s->stop();
}

size_t Network::size() const
{
    return impl_->sims.size();
}

// An index out of range throws std::out_of_range, as in the other indexed accessors.
Simulator& Network::receiver(size_t i)
{
    return *impl_->sims.at(i);
}

const Simulator& Network::receiver(size_t i) const
{
    return *impl_->sims.at(i);
}

const ReceiverSite& Network::site(size_t i) const
{
    return impl_->cfg.receivers.at(i);
}

const scene::ClockModel& Network::clock(size_t i) const
{
    return impl_->clocks.at(i);
}

double Network::clock_error_ns(size_t i, uint64_t utc_ns) const
{
    // The unsigned difference is read as signed, so an instant before the epoch gives a negative
    // time: one second earlier yields -1.0, not a huge positive number.
    const double t =
        (static_cast<double>(static_cast<int64_t>(utc_ns - impl_->cfg.board.scene.epoch_ns))) * 1e-9;
    return impl_->clocks.at(i).slow_error_ns(t);
}

uint64_t Network::epoch_ns() const
{
    return impl_->cfg.board.scene.epoch_ns;
}

// Returns whether the address is known; out may be null when that is the only question.
bool Network::aircraft_state(uint32_t icao, uint64_t utc_ns, scene::AircraftState* out) const
{
    const double t =
        (static_cast<double>(static_cast<int64_t>(utc_ns - impl_->cfg.board.scene.epoch_ns))) * 1e-9;
    for (const scene::Aircraft& a : impl_->aircraft) {
        if (a.icao == icao) {
            if (out)
                *out = scene::flight_state_at(a, t);
            return true;
        }
    }
    return false;
}

const std::vector<scene::Aircraft>& Network::aircraft() const
{
    return impl_->aircraft;
}

// Accepts "lat,lon,height" with an optional fourth field, the clock offset in ns. out is written
// only on success.
bool parse_receiver_site(const std::string& text, ReceiverSite* out)
{
    double v[4];
    size_t n = 0, p = 0;
    while (n < 4) {
        // Without a further comma find() returns npos, which min() turns into the end of the text.
        const size_t q = std::min(text.find(',', p), text.size());
        const std::string field = text.substr(p, q - p);
        char* end = nullptr;
        v[n] = std::strtod(field.c_str(), &end);
        // The whole field must be a number. A trailing comma, as in "1,2,3,", leaves an empty
        // field and fails here.
        if (field.empty() || *end != '\0')
            return false;
        n++;
        if (q == text.size())
            break;
        p = q + 1;
        if (n == 4)
            return false;  // a fifth field
    }
    // strtod also accepts "nan". The negated comparisons reject it, because a comparison with NaN
    // is false.
    if (n < 3 || !(std::fabs(v[0]) <= 85.0) || !(std::fabs(v[1]) <= 180.0) ||
        !(v[2] >= -500.0 && v[2] <= 10000.0))
        return false;
    if (n == 4 && !(std::fabs(v[3]) <= 1e6))
        return false;
    ReceiverSite s;
    s.lat_deg = v[0];
    s.lon_deg = v[1];
    s.height_m = v[2];
    if (n == 4)
        s.clock_offset_ns = v[3];
    if (out)
        *out = s;
    return true;
}

}  // namespace vardo::sim
