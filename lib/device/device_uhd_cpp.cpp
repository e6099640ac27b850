// Device_UHD: discovery, open and close, FPGA register access, RF
// parameters, clock source, LEDs, GPS report, data switches, wideband FFT
// and narrowband channels. Reception and transmission live in
// device_recv.cpp and device_send.cpp.
//
// This unit is on the load-time start path (the service builds its
// Device_UHD from a load-time initialiser): it has no dynamic initialisers.
// Console output uses stdio; every global is constant-initialised.
#include "device_uhd.h"
#include "sigpipe_guard.h"

#include <iio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>

#include "board_uri.h"
#include "error_callback.h"
#include "register_access.h"
#include "register_codec.h"
#include "register_map.h"
#include "report_file.h"

bool old_need_sw = false;

// ---------------------------------------------------------------------------
// Handle owners

void IioContextDeleter::operator()(iio_context* c) const noexcept
{
    // Destroying a context sends its EXIT over a socket the board may have
    // closed already: that write must not raise SIGPIPE in the host.
    vardo::SigpipeGuard guard;
    if (c)
        iio_context_destroy(c);
}

void IioBufferDeleter::operator()(iio_buffer* b) const noexcept
{
    vardo::SigpipeGuard guard;  // a buffer's CLOSE, as above
    if (b)
        iio_buffer_destroy(b);
}

using namespace vardo::fpga;

namespace {

// ---------------------------------------------------------------------------
// Reporting

void report(const char* function, const std::string& message)
{
    error_callback_call(vardo::report_file::device, function, message.c_str());
}

// A standard exception caught at the board boundary: its description and a
// line end on standard output, past the error callback.
void print_exception(const std::exception& e)
{
    std::fputs(e.what(), stdout);
    std::fputc('\n', stdout);
}

// ---------------------------------------------------------------------------
// Register carrier

}  // namespace

std::atomic<bool> iio_context_find_err[2] = {false, false};

namespace {

// One lock per context: a read is two attribute operations (select, read)
// that no other access may come between. Contexts map onto a fixed set of
// constant-initialised mutexes by address; a context always gets the same
// one, and two boards sharing a mutex only serialise more than needed.
constexpr size_t kContextLocks = 16;
std::mutex g_context_locks[kContextLocks];

std::mutex& context_lock(const iio_context* ctx)
{
    auto a = reinterpret_cast<uintptr_t>(ctx);
    return g_context_locks[(a >> 4) % kContextLocks];
}

iio_channel* register_channel(iio_context* ctx, const char* function)
{
    iio_device* phy = iio_context_find_device(ctx, "adrv9002-phy");
    if (!phy) {
        if (!iio_context_find_err[0].exchange(true))
            report(function, std::string(function) + " iio_context_find_device error\n");
        return nullptr;
    }
    iio_channel* ch = iio_device_find_channel(phy, "voltage0", false);
    if (!ch) {
        if (!iio_context_find_err[1].exchange(true))
            report(function, std::string(function) + " iio_device_find_channel error\n");
        return nullptr;
    }
    return ch;
}

}  // namespace

bool set_trov_rx_addr_val(iio_context* ctx, long address, long value)
{
    if (!ctx)
        return false;
    iio_channel* ch = register_channel(ctx, "set_trov_rx_addr_val");
    if (!ch)
        return false;
    char text[vardo::kRegisterTextBytes] = {0};
    vardo::format_register_write(text, address, value);
    std::lock_guard<std::mutex> lock(context_lock(ctx));
    vardo::SigpipeGuard guard;  // host threads write here too; a lost link gives EPIPE
    // A refused write (driver error, lost link) is a failure, not success.
    return iio_channel_attr_write(ch, "trov_reg", text) >= 0;
}

bool get_trov_rx_addr_val(iio_context* ctx, long address, long& value)
{
    if (!ctx)
        return false;
    iio_channel* ch = register_channel(ctx, "get_trov_rx_addr_val");
    if (!ch)
        return false;
    // One byte beyond the 20 the driver may fill keeps the text terminated.
    char text[vardo::kRegisterTextBytes + 1] = {0};
    char select[vardo::kRegisterTextBytes] = {0};
    vardo::format_register_select(select, address);
    std::lock_guard<std::mutex> lock(context_lock(ctx));
    vardo::SigpipeGuard guard;
    if (iio_channel_attr_write(ch, "trov_reg", select) < 0)
        return false;
    if (iio_channel_attr_read(ch, "trov_reg", text, vardo::kRegisterTextBytes) < 0)
        return false;  // no answer: value untouched rather than a made-up one
    value = vardo::parse_register_answer(text);
    return true;
}

// ---------------------------------------------------------------------------
// Names

std::string get_UHD_ParamType(UHD_ParamType type)
{
    switch (type) {
    case CenterFreq:
        return "CenterFreq";
    case BandWidth:
        return "BandWidth";
    case SampleFreq:
        return "SampleFreq";
    case Gain:
        return "Gain";
    case PowerRef:
        return "PowerRef";
    case KDDCSwitch:
        return "KDDCSwitch";
    case KFFTSwitch:
        return "KFFTSwitch";
    case ZDDCSwitch:
        return "ZDDCSwitch";
    case ZDDCParam:
        return "ZDDCParam";
    case KFFTParam:
        return "KFFTParam";
    case ClockSource:
        return "ClockSource";
    case SnapshotSwitch:
        return "SnapshotSwitch";
    case Snapshot_tm_s:
        return "Snapshot_tm_s";
    }
    return "";
}

std::string get_UHD_Enum_DataType(UHD_Enum_DataType type)
{
    switch (type) {
    case zd_ddc:
        return "zd_ddc";
    case kd_ddc:
        return "kd_ddc";
    case kd_fft:
        return "kd_fft";
    case GPS_Info:
        return "GPS_Info";
    }
    return "";
}

std::string GetUHDTree(const std::string&, std::string)
{
    return "GetUHDTree\r\n";
}

namespace {

// ---------------------------------------------------------------------------
// Channel names and register addresses

int channel_index(const std::string& name)
{
    return name.find('0') != std::string::npos ? 0 : 1;
}

bool is_transmit(const std::string& name)
{
    return name.find("TX") != std::string::npos;
}

// The receive switch: 0 holds both receive channels while they are being
// reconfigured, 3 (bits 0 and 1) lets them stream again.
constexpr long kRxHold = 0;
constexpr long kRxRun = 3;

// One reconfiguration's hold of the receive switch: taken when built,
// released when it goes out of scope, so every return and a standard
// exception alike leave both receive channels streaming.
class ReceiveHold {
public:
    explicit ReceiveHold(iio_context* c) : c_(c) { set_trov_rx_addr_val(c_, kRxSwitch, kRxHold); }
    ~ReceiveHold()
    {
        try {
            set_trov_rx_addr_val(c_, kRxSwitch, kRxRun);
        } catch (const std::exception& e) {
            print_exception(e);
        } catch (...) {
            // A host error callback threw something else: the release was
            // attempted, nothing more to do in a destructor.
        }
    }
    ReceiveHold(const ReceiveHold&) = delete;
    ReceiveHold& operator=(const ReceiveHold&) = delete;

private:
    iio_context* c_;
};

// The ADRV9002 covers 30 MHz to 6 GHz; below that the FPGA's wideband DDC
// mixes the directly sampled band with its own oscillator.
constexpr double kRfLow = 30000000.0;
constexpr double kRfHigh = 6000000000.0;
// Below 30 MHz the DDC oscillator runs from the 61.44 MHz converter clock
// and its word is counted from 15 MHz, the middle of the 0-30 MHz band.
constexpr double kLowBandRef = 15000000.0;
constexpr double kLowBandClock = 61440000.0;
// A snapshot holds at most 245760000 samples: 4 s at 61.44 MS/s.
constexpr double kSnapshotBudget = 245760000.0;
constexpr double kInClock = 10000000.0;
constexpr double kTwoPow32 = 4294967296.0;

// Channel filters: 128 taps of signed 18-bit coefficients.
constexpr int kFilterTaps = 128;
constexpr int kFilterBits = 18;

// Decimation index of the wideband DDC: channel 0 decimates from 24 MS/s,
// channel 1 from 61.44 MS/s, by 2^index (23437 is 24 MS/s / 1024 truncated).
constexpr int32_t kDecimationRates[2][11] = {
    {24000000, 12000000, 6000000, 3000000, 1500000, 750000, 375000, 187500, 93750, 46875, 23437},
    {61440000, 30720000, 15360000, 7680000, 3840000, 1920000, 960000, 480000, 240000, 120000, 60000},
};

long decimation_index(int ch, int32_t rate)
{
    for (long i = 0; i < 11; i++)
        if (kDecimationRates[ch][i] == rate)
            return i;
    return 0;
}

// Bit of register 0x421C for LED index 0..5; any other index uses bit 0.
int led_bit(int led)
{
    static constexpr int kBits[6] = {1, 4, 3, 2, 0, 5};
    return led >= 0 && led < 6 ? kBits[led] : 0;
}

const char* window_name(UHD_FFTWin w)
{
    switch (w) {
    case jxc:
        return "jxc";
    case hnc:
        return "hnc";
    case hmc:
        return "hmc";
    case blkmc:
        return "blkmc";
    }
    return "";
}

// Value fits the signed integer of the field it is stored in (truncation
// toward zero). NaN fails both tests.
bool fits_int32(double v)
{
    return v > -2147483649.0 && v < 2147483648.0;
}
bool fits_int64(double v)
{
    return v >= -9223372036854775808.0 && v < 9223372036854775808.0;
}

// An oscillator word: a fraction of the clock scaled to 2^32. The phase
// accumulator wraps, so a value beyond +-2^31 wraps modulo 2^32; a value
// that is not a number (no clock) gives 0.
int32_t oscillator_word(double scaled)
{
    if (!fits_int64(scaled))
        return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(scaled))));
}

// Writes the channel's 128 filter coefficients one after another to one
// coefficient register; the FPGA steps its tap index on every write.
void load_filter(iio_context* ctx, long reg, double cutoff)
{
    int coef[kFilterTaps] = {0};
    int n = SetFIRLpCoef2(coef, kFilterTaps, cutoff, kFilterBits, 1.0);
    for (int i = 0; i < n; i++)
        set_trov_rx_addr_val(ctx, reg, coef[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Discovery, open, close

Device_UHD::~Device_UHD()
{
    try {
        closeDevice();
        // Threads that ended by themselves (no context) still hold a
        // joinable thread object; a destroyed joinable thread aborts.
        for (int ch = 0; ch < 2; ch++) {
            if (recvThread[ch])
                stopDevRecv(ch);
            if (sendThread[ch])
                stopDevSend(ch);
        }
    } catch (const std::exception& e) {
        print_exception(e);
    }
}

std::vector<uhd::device_addr_t> Device_UHD::findDevices()
{
    vardo::BoardUri uri = vardo::board_uri_copy();
    std::vector<uhd::device_addr_t> found;
    found.emplace_back(std::string(uri.data()));
    devFound = true;
    opened = false;
    return found;
}

bool Device_UHD::openDevice(uhd::device_addr_t address)
{
    if (!devFound)
        return false;
    devAddr = std::move(address);
    try {
        // Streaming channels and transmissions stop first: their threads
        // use the previous context and are joined before anything else
        // touches libiio. (Threads of a device without context ended by
        // themselves; this collects their thread objects.)
        stopDevRecv(0);
        stopDevRecv(1);
        stopDevSend(0);
        stopDevSend(1);
        vardo::BoardUri uri = vardo::board_uri_copy();  // writable: libiio edits it
        IioContextPtr fresh(iio_create_context_from_uri(uri.data()));
        if (!fresh)
            return false;  // the previous context, if any, stays open
        // The previous context goes with its buffers.
        closeDevice();
        ctx = std::move(fresh);
        for (RxStreamHandles& s : rxStream)
            s = RxStreamHandles();
        for (TxStreamHandles& s : txStream)
            s = TxStreamHandles();
        opened = true;
    } catch (const std::exception& e) {
        print_exception(e);
        opened = false;
        return false;
    }
    recvThread[0].reset();
    recvThread[1].reset();
    for (int ch = 0; ch < 2; ch++) {
        ChannelState& c = chan[ch];
        c.centerFreq = 0;
        c.bandWidth = 0;
        c.sampleFreq = 0;
        c.gain = 0.0;
        c.snapshotOn = false;
        c.snapshotTime = 0;
        for (int s = 0; s < 8; s++) {
            c.zd[s].rxChannel = static_cast<uint8_t>(ch);
            c.zd[s].number = static_cast<uint16_t>(ch * 8 + s);
        }
    }
    chan[2].gain = -40.0;
    chan[3].gain = -40.0;
    bandMode = 0;
    ledWord = 0;
    fftWin = blkmc;
    fftLen = fft_len_32768;
    fftPeriod = 10;
    return true;
}

void Device_UHD::closeDevice()
{
    if (!ctx)
        return;
    try {
        stopDevRecv(0);
        stopDevRecv(1);
        stopDevSend(0);
        stopDevSend(1);
    } catch (const std::exception& e) {
        print_exception(e);
    }
    // A thread that ended on an exception skipped its teardown: its buffer
    // is destroyed here, before the context it belongs to.
    for (RxStreamHandles& s : rxStream)
        s = RxStreamHandles();
    for (TxStreamHandles& s : txStream)
        s = TxStreamHandles();
    ctx.reset();
    opened = false;
}

bool Device_UHD::isDevOpened() const
{
    return opened;
}
std::string Device_UHD::findDevInfos()
{
    return "findDevInfos\r\n";
}
std::string Device_UHD::findDevInfos2()
{
    return "ok";
}
std::string Device_UHD::getDevTree()
{
    return "getDevTree\r\n";
}
size_t Device_UHD::getDevRXChCount()
{
    return ctx ? 2 : 0;
}
size_t Device_UHD::getDevTXChCount()
{
    return ctx ? 2 : 0;
}
bool Device_UHD::setAllAntenna()
{
    return true;
}

// ---------------------------------------------------------------------------
// RF parameters

namespace {

// Gain in dB to "hardwaregain" of one "adrv9002-phy" channel: input
// voltage0/1 for the receive channels, output voltage0/1 for the transmit
// ports. True when the driver accepted it.
bool write_gain(iio_context* ctx, int ch, bool output, double value)
{
    iio_device* phy = iio_context_find_device(ctx, "adrv9002-phy");
    if (!phy)
        return false;
    iio_channel* c = iio_device_find_channel(phy, ch == 0 ? "voltage0" : "voltage1", output);
    if (!c)
        return false;
    vardo::SigpipeGuard guard;
    return iio_channel_attr_write_double(c, "hardwaregain", value) == 0;
}

// Receive LO of the transceiver: output channel altvoltage0
// ("RX1_LO_frequency") for channel 0, altvoltage1 ("RX2_LO_frequency") for
// channel 1, in Hz.
void write_rx_lo(iio_context* ctx, int ch, int64_t hz)
{
    iio_device* phy = iio_context_find_device(ctx, "adrv9002-phy");
    if (!phy)
        return;
    iio_channel* c = iio_device_find_channel(phy, ch == 0 ? "altvoltage0" : "altvoltage1", true);
    if (!c)
        return;
    // A refused LO leaves the FPGA registers to describe the requested
    // tuning; the caller has no result to report it through.
    vardo::SigpipeGuard guard;
    (void)iio_channel_attr_write_longlong(c, ch == 0 ? "RX1_LO_frequency" : "RX2_LO_frequency", hz);
}

}  // namespace

namespace {

// What storing a receive parameter leaves to do.
enum class Stored {
    Refused,      // the value does not fit: nothing stored, nothing applied
    Applied,      // the parameter took effect on its own (gain, snapshot switch)
    ApplyChannel  // stored: the channel's settings go to the board
};

// Stores one parameter of receive channel ix. The gain goes to the
// transceiver and the snapshot switch to its registers right here; every
// other parameter only changes the channel's state (the previous centre,
// bandwidth and rate are kept for the filter reload rule).
Stored store_rx_param(Device_UHD& d, iio_context* c, int ix, UHD_ParamType type, double value)
{
    ChannelState& s = d.chan[ix];
    switch (type) {
    case CenterFreq: {
        if (!fits_int64(value))
            return Stored::Refused;
        int64_t v = static_cast<int64_t>(value);
        s.prevCenterFreq = s.centerFreq != 0 ? s.centerFreq : v;
        s.centerFreq = v;
        return Stored::ApplyChannel;
    }
    case BandWidth:
    case SampleFreq: {
        if (!fits_int32(value))
            return Stored::Refused;
        int32_t v = static_cast<int32_t>(value);
        int32_t& field = type == BandWidth ? s.bandWidth : s.sampleFreq;
        int64_t& prev = type == BandWidth ? s.prevBandWidth : s.prevSampleFreq;
        prev = field != 0 ? field : v;
        field = v;
        return Stored::ApplyChannel;
    }
    case Gain:
        if (!write_gain(c, ix, false, value))
            return Stored::Refused;
        s.gain = value;
        return Stored::Applied;
    case SnapshotSwitch:
        s.snapshotOn = value != 0;
        if (s.snapshotOn) {
            // Snapshot and wideband DDC data of a channel never run together.
            s.kddcSwitch = false;
            long mask = (d.chan[0].kddcSwitch ? 1 : 0) | (d.chan[1].kddcSwitch ? 2 : 0);
            set_trov_rx_addr_val(c, kKdDataSwitch, 0);
            set_trov_rx_addr_val(c, kKdDataSwitch, mask);
        }
        set_trov_rx_addr_val(c, kSnapshotSwitch[ix], 0);
        set_trov_rx_addr_val(c, kSnapshotSwitch[ix], s.snapshotOn ? 1 : 0);
        return Stored::Applied;
    case Snapshot_tm_s: {
        // No sample rate (or a negative one): no snapshot length can be
        // derived from the sample budget.
        if (s.sampleFreq <= 0)
            return Stored::Refused;
        int32_t limit = static_cast<int32_t>(kSnapshotBudget / s.sampleFreq);
        if (!(value <= limit && value >= 0))
            s.snapshotTime = limit;
        else
            s.snapshotTime = static_cast<int32_t>(value);
        return Stored::ApplyChannel;
    }
    default:
        return Stored::ApplyChannel;  // re-applies the channel's current settings
    }
}

// Writes the settings of receive channel ix to the board, in the order the
// FPGA needs them: snapshot size, low-band word, RF path and the channel
// selecting the coefficient load, the coefficients, the LO, then
// decimation, bandwidth, sample rate and centre.
void apply_rx_channel(Device_UHD& d, iio_context* c, int ix)
{
    ChannelState& s = d.chan[ix];
    // Snapshot packet size: samples / 8192, in units of 16 (the FPGA
    // counts 16-byte words of 8192-sample blocks). The product is formed in
    // 64 bits: a sample rate raised after the snapshot time was limited can
    // take it past 2^31.
    {
        int64_t p = static_cast<int64_t>(s.snapshotTime) * s.sampleFreq;
        int64_t blocks = static_cast<int64_t>(static_cast<double>(p) * 32.0 * 0.00006103515625 * 0.0625);
        long size = static_cast<long>(static_cast<uint32_t>(static_cast<uint64_t>(blocks) << 4));
        set_trov_rx_addr_val(c, kSnapshotSize[ix], size);
    }

    const double f = static_cast<double>(static_cast<uint64_t>(s.centerFreq));
    const bool in_band = f >= kRfLow && f < kRfHigh;
    if (in_band)
        d.bandMode |= 1u << ix;
    else
        d.bandMode &= ~(1u << ix);

    const long decim = decimation_index(ix, s.sampleFreq);

    if (f < kRfLow) {
        double word = (f - kLowBandRef) / kLowBandClock * kTwoPow32;
        set_trov_rx_addr_val(c, kKdLowBandWord[ix], oscillator_word(word));
    }

    set_trov_rx_addr_val(c, kRfPath, d.bandMode);
    set_trov_rx_addr_val(c, kKdChannel, ix);

    // The filter is reloaded unless only the centre frequency moved.
    // Without a sample rate the cut-off bandwidth / rate is undefined and no
    // coefficients are loaded.
    const bool reload = s.prevCenterFreq == s.centerFreq || s.prevBandWidth != s.bandWidth ||
        static_cast<double>(s.prevSampleFreq) != static_cast<double>(s.sampleFreq);
    if (reload && s.sampleFreq != 0) {
        report("setDevParam", "设置kd滤波器系数\n");
        load_filter(c, kKdCoef, static_cast<double>(s.bandWidth) / static_cast<double>(s.sampleFreq));
    }

    if (in_band)
        write_rx_lo(c, ix, s.centerFreq);

    set_trov_rx_addr_val(c, kKdDecimation[ix], decim);
    set_trov_rx_addr_val(c, kKdBandwidth[ix], s.bandWidth);
    set_trov_rx_addr_val(c, kKdSampleRate[ix], s.sampleFreq);
    set_trov_rx_addr_val(c, kKdCentreHigh[ix],
                         static_cast<long>((static_cast<uint64_t>(s.centerFreq) >> 32) & 0xFFFF));
    set_trov_rx_addr_val(c, kKdCentreLow[ix],
                         static_cast<long>(static_cast<uint64_t>(s.centerFreq) & 0xFFFFFFFFu));
}

}  // namespace

bool Device_UHD::setDevParam(std::string ch, UHD_ParamType type, double value)
{
    {
        std::ostringstream os;
        os << "ch_str:[" << ch << "]\tType:[" << get_UHD_ParamType(type) << "]\tValue[" << value << "]\n";
        report("setDevParam", os.str());
    }
    try {
        iio_context* c = ctx.get();
        ReceiveHold hold(c);  // also around a gain change: both channels stream again after it
        if (!c)
            return true;
        const int ix = channel_index(ch);
        if (is_transmit(ch)) {
            // A transmit port has only its gain.
            if (type != Gain)
                return true;
            if (!write_gain(c, ix, true, value))
                return false;
            chan[2 + ix].gain = value;
            return true;
        }
        switch (store_rx_param(*this, c, ix, type, value)) {
        case Stored::Refused:
            return false;
        case Stored::Applied:
            return true;
        case Stored::ApplyChannel:
            break;
        }
        apply_rx_channel(*this, c, ix);
        return true;
    } catch (const std::exception& e) {
        print_exception(e);
        return false;
    }
}

double Device_UHD::getDevParam(std::string ch, UHD_ParamType type)
{
    if (!ctx)
        return 0.0;
    const int ix = channel_index(ch);
    if (is_transmit(ch))
        return type == Gain ? chan[2 + ix].gain : 0.0;
    const ChannelState& s = chan[ix];
    switch (type) {
    case CenterFreq:
        return static_cast<double>(s.centerFreq);
    case BandWidth:
        return s.bandWidth;
    case SampleFreq:
        return s.sampleFreq;
    case Gain:
        return s.gain;
    case PowerRef:
        return 10000000.0;
    case SnapshotSwitch:
        return s.snapshotOn ? 1.0 : 0.0;
    case Snapshot_tm_s:
        return s.snapshotTime;
    default:
        return 0.0;
    }
}

void Device_UHD::getDevParamRange(std::string ch, UHD_ParamType type, double&, double&)
{
    if (!ctx)
        return;
    switch (type) {
    case CenterFreq:
        rangeMin = 0.0;
        rangeMax = 6000000000.0;
        break;
    case BandWidth:
        rangeMin = 0.0;
        rangeMax = 40000000.0;
        break;
    case SampleFreq:
        rangeMin = 0.0;
        rangeMax = 61440000.0;
        break;
    case Gain:
        if (!is_transmit(ch)) {
            rangeMin = 0.0;
            rangeMax = 34.0;
        }
        break;
    case PowerRef:
        rangeMin = 0.0;
        rangeMax = 0.0;
        break;
    default:
        break;
    }
}

double Device_UHD::getDevParamMin() const
{
    return rangeMin;
}
double Device_UHD::getDevParamMax() const
{
    return rangeMax;
}
bool Device_UHD::setDevInClock(double)
{
    return true;
}
double Device_UHD::getDevInClock()
{
    return ctx ? kInClock : 0.0;
}

void Device_UHD::getDevInClockRange()
{
    if (!ctx)
        return;
    rangeMin = kInClock;
    rangeMax = kInClock;
}

// ---------------------------------------------------------------------------
// Clock source, LEDs, GPS report, any register

bool Device_UHD::setDevClockSource(std::string source)
{
    if (!ctx)
        return true;
    try {
        if (source == "gpsdo")
            set_trov_rx_addr_val(ctx.get(), kRefClock, 5);
        else if (source == "external")
            set_trov_rx_addr_val(ctx.get(), kRefClock, 10);
        else if (source == "internal")
            set_trov_rx_addr_val(ctx.get(), kRefClock, 9);
        return true;
    } catch (const std::exception& e) {
        print_exception(e);
        return false;
    }
}

std::string Device_UHD::getDevClockSource()
{
    std::string name = "internal";
    if (!ctx)
        return name;
    try {
        long v = 0;
        if (get_trov_rx_addr_val(ctx.get(), kRefClock, v)) {
            if (v == 5)
                name = "gpsdo";
            else if (v == 10)
                name = "external";
        }
    } catch (const std::exception& e) {
        print_exception(e);
        name = "internal";
    }
    return name;
}

bool Device_UHD::setLedEnable(int led, bool on)
{
    const int b = led_bit(led);
    if (!ctx)
        return false;
    if (on)
        ledWord |= 1u << b;
    else
        ledWord &= ~(1u << b);
    try {
        set_trov_rx_addr_val(ctx.get(), kLed, ledWord);
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return true;
}

bool Device_UHD::getLedEnable(int led, bool& on)
{
    const int b = led_bit(led);
    if (!ctx)
        return false;
    on = (ledWord >> b) & 1u;
    return true;
}

std::string Device_UHD::getGPSInfo()
{
    std::lock_guard<std::mutex> lock(gpsInfoMutex);
    return gpsInfo;
}

bool Device_UHD::setDevDDCParam_Any(std::string, unsigned address, unsigned value)
{
    if (!ctx)
        return true;
    try {
        set_trov_rx_addr_val(ctx.get(), static_cast<long>(address), static_cast<long>(value));
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return true;
}

bool Device_UHD::getDevDDCParam_Any(std::string, unsigned address, unsigned& value)
{
    if (!ctx)
        return true;
    try {
        long v = 0;
        if (get_trov_rx_addr_val(ctx.get(), static_cast<long>(address), v))
            value = static_cast<unsigned>(static_cast<uint32_t>(v));
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return true;
}

void Device_UHD::setRecvCallback(RecvCallback callback)
{
    std::lock_guard<std::shared_mutex> lock(recvCallbackMutex);
    recvCallback = std::move(callback);
}

// ---------------------------------------------------------------------------
// Data switches

int Device_UHD::setDevDataSwitch(std::string ch, UHD_ParamType type, unsigned char zdch, bool sw)
{
    {
        std::ostringstream os;
        os << "ch_str:[" << ch << "]\tType:[" << get_UHD_ParamType(type) << "]\tzdch:["
           << static_cast<unsigned>(zdch) << "]\tsw:[" << (sw ? 1 : 0) << "]\n";
        report("setDevDataSwitch", os.str());
    }
    if (!ctx)
        return 1;
    iio_context* c = ctx.get();
    const int ix = channel_index(ch);
    ChannelState& s = chan[ix];
    int result = 1;
    try {
        ReceiveHold hold(c);
        switch (type) {
        case KFFTSwitch: {
            long mask = (chan[0].kfftSwitch ? 1 : 0) | (chan[1].kfftSwitch ? 2 : 0);
            mask = sw ? (mask | (1L << ix)) : (mask & ~(1L << ix));
            set_trov_rx_addr_val(c, kFftSwitch, 0);
            set_trov_rx_addr_val(c, kFftSwitch, mask);
            s.kfftSwitch = sw;
            break;
        }
        case ZDDCSwitch:
            // Narrowband channel numbers 0..16 exist on the FPGA.
            if (zdch > 16) {
                result = 0;
                break;
            }
            s.zd[zdch % 8].dataSwitch = sw;
            set_trov_rx_addr_val(c, kZdChannel, zdch);
            set_trov_rx_addr_val(c, kZdDataSwitch, 0);
            set_trov_rx_addr_val(c, kZdChannel, zdch);
            set_trov_rx_addr_val(c, kZdDataSwitch, sw ? 1 : 0);
            break;
        case KDDCSwitch: {
            if (sw) {
                s.snapshotOn = false;
                set_trov_rx_addr_val(c, kSnapshotSwitch[ix], 0);
            } else {
                // The narrowband channel stops with the wideband data.
                set_trov_rx_addr_val(c, kZdChannel, zdch);
                set_trov_rx_addr_val(c, kZdDataSwitch, 0);
            }
            long mask = (chan[0].kddcSwitch ? 1 : 0) | (chan[1].kddcSwitch ? 2 : 0);
            mask = sw ? (mask | (1L << ix)) : (mask & ~(1L << ix));
            set_trov_rx_addr_val(c, kKdDataSwitch, 0);
            set_trov_rx_addr_val(c, kKdDataSwitch, mask);
            s.kddcSwitch = sw;
            break;
        }
        default:
            result = 0;
            break;
        }
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return result;
}

int Device_UHD::getDevDataSwitch(std::string ch, UHD_ParamType type, unsigned char zdch, bool& sw)
{
    if (!ctx)
        return 1;
    const ChannelState& s = chan[channel_index(ch)];
    switch (type) {
    case KDDCSwitch:
        sw = s.kddcSwitch;
        break;
    case KFFTSwitch:
        sw = s.kfftSwitch;
        break;
    case ZDDCSwitch:
        if (zdch <= 16)
            sw = s.zd[zdch % 8].dataSwitch;
        break;
    default:
        break;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Wideband FFT

int Device_UHD::setDevFFTParam(UHD_FFTWin win, UHD_FFTLen len, int period_ms)
{
    {
        std::ostringstream os;
        os << "fftWin:[" << window_name(win) << "]\tUHD_FFTLen:[" << static_cast<int32_t>(len)
           << "]\tfftPeriod_ms:[" << period_ms << "]\n";
        report("setDevFFTParam", os.str());
    }
    if (!ctx)
        return 0;
    iio_context* c = ctx.get();
    int result = 0;
    try {
        ReceiveHold hold(c);
        // One spectrum per millisecond at most, one per second at least.
        if (period_ms >= 1 && period_ms <= 1000) {
            set_trov_rx_addr_val(c, kFftType, static_cast<long>(win));
            set_trov_rx_addr_val(c, kFftLength, static_cast<long>(len));
            set_trov_rx_addr_val(c, kFftPeriod, period_ms);
            fftWin = win;
            fftLen = len;
            fftPeriod = period_ms;
            result = 1;
        }
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return result;
}

int Device_UHD::getDevFFTParam(UHD_FFTWin& win, UHD_FFTLen& len, int& period_ms)
{
    if (ctx) {
        win = fftWin;
        len = fftLen;
        period_ms = fftPeriod;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Narrowband channels

namespace {

// Narrowband bandwidth limits of a wideband channel: from 1/16384 of the
// wideband rate times 0.1 up to 80 % of a quarter of it.
int zd_bandwidth_min(int32_t wide_rate)
{
    return static_cast<int>(wide_rate * 6.103515625e-05 * 0.1);
}
int zd_bandwidth_max(int32_t wide_rate)
{
    return static_cast<int>(wide_rate * 0.25 * 0.8);
}

// The FPGA's narrowband engines of one receive channel share 200 MS/s.
constexpr int64_t kZdRateBudget = 200000000;

// Edge of the wideband channel, kept inside int64 for any stored centre.
int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

int Device_UHD::setDevZDParam(std::string ch, unsigned char zdch, long long cf, int bw, int sf)
{
    {
        std::ostringstream os;
        os << "ch_str:[" << ch << "]\tzdch:[" << static_cast<unsigned>(zdch) << "]\t\tcf:[" << cf << "]\tbw:["
           << bw << "]\tsf:[" << sf << "]\n";
        report("setDevZDParam", os.str());
    }
    if (!ctx)
        return 0;
    iio_context* c = ctx.get();
    int result = 0;
    try {
        ReceiveHold hold(c);
        ChannelState& s = chan[channel_index(ch)];
        ZdSlot& slot = s.zd[zdch % 8];
        if (sf == 0) {
            slot.centerFreq = 0;
            slot.bandWidth = 0;
            slot.sampleFreq = 0;
            return 0;
        }
        const int64_t wc = s.centerFreq;
        const int32_t wbw = s.bandWidth;
        const int32_t wsf = s.sampleFreq;

        // The narrowband rate is the wideband rate divided by 2^k.
        long k = 0;
        for (long i = 0; i <= 12; i++) {
            if (static_cast<int>(wsf / static_cast<double>(1L << i)) == sf) {
                k = i;
                break;
            }
        }

        int64_t sum = sf;
        for (const ZdSlot& z : s.zd)
            if (z.number != zdch)
                sum += z.sampleFreq;
        if (sum > kZdRateBudget)
            result = -3;

        const int64_t half = wbw / 2;
        if (cf < 0 || cf < saturating_add(wc, -half) || cf > saturating_add(wc, half))
            result = -1;

        if (bw < zd_bandwidth_min(wsf) || bw > zd_bandwidth_max(wsf))
            return -2;
        if (result != 0)
            return result;

        // Oscillator word: offset from the wideband centre as a fraction of
        // the wideband rate, scaled to 2^32.
        const int32_t word = oscillator_word(static_cast<double>(cf - wc) / wsf * kTwoPow32);

        const int64_t prev_cf = slot.centerFreq;
        const int32_t prev_bw = slot.bandWidth;
        const int32_t prev_sf = slot.sampleFreq;
        slot.centerFreq = cf;
        slot.bandWidth = bw;
        slot.sampleFreq = sf;

        set_trov_rx_addr_val(c, kZdChannel, zdch);
        set_trov_rx_addr_val(c, kZdDecimation, k);
        set_trov_rx_addr_val(c, kZdBandwidth, bw);
        set_trov_rx_addr_val(c, kZdControlWord, word);

        // A pure retune (only the centre moved) keeps the filter.
        const bool centre_only = cf != prev_cf && bw == prev_bw && sf == prev_sf;
        if (!centre_only) {
            int coef[kFilterTaps] = {0};
            int n = SetFIRLpCoef2(coef, kFilterTaps, static_cast<double>(bw) / static_cast<double>(sf),
                                  kFilterBits, 1.0);
            report("setDevZDParam", "设置zd滤波器系数\n");
            for (int i = 0; i < n; i++)
                set_trov_rx_addr_val(c, kZdCoef, coef[i]);
        }
        set_trov_rx_addr_val(c, kZdSampleRate, sf);
        return 0;
    } catch (const std::exception& e) {
        print_exception(e);
    }
    return result;
}

int Device_UHD::getDevZDParam(std::string ch, unsigned char zdch, long long& cf, int& bw, int& sf)
{
    const ZdSlot& slot = chan[channel_index(ch)].zd[zdch % 8];
    cf = slot.centerFreq;
    bw = slot.bandWidth;
    sf = slot.sampleFreq;
    return 1;
}

void Device_UHD::getDevZDCenterRange(std::string ch, long long& min, long long& max)
{
    const ChannelState& s = chan[channel_index(ch)];
    const int64_t half = s.bandWidth / 2;
    const int64_t low = saturating_add(s.centerFreq, -half);
    min = low > 0 ? low : 0;
    max = saturating_add(s.centerFreq, half);
}

void Device_UHD::getDevZDBandWidthRange(std::string ch, int& min, int& max)
{
    const ChannelState& s = chan[channel_index(ch)];
    min = zd_bandwidth_min(s.sampleFreq);
    max = zd_bandwidth_max(s.sampleFreq);
}

std::vector<int> Device_UHD::getDevZDSampleFreqRange(std::string ch)
{
    const int32_t wsf = chan[channel_index(ch)].sampleFreq;
    std::vector<int> rates;
    rates.reserve(13);
    for (int k = 14; k >= 2; k--) {
        int r = static_cast<int>(wsf / static_cast<double>(1L << k));
        if (r <= kZdRateBudget)
            rates.push_back(r);
    }
    return rates;
}
