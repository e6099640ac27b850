/* C interface of vardo.so: the board through one Device_UHD handle.
 *
 * Every function takes the device handle first and returns an int:
 *   0  the handle is not null; the operation was forwarded, whatever its
 *      outcome (observe it through the outputs or the query functions, e.g.
 *      isDevOpened after openDevice);
 *  -1  the handle (or a channel text, or the source text of
 *      setDevClockSource) is null: nothing happens and no output is written.
 * No function lets an exception out; a failure inside is reported through
 * the error callback (error_callback.h) and the function returns 0.
 *
 * Arguments:
 *   - channel names are zero-terminated texts: "RX0", "RX1" (a name holding
 *     '0' is channel 0, any other channel 1; a name holding "TX" is a
 *     transmit port where the operation distinguishes them);
 *   - int flags passed in: non-zero is true; flags returned: 0 or 1;
 *   - texts returned are copied with their zero byte into the caller's
 *     buffer, which must hold: 15 bytes for findDevInfos ("findDevInfos\r\n"),
 *     29 for getGPSInfo (at most 28 characters), 9 for getDevClockSource,
 *     3 for findDevInfos2, 13 for getDevTree;
 *   - getDevZDSampleFreqRange writes up to 13 rates: rates must hold 13 ints.
 *   Null output pointers are outside the contract.
 *
 * Units: Hz, samples/s, dB, milliseconds (FFT period), bytes per second
 * (data rates).
 *
 * Threads: the functions take no lock of their own. One thread at a time
 * uses a handle, except isDevRecving, getDevRecvSpeed, isDevSending,
 * getDevSendSpeed and getGPSInfo, which any thread may call while the
 * channels stream.
 *
 * Receive callback: one slot for the whole process. startDevRecv stores
 * the host's callback there (the latest call wins, for every handle and
 * every channel) and installs the library's forwarder as the device's
 * receive callback. The callback runs on the channel's receive thread, two
 * threads at once when both channels stream; it gets (channel 0/1, first
 * byte of one whole 2112-byte frame, 2112), the frame valid only during the
 * call and not necessarily 4-byte aligned. It must return quickly and must
 * not call startDevRecv or stopDevRecv (its own receive thread would wait
 * for itself).
 *
 * Pure C, except findDevices and openDevice, which pass standard library
 * objects and exist for C++ hosts built with the same standard library. */
#ifndef VARDO_DEVICE_UHD_C_H
#define VARDO_DEVICE_UHD_C_H

#include "vardo_export.h"
/* UHD_ParamType (32-bit), UHD_FFTWin (one byte), UHD_FFTLen (32-bit), in
 * C as integer typedefs with integer constants. */
#include "device_uhd.h"

#include <stddef.h>

#ifdef __cplusplus
#include <vector>
extern "C" {
#else
/* The device handle; opaque to C hosts. */
typedef struct Device_UHD Device_UHD;
#endif

/* Receive callback: (receive channel 0/1, frame, 2112). */
typedef void (*vardo_recv_cbk_t)(int channel, void* frame, int length);

/* ---- Discovery, open, close ------------------------------------------- */

#ifdef __cplusplus
/* *list = the discovered boards (one record: the board URI); the previous
 * elements are released. Clears what isDevOpened reports. */
VARDO_API int findDevices(Device_UHD* dev, std::vector<uhd::device_addr_t>* list);
/* Connects to the board URI (address is only recorded). Needs findDevices
 * first; the outcome shows in isDevOpened. */
VARDO_API int openDevice(Device_UHD* dev, uhd::device_addr_t address);
#endif

/* For C hosts, which cannot pass the two library objects above:
 * vardo_service_device: the device of the ADS-B service that started when
 * the library loaded (the one Device_UHD the library creates); null when
 * the service did not start. The service has opened it, tuned both receive
 * channels and streams both into its frame dispatcher; startDevRecv with a
 * host callback takes every frame away from the dispatcher.
 * vardo_open_board: discovery and open in one call (findDevices, then
 * openDevice of the address found); -1 for a null handle, else 0 whatever
 * the outcome: observe it with isDevOpened. */
VARDO_API Device_UHD* vardo_service_device(void);
VARDO_API int vardo_open_board(Device_UHD* dev);
/* Stops every receive and transmit thread, then closes the board. */
VARDO_API int closeDevice(Device_UHD* dev);
/* *opened = 1 while the board is open, else 0. */
VARDO_API int isDevOpened(Device_UHD* dev, int* opened);
VARDO_API int findDevInfos(Device_UHD* dev, char* text);  /* "findDevInfos\r\n" */
VARDO_API int findDevInfos2(Device_UHD* dev, char* text); /* "ok" */
VARDO_API int getDevTree(Device_UHD* dev, char* text);    /* "getDevTree\r\n" */
/* Number of receive / transmit channels: 2 while open, else 0. */
VARDO_API int getDevRXChCount(Device_UHD* dev, size_t* count);
VARDO_API int getDevTXChCount(Device_UHD* dev, size_t* count);
/* *result = 1; no other effect. */
VARDO_API int setAllAntenna(Device_UHD* dev, int* result);

/* ---- Reference clock ----------------------------------------------------- */

/* name = "internal", "external" or "gpsdo", read from the board. */
VARDO_API int getDevClockSource(Device_UHD* dev, char* name);
/* Reports "sourceStr v:[source]" through the error callback first (also
 * for a null handle), then selects "internal", "external" or "gpsdo";
 * any other text changes nothing. -1 for a null handle or source. */
VARDO_API int setDevClockSource(Device_UHD* dev, const char* source);
/* Input clock: fixed 10 MHz while open (0 while closed). setDevInClock
 * has no effect on the board. */
VARDO_API int setDevInClock(Device_UHD* dev, double clock);
VARDO_API int getDevInClock(Device_UHD* dev, double* clock);
/* Stores the input clock range in the device's range slot (while open),
 * then *min, *max = the slot. */
VARDO_API int getDevInClockRange(Device_UHD* dev, double* min, double* max);

/* ---- RF parameters --------------------------------------------------------- */

/* One parameter of a channel: CenterFreq (Hz), BandWidth (Hz), SampleFreq
 * (samples/s), Gain (dB), SnapshotSwitch, Snapshot_tm_s (s). */
VARDO_API int setDevParam(Device_UHD* dev, const char* channel, UHD_ParamType type, double value);
/* *value = the stored parameter (0 while no board is open). */
VARDO_API int getDevParam(Device_UHD* dev, const char* channel, UHD_ParamType type, double* value);
/* The device's range slot, filled by the last range query. */
VARDO_API int getDevParamMin(Device_UHD* dev, double* min);
VARDO_API int getDevParamMax(Device_UHD* dev, double* max);

/* ---- Any FPGA register (the channel text is ignored) --------------------- */

VARDO_API int setDevDDCParam_Any(Device_UHD* dev, const char* channel, unsigned address, unsigned value);
/* *value = register content (0 when it cannot be read). */
VARDO_API int getDevDDCParam_Any(Device_UHD* dev, const char* channel, unsigned address, unsigned* value);

/* ---- Data switches ----------------------------------------------------------
 * type KDDCSwitch, KFFTSwitch or ZDDCSwitch; zdch the narrowband channel
 * number (0 for "RX0", 8 for "RX1" in the library's own use; <= 16). */
VARDO_API int setDevDataSwitch(Device_UHD* dev, const char* channel, UHD_ParamType type, unsigned char zdch,
                               int on);
/* *on = the stored switch state (0 when none applies). */
VARDO_API int getDevDataSwitch(Device_UHD* dev, const char* channel, UHD_ParamType type, unsigned char zdch,
                               int* on);

/* ---- Narrowband channels ----------------------------------------------------- */

/* Centre cf (Hz), bandwidth bw (Hz), sample rate sf (samples/s; 0 clears
 * the slot) of narrowband channel zdch. */
VARDO_API int setDevZDParam(Device_UHD* dev, const char* channel, unsigned char zdch, long long cf, int bw,
                            int sf);
/* The stored parameters (0 when unset). */
VARDO_API int getDevZDParam(Device_UHD* dev, const char* channel, unsigned char zdch, long long* cf, int* bw,
                            int* sf);
VARDO_API int getDevZDCenterRange(Device_UHD* dev, const char* channel, long long* min, long long* max);
VARDO_API int getDevZDBandWidthRange(Device_UHD* dev, const char* channel, int* min, int* max);
/* rates[0 .. *count) = the selectable narrowband sample rates, ascending. */
VARDO_API int getDevZDSampleFreqRange(Device_UHD* dev, const char* channel, int* rates, int* count);

/* ---- Wideband FFT ---------------------------------------------------------------
 * window jxc, hnc, hmc or blkmc; length the FFT length code; period 1..1000
 * ms between spectra. */
VARDO_API int setDevFFTParam(Device_UHD* dev, UHD_FFTWin window, UHD_FFTLen length, int period_ms);
/* The stored parameters (0 while no board is open). */
VARDO_API int getDevFFTParam(Device_UHD* dev, UHD_FFTWin* window, UHD_FFTLen* length, int* period_ms);

/* ---- Receive streaming -------------------------------------------------------
 * channel 0 or 1. startDevRecv installs cbk (see above), then starts the
 * channel, or stops it when it already has a receive thread. */
VARDO_API int startDevRecv(Device_UHD* dev, int channel, vardo_recv_cbk_t cbk);
/* Stops the channel and waits for its receive thread. */
VARDO_API int stopDevRecv(Device_UHD* dev, int channel);
/* *receiving = 1 while the channel streams. */
VARDO_API int isDevRecving(Device_UHD* dev, int channel, int* receiving);
/* *speed = receive data rate, bytes/s, measured over about one second. */
VARDO_API int getDevRecvSpeed(Device_UHD* dev, int channel, double* speed);

/* ---- Transmit from file --------------------------------------------------------
 * Port 0 or 1 plays the raw IQ file path (int16 I, Q little-endian; the
 * text must stay valid while the port sends) at freq Hz and sampleRate
 * (61.44 MS/s / 2^k); repeat non-zero plays it again from its start at its
 * end. Starts the port, or stops it when it already has a thread. */
VARDO_API int startDevSend(Device_UHD* dev, int channel, unsigned long long freq,
                           unsigned long long sampleRate, char* path, int repeat);
VARDO_API int stopDevSend(Device_UHD* dev, int channel);
/* *sending = 1 from the start until a stop (also after the file ended). */
VARDO_API int isDevSending(Device_UHD* dev, int channel, int* sending);
/* *speed = transmit data rate, bytes/s. */
VARDO_API int getDevSendSpeed(Device_UHD* dev, int channel, double* speed);

/* ---- GPS report, LEDs ---------------------------------------------------------------- */

/* text = the latest GPS report of the receive stream (at most 28
 * characters; empty before the first). */
VARDO_API int getGPSInfo(Device_UHD* dev, char* text);
/* LED 0..5 on (non-zero) or off. */
VARDO_API int setLedEnable(Device_UHD* dev, int led, int on);
/* *on = remembered LED state (0 while no board is open). */
VARDO_API int getLedEnable(Device_UHD* dev, int led, int* on);

#ifdef __cplusplus
}
#endif

#endif /* VARDO_DEVICE_UHD_C_H */
