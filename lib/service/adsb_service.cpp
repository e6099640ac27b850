// Start and stop of the ADS-B service, and the low-band controls.
//
// The service drives the board through the library's own C interface, like
// any host: open, all streams off, both receive channels into the frame
// dispatcher, receive channel 0 tuned to 1089 MHz at 24 MS/s with
// narrowband channel 0 on 1090 MHz at 12 MS/s for the Mode S decoder,
// receive channel 1 at 15 MHz / 61.44 MS/s as the low-band channel.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "device_uhd.h"
#include "device_uhd_c.h"
#include "error_callback.h"
#include "register_access.h"
#include "report_file.h"
#include "service_context.h"
#include "service_state.h"

namespace {

void report(const char* function, const char* text)
{
    std::ostringstream os;
    os << text << "\n";
    error_callback_call(vardo::report_file::c_interface, function, os.str().c_str());
}

// Every data stream of both receive channels off: narrowband, FFT and
// wideband data of "RX0" (narrowband channel 0) and "RX1" (channel 8).
void all_streams_off(Device_UHD* dev)
{
    static const UHD_ParamType kinds[] = {ZDDCSwitch, KFFTSwitch, KDDCSwitch};
    for (UHD_ParamType kind : kinds)
        setDevDataSwitch(dev, "RX0", kind, 0, 0);
    for (UHD_ParamType kind : kinds)
        setDevDataSwitch(dev, "RX1", kind, 8, 0);
}

void stop_gps_worker(context_t* ctx)
{
    if (ctx->pgps_thread == nullptr)
        return;
    ctx->b_stop = true;
    if (ctx->pgps_thread->joinable())
        ctx->pgps_thread->join();
    delete ctx->pgps_thread;
    ctx->pgps_thread = nullptr;
}

// A failed channel stop is reported and the stop goes on.
void stop_channels(Device_UHD* dev, const char* function)
{
    if (stopDevRecv(dev, 0) != 0)
        report(function, "stopDevRecv 0 error!");
    if (stopDevRecv(dev, 1) != 0)
        report(function, "stopDevRecv 1 error!");
}

}  // namespace

namespace vardo {

void release_service(context_t* ctx)
{
    if (ctx->pdev != nullptr) {
        int opened = 0;
        isDevOpened(ctx->pdev, &opened);
        if (opened) {
            all_streams_off(ctx->pdev);
            stop_channels(ctx->pdev, "free_adsb9002");
            closeDevice(ctx->pdev);
        }
        stop_gps_worker(ctx);
        free9002(ctx);
    }
    ctx->pdev = nullptr;
    // The receive channels are stopped: nothing feeds the decoder any more.
    void* decoder = phandle_math_3a_decode.exchange(nullptr);
    if (decoder != nullptr)
        SpecDecdFree(&decoder);
    std::lock_guard<std::mutex> lock(cfg_mutex);
    if (ofs_adsb.is_open())
        ofs_adsb.close();
    if (ofs_gps.is_open())
        ofs_gps.close();
    if (ofs_yuanshi_iq.is_open())
        ofs_yuanshi_iq.close();
}

}  // namespace vardo

namespace {

// The board found and opened, all its data streams off and both receive
// channels started into the frame dispatcher. The report of the first
// step that failed, or nullptr.
const char* open_board(Device_UHD* dev)
{
    std::vector<uhd::device_addr_t> list;
    if (findDevices(dev, &list) != 0 || list.empty())
        return "findDevices error!";
    if (openDevice(dev, list[0]) != 0)
        return "openDevice error!";
    all_streams_off(dev);
    if (startDevRecv(dev, 0, _rx_data_cbk_t) != 0)
        return "startDevRecv 0 error!";
    if (startDevRecv(dev, 1, _rx_data_cbk_t) != 0)
        return "startDevRecv 1 error!";
    return nullptr;
}

// Receive channel 0 on 1089 MHz at 24 MS/s with narrowband channel 0 on
// 1090 MHz at 12 MS/s for the decoder, receive channel 1 as the low-band
// channel, both at the configured gain, and the configured clock source.
void tune_board(Device_UHD* dev)
{
    // The configuration thread is already running its first pass: take
    // the gain and clock source under its lock.
    double gain;
    char clock_ref[sizeof cfg.clock_ref];
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        gain = cfg.gain;
        std::memcpy(clock_ref, cfg.clock_ref, sizeof clock_ref);
    }
    clock_ref[sizeof clock_ref - 1] = '\0';
    setDevParam(dev, "RX0", CenterFreq, 1089000000.0);
    setDevParam(dev, "RX0", BandWidth, 6000000.0);
    setDevParam(dev, "RX0", SampleFreq, 24000000.0);
    setDevParam(dev, "RX0", Gain, gain);
    setDevParam(dev, "RX1", CenterFreq, 15000000.0);
    setDevParam(dev, "RX1", BandWidth, 30000000.0);
    setDevParam(dev, "RX1", SampleFreq, 61440000.0);
    setDevParam(dev, "RX1", Gain, gain);
    setDevZDParam(dev, "RX0", 0, 1090000000LL, 3000000, 12000000);
    setDevClockSource(dev, clock_ref);
    setDevDataSwitch(dev, "RX0", ZDDCSwitch, 0, 1);
}

// The decoder, then the GPS worker. The decoder handle is published only
// once it is complete: the dispatcher already runs on the receive threads.
void start_decoding(context_t* ctx)
{
    void* decoder = nullptr;
    SpecDecdInit(&decoder, 0, 2, 13, 12000000, SpecDecdRetClbkFun, 1.0f, ctx);
    phandle_math_3a_decode = decoder;
    ctx->b_stop = false;
    ctx->pgps_thread = new std::thread(gps_worker, ctx);
}

}  // namespace

extern "C" int init_adsb9002(context_t** ppctx, vardo_record_cbk_t cbk, void* pusr)
{
    const char* fn = "init_adsb9002";
    if (ppctx == nullptr)
        return -1;
    context_t* ctx = nullptr;
    try {
        ctx = new context_t();
        ctx->cbk = cbk;
        ctx->pusr = pusr;
        phandle_math_3a_decode = nullptr;

        init9002(ctx);
        if (ctx->pdev == nullptr) {
            // No service instance: nothing was started that needs a stop.
            report(fn, "pdev init error");
            delete ctx;
            return -1;
        }
        if (const char* failed = open_board(ctx->pdev)) {
            report(fn, failed);
            vardo::release_service(ctx);
            delete ctx;
            return -1;
        }
        tune_board(ctx->pdev);
        start_decoding(ctx);
        *ppctx = ctx;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        std::fflush(stdout);
        if (ctx != nullptr && *ppctx != ctx) {
            vardo::release_service(ctx);
            delete ctx;
        }
        return -1;
    }

    if (iio_context_find_err[0] || iio_context_find_err[1]) {
        report(fn, "9002 init failed!");
        return -1;
    }
    return 0;
}

extern "C" int free_adsb9002(context_t** ppctx)
{
    if (ppctx == nullptr || *ppctx == nullptr)
        return 0;
    try {
        vardo::release_service(*ppctx);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        std::fflush(stdout);
    }
    return 0;
}

extern "C" int set_less_30Mhz_ddc_param(context_t* ctx, long long cf, int sf, int bw, char)
{
    if (ctx == nullptr)
        return -1;
    setDevDataSwitch(ctx->pdev, "RX1", ZDDCSwitch, 8, 0);
    setDevZDParam(ctx->pdev, "RX1", 8, cf, bw, sf);
    setDevDataSwitch(ctx->pdev, "RX1", ZDDCSwitch, 8, 1);
    return 0;
}

extern "C" int set_less_30Mhz_fft_param(context_t* ctx, int fftWin, int fftLen, int fftPeriod_ms, char)
{
    if (ctx == nullptr)
        return -1;
    setDevDataSwitch(ctx->pdev, "RX1", KFFTSwitch, 8, 0);
    setDevFFTParam(ctx->pdev, static_cast<UHD_FFTWin>(fftWin & 0xFF), static_cast<UHD_FFTLen>(fftLen),
                   fftPeriod_ms);
    setDevDataSwitch(ctx->pdev, "RX1", KFFTSwitch, 8, 1);
    return 0;
}
