// The load-time ADS-B service of vardo.so and its read-out.
//
// `t` is built by the library's load-time initialisers right after the
// service's streams and file queue (load_order.h), before any other unit's
// dynamic initialisers: constructing it starts the service, destroying it at
// unload stops the service. Only vardo.so carries this unit; tests that link
// the library's objects directly do not start a service.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "device_uhd.h"
#include "device_uhd_c.h"
#include "error_callback.h"
#include "report_file.h"
#include "load_order.h"
#include "service_context.h"

VARDO_LOAD_SERVICE Global_Read_Buffer t;

Global_Read_Buffer::Global_Read_Buffer()
{
    init_adsb9002(&pctx, adsb2, nullptr);
    set_iq_cbk(pctx, _iq_cbk_t, nullptr);
}

Global_Read_Buffer::~Global_Read_Buffer()
{
    free_adsb9002(&pctx);
    // The context outlives the stop so that a second stop through the same
    // pointer finds it released; at unload nobody holds it any more.
    delete pctx;
    pctx = nullptr;
}

extern "C" void adsb2(void*, char* data, int len)
{
    if (data == nullptr || len <= 0)
        return;
    try {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.buffer.append(data, static_cast<size_t>(len));
    } catch (const std::exception& e) {
        // Out of memory: the record is lost, the caller (the decoder's
        // thread or the GPS worker) carries on.
        std::printf("%s\n", e.what());
        std::fflush(stdout);
    }
}

std::string adsb_read()
{
    std::string out;
    std::lock_guard<std::mutex> lock(t.mutex);
    out.swap(t.buffer);
    return out;
}

// The caller's length field counts at most 65535 bytes: what does not fit
// stays pending, in order, for the next call.
extern "C" void adsb_read(char* buf, unsigned short* len)
{
    constexpr size_t kMax = 65535;
    if (len == nullptr)
        return;
    if (buf == nullptr) {
        *len = 0;
        return;
    }
    std::string taken;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.buffer.size() <= kMax) {
            taken.swap(t.buffer);
        } else {
            std::memcpy(buf, t.buffer.data(), kMax);
            t.buffer.erase(0, kMax);
            *len = static_cast<unsigned short>(kMax);
            return;
        }
    }
    std::memcpy(buf, taken.data(), taken.size());
    *len = static_cast<unsigned short>(taken.size());
}

extern "C" int adsb_set_iq_cbk(vardo_iq_cbk_t cbk, void* pusr)
{
    std::ostringstream os;
    os << "adsb_set_iq_cbk " << pusr << "  " << (cbk != nullptr ? 1 : 0) << " \n";
    error_callback_call(vardo::report_file::c_interface, "adsb_set_iq_cbk", os.str().c_str());
    return set_iq_cbk(t.pctx, cbk, pusr);
}

extern "C" int adsb_set_less_30Mhz_ddc_param(unsigned long cf, unsigned long sf, unsigned long bw, char extra)
{
    std::ostringstream os;
    os << "adsb_set_less_30Mhz_ddc_param " << cf << "  " << sf << " " << bw << " " << extra << " \n";
    error_callback_call(vardo::report_file::c_interface, "adsb_set_less_30Mhz_ddc_param", os.str().c_str());
    return set_less_30Mhz_ddc_param(t.pctx, static_cast<long long>(cf), static_cast<int>(sf),
                                    static_cast<int>(bw), extra);
}

extern "C" int adsb_set_less_30Mhz_fft_param(unsigned long fftWin, unsigned long fftLen, int fftPeriod_ms,
                                             char extra)
{
    std::ostringstream os;
    os << "adsb_set_less_30Mhz_fft_param " << fftWin << "  " << fftLen << " " << fftPeriod_ms << " " << extra
       << " \n";
    error_callback_call(vardo::report_file::c_interface, "adsb_set_less_30Mhz_fft_param", os.str().c_str());
    return set_less_30Mhz_fft_param(t.pctx, static_cast<int>(fftWin), static_cast<int>(fftLen), fftPeriod_ms,
                                    extra);
}

extern "C" Device_UHD* vardo_service_device(void)
{
    return t.pctx != nullptr ? t.pctx->pdev : nullptr;
}

extern "C" int vardo_open_board(Device_UHD* dev)
{
    if (dev == nullptr)
        return -1;
    std::vector<uhd::device_addr_t> list;
    findDevices(dev, &list);
    if (!list.empty())
        openDevice(dev, list[0]);
    return 0;
}
