/*
 * Holds the simulated board's state: attribute text, a register bank, narrowband latches, a
 * journal and the live settings. An attribute write passes write_attr's checks and an optional
 * injected refusal, goes either to apply_register or into the text map, and ends in the journal
 * with its result. mu_ is not recursive, so the private helpers that need it do not lock and their
 * callers must. Setters raise settings_gen_ to tell readers when settings() is worth copying
 * again. DMA ownership has its own mutex, so waiting for a buffer does not hold up attribute
 * access.
 */
#include "board.h"

#include "device_model.h"
#include "trov_reg.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vardo::sim {

namespace {

// ADRV9002 limits as its driver enforces them: receive gain 0 to 34 dB (the
// front-end gain table), transmit attenuation 0 to 89.75 dB in 0.05 dB
// steps, shown as a gain of -89.75 to 0 dB; LO synthesiser 30 MHz to 6 GHz.
constexpr double kRxGainMin = 0.0, kRxGainMax = 34.0;
constexpr double kTxGainMin = -89.75, kTxGainMax = 0.0;
constexpr long long kLoMin = 30000000LL, kLoMax = 6000000000LL;

// Cuts trailing blanks and line ends, so "primed" followed by a newline still matches the keyword.
// Leading blanks stay; strtod and strtoll skip those themselves.
std::string strip_value(const std::string& raw)
{
    std::string s(raw.c_str());  // a string write carries its NUL: stop there
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// Accepts what strtod left over: nothing, blanks, or one "dB" with blanks around it. "10dB" passes
// and "10 dBm" fails at the "m". Text from gain_text passes, so a gain read back can be written
// again.
bool only_blanks_or_db(const char* p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    if (p[0] == 'd' && p[1] == 'B')
        p += 2;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == '\0';
}

bool parse_double(const std::string& s, double& out)
{
    const char* b = s.c_str();
    char* e = nullptr;
    errno = 0;
    double v = std::strtod(b, &e);
    if (e == b || errno != 0 || !only_blanks_or_db(e))
        return false;
    out = v;
    return true;
}

// Takes a whole decimal number: "2400000000" passes, while "2.4e9" stops at the point and is
// refused. On failure, overflow included, out keeps its old value.
bool parse_ll(const std::string& s, long long& out)
{
    const char* b = s.c_str();
    char* e = nullptr;
    errno = 0;
    long long v = std::strtoll(b, &e, 10);
    if (e == b || errno != 0)
        return false;
    while (*e == ' ' || *e == '\t')
        e++;
    if (*e != '\0')
        return false;
    out = v;
    return true;
}

std::string gain_text(double db)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f dB", db);
    return buf;
}

}  // namespace

int64_t utc_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string json_quote(const std::string& s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

Board::Board(const Config& cfg) : cfg_(cfg)
{
    cfg_.aircraft = {};
    cfg_.transmissions = {};
    time_format.store(cfg.time_format >= 1 && cfg.time_format <= 4 ? cfg.time_format : 1);
    pacing.store(static_cast<int>(cfg.pacing));
    missing_phy.store(cfg.faults.missing_phy);

    // Power-on state of the transceiver: receive gain at the driver's
    // default, transmit attenuated, synthesisers parked at 2.4 GHz, far from
    // 1090 MHz, so an untuned board hears only noise.
    for (const char* ch : {"voltage0", "voltage1"}) {
        attrs_[key(kPhy, ch, false, "hardwaregain")] = gain_text(10.0);
        attrs_[key(kPhy, ch, false, "ensm_mode")] = "calibrated";
        attrs_[key(kPhy, ch, true, "hardwaregain")] = gain_text(-40.0);
        attrs_[key(kPhy, ch, true, "ensm_mode")] = "calibrated";
    }
    attrs_[key(kPhy, "altvoltage0", true, "RX1_LO_frequency")] = "2400000000";
    attrs_[key(kPhy, "altvoltage1", true, "RX2_LO_frequency")] = "2400000000";
    attrs_[key(kPhy, "altvoltage2", true, "TX1_LO_frequency")] = "2450000000";
    attrs_[key(kPhy, "altvoltage3", true, "TX2_LO_frequency")] = "2450000000";
    // These numeric copies must match the RX1 and RX2 text above: rx_lo() reads these, attribute
    // reads return the text.
    rx_lo_[0].store(2400000000LL);
    rx_lo_[1].store(2400000000LL);

    // Receive paths enabled at power-on (both bits of the receive switch),
    // both channels on the transceiver's RF path (IF path switch 0x4208).
    regs_[(reg::kRxSwitch - reg::kFirst) / 4].store(3);
    regs_[(reg::kIfPath - reg::kFirst) / 4].store(3);

    if (!cfg.journal_path.empty()) {
        // Opening with "w" empties an earlier journal. On failure the pointer stays null and
        // entries are kept in memory only.
        journal_file_ = std::fopen(cfg.journal_path.c_str(), "w");
        if (!journal_file_)
            error = "cannot write " + cfg.journal_path;
    }
}

Board::~Board()
{
    if (journal_file_)
        std::fclose(journal_file_);
}

// Builds the map key, for example "0|o|voltage0|hardwaregain". The direction is part of it because
// the transceiver's voltage0 exists both as input and as output, each with its own gain.
std::string Board::key(int dev, const std::string& chan, bool output, const std::string& attr) const
{
    return std::to_string(dev) + (output ? "|o|" : "|i|") + chan + "|" + attr;
}

int Board::read_attr(int dev, const std::string& chan, bool output, const std::string& attr,
                     std::string& value)
{
    if (dev == kPhy && missing_phy.load())
        return -ENODEV;
    if (!chan.empty()) {
        const ChannelDesc* c = find_channel(dev, chan, output);
        if (!c || std::find(c->attrs.begin(), c->attrs.end(), attr) == c->attrs.end())
            return -ENOENT;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // trov_reg has no stored text: a read returns the present value of the register last chosen by
    // a select command, so a client selects first and reads second. A register write does not move
    // the selection, which starts at 0x4200.
    if (dev == kPhy && chan == "voltage0" && !output && attr == "trov_reg") {
        value = trov_read_text(reg_held(selected_));
        return 0;
    }
    auto it = attrs_.find(key(dev, chan, output, attr));
    if (it == attrs_.end())
        return -ENOENT;
    value = it->second;
    return 0;
}

// Requests for an absent transceiver or an undeclared channel attribute return before the journal
// is touched. From the lock on, a write is journalled whether it succeeds, fails or is refused.
int Board::write_attr(int dev, const std::string& chan, bool output, const std::string& attr,
                      const std::string& raw)
{
    if (dev == kPhy && missing_phy.load())
        return -ENODEV;
    if (!chan.empty()) {
        const ChannelDesc* c = find_channel(dev, chan, output);
        if (!c || std::find(c->attrs.begin(), c->attrs.end(), attr) == c->attrs.end())
            return -ENOENT;
    }
    const std::string text = strip_value(raw);
    const bool is_trov = dev == kPhy && chan == "voltage0" && !output && attr == "trov_reg";

    std::lock_guard<std::mutex> lk(mu_);
    JournalEntry e;
    e.device = devices()[dev].name;
    e.channel = chan;
    e.output = output;
    e.attribute = attr;
    e.text = text;

    TrovCommand cmd;
    // Parsed before the refusal check, so that a refused register write is still journalled with
    // its address and value.
    if (is_trov) {
        cmd = parse_trov_text(text);
        if (cmd.kind != TrovCommand::Invalid) {
            e.kind =
                cmd.kind == TrovCommand::Write ? JournalKind::RegisterWrite : JournalKind::RegisterSelect;
            e.address = cmd.address;
            e.value = cmd.value;
        }
    }

    // Fault: the driver refuses the write (for example a device held busy).
    const Faults& f = cfg_.faults;
    if (f.refuse_attr_writes &&
        (f.refuse_attrs.empty() ||
         std::find(f.refuse_attrs.begin(), f.refuse_attrs.end(), attr) != f.refuse_attrs.end())) {
        // The result is negative whichever sign refuse_errno has: 16 and -16 both give -16, and 0
        // falls back to EACCES.
        e.result = -std::abs(f.refuse_errno ? f.refuse_errno : EACCES);
        int r = e.result;
        journal_append(std::move(e));
        return r;
    }

    int result = 0;
    std::string stored;
    if (is_trov) {
        if (cmd.kind == TrovCommand::Write)
            apply_register(cmd.address, cmd.value);
        else if (cmd.kind == TrovCommand::Select)
            selected_ = cmd.address;
        else
            result = -EINVAL;
    } else if (dev == kPhy && attr == "hardwaregain") {
        double db = 0;
        // Inputs and outputs have different ranges: -40 is accepted for a transmit channel and
        // gives -EINVAL for a receive channel. A value out of range leaves the stored gain as it
        // was.
        double lo = output ? kTxGainMin : kRxGainMin, hi = output ? kTxGainMax : kRxGainMax;
        if (!parse_double(text, db) || db < lo || db > hi)
            result = -EINVAL;
        else
            stored = gain_text(db);
    } else if (dev == kPhy && attr == "ensm_mode") {
        if (text == "calibrated" || text == "primed" || text == "rf_enabled")
            stored = text;
        else
            result = -EINVAL;
    } else if (dev == kPhy && attr.size() > 13 && attr.compare(attr.size() - 13, 13, "_LO_frequency") == 0) {
        // The suffix is 13 characters long, and the size test above keeps the subtraction from
        // wrapping on shorter names. Limits are inclusive: 30000000 is accepted, 29999999 refused.
        long long hz = 0;
        if (!parse_ll(text, hz) || hz < kLoMin || hz > kLoMax) {
            result = -EINVAL;
        } else {
            stored = std::to_string(hz);
            if (attr == "RX1_LO_frequency")
                rx_lo_[0].store(hz);
            else if (attr == "RX2_LO_frequency")
                rx_lo_[1].store(hz);
        }
    } else {
        stored = text;
    }
    if (result == 0 && !is_trov)
        attrs_[key(dev, chan, output, attr)] = stored;
    e.result = result;
    journal_append(std::move(e));
    return result;
}

// Aligned addresses from 0x4200 to 0x42FC map to 64 array slots, for example 0x4288 to 0x88 / 4 =
// 34. Any other address, such as 0x4289, lives in other_regs_ and reads as 0 until written.
uint32_t Board::reg_held(uint32_t address) const
{
    if (address >= reg::kFirst && address <= reg::kLast && address % 4 == 0)
        return regs_[(address - reg::kFirst) / 4].load(std::memory_order_relaxed);
    auto it = other_regs_.find(address);
    return it == other_regs_.end() ? 0 : it->second;
}

uint32_t Board::reg(uint32_t address) const
{
    if (address >= reg::kFirst && address <= reg::kLast && address % 4 == 0)
        return regs_[(address - reg::kFirst) / 4].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(mu_);
    return reg_held(address);
}

void Board::poke_reg(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lk(mu_);
    apply_register(address, value);
}

// Stores the word first, then applies side effects. Writing 5 to 0x4280, 100 to 0x4288 and 48000
// to 0x4298 leaves channel 5 with decimation 100, rate 48000, loaded set and its generation up by
// two.
void Board::apply_register(uint32_t address, uint32_t value)
{
    if (address >= reg::kFirst && address <= reg::kLast && address % 4 == 0)
        regs_[(address - reg::kFirst) / 4].store(value, std::memory_order_relaxed);
    else
        other_regs_[address] = value;

    // The narrowband registers act on the channel whose number 0x4280 holds
    // at the time of the write, like the FPGA's address-latched bank.
    const uint32_t sel = reg_held(reg::kZdNumber);
    if (address == reg::kZdNumber) {
        // Selecting a channel restarts its coefficient count. Numbers of 32 and above are held in
        // the register but select no latch, so later narrowband writes stop at the check below.
        if (value < kNarrowbandNumbers)
            nb_[value].coefficients.store(0);
        return;
    }
    if (sel >= kNarrowbandNumbers)
        return;
    NarrowbandLatch& nb = nb_[sel];
    switch (address) {
    case reg::kZdSwitch:
        nb.on.store((value & 1) != 0);
        break;
    case reg::kZdDecimation:
        nb.decimation.store(value);
        // Raised after the value is stored, so a reader that sees the new generation also sees the
        // new value. The on flag and the coefficient count do not raise it.
        nb.generation.fetch_add(1);
        break;
    case reg::kZdBandwidth:
        nb.bandwidth.store(value);
        nb.generation.fetch_add(1);
        break;
    case reg::kZdControlWord:
        nb.control_word.store(static_cast<int32_t>(value));
        nb.generation.fetch_add(1);
        break;
    case reg::kZdCoef:
        nb.coefficients.fetch_add(1);
        break;
    case reg::kZdRate:
        // The sample rate is the last parameter the library loads: from here
        // on the channel's decimator runs with a complete set.
        nb.sample_rate.store(value);
        // A rate of 0 marks the channel as not loaded again.
        nb.loaded.store(value != 0);
        nb.generation.fetch_add(1);
        break;
    default:
        break;
    }
}

// Copies the latch field by field without mu_. The number wraps at 32, so 33 reads channel 1.
NarrowbandState Board::narrowband(unsigned number) const
{
    const NarrowbandLatch& nb = nb_[number % kNarrowbandNumbers];
    NarrowbandState s;
    s.on = nb.on.load();
    s.loaded = nb.loaded.load();
    s.decimation = nb.decimation.load();
    s.bandwidth = nb.bandwidth.load();
    s.control_word = nb.control_word.load();
    s.sample_rate = nb.sample_rate.load();
    s.coefficients = nb.coefficients.load();
    return s;
}

// Unlike read_attr, this ignores missing_phy and the declared attribute lists, and gives nullopt
// where nothing is stored.
std::optional<std::string> Board::phy_attr(const std::string& chan, bool output,
                                           const std::string& attr) const
{
    std::lock_guard<std::mutex> lk(mu_);
    if (chan == "voltage0" && !output && attr == "trov_reg")
        return trov_read_text(reg_held(selected_));
    auto it = attrs_.find(key(kPhy, chan, output, attr));
    if (it == attrs_.end())
        return std::nullopt;
    return it->second;
}

void Board::journal_buffer(int dev, bool open)
{
    JournalEntry e;
    e.kind = open ? JournalKind::BufferOpen : JournalKind::BufferClose;
    e.device = devices()[dev].name;
    std::lock_guard<std::mutex> lk(mu_);
    journal_append(std::move(e));
}

// As the caller holds mu_, the sequence numbers, the file lines and the vector share one order.
void Board::journal_append(JournalEntry e)
{
    e.seq = seq_++;
    e.utc_ns = utc_now_ns();
    if (journal_file_) {
        std::string line = "{\"seq\":" + std::to_string(e.seq) + ",\"utc_ns\":" + std::to_string(e.utc_ns);
        switch (e.kind) {
        case JournalKind::RegisterWrite: {
            char buf[80];
            std::snprintf(buf, sizeof buf, ",\"kind\":\"reg_write\",\"address\":\"0x%04x\",\"value\":%u",
                          e.address, e.value);
            line += buf;
            break;
        }
        case JournalKind::RegisterSelect: {
            char buf[64];
            std::snprintf(buf, sizeof buf, ",\"kind\":\"reg_select\",\"address\":\"0x%04x\"", e.address);
            line += buf;
            break;
        }
        case JournalKind::AttributeWrite:
            line += ",\"kind\":\"attr_write\"";
            break;
        case JournalKind::BufferOpen:
            line += ",\"kind\":\"buffer_open\"";
            break;
        case JournalKind::BufferClose:
            line += ",\"kind\":\"buffer_close\"";
            break;
        }
        line += ",\"device\":" + json_quote(e.device) + ",\"channel\":" + json_quote(e.channel) +
            ",\"output\":" + (e.output ? "true" : "false") + ",\"attribute\":" + json_quote(e.attribute) +
            ",\"text\":" + json_quote(e.text) + ",\"result\":" + std::to_string(e.result) + "}\n";
        std::fputs(line.c_str(), journal_file_);
        // Flushed per entry, so the file can be followed while the simulator runs.
        std::fflush(journal_file_);
    }
    journal_.push_back(std::move(e));
}

std::vector<JournalEntry> Board::journal() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return journal_;
}

size_t Board::journal_size() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return journal_.size();
}

void Board::clear_journal()
{
    std::lock_guard<std::mutex> lk(mu_);
    // seq_ and the file are left alone, so the next entry continues the numbering.
    journal_.clear();
}

Config Board::settings() const
{
    std::lock_guard<std::mutex> lk(mu_);
    Config c = cfg_;
    // The atomics hold the live values: set_time_format and set_pacing do not touch cfg_.
    c.time_format = time_format.load();
    c.pacing = static_cast<Pacing>(pacing.load());
    c.faults.missing_phy = missing_phy.load();
    return c;
}

void Board::set_faults(const Faults& f)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Raised while mu_ is held: a reader that sees the new generation and calls settings() waits
    // there until the change below is complete. The other setters that lock do the same.
    settings_gen_.fetch_add(1, std::memory_order_release);
    cfg_.faults = f;
    missing_phy.store(f.missing_phy);
}

Faults Board::faults() const
{
    std::lock_guard<std::mutex> lk(mu_);
    Faults f = cfg_.faults;
    f.missing_phy = missing_phy.load();
    return f;
}

void Board::set_missing_phy(bool m)
{
    std::lock_guard<std::mutex> lk(mu_);
    settings_gen_.fetch_add(1, std::memory_order_release);
    cfg_.faults.missing_phy = m;
    missing_phy.store(m);
}

void Board::set_refuse(bool refuse, std::vector<std::string> names, int err)
{
    std::lock_guard<std::mutex> lk(mu_);
    settings_gen_.fetch_add(1, std::memory_order_release);
    cfg_.faults.refuse_attr_writes = refuse;
    cfg_.faults.refuse_attrs = std::move(names);
    cfg_.faults.refuse_errno = err;
}

void Board::set_gps_report(const std::string& r)
{
    std::lock_guard<std::mutex> lk(mu_);
    settings_gen_.fetch_add(1, std::memory_order_release);
    cfg_.gps_report = r;
}

void Board::set_gps_fix(bool fix)
{
    std::lock_guard<std::mutex> lk(mu_);
    settings_gen_.fetch_add(1, std::memory_order_release);
    cfg_.gps_fix = fix;
}

void Board::set_time_format(int f)
{
    if (f >= 1 && f <= 4) {
        // Value first, generation second: there is no mutex here to make a reader wait, so the
        // reverse order could let it copy the old format and not look again.
        time_format.store(f);
        settings_gen_.fetch_add(1, std::memory_order_release);
    }
}

void Board::set_pacing(Pacing p)
{
    pacing.store(static_cast<int>(p));
    settings_gen_.fetch_add(1, std::memory_order_release);
}

// Waits for a free device and records the owner. A repeated claim by the same owner succeeds at
// once and is not counted, so one release_dma frees the device.
bool Board::claim_dma(int dev, const void* owner, int wait_ms)
{
    if (dev < 0 || dev >= 8)
        return false;
    std::unique_lock<std::mutex> lk(dma_mu_);
    bool free = dma_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                                 [&] { return dma_owner_[dev] == nullptr || dma_owner_[dev] == owner; });
    if (free)
        dma_owner_[dev] = owner;
    return free;
}

void Board::release_dma(int dev, const void* owner)
{
    if (dev < 0 || dev >= 8)
        return;
    {
        std::lock_guard<std::mutex> lk(dma_mu_);
        // A late release from a former owner must not take the device from its present holder.
        if (dma_owner_[dev] != owner)
            return;
        dma_owner_[dev] = nullptr;
    }
    // Waiters share one condition variable, whatever their device. Waking just one might pick a
    // waiter for another device, and the right one would sleep on to its timeout.
    dma_cv_.notify_all();
}

uint64_t Board::take_disconnect_after_bytes()
{
    // Reading and clearing under one lock gives an armed fault to a single caller; later calls get
    // 0 until set_faults arms it again.
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t v = cfg_.faults.disconnect_after_bytes;
    cfg_.faults.disconnect_after_bytes = 0;
    return v;
}

uint32_t Board::take_cut_frame_after()
{
    std::lock_guard<std::mutex> lk(mu_);
    uint32_t v = cfg_.faults.cut_frame_after;
    cfg_.faults.cut_frame_after = 0;
    return v;
}

}  // namespace vardo::sim
