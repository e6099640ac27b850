// vardo::sim: an in-process stand-in for the receiver board.
//
// The simulator is a TCP server on loopback that speaks the network protocol
// of libiio's "ip:" backend, so the unmodified libiio 0.24 client connects to
// it with "ip:127.0.0.1:PORT". Behind the protocol it emulates what the board's
// Linux drivers present:
//   - "adrv9002-phy": the transceiver (gains, ENSM modes, local oscillators) and
//     the FPGA register file reached through the text attribute "trov_reg";
//   - "axi-adrv9002-rx-lpc" / "axi-adrv9002-rx2-lpc": the receive DMA streams of
//     2112-byte frames (layout in frame_format.h), produced as the registers say;
//   - "axi-adrv9002-tx-lpc" / "axi-adrv9002-tx2-lpc": transmit DMA sinks.
//
// Every register and attribute write is recorded, in order, in a journal that
// tests compare against the write sequences the library must issue.
//
// Thread rules: every member function may be called from any thread at any
// time after construction, also while clients are connected and streaming,
// except that start() and stop() must not race each other. The destructor
// stops the server and joins every thread it started.
#ifndef VARDO_SIM_SIMULATOR_H
#define VARDO_SIM_SIMULATOR_H

#include "scene.h"  // the radio scene model (sim/scene), rendered into narrowband streams

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardo::sim {

// Port of a real board's iiod; the standalone program binds it by default.
inline constexpr uint16_t kDefaultPort = 30431;

// Real time: frames leave at the rate the registers imply and their time
// stamps follow the system clock. Fast: frames are produced as fast as the
// client takes them; time stamps follow the sample clock from the start time.
enum class Pacing {
    RealTime,
    Fast
};

// Fault injection. Counts are per buffer connection; 0 switches a fault off.
struct Faults {
    bool missing_phy = false;               // context description without "adrv9002-phy"
                                            // (applies to contexts created afterwards)
    bool refuse_attr_writes = false;        // attribute writes answered with -refuse_errno
    std::vector<std::string> refuse_attrs;  // only these attribute names; empty = all
    int refuse_errno = EACCES;
    uint32_t drop_every = 0;              // skip every Nth frame of a stream: an index gap
    uint32_t garbage_every = 0;           // after every Nth frame insert garbage_bytes bytes
    uint32_t garbage_bytes = 0;           //   of garbage (no sync word inside)
    uint64_t disconnect_after_bytes = 0;  // one shot: the next receive buffer connection
                                          // closes after this many stream bytes
    uint32_t cut_frame_after = 0;         // one shot: after N whole frames send the first
                                          // half of the next one, then close the connection
    uint32_t stall_every = 0;             // after every Nth frame send nothing (not even the
    uint32_t stall_ms = 0;                //   early-end line) for stall_ms milliseconds
};

// Replaces the radio scene on the narrowband channels of receive channel 0.
struct Replay {
    std::string iq_path;      // int16 I/Q little-endian at the narrowband rate,
                              // cut into 512-sample payloads, looped
    std::string frames_path;  // whole 2112-byte frames (the library's raw IQ
                              // recordings); sent as they are, looped
};

struct TruthRecord;

struct Config {
    std::string bind_address = "127.0.0.1";  // must be in 127.0.0.0/8 unless
    bool allow_non_loopback = false;         //   this is set
    uint16_t port = 0;                       // 0: ephemeral; read back with port()
    Pacing pacing = Pacing::RealTime;
    int time_format = 1;            // frame time stamp format 1..4 (frame_format.h)
    uint32_t idle_wait_ms = 100;    // a refill with no new bytes for this long is
                                    // ended early with the protocol's "0" line
    uint32_t max_refill_ms = 1000;  // and one that has sent bytes for this long:
                                    // a slow stream (a 23 kS/s channel fills
                                    // channel 0's 4 MB buffer in 46 s) still
                                    // returns, so the client sees its stop flag
    std::string gps_report = "50.0M1E116240000N39540000";
    bool gps_fix = true;               // false: the validity character becomes '0'
    double gps_period_s = 1.0;         // GPS_Info frame period; 0 = none
    bool honor_rx_switch = true;       // streams of receive channel c pause while
                                       // bit c of register 0x4210 is clear
    uint64_t seed = 1;                 // noise and scene randomness
    std::string journal_path;          // JSON lines of the journal; empty = none
    std::string truth_path;            // JSON lines of the ground truth; empty = none
    size_t truth_capacity = 1u << 18;  // records truth() keeps, the latest ones
                                       // (~44 MB; the file gets every record)
    // Called with every batch of truth records as the streams publish them
    // (on a stream thread, in order per stream; keep it short and do not
    // call this simulator from it). Empty: none.
    std::function<void(const TruthRecord*, size_t)> truth_sink;
    std::string tx_save_path[2];  // bytes pushed to transmit port 1 / 2; empty = none
    Replay replay;
    Faults faults;
    // The 1090 MHz radio scene, heard by every narrowband channel of receive
    // channel c that runs at the scene's 12 MS/s while bit c of the IF path
    // switch 0x4208 selects the RF path (power-on: both). The channel's RF
    // centre is the LO ("RX1_LO_frequency" / "RX2_LO_frequency") plus the
    // NCO offset, control word / 2^32 x the wideband rate (0x4244 / 0x4254);
    // transmissions 3 MHz or more from it are not heard. Every payload
    // carries the receiver noise of scene.noise_dbfs (narrowband channels
    // through the 3 MHz channel filter, wideband ones white), also with the
    // scene off. scene.epoch_ns = 0: the simulator's start time. To have
    // generated traffic, set aircraft = vardo::scene::make_traffic(...)
    // (traffic.h).
    bool scene_enabled = true;
    vardo::scene::Config scene;
    std::vector<vardo::scene::Aircraft> aircraft = default_aircraft();
    std::vector<vardo::scene::Transmission> transmissions;  // explicit test messages

    // Carriers of the low band (the below-30 MHz input), as the wideband
    // FFT of a receive channel shows them: bin k of an N-bin spectrum is at
    // centre + (k - N/2) fs / N, the centre being the wideband channel's
    // centre frequency (0x424C/0x4250, 0x425C/0x4260; the LO while none is
    // set) and fs its wideband rate (0x4244 / 0x4254); a carrier inside that span raises its bin (and, by the
    // window's main lobe, 6 dB less, the two beside it) to its level above
    // the -60 dB floor. No wideband rate loaded: no carriers.
    struct Carrier {
        double freq_hz = 0;
        double level_db = -30;  // in the spectrum's dB (floor -60)
    };
    std::vector<Carrier> low_band_carriers = default_low_band_carriers();

    // Four aircraft around the scene's receiver position, 20 dB apart from
    // strong to near the noise, with small carrier offsets.
    static std::vector<vardo::scene::Aircraft> default_aircraft();
    // A few stations of the shortwave bands: 3.6, 7.1, 9.6, 14.2 and
    // 21.3 MHz, from -25 to -45 dB.
    static std::vector<Carrier> default_low_band_carriers();
};

// GPS report text of the board's receiver for a position: altitude in
// metres, 'M', the validity character ('1' fix), E/W and three digits of
// longitude degrees, two of minutes and four of ten-thousandths of a minute,
// then N/S with two digits of latitude degrees and the same minute fields.
// gps_report_for(39.9, 116.4, 50) gives "50.0M1E116240000N39540000".
std::string gps_report_for(double lat_deg, double lon_deg, double altitude_m);

// One transmission heard by a narrowband stream (ground truth).
struct TruthRecord {
    int rx_channel = 0;        // receive channel of the stream
    int narrowband = 0;        // FPGA narrowband channel number (frame byte 13)
    double stream_sample = 0;  // leading edge of the first preamble pulse as a
                               // (fractional) sample index of the stream, the
                               // numbering of frame bytes 4-11
    uint64_t utc_ns = 0;       // the same instant, ns since 1970 UTC
    uint32_t icao = 0;
    int df = 0;  // downlink format
    uint8_t bytes[14] = {};
    int nbytes = 0;           // 7 or 14
    double level_dbfs = 0;    // flat-top pulse amplitude, 20 log10(A / 32767)
    double snr_db = 0;        // against the scene's noise level
    double baseband_hz = 0;   // carrier as heard in the channel
    bool overlapped = false;  // another transmission overlaps it
    // One receiver of a network (Config::scene.receiver.enabled; network.h).
    // utc_ns above is then the instant as this receiver stamps it: the true
    // arrival time plus its clock error, what its decoder should report.
    int receiver = 0;             // scene.receiver.id
    uint64_t tx_utc_ns = 0;       // true transmit instant, ns since 1970 UTC (rounded)
    uint64_t arrival_utc_ns = 0;  // true arrival at this receiver (rounded)
    double tx_s = 0;              // transmit instant, seconds after the scene epoch (exact)
    double delay_ns = 0;          // propagation delay, range / (c / 1.0003)
    double clock_error_ns = 0;    // utc_ns - true arrival: offset + wander + jitter
    double range_m = 0;           // aircraft to receiver, straight ECEF line
    // The sender at the transmit instant (every scheduled transmission; an
    // explicit one only when given a position): NaN latitude when unknown.
    double lat_deg = std::numeric_limits<double>::quiet_NaN();
    double lon_deg = 0;
    double altitude_ft = 0;  // barometric, as its messages carry it
    double height_m = 0;     // geometric, above the ellipsoid: what the range is from
};

// One journal entry. Register writes through "trov_reg" appear as
// RegisterWrite (the 16-hex-digit text) or RegisterSelect (the address text
// of a read); every other attribute write appears as AttributeWrite. A DMA
// buffer opened on a streaming device appears as BufferOpen, its end (the
// client's CLOSE, or its connection going away) as BufferClose; both name
// the device only.
enum class JournalKind {
    RegisterWrite,
    RegisterSelect,
    AttributeWrite,
    BufferOpen,
    BufferClose
};

struct JournalEntry {
    uint64_t seq = 0;    // 0, 1, 2, ... in the order the writes arrived
    int64_t utc_ns = 0;  // arrival time, ns since 1970-01-01 UTC
    JournalKind kind = JournalKind::AttributeWrite;
    uint32_t address = 0;   // register entries: the register address
    uint32_t value = 0;     // RegisterWrite: the value written
    std::string device;     // device name, e.g. "adrv9002-phy"
    std::string channel;    // channel id, e.g. "voltage0"; empty for a device attribute
    bool output = false;    // output channel
    std::string attribute;  // e.g. "hardwaregain" ("trov_reg" for register entries)
    std::string text;       // the value text as written, NUL and line end removed
    int result = 0;         // 0 = accepted, else the negative errno the client got
};

struct RegWrite {
    uint32_t address;
    uint32_t value;
    bool operator==(const RegWrite& o) const { return address == o.address && value == o.value; }
};

// State of one FPGA narrowband channel (numbers 0-7 feed receive channel 0,
// 8-15 receive channel 1), as latched from its registers.
struct NarrowbandState {
    bool on = false;            // 0x4284 last written 1 while this number was selected
    bool loaded = false;        // a nonzero sample rate was written to 0x4298
    uint32_t decimation = 0;    // 0x4288: exponent k, rate = wideband rate / 2^k
    uint32_t bandwidth = 0;     // 0x428C, Hz
    int32_t control_word = 0;   // 0x4290: NCO offset / wideband rate * 2^32
    uint32_t sample_rate = 0;   // 0x4298, Hz
    uint32_t coefficients = 0;  // number of 0x4294 writes since the number was selected
};

struct RxStats {
    uint64_t frames = 0;  // frames sent, every type
    uint64_t zd_frames = 0, kd_frames = 0, fft_frames = 0, gps_frames = 0;
    uint64_t dropped = 0;     // frames skipped by the drop fault
    uint64_t bytes = 0;       // stream bytes sent, garbage included
    uint64_t refills = 0;     // READBUF requests served
    uint64_t early_ends = 0;  // refills ended early with the "0" line
    uint64_t opens = 0;       // buffers opened on the device
};

struct TxStats {
    uint64_t pushes = 0;
    uint64_t bytes = 0;
    uint64_t opens = 0;
};

class Simulator {
public:
    explicit Simulator(Config config = Config());
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds, listens and starts the accept thread. False with a reason in
    // *error (if given) when the address is refused or the bind fails.
    bool start(std::string* error = nullptr);
    // Closes the listener and every connection, joins every thread. Idempotent.
    void stop();
    bool running() const;

    uint16_t port() const;    // bound port (valid after start)
    std::string uri() const;  // "ip:127.0.0.1:PORT"; libiio 0.24 writes into the
                              // string it gets, so pass it a writable copy

    // --- FPGA register file -------------------------------------------------
    uint32_t reg(uint32_t address) const;               // current value, 0 if never written
    void poke_reg(uint32_t address, uint32_t value);    // board-side change: applied with its
                                                        // effects but not journaled
    NarrowbandState narrowband(unsigned number) const;  // number 0..31

    // --- transceiver attributes -----------------------------------------------
    // Current text of an attribute of "adrv9002-phy", as a read returns it.
    std::optional<std::string> phy_attr(const std::string& channel, bool output,
                                        const std::string& attribute) const;
    double rx_gain_db(int ch) const;    // input voltage0 / voltage1 "hardwaregain"
    double tx_gain_db(int port) const;  // output voltage0 / voltage1 "hardwaregain"
    int64_t rx_lo_hz(int ch) const;     // RX1_LO_frequency / RX2_LO_frequency
    int64_t tx_lo_hz(int port) const;   // TX1_LO_frequency / TX2_LO_frequency

    // --- journal ------------------------------------------------------------
    std::vector<JournalEntry> journal() const;
    std::vector<RegWrite> register_writes() const;  // accepted RegisterWrite entries only
    size_t journal_size() const;
    void clear_journal();

    // --- faults and live settings ---------------------------------------------
    void set_faults(const Faults& faults);
    Faults faults() const;
    void set_missing_phy(bool missing);
    // Refuse attribute writes with -err: the named attributes, or all when empty.
    void set_refuse_attr_writes(bool refuse, std::vector<std::string> names = {}, int err = EACCES);
    void set_gps_report(const std::string& report);
    void set_gps_fix(bool fix);
    void set_time_format(int format);  // 1..4; others ignored
    void set_pacing(Pacing pacing);

    // --- statistics -----------------------------------------------------------
    RxStats rx_stats(int ch) const;    // receive channel 0 / 1
    TxStats tx_stats(int port) const;  // transmit port 1 / 2 as 0 / 1
    uint64_t connections() const;      // TCP connections accepted so far

    // --- radio scene and ground truth -------------------------------------------
    // Transmissions sent so far, in order: all of them, or the latest
    // truth_capacity when more were sent (truth_count() tells).
    std::vector<TruthRecord> truth() const;
    uint64_t truth_count() const;  // records published since start / clear_truth()
    void clear_truth();
    uint64_t scene_epoch_ns() const;  // wall time of scene sample 0

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vardo::sim

#endif
