#include "rx_stream.h"

#include "sim_resources.h"
#include "vardo_sim/frame_format.h"

#include "scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace vardo::sim {

namespace {

int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Real-time pacing hands out what is due every 5 ms: 200 chunks per second
// keep the syscall rate low while a 4 MiB refill still fills in about 85 ms
// at the 49.5 MB/s of a 12 MS/s narrowband channel.
constexpr int64_t kTickNs = 5000000;
// A source more than 0.5 s behind the clock (the client stopped refilling)
// skips ahead, as the DMA core overflows and drops when nobody reads it.
constexpr int64_t kMaxBacklogNs = 500000000;
// Bytes generated ahead of a send: enough for one tick of a 61.44 MS/s
// wideband stream (1.2 MB) and for large chunks in fast mode.
constexpr size_t kStageBytes = 4u << 20;
constexpr size_t kFastChunk = 1u << 20;

enum IndexSlot {
    kIdxZd = 0,
    kIdxKd,
    kIdxFft,
    kIdxGps
};

void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t to_bcd(int v)
{
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

}  // namespace

struct RxStream::State {
    State(Board& b, SimResources& r, int c) : board(b), res(r), ch(c) { }

    Board& board;
    SimResources& res;
    int ch;
    int64_t open_utc_ns = 0, open_mono_ns = 0;
    int64_t zone_offset_s = 0;  // local standard time minus UTC, as mktime sees it
    std::vector<uint8_t> stage;
    size_t head = 0, tail = 0;
    uint16_t idx[4] = {0, 0, 0, 0};
    uint64_t rng = 0;

    struct Nb {
        bool active = false;
        uint32_t gen = 0;
        double rate = 0;      // samples per second
        uint64_t sample = 0;  // first sample of the next frame
        int64_t next_ns = kNever;
        double centre_hz = 0;  // RF frequency the channel is tuned to
        bool rf = true;        // on the transceiver's RF path
        size_t replay_pos = 0;
        // scene samples rendered ahead: stream samples [block_first, +kSceneBlock)
        std::vector<int16_t> block;
        uint64_t block_first = kNoBlock;
        std::vector<vardo::scene::Truth> block_truth;
        size_t truth_next = 0;  // first record of block_truth not yet published
    } nb[8];
    static constexpr uint64_t kNoBlock = std::numeric_limits<uint64_t>::max();
    std::unique_ptr<vardo::scene::Scene> scene;
    uint64_t scene_base = 0;  // scene sample index of stream sample 0 (12 MS/s)
    std::vector<TruthRecord> truth_out;
    struct Kd {
        bool active = false;
        double rate = 0;
        uint64_t sample = 0;
        int64_t next_ns = kNever;
    } kd;
    struct Fft {
        bool active = false;
        int64_t period_ns = 0;
        uint64_t spectrum = 0;
        int64_t next_ns = kNever;
    } fft;
    int64_t gps_next_ns = 0;
    int64_t gps_period_ns = 0;
    int64_t vnow_ns = 0;  // stream time of the latest frame produced

    // settings refreshed at each refill when they changed
    uint64_t settings_gen = 0;
    int time_format = 1;
    bool fast = false;
    bool honor_rx_switch = true;
    int64_t idle_ns = 100000000;
    int64_t max_refill_ns = 1000000000;
    uint8_t gps_payload[64] = {};
    size_t gps_len = 0;
    Faults faults;
    std::vector<Config::Carrier> carriers;
    double fft_centre_hz = 0;  // the spectrum's centre and span, for the
    double fft_rate_hz = 0;    // carriers' place in it
    uint64_t frames_made = 0, frames_written = 0;
    uint64_t disconnect_left = 0;
    uint32_t cut_after = 0;
    bool cut_pending = false;
    int64_t stall_until = 0;

    // time stamp cache: the seconds bytes change once per second
    int64_t cached_sec = std::numeric_limits<int64_t>::min();
    int cached_fmt = 0;
    uint8_t cached_bytes[6] = {};

    uint64_t next_random()
    {
        // xorshift64*: a cheap per-frame choice of noise offset
        rng ^= rng >> 12;
        rng ^= rng << 25;
        rng ^= rng >> 27;
        return rng * 2685821657736338717ULL;
    }

    void refresh_settings()
    {
        const uint64_t gen = board.settings_generation();
        if (gen == settings_gen)
            return;
        settings_gen = gen;
        Config c = board.settings();
        time_format = c.time_format;
        fast = c.pacing == Pacing::Fast;
        honor_rx_switch = c.honor_rx_switch;
        idle_ns = static_cast<int64_t>(c.idle_wait_ms) * 1000000;
        if (idle_ns <= 0)
            idle_ns = 1000000;
        max_refill_ns = std::max<int64_t>(static_cast<int64_t>(c.max_refill_ms) * 1000000, idle_ns);
        faults = c.faults;
        carriers = c.low_band_carriers;
        std::string report = c.gps_report.substr(0, 28);
        // The validity character follows the first 'M' of the report.
        size_t m = report.find('M');
        if (m != std::string::npos && m + 1 < report.size())
            report[m + 1] = c.gps_fix ? '1' : '0';
        std::memset(gps_payload, 0, sizeof gps_payload);
        // The FPGA stores the report last character first.
        std::reverse_copy(report.begin(), report.end(), gps_payload);
        gps_len = report.size();
        int64_t period = static_cast<int64_t>(c.gps_period_s * 1e9);
        if (period != gps_period_ns) {
            gps_period_ns = period;
            gps_next_ns = period > 0 ? vnow_ns : kNever;
        }
    }

    bool rx_enabled() const { return !honor_rx_switch || (board.reg(reg::kRxSwitch) >> ch) & 1; }

    static int64_t sample_time(uint64_t s, double rate)
    {
        return static_cast<int64_t>(std::floor(static_cast<double>(s) * 1e9 / rate));
    }
    static uint64_t sample_at(int64_t t, double rate)
    {
        return t <= 0 ? 0 : static_cast<uint64_t>(std::ceil(static_cast<double>(t) * rate / 1e9));
    }

    // Re-reads the registers: which sources run and at what rate. anchor is
    // the stream time at which a source that starts now begins.
    bool refresh_sources(int64_t anchor, int64_t real)
    {
        const bool rx_on = rx_enabled();
        const uint32_t wide = board.reg(ch == 0 ? reg::kKdRate0 : reg::kKdRate1);
        const int64_t lo = board.rx_lo(ch);
        // The wideband FFT is centred on the wideband channel's centre
        // frequency as the host set it (0x424C/0x4250, 0x425C/0x4260: high
        // and low words; for the low band the LO stays where it was);
        // without one, on the LO.
        const uint64_t kd_centre = static_cast<uint64_t>(board.reg(ch == 0 ? 0x424C : 0x425C) & 0xFFFF)
                << 32 |
            board.reg(ch == 0 ? 0x4250 : 0x4260);
        fft_centre_hz = kd_centre ? static_cast<double>(kd_centre) : static_cast<double>(lo);
        fft_rate_hz = wide;
        // The RF path: with bit ch of the IF path switch clear the channel
        // digitises the below-30 MHz input, where 1090 MHz is not.
        const bool rf = (board.reg(reg::kIfPath) >> ch) & 1;
        bool any = false;
        for (unsigned i = 0; i < 8; i++) {
            const NarrowbandLatch& l = board.latch(8 * static_cast<unsigned>(ch) + i);
            Nb& n = nb[i];
            uint32_t gen = l.generation.load(std::memory_order_relaxed);
            bool on =
                rx_on && l.on.load(std::memory_order_relaxed) && l.loaded.load(std::memory_order_relaxed);
            // The narrowband decimator runs on the wideband sample clock:
            // rate = wideband rate / 2^k; without a wideband rate loaded the
            // channel's own sample-rate register is all there is.
            double rate = 0;
            uint32_t k = l.decimation.load(std::memory_order_relaxed);
            if (wide > 0 && k < 32)
                rate = static_cast<double>(wide) / static_cast<double>(1u << k);
            else
                rate = l.sample_rate.load(std::memory_order_relaxed);
            if (rate < 1.0)
                on = false;
            if (on && (!n.active || gen != n.gen || rate != n.rate)) {
                n.rate = rate;
                n.gen = gen;
                n.sample = sample_at(anchor, rate);
                n.next_ns = sample_time(n.sample, rate);
                n.block_first = kNoBlock;
            }
            // The channel hears LO + NCO offset; the NCO offset is the control
            // word as a fraction 1/2^32 of the wideband sample rate.
            double cw = static_cast<double>(l.control_word.load(std::memory_order_relaxed));
            double centre = static_cast<double>(lo) + cw / 4294967296.0 * static_cast<double>(wide);
            if (centre != n.centre_hz || rf != n.rf) {
                n.centre_hz = centre;
                n.rf = rf;
                n.block_first = kNoBlock;  // retuned: render afresh
            }
            if (on && !fast && n.next_ns < real - kMaxBacklogNs)
                skip_ahead(n.sample, n.next_ns, rate, real, kIdxZd);
            if (!on)
                n.next_ns = kNever;
            n.active = on;
            any = any || on;
        }
        {
            bool on = rx_on && wide > 0 && ((board.reg(reg::kKdSwitch) >> ch) & 1);
            double rate = static_cast<double>(wide);
            if (on && (!kd.active || rate != kd.rate)) {
                kd.rate = rate;
                kd.sample = sample_at(anchor, rate);
                kd.next_ns = sample_time(kd.sample, rate);
            }
            if (on && !fast && kd.next_ns < real - kMaxBacklogNs)
                skip_ahead(kd.sample, kd.next_ns, rate, real, kIdxKd);
            if (!on)
                kd.next_ns = kNever;
            kd.active = on;
            any = any || on;
        }
        {
            bool on = rx_on && ((board.reg(reg::kFftSwitch) >> ch) & 1);
            uint32_t ms = board.reg(reg::kFftPeriod);
            int64_t period = static_cast<int64_t>(ms == 0 ? 10 : std::min<uint32_t>(ms, 100000)) * 1000000;
            if (on && (!fft.active || period != fft.period_ns)) {
                fft.period_ns = period;
                fft.next_ns = anchor;
            }
            if (on && !fast && fft.next_ns < real - kMaxBacklogNs)
                fft.next_ns = real;
            if (!on)
                fft.next_ns = kNever;
            fft.active = on;
            any = any || on;
        }
        if (gps_period_ns > 0 && !fast && gps_next_ns < real - kMaxBacklogNs)
            gps_next_ns = real;
        return any;
    }

    void skip_ahead(uint64_t& sample, int64_t& next_ns, double rate, int64_t real, int slot)
    {
        uint64_t target = sample_at(real, rate);
        uint64_t frames = (target - sample) / VARDO_PAYLOAD_SAMPLES;
        sample += frames * VARDO_PAYLOAD_SAMPLES;
        next_ns = sample_time(sample, rate);
        idx[slot] = static_cast<uint16_t>(idx[slot] + frames);
        board.rx[ch].dropped.fetch_add(frames, std::memory_order_relaxed);
    }

    void stamp(uint8_t* f, int64_t stream_ns)
    {
        const int64_t utc = open_utc_ns + stream_ns;
        int64_t sec = utc / 1000000000;
        uint32_t ns = static_cast<uint32_t>(utc % 1000000000);
        f[kOffTimeFormat] = static_cast<uint8_t>(time_format);
        put_u32(f + kOffNanos, ns);
        if (sec != cached_sec || time_format != cached_fmt) {
            cached_sec = sec;
            cached_fmt = time_format;
            uint8_t* b = cached_bytes;
            std::memset(b, 0, 6);
            if (time_format == 1 || time_format == 2) {
                time_t t =
                    static_cast<time_t>(sec + zone_offset_s - (time_format == 2 ? kBoardZoneSeconds : 0));
                struct tm tm;
                gmtime_r(&t, &tm);
                if (time_format == 1) {
                    int yday = tm.tm_yday + 1;
                    b[0] = to_bcd(tm.tm_year % 100);
                    b[1] = to_bcd(yday % 100);
                    b[2] = to_bcd(yday / 100);
                    b[3] = to_bcd(tm.tm_hour);
                    b[4] = to_bcd(tm.tm_min);
                    b[5] = to_bcd(tm.tm_sec);
                } else {
                    b[0] = static_cast<uint8_t>(tm.tm_year - 100);
                    b[1] = static_cast<uint8_t>(tm.tm_mon + 1);
                    b[2] = static_cast<uint8_t>(tm.tm_mday);
                    b[3] = static_cast<uint8_t>(tm.tm_hour);
                    b[4] = static_cast<uint8_t>(tm.tm_min);
                    b[5] = static_cast<uint8_t>(tm.tm_sec);
                }
            } else if (time_format == 3) {
                put_u32(b, static_cast<uint32_t>(sec));
            } else {
                uint64_t s2000 = static_cast<uint64_t>(sec - kEpoch2000);
                for (int i = 0; i < 6; i++)
                    b[i] = static_cast<uint8_t>(s2000 >> (8 * i));
            }
        }
        std::memcpy(f + kOffTime, cached_bytes, 6);
    }

    uint8_t* begin_frame(uint8_t type, uint8_t sub, int slot, int64_t t, uint64_t first)
    {
        uint8_t* f = stage.data() + tail;
        std::memset(f, 0, VARDO_FRAME_HEADER_BYTES);
        put_u32(f, VARDO_FRAME_SYNC);
        put_u64(f + 4, first);
        f[kOffType] = type;
        f[kOffNarrowband] = sub;
        f[kOffChannel] = static_cast<uint8_t>(ch);
        put_u16(f + kOffIndex, idx[slot]);
        stamp(f, t);
        return f;
    }

    // Accounts one generated frame: applies drop, garbage, stall and cut
    // faults; returns false when the frame is dropped (not kept in stage).
    bool finish_frame(int slot, uint64_t& per_type)
    {
        idx[slot]++;
        frames_made++;
        RxCounters& c = board.rx[ch];
        if (faults.drop_every && frames_made % faults.drop_every == 0) {
            c.dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (cut_after && frames_written == cut_after) {
            tail += VARDO_FRAME_BYTES / 2;  // half a frame, then the link drops
            cut_pending = true;
            return true;
        }
        tail += VARDO_FRAME_BYTES;
        frames_written++;
        per_type++;
        c.frames.fetch_add(1, std::memory_order_relaxed);
        if (faults.garbage_every && faults.garbage_bytes && frames_written % faults.garbage_every == 0) {
            size_t n = std::min<size_t>(faults.garbage_bytes, stage.size() - tail);
            for (size_t i = 0; i < n; i++) {
                uint8_t g = static_cast<uint8_t>(next_random() >> 56);
                stage[tail + i] = g == 0xF6 ? 0x5A : g;  // never the sync word's first byte
            }
            tail += n;
        }
        if (faults.stall_every && faults.stall_ms && frames_written % faults.stall_every == 0)
            stall_until = mono_ns() + static_cast<int64_t>(faults.stall_ms) * 1000000;
        return true;
    }

    // Wideband noise, and the narrowband channel floor.
    void fill_noise(uint8_t* payload)
    {
        size_t off = static_cast<size_t>(next_random() % SimResources::kNoiseSamples);
        std::memcpy(payload, res.noise.data() + 2 * off, VARDO_PAYLOAD_BYTES);
    }
    void fill_channel_noise(uint8_t* payload)
    {
        size_t off = static_cast<size_t>(next_random() % SimResources::kNoiseSamples);
        std::memcpy(payload, res.scene_noise.data() + 2 * off, VARDO_PAYLOAD_BYTES);
    }

    // One payload of the radio scene: the signals as the scene renders them
    // for this channel's tuning, plus receiver noise from the table.
    void fill_scene(Nb& n, int number, uint8_t* payload)
    {
        if (n.block_first == kNoBlock || n.sample < n.block_first ||
            n.sample + VARDO_PAYLOAD_SAMPLES > n.block_first + kSceneBlock) {
            n.block_first = n.sample;
            n.block_truth.clear();
            n.truth_next = 0;
            // Receiver noise from the table, then the transmissions added
            // where they are: the signal work is proportional to the air
            // time of the traffic, not to the sample rate.
            int16_t* b = n.block.data();
            size_t off = static_cast<size_t>(next_random() % SimResources::kNoiseSamples);
            std::memcpy(b, res.scene_noise.data() + 2 * off, 2 * kSceneBlock * sizeof(int16_t));
            scene->add_signals(scene_base + n.sample, n.centre_hz - 1090e6, b, kSceneBlock, &n.block_truth);
        }
        std::memcpy(payload, n.block.data() + 2 * (n.sample - n.block_first), VARDO_PAYLOAD_BYTES);
        // Publish the truth of the transmissions that start in this payload.
        const double end = static_cast<double>(scene_base + n.sample + VARDO_PAYLOAD_SAMPLES);
        truth_out.clear();
        while (n.truth_next < n.block_truth.size() && n.block_truth[n.truth_next].sample < end) {
            const vardo::scene::Truth& t = n.block_truth[n.truth_next++];
            TruthRecord r;
            r.rx_channel = ch;
            r.narrowband = number;
            r.stream_sample = t.sample - static_cast<double>(scene_base);
            r.utc_ns = t.time_ns;
            r.icao = t.icao;
            r.df = t.df;
            std::memcpy(r.bytes, t.bytes, sizeof r.bytes);
            r.nbytes = t.nbytes;
            r.level_dbfs = t.level_dbfs;
            r.snr_db = t.level_dbfs - res.scene_noise_dbfs;
            r.baseband_hz = t.baseband_hz;
            r.overlapped = t.overlapped;
            r.receiver = static_cast<int>(res.scene_cfg.receiver.id);
            r.tx_s = t.tx_s;
            r.delay_ns = t.delay_ns;
            r.clock_error_ns = t.clock_error_ns;
            r.range_m = t.range_m;
            r.tx_utc_ns = res.scene_cfg.epoch_ns + static_cast<uint64_t>(std::llround(t.tx_s * 1e9));
            r.arrival_utc_ns = static_cast<uint64_t>(static_cast<int64_t>(res.scene_cfg.epoch_ns) +
                                                     std::llround(t.tx_s * 1e9 + t.delay_ns));
            r.lat_deg = t.lat_deg;
            r.lon_deg = t.lon_deg;
            r.altitude_ft = t.altitude_ft;
            r.height_m = t.height_m;
            truth_out.push_back(r);
        }
        if (!truth_out.empty())
            res.publish_truth(truth_out.data(), truth_out.size());
    }

    void emit_narrowband(unsigned i)
    {
        Nb& n = nb[i];
        uint8_t* f = stage.data() + tail;
        uint64_t dummy = 0;
        if (ch == 0 && !res.replay_frames.empty()) {
            // Raw recordings of the library itself: whole frames as recorded.
            std::memcpy(f, res.replay_frames.data() + n.replay_pos, VARDO_FRAME_BYTES);
            n.replay_pos = (n.replay_pos + VARDO_FRAME_BYTES) % res.replay_frames.size();
        } else {
            begin_frame(kZdDdc, static_cast<uint8_t>(8 * ch + i), kIdxZd, n.next_ns, n.sample);
            uint8_t* payload = f + VARDO_FRAME_HEADER_BYTES;
            if (ch == 0 && !res.replay_iq.empty()) {
                std::memcpy(payload, res.replay_iq.data() + n.replay_pos, VARDO_PAYLOAD_BYTES);
                n.replay_pos = (n.replay_pos + VARDO_PAYLOAD_BYTES) % res.replay_iq.size();
            } else if (scene && n.rf && std::fabs(n.rate - res.scene_cfg.sample_rate_hz) < 1e-3) {
                fill_scene(n, static_cast<int>(8 * ch + i), payload);
            } else {
                fill_channel_noise(payload);
            }
        }
        n.sample += VARDO_PAYLOAD_SAMPLES;
        vnow_ns = std::max(vnow_ns, n.next_ns);
        n.next_ns = sample_time(n.sample, n.rate);
        if (finish_frame(kIdxZd, dummy))
            board.rx[ch].zd.fetch_add(1, std::memory_order_relaxed);
    }

    void emit_wideband()
    {
        uint8_t* f = begin_frame(kKdDdc, 0, kIdxKd, kd.next_ns, kd.sample);
        fill_noise(f + VARDO_FRAME_HEADER_BYTES);
        kd.sample += VARDO_PAYLOAD_SAMPLES;
        vnow_ns = std::max(vnow_ns, kd.next_ns);
        kd.next_ns = sample_time(kd.sample, kd.rate);
        uint64_t dummy = 0;
        if (finish_frame(kIdxKd, dummy))
            board.rx[ch].kd.fetch_add(1, std::memory_order_relaxed);
    }

    // The low band's carriers into the bins [first, first + 1024) of a
    // spectrum of n bins.
    void add_carriers(uint8_t* payload, size_t first, uint32_t n)
    {
        if (fft_rate_hz <= 0)
            return;
        for (const Config::Carrier& c : carriers) {
            const double bin = (c.freq_hz - fft_centre_hz) / fft_rate_hz * n + n / 2.0;
            const long centre = std::lround(bin);
            for (long k = centre - 1; k <= centre + 1; ++k) {
                if (k < static_cast<long>(first) || k >= static_cast<long>(first + kFftBinsPerFrame))
                    continue;
                const double db = c.level_db - (k == centre ? 0.0 : 6.0);
                const long v = std::lround(32768.0 + db * 100.0);
                const uint16_t u = static_cast<uint16_t>(std::max(0L, std::min(65535L, v)));
                uint8_t* p = payload + 2 * (k - static_cast<long>(first));
                const uint16_t old = static_cast<uint16_t>(p[0] | p[1] << 8);
                if (u > old) {
                    p[0] = static_cast<uint8_t>(u & 0xFF);
                    p[1] = static_cast<uint8_t>(u >> 8);
                }
            }
        }
    }

    // One spectrum: length / 1024 frames (at least one), all stamped with
    // the spectrum's time. Returns false when stage has no room for it.
    bool emit_spectrum()
    {
        uint32_t len = board.reg(reg::kFftLength);
        if (len == 0)
            len = 32768;
        len = std::min<uint32_t>(std::max<uint32_t>(len, kFftBinsPerFrame), 1u << 16);
        uint32_t frames = len / kFftBinsPerFrame;
        if (stage.size() - tail < frames * (VARDO_FRAME_BYTES + faults.garbage_bytes))
            return false;
        uint8_t window = static_cast<uint8_t>(board.reg(reg::kFftWindow));
        for (uint32_t k = 0; k < frames && !cut_pending; k++) {
            uint8_t* f = begin_frame(kKdFft, window, kIdxFft, fft.next_ns, 0);
            put_u32(f + 4, k * static_cast<uint32_t>(kFftBinsPerFrame));
            put_u32(f + 8, static_cast<uint32_t>(fft.spectrum));
            size_t off = static_cast<size_t>(next_random() % SimResources::kNoiseSamples);
            std::memcpy(f + VARDO_FRAME_HEADER_BYTES, res.spectrum.data() + off, VARDO_PAYLOAD_BYTES);
            add_carriers(f + VARDO_FRAME_HEADER_BYTES, k * kFftBinsPerFrame, len);
            uint64_t dummy = 0;
            if (finish_frame(kIdxFft, dummy))
                board.rx[ch].fft.fetch_add(1, std::memory_order_relaxed);
        }
        fft.spectrum++;
        vnow_ns = std::max(vnow_ns, fft.next_ns);
        fft.next_ns += fft.period_ns;
        return true;
    }

    void emit_gps()
    {
        uint8_t* f = begin_frame(kGpsInfo, 0, kIdxGps, gps_next_ns, 0);
        std::memset(f + VARDO_FRAME_HEADER_BYTES, 0, VARDO_PAYLOAD_BYTES);
        std::memcpy(f + VARDO_FRAME_HEADER_BYTES, gps_payload, gps_len);
        vnow_ns = std::max(vnow_ns, gps_next_ns);
        gps_next_ns += gps_period_ns;
        uint64_t dummy = 0;
        if (finish_frame(kIdxGps, dummy))
            board.rx[ch].gps.fetch_add(1, std::memory_order_relaxed);
    }

    // Generates every frame due by `limit` (stream ns) in time order, until
    // `want` bytes are staged, a stall or cut fault fires, or stage is full.
    void produce(int64_t limit, size_t want)
    {
        const size_t frame_room = VARDO_FRAME_BYTES + faults.garbage_bytes;
        while (tail - head < want && !cut_pending && stall_until == 0) {
            if (stage.size() - tail < frame_room) {
                if (head == 0)
                    return;
                std::memmove(stage.data(), stage.data() + head, tail - head);
                tail -= head;
                head = 0;
                continue;
            }
            int best = -1;  // 0-7 narrowband, 8 wideband, 9 fft, 10 gps
            int64_t t = kNever;
            for (int i = 0; i < 8; i++)
                if (nb[i].next_ns < t) {
                    t = nb[i].next_ns;
                    best = i;
                }
            if (kd.next_ns < t) {
                t = kd.next_ns;
                best = 8;
            }
            if (fft.next_ns < t) {
                t = fft.next_ns;
                best = 9;
            }
            if (gps_period_ns > 0 && gps_next_ns < t) {
                t = gps_next_ns;
                best = 10;
            }
            if (best < 0 || t > limit)
                return;
            if (best < 8)
                emit_narrowband(static_cast<unsigned>(best));
            else if (best == 8)
                emit_wideband();
            else if (best == 9) {
                if (!emit_spectrum())
                    return;
            } else
                emit_gps();
        }
    }
};

RxStream::RxStream(Board& board, SimResources& res, int channel)
    : st_(std::make_unique<State>(board, res, channel))
{
    State& s = *st_;
    s.open_mono_ns = mono_ns();
    s.open_utc_ns = utc_now_ns();
    if (res.scene_enabled) {
        // Stream sample 0 falls on the scene's 12 MS/s grid, at a multiple of
        // 3 samples (250 ns) so the stream's start is a whole nanosecond.
        const int64_t epoch = static_cast<int64_t>(res.scene_cfg.epoch_ns);
        if (s.open_utc_ns >= epoch) {
            const double rate = res.scene_cfg.sample_rate_hz;
            uint64_t base = static_cast<uint64_t>(static_cast<double>(s.open_utc_ns - epoch) * rate / 1e9);
            base -= base % 3;
            s.scene_base = base;
            s.open_utc_ns =
                epoch + static_cast<int64_t>(std::llround(static_cast<double>(base) * 1e9 / rate));
        } else {
            s.open_utc_ns = epoch;  // a scene that starts in the future: stamps from its start
        }
        s.scene = std::make_unique<vardo::scene::Scene>(res.scene_cfg, res.aircraft);
        for (const auto& t : res.transmissions)
            s.scene->add(t);
        for (auto& n : s.nb) {
            n.block.resize(2 * kSceneBlock);
            n.block_truth.reserve(64);
        }
        s.truth_out.reserve(64);
    }
    // Offset of local standard time as mktime(tm_isdst = 0) applies it, so
    // calendar time stamps decode back to the exact instant.
    time_t now = static_cast<time_t>(s.open_utc_ns / 1000000000);
    struct tm g;
    gmtime_r(&now, &g);
    g.tm_isdst = 0;
    s.zone_offset_s = static_cast<int64_t>(now) - static_cast<int64_t>(mktime(&g));
    s.stage.resize(kStageBytes + VARDO_FRAME_BYTES);
    s.rng = 0x9E3779B97F4A7C15ULL ^ (board.settings().seed * 0x100000001B3ULL) ^
        static_cast<uint64_t>(channel + 1);
    s.disconnect_left = board.take_disconnect_after_bytes();
    s.cut_after = board.take_cut_frame_after();
    s.refresh_settings();
    s.gps_next_ns = s.gps_period_ns > 0 ? 0 : kNever;
}

RxStream::~RxStream() = default;

bool RxStream::serve_refill(Socket& sock, size_t bytes, const std::string& mask,
                            const std::atomic<bool>& stop)
{
    State& s = *st_;
    s.refresh_settings();
    RxCounters& c = s.board.rx[s.ch];
    c.refills.fetch_add(1, std::memory_order_relaxed);

    size_t remaining = bytes;
    bool first = true;
    int64_t last_progress = mono_ns();
    const int64_t refill_start = last_progress;
    for (;;) {
        if (stop.load())
            return false;
        const int64_t now = mono_ns();
        const int64_t real = now - s.open_mono_ns;
        if (s.stall_until != 0 && now >= s.stall_until) {
            s.stall_until = 0;
            last_progress = now;  // the stall is not idleness
        }
        if (s.stall_until == 0 && !s.cut_pending) {
            bool any = s.refresh_sources(s.fast ? s.vnow_ns : real, real);
            int64_t limit = (s.fast && any) ? kNever : real;
            size_t want = s.fast ? std::min(remaining, kFastChunk) : kStageBytes;
            s.produce(limit, want);
        }
        size_t avail = s.tail - s.head;
        if (avail > 0) {
            size_t n = std::min(avail, remaining);
            if (s.disconnect_left)
                n = std::min<uint64_t>(n, s.disconnect_left);
            char line[48];
            int len = std::snprintf(line, sizeof line, "%zu\n", n);
            struct iovec iov[3];
            int k = 0;
            iov[k++] = {line, static_cast<size_t>(len)};
            std::string mask_line;
            if (first) {
                // The mask line follows the first count of every READBUF only.
                mask_line = mask + "\n";
                iov[k++] = {&mask_line[0], mask_line.size()};
            }
            iov[k++] = {s.stage.data() + s.head, n};
            if (!sock.writev_all(iov, k))
                return false;
            first = false;
            s.head += n;
            if (s.head == s.tail)
                s.head = s.tail = 0;
            remaining -= n;
            c.bytes.fetch_add(n, std::memory_order_relaxed);
            last_progress = mono_ns();
            if (s.disconnect_left) {
                s.disconnect_left -= n;
                if (s.disconnect_left == 0)
                    return false;  // fault: the link drops here
            }
            if (remaining == 0)
                return true;
            if (s.fast)
                continue;
            if (mono_ns() - refill_start >= s.max_refill_ns) {
                c.early_ends.fetch_add(1, std::memory_order_relaxed);
                return sock.write_str("0\n");  // a long refill returns what it has
            }
        } else if (s.cut_pending) {
            return false;  // the cut frame is out: drop the link
        } else if (s.stall_until == 0 &&
                   (now - last_progress >= s.idle_ns || (!first && now - refill_start >= s.max_refill_ns))) {
            // Nothing to send for the idle wait, or a stream that has filled
            // part of the buffer for the longest refill: end this refill
            // early so the client's refill returns and its stop flag gets a
            // look.
            c.early_ends.fetch_add(1, std::memory_order_relaxed);
            return sock.write_str("0\n");
        }
        // Wait for the next tick, the end of a stall or the idle deadline,
        // watching the socket: a client that closes it (a cancelled
        // buffer) ends the stream at once.
        int64_t wake = mono_ns() + kTickNs;
        if (s.stall_until != 0)
            wake = std::min(wake, s.stall_until);
        else if (avail == 0)
            wake = std::min(wake, last_progress + s.idle_ns);
        int64_t d = wake - mono_ns();
        if (d > 0 && sock.peer_closed(static_cast<int>((d + 999999) / 1000000)))
            return false;
    }
}

}  // namespace vardo::sim
