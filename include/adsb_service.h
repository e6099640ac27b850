/* The ADS-B receiver service of vardo.so.
 *
 * Loading vardo.so starts the service: it opens the board, tunes receive
 * channel 0 to 1090 MHz with a 12 MS/s narrowband channel feeding the Mode S
 * decoder, and serves receive channel 1 as the low-band channel. Decoded
 * messages and GPS positions become hex text records (escape-framed packets,
 * back to back, no separator) in an in-memory buffer that the host empties
 * with adsb_read. Unloading stops the service.
 *
 * Mode S records are blank-separated upper-case hex beginning "1A 3"; GPS
 * position records are compact hex beginning "1A480118".
 *
 * Everything here is C, except the string form of adsb_read.
 */
#ifndef VARDO_ADSB_SERVICE_H
#define VARDO_ADSB_SERVICE_H

#include "vardo_export.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* The service context; opaque to hosts. One per started service. */
typedef struct context_t context_t;

/* Host IQ callback: every frame of receive channel 1 (2112 bytes, valid
 * during the call only), called on that channel's receive thread. */
typedef void (*vardo_iq_cbk_t)(void* user, void* frame, unsigned long length);

/* Record sink: receives every output record. */
typedef void (*vardo_record_cbk_t)(void* user, char* data, int length);

/* Service instance: device object, configuration file and its thread. */
VARDO_API int init9002(context_t* ctx);
VARDO_API int free9002(context_t* ctx);

/* Start and stop of the whole service (called at load and unload). */
VARDO_API int init_adsb9002(context_t** ppctx, vardo_record_cbk_t cbk, void* pusr);
VARDO_API int free_adsb9002(context_t** ppctx);

/* The record sink of the load-time service: appends to the read-out buffer. */
VARDO_API void adsb2(void* pusr, char* data, int len);

/* Takes pending record text: copies at most 65535 bytes into buf (which
 * must hold 65535 bytes) and sets *len to the number copied. Bytes beyond
 * the first 65535 stay pending for the next call, so nothing is lost. */
VARDO_API void adsb_read(char* buf, unsigned short* len);

/* Registers the host IQ callback of receive channel 1 (null switches the tap
 * off). -1 when ctx is null. */
VARDO_API int set_iq_cbk(context_t* ctx, vardo_iq_cbk_t cbk, void* pusr);
VARDO_API int adsb_set_iq_cbk(vardo_iq_cbk_t cbk, void* pusr);

/* Low-band (receive channel 1, narrowband channel 8) controls. */
VARDO_API int set_less_30Mhz_ddc_param(context_t* ctx, long long cf, int sf, int bw, char extra);
VARDO_API int adsb_set_less_30Mhz_ddc_param(unsigned long cf, unsigned long sf, unsigned long bw, char extra);
VARDO_API int set_less_30Mhz_fft_param(context_t* ctx, int fftWin, int fftLen, int fftPeriod_ms, char extra);
VARDO_API int adsb_set_less_30Mhz_fft_param(unsigned long fftWin, unsigned long fftLen, int fftPeriod_ms,
                                            char extra);

#ifdef __cplusplus
}

/* Takes all pending record text at once. */
VARDO_API std::string adsb_read();
#endif

#endif /* VARDO_ADSB_SERVICE_H */
