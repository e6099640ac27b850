/*
 * Joins a board, its resources and a protocol server into one simulator object behind a private
 * implementation struct. start() first checks the error texts of the board and the resources, then
 * starts the server with the configured address and port. The register, attribute, fault and
 * journal calls go to the board, which the server was also built with; truth records come from the
 * resources. Gains and oscillator frequencies are parsed from the board's attribute text. The free
 * functions at the end build a position report text and the default scene contents.
 */
#include "vardo_sim/simulator.h"

#include "board.h"
#include "iiod_server.h"
#include "sim_resources.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vardo::sim {

// Members are built in the order they are declared, whatever the initializer list says: the server
// takes the board and the resources, so it has to stay last. Destruction runs the other way, so
// the server goes while both still exist.
struct Simulator::Impl {
    explicit Impl(const Config& c) : cfg(c), board(c), res(c), server(board, res) { }
    Config cfg;
    Board board;
    SimResources res;
    IiodServer server;
};

Simulator::Simulator(Config config) : impl_(std::make_unique<Impl>(config)) { }

Simulator::~Simulator()
{
    // Runs whatever happened before: after a failed start(), after an explicit stop(), or when
    // start() was never called. The server's stop() is therefore called in those states too.
    stop();
}

bool Simulator::start(std::string* error)
{
    // An error text already present in the board or the resources keeps the server from being
    // started. When both have one, the caller gets the board's.
    for (const std::string* why : {&impl_->board.error, &impl_->res.error}) {
        if (!why->empty()) {
            // A caller may pass null when it needs only the result.
            if (error)
                *error = *why;
            return false;
        }
    }
    return impl_->server.start(impl_->cfg.bind_address, impl_->cfg.port, impl_->cfg.allow_non_loopback,
                               error);
}

void Simulator::stop()
{
    impl_->server.stop();
}

bool Simulator::running() const
{
    return impl_->server.running();
}

uint16_t Simulator::port() const
{
    return impl_->server.port();
}

std::string Simulator::uri() const
{
    // The port comes from the server and not from the configuration, where it may be 0 to ask for
    // a free one.
    return "ip:" + impl_->cfg.bind_address + ":" + std::to_string(port());
}

uint32_t Simulator::reg(uint32_t address) const
{
    return impl_->board.reg(address);
}

void Simulator::poke_reg(uint32_t address, uint32_t value)
{
    impl_->board.poke_reg(address, value);
}

NarrowbandState Simulator::narrowband(unsigned number) const
{
    return impl_->board.narrowband(number);
}

std::optional<std::string> Simulator::phy_attr(const std::string& channel, bool output,
                                               const std::string& attribute) const
{
    return impl_->board.phy_attr(channel, output, attribute);
}

double Simulator::rx_gain_db(int ch) const
{
    // A channel other than 0 reads voltage1. strtod stops at the first character that is not part
    // of the number, so a text such as "34.0 dB" gives 34. A missing attribute gives 0.0, which
    // looks the same as a real gain of 0 dB.
    auto v = phy_attr(ch == 0 ? "voltage0" : "voltage1", false, "hardwaregain");
    return v ? std::strtod(v->c_str(), nullptr) : 0.0;
}

double Simulator::tx_gain_db(int port) const
{
    auto v = phy_attr(port == 0 ? "voltage0" : "voltage1", true, "hardwaregain");
    return v ? std::strtod(v->c_str(), nullptr) : 0.0;
}

int64_t Simulator::rx_lo_hz(int ch) const
{
    // The receive oscillators are output channels too, hence true for both; altvoltage0 and 1
    // serve receive, altvoltage2 and 3 transmit.
    auto v = ch == 0 ? phy_attr("altvoltage0", true, "RX1_LO_frequency")
                     : phy_attr("altvoltage1", true, "RX2_LO_frequency");
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

int64_t Simulator::tx_lo_hz(int port) const
{
    auto v = port == 0 ? phy_attr("altvoltage2", true, "TX1_LO_frequency")
                       : phy_attr("altvoltage3", true, "TX2_LO_frequency");
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

std::vector<JournalEntry> Simulator::journal() const
{
    return impl_->board.journal();
}

std::vector<RegWrite> Simulator::register_writes() const
{
    std::vector<RegWrite> out;
    // Keeps the journal's order but leaves out attribute entries and writes that ended with a
    // nonzero result; journal() still returns those.
    for (const JournalEntry& e : impl_->board.journal())
        if (e.kind == JournalKind::RegisterWrite && e.result == 0)
            out.push_back({e.address, e.value});
    return out;
}

size_t Simulator::journal_size() const
{
    return impl_->board.journal_size();
}

void Simulator::clear_journal()
{
    impl_->board.clear_journal();
}

void Simulator::set_faults(const Faults& faults)
{
    impl_->board.set_faults(faults);
}

Faults Simulator::faults() const
{
    return impl_->board.faults();
}

void Simulator::set_missing_phy(bool missing)
{
    impl_->board.set_missing_phy(missing);
}

void Simulator::set_refuse_attr_writes(bool refuse, std::vector<std::string> names, int err)
{
    impl_->board.set_refuse(refuse, std::move(names), err);
}

void Simulator::set_gps_report(const std::string& report)
{
    impl_->board.set_gps_report(report);
}

void Simulator::set_gps_fix(bool fix)
{
    impl_->board.set_gps_fix(fix);
}

void Simulator::set_time_format(int format)
{
    impl_->board.set_time_format(format);
}

void Simulator::set_pacing(Pacing pacing)
{
    impl_->board.set_pacing(pacing);
}

RxStats Simulator::rx_stats(int ch) const
{
    // The mask turns the channel into index 0 or 1, so 2 reads the counters of channel 0. The
    // counters are loaded one after another, so a copy taken while frames flow can mix slightly
    // different moments.
    const RxCounters& c = impl_->board.rx[ch & 1];
    RxStats s;
    s.frames = c.frames.load();
    s.zd_frames = c.zd.load();
    s.kd_frames = c.kd.load();
    s.fft_frames = c.fft.load();
    s.gps_frames = c.gps.load();
    s.dropped = c.dropped.load();
    s.bytes = c.bytes.load();
    s.refills = c.refills.load();
    s.early_ends = c.early_ends.load();
    s.opens = c.opens.load();
    return s;
}

TxStats Simulator::tx_stats(int port) const
{
    const TxCounters& c = impl_->board.tx[port & 1];
    TxStats s;
    s.pushes = c.pushes.load();
    s.bytes = c.bytes.load();
    s.opens = c.opens.load();
    return s;
}

uint64_t Simulator::connections() const
{
    return impl_->server.connections();
}

std::vector<TruthRecord> Simulator::truth() const
{
    return impl_->res.truth();
}

uint64_t Simulator::truth_count() const
{
    return impl_->res.truth_count();
}

void Simulator::clear_truth()
{
    impl_->res.clear_truth();
}

uint64_t Simulator::scene_epoch_ns() const
{
    return impl_->res.scene_cfg.epoch_ns;
}

// Longitude comes before latitude, and the sign becomes a letter. 52.0, 5.0 and 12 m give
// "12.0M1E005000000N52000000": three digits of longitude degrees, two of latitude degrees, then
// minutes with four decimals and no point.
std::string gps_report_for(double lat_deg, double lon_deg, double altitude_m)
{
    // Degrees and minutes in units of 1/10000 minute, rounded once so a
    // value such as 39.9 degrees gives 54.0000 minutes, not 53.9999.
    auto split = [](double deg, unsigned& d, unsigned& m, unsigned& frac) {
        // For 4.7625 degrees u is 2857500: 4 degrees, the remaining 457500 gives 45 minutes, and
        // 7500 is left as the fraction, so 45.7500 minutes.
        long long u = std::llround(std::fabs(deg) * 600000.0);
        d = static_cast<unsigned>(u / 600000);
        m = static_cast<unsigned>(u % 600000 / 10000);
        frac = static_cast<unsigned>(u % 10000);
    };
    unsigned lod, lom, lof, lad, lam, laf;
    split(lon_deg, lod, lom, lof);
    split(lat_deg, lad, lam, laf);
    char buf[64];
    // The modulo keeps the degree fields at their fixed width, on which the position of the later
    // digits depends.
    std::snprintf(buf, sizeof buf, "%.1fM1%c%03u%02u%04u%c%02u%02u%04u", altitude_m, lon_deg < 0 ? 'W' : 'E',
                  lod % 1000, lom, lof, lat_deg < 0 ? 'S' : 'N', lad % 100, lam, laf);
    return buf;
}

std::vector<Config::Carrier> Config::default_low_band_carriers()
{
    return {{3.6e6, -35}, {7.1e6, -28}, {9.6e6, -25}, {14.2e6, -40}, {21.3e6, -45}};
}

std::vector<vardo::scene::Aircraft> Config::default_aircraft()
{
    // Around the scene's default receiver position (52.0 N, 5.0 E): levels
    // from -10 dBFS (close) to -40 dBFS (about 10 dB above the -50 dBFS noise).
    std::vector<vardo::scene::Aircraft> v(4);
    // The squawk literals start with 0 because they are octal, one octal digit for each code
    // digit.
    struct Row {
        uint32_t icao;
        const char* callsign;
        double lat, lon, alt_ft, track, speed_kt, vrate, level, carrier;
        uint16_t squawk;
    } rows[] = {
        {0x484175, "KLM1023", 52.10, 5.10, 36000, 90, 450, 0, -10, 20e3, 01000},
        {0x3C6DD1, "DLH4AB", 51.80, 4.70, 24000, 45, 420, -1500, -20, -35e3, 02041},
        {0x400A1B, "BAW256", 52.40, 5.60, 38000, 270, 480, 0, -30, 5e3, 04257},
        {0x4CA7F2, "EZY81QT", 51.60, 5.30, 12000, 180, 300, 2000, -40, -60e3, 07001},
    };
    // The vector's size drives the loop, so it has to match the number of rows: a row added
    // without enlarging v is ignored, and a larger v would read past the table.
    for (size_t i = 0; i < v.size(); i++) {
        const Row& r = rows[i];
        v[i].icao = r.icao;
        v[i].callsign = r.callsign;
        v[i].lat_deg = r.lat;
        v[i].lon_deg = r.lon;
        v[i].altitude_ft = r.alt_ft;
        v[i].track_deg = r.track;
        v[i].ground_speed_kt = r.speed_kt;
        v[i].vertical_rate_fpm = r.vrate;
        v[i].level_dbfs = r.level;
        v[i].carrier_offset_hz = r.carrier;
        v[i].squawk = r.squawk;
    }
    return v;
}

}  // namespace vardo::sim
