// The simulated board's state behind the protocol: transceiver attributes,
// the FPGA register file with the narrowband channel latches, the journal of
// writes, the live settings and faults, and the stream counters.
//
// Locking: one mutex guards the attribute store, the register select, the
// journal and the settings. Register values and narrowband latches are also
// kept in atomics, so the frame producers read them without a lock.
#ifndef VARDO_SIM_BOARD_H
#define VARDO_SIM_BOARD_H

#include "vardo_sim/simulator.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vardo::sim {

// Addresses of the registers the simulated FPGA acts on.
namespace reg {
inline constexpr uint32_t kFirst = 0x4200, kLast = 0x42FC;
inline constexpr uint32_t kClock = 0x4200;
inline constexpr uint32_t kIfPath = 0x4208;     // bit c: channel c takes the ADRV9002 RF
                                                // path (clear: the below-30 MHz input)
inline constexpr uint32_t kRxSwitch = 0x4210;   // bit c: receive channel c enabled
inline constexpr uint32_t kFftSwitch = 0x4220;  // bit c: spectra of channel c
inline constexpr uint32_t kFftLength = 0x4224;
inline constexpr uint32_t kFftWindow = 0x4228;
inline constexpr uint32_t kFftPeriod = 0x422C;  // ms between spectra
inline constexpr uint32_t kKdSwitch = 0x4240;   // bit c: wideband data of channel c
inline constexpr uint32_t kKdRate0 = 0x4244, kKdRate1 = 0x4254;
inline constexpr uint32_t kKdBw0 = 0x4248, kKdBw1 = 0x4258;
inline constexpr uint32_t kKdCoefChannel = 0x4264;
inline constexpr uint32_t kKdCoef = 0x4270;
inline constexpr uint32_t kZdNumber = 0x4280;  // selects the narrowband channel
inline constexpr uint32_t kZdSwitch = 0x4284;
inline constexpr uint32_t kZdDecimation = 0x4288;
inline constexpr uint32_t kZdBandwidth = 0x428C;
inline constexpr uint32_t kZdControlWord = 0x4290;
inline constexpr uint32_t kZdCoef = 0x4294;
inline constexpr uint32_t kZdRate = 0x4298;
inline constexpr uint32_t kTxSwitch = 0x42C0;
inline constexpr uint32_t kTxSelect = 0x42C4;
inline constexpr uint32_t kTxInterp0 = 0x42C8, kTxInterp1 = 0x42CC;
}  // namespace reg

inline constexpr unsigned kNarrowbandNumbers = 32;

struct NarrowbandLatch {
    std::atomic<bool> on{false};
    std::atomic<bool> loaded{false};
    std::atomic<uint32_t> decimation{0};
    std::atomic<uint32_t> bandwidth{0};
    std::atomic<int32_t> control_word{0};
    std::atomic<uint32_t> sample_rate{0};
    std::atomic<uint32_t> coefficients{0};
    std::atomic<uint32_t> generation{0};  // bumped on every parameter change
};

struct RxCounters {
    std::atomic<uint64_t> frames{0}, zd{0}, kd{0}, fft{0}, gps{0}, dropped{0};
    std::atomic<uint64_t> bytes{0}, refills{0}, early_ends{0}, opens{0};
};

struct TxCounters {
    std::atomic<uint64_t> pushes{0}, bytes{0}, opens{0};
};

class Board {
public:
    explicit Board(const Config& cfg);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Attribute access as the protocol sees it: device index, channel id
    // (empty for a device attribute), direction, attribute name. Results are
    // 0 / the value, or a negative errno.
    int read_attr(int dev, const std::string& chan, bool output, const std::string& attr, std::string& value);
    int write_attr(int dev, const std::string& chan, bool output, const std::string& attr,
                   const std::string& raw);

    // Register file.
    uint32_t reg(uint32_t address) const;
    void poke_reg(uint32_t address, uint32_t value);  // no journal entry
    NarrowbandState narrowband(unsigned number) const;
    const NarrowbandLatch& latch(unsigned number) const { return nb_[number % kNarrowbandNumbers]; }
    int64_t rx_lo(int ch) const { return rx_lo_[ch & 1].load(std::memory_order_relaxed); }

    std::optional<std::string> phy_attr(const std::string& chan, bool output, const std::string& attr) const;

    // Journal.
    std::vector<JournalEntry> journal() const;
    size_t journal_size() const;
    void clear_journal();

    // Settings and faults.
    // Copy of the live configuration (without the scene's aircraft and
    // transmissions, which the streams take from SimResources). Its
    // generation changes with every setting, so a stream copies it only
    // when something changed.
    Config settings() const;
    uint64_t settings_generation() const { return settings_gen_.load(std::memory_order_acquire); }
    void set_faults(const Faults& f);
    Faults faults() const;
    void set_missing_phy(bool m);
    void set_refuse(bool refuse, std::vector<std::string> names, int err);
    void set_gps_report(const std::string& r);
    void set_gps_fix(bool fix);
    void set_time_format(int f);
    void set_pacing(Pacing p);
    // A DMA device takes one buffer at a time, whichever connection opens
    // it. claim waits up to wait_ms for another owner to let go (a client
    // that destroys a buffer and opens the next one from another context)
    // and is false when it does not.
    bool claim_dma(int dev, const void* owner, int wait_ms);
    void release_dma(int dev, const void* owner);
    // Journals a buffer of device dev opened or closed (its DMA stream
    // starting or going away).
    void journal_buffer(int dev, bool open);

    // One-shot disconnect faults: taken (and cleared) by the buffer that fires them.
    uint64_t take_disconnect_after_bytes();
    uint32_t take_cut_frame_after();

    std::string error;  // why the journal file cannot be written

    std::atomic<int> time_format{1};
    std::atomic<int> pacing{0};  // Pacing as int
    std::atomic<bool> missing_phy{false};

    RxCounters rx[2];
    TxCounters tx[2];

private:
    void apply_register(uint32_t address, uint32_t value);  // caller holds mu_
    uint32_t reg_held(uint32_t address) const;              // caller holds mu_
    void journal_append(JournalEntry e);                    // caller holds mu_
    std::string key(int dev, const std::string& chan, bool output, const std::string& attr) const;

    std::mutex dma_mu_;
    std::condition_variable dma_cv_;
    const void* dma_owner_[8] = {};

    mutable std::mutex mu_;
    Config cfg_;
    std::atomic<uint64_t> settings_gen_{1};
    std::map<std::string, std::string> attrs_;
    std::array<std::atomic<uint32_t>, (reg::kLast - reg::kFirst) / 4 + 1> regs_{};
    std::map<uint32_t, uint32_t> other_regs_;
    uint32_t selected_ = reg::kFirst;
    NarrowbandLatch nb_[kNarrowbandNumbers];
    std::atomic<int64_t> rx_lo_[2]{};
    std::vector<JournalEntry> journal_;
    uint64_t seq_ = 0;
    FILE* journal_file_ = nullptr;
};

// Nanoseconds since 1970-01-01 UTC from the system clock.
int64_t utc_now_ns();

// JSON string literal with the escapes JSON requires.
std::string json_quote(const std::string& s);

}  // namespace vardo::sim

#endif
