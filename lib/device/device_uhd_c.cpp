// C interface of vardo.so: each function checks the handle, converts its C
// arguments, forwards to one Device_UHD operation and copies the results
// back. -1 for a null handle (nothing written), else 0 whatever the
// operation achieved.
//
// Two things are added at this boundary:
//   - no exception crosses it: everything is caught in call() and reported
//     through the error callback;
//   - SIGPIPE is blocked while the call runs (sigpipe_guard.h): a board that
//     dropped its connection makes libiio's next write fail with EPIPE
//     instead of ending the host.
//
// This unit is on the load-time start path of the ADS-B service: its
// globals are constant-initialised (no dynamic initialiser).
#include "device_uhd_c.h"

#include "error_callback.h"
#include "report_file.h"
#include "sigpipe_guard.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace {

// The one C receive callback of the process: set by every startDevRecv,
// read by the receive threads for every frame, never cleared.
std::atomic<vardo_recv_cbk_t> s_cbk{nullptr};

// Forwards every frame of every started channel to s_cbk.
class A {
public:
    void callBackData_Func(int ch, void* data, int len)
    {
        vardo_recv_cbk_t cbk = s_cbk.load(std::memory_order_acquire);
        if (cbk)
            cbk(ch, data, len);
    }
};
A a;

void report(const char* function, const std::string& message)
{
    try {
        error_callback_call(vardo::report_file::c_interface, function, message.c_str());
    } catch (...) {
        // The report lock itself failed: nothing left to tell.
    }
}

// Runs one forwarded operation: -1 without it for a null handle, else 0.
template <class F> int call(const char* function, Device_UHD* dev, F&& op)
{
    if (!dev)
        return -1;
    vardo::SigpipeGuard guard;
    try {
        op(*dev);
    } catch (const std::exception& e) {
        report(function, std::string(e.what()) + "\n");
    } catch (...) {
        report(function, "unknown exception\n");
    }
    return 0;
}

// A call with a channel text: the text is part of the contract, so a null
// one is refused like a null handle.
template <class F> int call_ch(const char* function, Device_UHD* dev, const char* channel, F&& op)
{
    if (!channel)
        return -1;
    return call(function, dev, [&](Device_UHD& d) { op(d, std::string(channel)); });
}

void copy_text(char* out, const std::string& text)
{
    std::memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

extern "C" {

int findDevices(Device_UHD* dev, std::vector<uhd::device_addr_t>* list)
{
    return call(__func__, dev, [&](Device_UHD& d) {
        std::vector<uhd::device_addr_t> found = d.findDevices();
        *list = std::move(found);
    });
}

int openDevice(Device_UHD* dev, uhd::device_addr_t address)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.openDevice(std::move(address)); });
}

int closeDevice(Device_UHD* dev)
{
    return call(__func__, dev, [](Device_UHD& d) { d.closeDevice(); });
}

int isDevOpened(Device_UHD* dev, int* opened)
{
    return call(__func__, dev, [&](Device_UHD& d) { *opened = d.isDevOpened() ? 1 : 0; });
}

int findDevInfos(Device_UHD* dev, char* text)
{
    return call(__func__, dev, [&](Device_UHD& d) { copy_text(text, d.findDevInfos()); });
}

int findDevInfos2(Device_UHD* dev, char* text)
{
    return call(__func__, dev, [&](Device_UHD& d) { copy_text(text, d.findDevInfos2()); });
}

int getDevTree(Device_UHD* dev, char* text)
{
    return call(__func__, dev, [&](Device_UHD& d) { copy_text(text, d.getDevTree()); });
}

int getDevRXChCount(Device_UHD* dev, size_t* count)
{
    return call(__func__, dev, [&](Device_UHD& d) { *count = d.getDevRXChCount(); });
}

int getDevTXChCount(Device_UHD* dev, size_t* count)
{
    return call(__func__, dev, [&](Device_UHD& d) { *count = d.getDevTXChCount(); });
}

int setAllAntenna(Device_UHD* dev, int* result)
{
    return call(__func__, dev, [&](Device_UHD& d) { *result = d.setAllAntenna() ? 1 : 0; });
}

int getDevClockSource(Device_UHD* dev, char* name)
{
    return call(__func__, dev, [&](Device_UHD& d) { copy_text(name, d.getDevClockSource()); });
}

int setDevClockSource(Device_UHD* dev, const char* source)
{
    // Reported before any check, a null handle included.
    {
        std::ostringstream os;
        os << "sourceStr v:[";
        if (source)
            os << source << "]\n";
        report("setDevClockSource", os.str());
    }
    if (!source)
        return -1;
    return call(__func__, dev, [&](Device_UHD& d) { d.setDevClockSource(std::string(source)); });
}

int setDevInClock(Device_UHD* dev, double clock)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.setDevInClock(clock); });
}

int getDevInClockRange(Device_UHD* dev, double* min, double* max)
{
    return call(__func__, dev, [&](Device_UHD& d) {
        d.getDevInClockRange();
        *min = d.getDevParamMin();
        *max = d.getDevParamMax();
    });
}

int getDevInClock(Device_UHD* dev, double* clock)
{
    return call(__func__, dev, [&](Device_UHD& d) { *clock = d.getDevInClock(); });
}

int setDevParam(Device_UHD* dev, const char* channel, UHD_ParamType type, double value)
{
    return call_ch(__func__, dev, channel,
                   [&](Device_UHD& d, std::string ch) { d.setDevParam(std::move(ch), type, value); });
}

int getDevParam(Device_UHD* dev, const char* channel, UHD_ParamType type, double* value)
{
    return call_ch(__func__, dev, channel,
                   [&](Device_UHD& d, std::string ch) { *value = d.getDevParam(std::move(ch), type); });
}

int getDevParamMin(Device_UHD* dev, double* min)
{
    return call(__func__, dev, [&](Device_UHD& d) { *min = d.getDevParamMin(); });
}

int getDevParamMax(Device_UHD* dev, double* max)
{
    return call(__func__, dev, [&](Device_UHD& d) { *max = d.getDevParamMax(); });
}

int setDevDDCParam_Any(Device_UHD* dev, const char* channel, unsigned address, unsigned value)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        d.setDevDDCParam_Any(std::move(ch), address, value);
    });
}

int getDevDDCParam_Any(Device_UHD* dev, const char* channel, unsigned address, unsigned* value)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        unsigned v = 0;
        d.getDevDDCParam_Any(std::move(ch), address, v);
        *value = v;
    });
}

int setDevDataSwitch(Device_UHD* dev, const char* channel, UHD_ParamType type, unsigned char zdch, int on)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        d.setDevDataSwitch(std::move(ch), type, zdch, on != 0);
    });
}

int getDevDataSwitch(Device_UHD* dev, const char* channel, UHD_ParamType type, unsigned char zdch, int* on)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        bool sw = false;
        d.getDevDataSwitch(std::move(ch), type, zdch, sw);
        *on = sw ? 1 : 0;
    });
}

int setDevZDParam(Device_UHD* dev, const char* channel, unsigned char zdch, long long cf, int bw, int sf)
{
    return call_ch(__func__, dev, channel,
                   [&](Device_UHD& d, std::string ch) { d.setDevZDParam(std::move(ch), zdch, cf, bw, sf); });
}

int getDevZDParam(Device_UHD* dev, const char* channel, unsigned char zdch, long long* cf, int* bw, int* sf)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        long long c = 0;
        int b = 0, s = 0;
        d.getDevZDParam(std::move(ch), zdch, c, b, s);
        *cf = c;
        *bw = b;
        *sf = s;
    });
}

int getDevZDCenterRange(Device_UHD* dev, const char* channel, long long* min, long long* max)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        long long lo = 0, hi = 0;
        d.getDevZDCenterRange(std::move(ch), lo, hi);
        *min = lo;
        *max = hi;
    });
}

int getDevZDBandWidthRange(Device_UHD* dev, const char* channel, int* min, int* max)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        int lo = 0, hi = 0;
        d.getDevZDBandWidthRange(std::move(ch), lo, hi);
        *min = lo;
        *max = hi;
    });
}

int getDevZDSampleFreqRange(Device_UHD* dev, const char* channel, int* rates, int* count)
{
    return call_ch(__func__, dev, channel, [&](Device_UHD& d, std::string ch) {
        const std::vector<int> list = d.getDevZDSampleFreqRange(std::move(ch));
        for (size_t i = 0; i < list.size(); i++)
            rates[i] = list[i];
        *count = static_cast<int>(list.size());
    });
}

int setDevFFTParam(Device_UHD* dev, UHD_FFTWin window, UHD_FFTLen length, int period_ms)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.setDevFFTParam(window, length, period_ms); });
}

int getDevFFTParam(Device_UHD* dev, UHD_FFTWin* window, UHD_FFTLen* length, int* period_ms)
{
    return call(__func__, dev, [&](Device_UHD& d) {
        // Left at 0 by a device that is not open.
        UHD_FFTWin w = jxc;
        UHD_FFTLen l = static_cast<UHD_FFTLen>(0);
        int p = 0;
        d.getDevFFTParam(w, l, p);
        *window = w;
        *length = l;
        *period_ms = p;
    });
}

int getDevRecvSpeed(Device_UHD* dev, int channel, double* speed)
{
    return call(__func__, dev, [&](Device_UHD& d) { *speed = d.getDevRecvSpeed(channel); });
}

int isDevRecving(Device_UHD* dev, int channel, int* receiving)
{
    return call(__func__, dev, [&](Device_UHD& d) { *receiving = d.isDevRecving(channel) ? 1 : 0; });
}

int startDevRecv(Device_UHD* dev, int channel, vardo_recv_cbk_t cbk)
{
    return call(__func__, dev, [&](Device_UHD& d) {
        s_cbk.store(cbk, std::memory_order_release);
        // The forwarder is the same for every start; replacing it takes the
        // callback lock, which waits for the other channel's current refill
        // delivery at most.
        d.setRecvCallback([](int ch, void* data, int len) { a.callBackData_Func(ch, data, len); });
        d.startDevRecv(channel);
    });
}

int stopDevRecv(Device_UHD* dev, int channel)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.stopDevRecv(channel); });
}

int getDevSendSpeed(Device_UHD* dev, int channel, double* speed)
{
    return call(__func__, dev, [&](Device_UHD& d) { *speed = d.getDevSendSpeed(channel); });
}

int isDevSending(Device_UHD* dev, int channel, int* sending)
{
    return call(__func__, dev, [&](Device_UHD& d) { *sending = d.isDevSending(channel) ? 1 : 0; });
}

int startDevSend(Device_UHD* dev, int channel, unsigned long long freq, unsigned long long sampleRate,
                 char* path, int repeat)
{
    return call(__func__, dev,
                [&](Device_UHD& d) { d.startDevSend(channel, freq, sampleRate, path, repeat != 0); });
}

int stopDevSend(Device_UHD* dev, int channel)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.stopDevSend(channel); });
}

int getGPSInfo(Device_UHD* dev, char* text)
{
    return call(__func__, dev, [&](Device_UHD& d) { copy_text(text, d.getGPSInfo()); });
}

int setLedEnable(Device_UHD* dev, int led, int on)
{
    return call(__func__, dev, [&](Device_UHD& d) { d.setLedEnable(led, on != 0); });
}

int getLedEnable(Device_UHD* dev, int led, int* on)
{
    return call(__func__, dev, [&](Device_UHD& d) {
        bool v = false;
        d.getLedEnable(led, v);
        *on = v ? 1 : 0;
    });
}

}  // extern "C"
