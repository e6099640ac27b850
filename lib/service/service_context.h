// The ADS-B service's context record, its read-out buffer and the state the
// frame dispatcher, the decoded-message bridge and the GPS worker share.
#ifndef VARDO_SERVICE_CONTEXT_H
#define VARDO_SERVICE_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "adsb_service.h"
#include "SpecDecd.h"

class Device_UHD;

// One per started service, created by init_adsb9002.
struct context_t {
    Device_UHD* pdev = nullptr;          // set by init9002, cleared by the stop
    vardo_record_cbk_t cbk = nullptr;    // record sink of every output record
    std::thread* pgps_thread = nullptr;  // the GPS worker
    std::atomic<bool> b_stop{false};     // stop request for the GPS worker
    void* pusr = nullptr;                // user value passed back to cbk
};

// The read-out buffer of the load-time service. Its constructor starts the
// service, its destructor stops it.
class Global_Read_Buffer {
public:
    Global_Read_Buffer();
    ~Global_Read_Buffer();
    Global_Read_Buffer(const Global_Read_Buffer&) = delete;
    Global_Read_Buffer& operator=(const Global_Read_Buffer&) = delete;

    context_t* pctx = nullptr;
    std::mutex mutex;    // guards buffer between adsb2 and adsb_read
    std::string buffer;  // pending record text, records back to back
};

// The decoder handle: written by the service's start and stop, read by the
// dispatcher on the receive thread of channel 0 for every frame.
extern std::atomic<void*> phandle_math_3a_decode;

// Lost-frame state of the dispatcher per frame channel: the index of the
// last "zd_ddc" frame and when the last loss was reported. Each is touched
// only by the receive thread whose frames carry that frame channel.
extern int32_t lastframindex_ch0_zdddc;
extern int32_t lastframindex_ch1_zdddc;
extern time_t print_t1;
extern time_t print_t2;

// Frame dispatcher: the receive callback of both channels.
void _rx_data_cbk_t(int ch, void* frame, int len);
// The do-nothing IQ callback registered at start.
void _iq_cbk_t(void* user, void* frame, unsigned long length);

// Decoded-message bridge: the decoder's callback.
void SpecDecdRetClbkFun(void* user, int record_len, MSpecDecdSigType type, char* record, int seq);

// GPS worker body, run on its own thread for ctx until ctx->b_stop.
void gps_worker(context_t* ctx);

namespace vardo {

// The stop sequence of the service after the device has been switched
// off, shared by free_adsb9002 and a start that fails half way.
void release_service(context_t* ctx);

}  // namespace vardo

#endif
