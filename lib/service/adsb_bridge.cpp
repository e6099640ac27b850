// The two producers of the service's output records:
//  - the decoded-message bridge, called by the Mode S decoder on its own
//    thread for every message: Mode S packet text to the decoded-message
//    file (when recording) and to the record sink;
//  - the GPS worker thread: about every 3 s the board's GPS report becomes a
//    position packet for the sink (when forwarding) and a line of the GPS
//    file (when recording).
#include <chrono>
#include <cstring>
#include <ctime>

#include "adsb_records.h"
#include "device_uhd_c.h"
#include "error_callback.h"
#include "report_file.h"
#include "service_context.h"
#include "service_state.h"

void SpecDecdRetClbkFun(void* user, int, MSpecDecdSigType type, char* record, int)
{
    context_t* ctx = static_cast<context_t*>(user);
    if (ctx == nullptr)
        return;
    char text[vardo::kModeSTextMax];
    size_t n = 0;
    if (type == SPECDECD_SIG_MODES && record != nullptr) {
        n = vardo::mode_s_record_text(record, text);
        if (cfg.is_save_adsb.load(std::memory_order_relaxed)) {
            // The configuration thread opens and closes the file under the
            // same lock, so a write never meets a half-done open or close.
            std::lock_guard<std::mutex> lock(cfg_mutex);
            if (ofs_adsb.is_open())
                ofs_adsb.write(text, static_cast<std::streamsize>(n));
        }
    }
    if (ctx->cbk != nullptr)
        ctx->cbk(ctx->pusr, text, static_cast<int>(n));
}

namespace {

void gps_cycle(context_t* ctx, int& logged)
{
    char report[50] = {};
    getGPSInfo(ctx->pdev, report);
    vardo::GpsFix fix;
    if (!vardo::parse_gps_report(report, fix))
        return;
    if (logged < 3) {
        ++logged;
        error_callback_call(vardo::report_file::c_interface, "operator()", vardo::gps_log_line(fix).c_str());
    }
    const std::string text = vardo::gps_record_text(fix);
    if (cfg.is_trans_gps.load(std::memory_order_relaxed) == 1 && ctx->cbk != nullptr)
        ctx->cbk(ctx->pusr, const_cast<char*>(text.data()), static_cast<int>(text.size()));
    if (cfg.is_save_gps.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        if (ofs_gps.is_open()) {
            ofs_gps << vardo::gps_file_line(fix, text);
            ofs_gps.flush();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace

void gps_worker(context_t* ctx)
{
    int logged = 0;
    time_t last = time(nullptr);
    while (!ctx->b_stop.load()) {
        const time_t now = time(nullptr);
        if (difftime(now, last) > 2.0) {
            last = now;
            try {
                gps_cycle(ctx, logged);
            } catch (const std::exception&) {
                // a report that cannot be turned into a packet ends the cycle
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}
