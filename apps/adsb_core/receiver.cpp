/*
 * Turns record text into aircraft table updates and output for the sinks. feed and finish store
 * the caller's clocks and run the reader, whose callbacks on_mode_s and on_gps update the table
 * and append to beast_, sbs_ and raw_; flush then empties those buffers into the sinks.
 * apply_result skips the reader and starts at the decoder. raw_line formats one decoded message
 * and touches no Receiver state.
 */
#include "receiver.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "DataOutputFormats.h"
#include "modes_decode.h"
#include "sbs.h"

namespace vardo {
namespace adsb {

// Both callbacks capture this, so the object must stay at one address for as long as reader_ may
// call them.
Receiver::Receiver(Sinks sinks)
    : sinks_(std::move(sinks)),
      reader_([this](const ModeSRecord& r, const std::string& p) { on_mode_s(r, p); },
              [this](const GpsRecord& g, const std::string& p) { on_gps(g, p); })
{
}

void Receiver::feed(const char* text, size_t n, double mono, double wall)
{
    // The clocks are set before the reader runs because on_mode_s reads them for each message of
    // the chunk.
    mono_ = mono;
    wall_ = wall;
    reader_.feed(text, n);
    flush();
}

void Receiver::finish(double mono, double wall)
{
    mono_ = mono;
    wall_ = wall;
    reader_.finish();
    flush();
}

void Receiver::apply_result(const uint8_t* msg, int len, double mono, double wall)
{
    mono_ = mono;
    wall_ = wall;
    const Message m = decode_message(msg, len);
    // No record means no time of day to observe, so the time comes from now(), which leaves the
    // clock const.
    const double t = clock_.now(mono, wall);
    const AircraftTable::Result res = table_.apply_result(m, t);
    if (sinks_.sbs && res.aircraft)
        sbs_ += sbs_line(m, *res.aircraft, res.new_position, t, wall);
    flush();
}

void Receiver::flush()
{
    // A buffer is cleared even when its sink is unset. The sink receives a reference to the
    // member, so it must copy what it wants to keep beyond the call.
    if (!beast_.empty()) {
        if (sinks_.beast)
            sinks_.beast(beast_);
        beast_.clear();
    }
    if (!sbs_.empty()) {
        if (sinks_.sbs)
            sinks_.sbs(sbs_);
        sbs_.clear();
    }
    if (!raw_.empty()) {
        if (sinks_.raw)
            sinks_.raw(raw_);
        raw_.clear();
    }
}

size_t Receiver::expire(double mono, double wall, double max_age)
{
    // Ages are measured on the stream clock that also stamps the messages, not on wall directly.
    return table_.expire(clock_.now(mono, wall), max_age);
}

uint64_t Receiver::not_used() const
{
    const auto& c = table_.counts();
    // Short records return before the table sees them, so they are added here separately.
    return c.bad_crc + c.bad_length + c.unsupported + c.unknown_address + short_records_;
}

void Receiver::on_gps(const GpsRecord& g, const std::string& packet)
{
    table_.set_receiver(g.lat, g.lon);
    if (sinks_.beast)
        beast_ += packet_to_escape_format(packet);
    if (sinks_.raw) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "GPS receiver %.6f %.6f %d m\n", g.lat, g.lon, g.alt_m);
        raw_ += buf;
    }
}

void Receiver::on_mode_s(const ModeSRecord& r, const std::string& packet)
{
    if (sinks_.beast)
        beast_ += packet_to_escape_format(packet);
    // Short records are still forwarded to Beast and still observed by the clock; the length test
    // comes after both.
    const double t = clock_.observe(r.time_of_day(), mono_, wall_);
    if (r.len != 7 && r.len != 14) {
        ++short_records_;
        return;
    }
    const Message m = decode_message(r.msg, r.len);
    const AircraftTable::Result res = table_.apply(m, t, r.level);
    if (sinks_.update)
        sinks_.update(res, r.level, t);
    if (sinks_.raw)
        raw_ += raw_line(m, r, t);
    if (sinks_.sbs && res.aircraft) {
        const std::string line = sbs_line(m, *res.aircraft, res.new_position, t, wall_);
        sbs_ += line;
    }
}

std::string raw_line(const Message& m, const ModeSRecord& r, double utc)
{
    std::string s;
    char buf[160];
    const double whole = std::floor(utc);
    const time_t tt = static_cast<time_t>(whole);
    struct tm tm;
    gmtime_r(&tt, &tm);
    // The 0.5 floor keeps log10 away from zero: level 0 prints -54.2, level 255 prints 0.0.
    const double level = std::max<double>(r.level, 0.5) / 255.0;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d %6.1f ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((utc - whole) * 1e6), 20.0 * std::log10(level));
    s += buf;
    for (int i = 0; i < r.len; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", r.msg[i]);
        s += buf;
    }
    // Fourteen blanks stand in for the seven absent bytes, so the DF column lines up with 14-byte
    // messages.
    if (r.len == 7)
        s += "              ";
    // A DF17 with bad parity shows address 000000, because decode_message returns before setting
    // icao.
    std::snprintf(buf, sizeof buf, " DF%-2d %06X", m.df, static_cast<unsigned>(m.icao));
    s += buf;
    switch (m.status) {
    case DecodeStatus::BadCrc:
        s += " bad-parity\n";
        return s;
    case DecodeStatus::BadLength:
        s += " bad-length\n";
        return s;
    case DecodeStatus::Unsupported:
        s += " not-decoded\n";
        return s;
    case DecodeStatus::Ok:
        break;
    }
    if (m.tc)
        s += " TC" + std::to_string(m.tc);
    if (m.has_callsign) {
        // Trims a copy, leaving the message's padded callsign intact.
        std::string cs(m.callsign);
        while (!cs.empty() && cs.back() == ' ')
            cs.pop_back();
        s += " ident " + cs + " cat " + m.category;
    }
    if (m.has_squawk) {
        // Octal with leading zeros gives the four squawk digits: 0xFC0 prints 7700.
        std::snprintf(buf, sizeof buf, " squawk %04o", m.squawk);
        s += buf;
    }
    if (m.has_alt_baro)
        s += " alt " + std::to_string(m.alt_baro_ft);
    if (m.has_alt_geom)
        s += " gnss-alt " + std::to_string(m.alt_geom_ft);
    if (m.has_cpr) {
        std::snprintf(buf, sizeof buf, " cpr-%s-%s %u %u", m.cpr_surface ? "surface" : "airborne",
                      m.cpr_odd ? "odd" : "even", m.cpr_lat, m.cpr_lon);
        s += buf;
    }
    if (m.has_ground_speed) {
        std::snprintf(buf, sizeof buf, " gs %.1f", m.ground_speed_kt);
        s += buf;
    }
    if (m.has_track) {
        std::snprintf(buf, sizeof buf, " track %.2f", m.track_deg);
        s += buf;
    }
    if (m.has_airspeed) {
        std::snprintf(buf, sizeof buf, " %s %.0f", m.airspeed_true ? "tas" : "ias", m.airspeed_kt);
        s += buf;
    }
    if (m.has_heading) {
        std::snprintf(buf, sizeof buf, " heading %.2f", m.heading_deg);
        s += buf;
    }
    if (m.has_vrate)
        s += std::string(m.vrate_geometric ? " gnss-rate " : " baro-rate ") + std::to_string(m.vrate_fpm);
    // Airborne (0) and unknown (-1) both print nothing.
    if (m.on_ground == 1)
        s += " ground";
    if (m.address_from_parity)
        s += " (address/parity)";
    s += '\n';
    return s;
}

}  // namespace adsb
}  // namespace vardo
