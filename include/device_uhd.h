/* Device control of vardo.so: class Device_UHD and the functions around it.
 *
 * One Device_UHD stands for the receiver board: an ADRV9002 transceiver and
 * an FPGA, reached through one libiio network context on the board URI.
 *   - the transceiver through the IIO device "adrv9002-phy" (gains, local
 *     oscillators, ENSM modes);
 *   - the FPGA's 32-bit control registers 0x4200..0x42E4 through the text
 *     attribute "trov_reg" of that device's input channel "voltage0"
 *     (set_trov_rx_addr_val / get_trov_rx_addr_val, the only paths to them);
 *   - the data through the DMA devices "axi-adrv9002-rx-lpc",
 *     "axi-adrv9002-rx2-lpc" (receive channels 0 and 1) and
 *     "axi-adrv9002-tx-lpc", "axi-adrv9002-tx2-lpc" (transmit ports 1 and 2).
 *
 * Channel names: a name containing the character '0' selects index 0, any
 * other name index 1 ("RX0" -> 0, "RX1" -> 1, "" -> 1). Where receive and
 * transmit differ, a name containing "TX" is a transmit port.
 *
 * Units: frequencies and sample rates in Hz (samples/s), gains in dB, FFT
 * period in milliseconds, data rates in bytes per second.
 *
 * Thread rules: Device_UHD takes no lock of its own. Its parameter
 * operations are called by one thread at a time; the receive and transmit
 * threads touch only their own fields (atomic flags and rates, the GPS
 * report under gpsInfoMutex, the receive callback under recvCallbackMutex).
 * getGPSInfo, isDevRecving, getDevRecvSpeed, isDevSending and
 * getDevSendSpeed may be called from any thread. Register accesses are
 * serialised per IIO context inside the register functions.
 *
 * Errors: no operation throws. Standard exceptions raised at the board
 * boundary are caught where the board is accessed; their description and a
 * line end go to standard output. Log lines go through error_callback_call.
 *
 * The first part of this header (enumerations, board URI) compiles as C. */
#ifndef VARDO_DEVICE_UHD_H
#define VARDO_DEVICE_UHD_H

#include "vardo_export.h"

#include <stdint.h>

/* ---- Enumerations --------------------------------------------------------
 * In C++ these are enumerations with a fixed underlying type; in C the type
 * is the integer of the same width and the members are integer constants. */

#ifdef __cplusplus
/* Parameters and data switches, 32 bits; get_UHD_ParamType names them. */
enum UHD_ParamType : int32_t {
#else
typedef int32_t UHD_ParamType;
enum {
#endif
    CenterFreq = 0,      /* centre frequency, Hz */
    BandWidth = 1,       /* bandwidth, Hz */
    SampleFreq = 2,      /* sample rate, samples/s */
    Gain = 3,            /* gain, dB */
    PowerRef = 4,        /* power reference (read and range only) */
    KDDCSwitch = 5,      /* wideband DDC data switch */
    KFFTSwitch = 6,      /* wideband FFT data switch */
    ZDDCSwitch = 7,      /* narrowband DDC data switch */
    ZDDCParam = 8,       /* narrowband channel parameters (name only) */
    KFFTParam = 9,       /* wideband FFT parameters (name only) */
    ClockSource = 10,    /* reference clock source (name only) */
    SnapshotSwitch = 11, /* snapshot on/off */
    Snapshot_tm_s = 12   /* snapshot length, s */
};

#ifdef __cplusplus
/* Data kind of a received frame (byte 12 of the frame header), one byte. */
enum UHD_Enum_DataType : uint8_t {
#else
typedef uint8_t UHD_Enum_DataType;
enum {
#endif
    zd_ddc = 1,   /* narrowband DDC IQ samples */
    kd_ddc = 2,   /* wideband DDC IQ samples */
    kd_fft = 3,   /* wideband FFT data */
    GPS_Info = 16 /* GPS report text */
};

#ifdef __cplusplus
/* Window of the wideband FFT engine, one byte (register 0x4228). */
enum UHD_FFTWin : uint8_t {
#else
typedef uint8_t UHD_FFTWin;
enum {
#endif
    jxc = 0,  /* rectangular */
    hnc = 1,  /* Hanning */
    hmc = 2,  /* Hamming */
    blkmc = 3 /* Blackman */
};

#ifdef __cplusplus
/* FFT length code of register 0x4224, 32 bits. The value is the number of
 * points and is written unchanged; other values pass through as well. */
enum UHD_FFTLen : int32_t {
#else
typedef int32_t UHD_FFTLen;
enum {
#endif
    fft_len_256 = 256,
    fft_len_512 = 512,
    fft_len_1024 = 1024,
    fft_len_2048 = 2048,
    fft_len_4096 = 4096,
    fft_len_8192 = 8192,
    fft_len_16384 = 16384,
    fft_len_32768 = 32768, /* set by openDevice */
    fft_len_65536 = 65536
};

/* ---- Board URI -------------------------------------------------------------
 * The one network address the library drives: "ip:" followed by the board's
 * IPv4 address (optionally ":PORT"). Built-in default: the CMake cache
 * variable VARDO_BOARD_URI. findDevices reports it and openDevice connects
 * to it. Both functions are thread-safe and usable before the library's
 * load-time initialisers have run. */
#ifdef __cplusplus
extern "C" {
#endif

/* Longest accepted URI, in characters (without the terminating zero). */
#define VARDO_BOARD_URI_MAX 63

/* Replace the board URI. 0 on success; -1 (URI unchanged) when uri is null,
 * longer than VARDO_BOARD_URI_MAX or does not start with "ip:". Takes effect
 * at the next findDevices / openDevice. */
VARDO_API int vardo_set_board_uri(const char* uri);

/* The current board URI. The text stays valid and unchanged until the next
 * vardo_set_board_uri; copy it when another thread may set it. */
VARDO_API const char* vardo_board_uri(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/* libiio's handle types (iio.h); the header itself is not needed here. */
struct iio_context;
struct iio_device;
struct iio_channel;
struct iio_buffer;

namespace uhd {

/* Address record of a device: one text, the device URI. */
class device_addr_t {
public:
    device_addr_t() = default;
    explicit device_addr_t(std::string uri) : uri_(std::move(uri)) { }
    const std::string& to_string() const { return uri_; }
    bool operator==(const device_addr_t& o) const { return uri_ == o.uri_; }
    bool operator!=(const device_addr_t& o) const { return uri_ != o.uri_; }

private:
    std::string uri_;
};

}  // namespace uhd

/* Owners of libiio handles: destroy the context / buffer. */
struct VARDO_API IioContextDeleter {
    void operator()(iio_context* ctx) const noexcept;
};
struct VARDO_API IioBufferDeleter {
    void operator()(iio_buffer* buf) const noexcept;
};
using IioContextPtr = std::unique_ptr<iio_context, IioContextDeleter>;
using IioBufferPtr = std::unique_ptr<iio_buffer, IioBufferDeleter>;

/* One narrowband slot of a receive channel. */
struct ZdSlot {
    uint8_t rxChannel = 0;   /* receive channel the slot belongs to (0, 1) */
    uint16_t number = 0;     /* FPGA narrowband channel number (0-7, 8-15) */
    int64_t centerFreq = 0;  /* Hz, 0 when unset */
    int32_t bandWidth = 0;   /* Hz, 0 when unset */
    int32_t sampleFreq = 0;  /* samples/s, 0 when unset */
    bool dataSwitch = false; /* narrowband data switch state */
};

/* Per channel: chan[0], chan[1] the receive channels, chan[2], chan[3] the
 * transmit ports 1 and 2 (of which only gain is used). */
struct ChannelState {
    int64_t centerFreq = 10000000;  /* Hz */
    int32_t bandWidth = 160000000;  /* Hz */
    int32_t sampleFreq = 200000000; /* samples/s */
    bool kddcSwitch = false;        /* wideband DDC data switch state */
    bool kfftSwitch = false;        /* wideband FFT data switch state */
    double gain = 0.0;              /* dB */
    ZdSlot zd[8];                   /* narrowband slots */
    bool snapshotOn = false;        /* snapshot switch state */
    int32_t snapshotTime = 0;       /* s */
    int64_t prevSampleFreq = 0;     /* sample rate before its last change */
    int64_t prevCenterFreq = 0;     /* centre frequency before its last change */
    int64_t prevBandWidth = 0;      /* bandwidth before its last change */
};

/* IIO handles of one receive DMA stream: device, its input channels
 * "voltage0_i" / "voltage0_q", the buffer. */
struct RxStreamHandles {
    iio_device* rxDev = nullptr;
    iio_channel* rxChan[2] = {nullptr, nullptr};
    IioBufferPtr rxBuf;
};

/* IIO handles of one transmit DMA stream: device, its output channels
 * "voltage0" / "voltage1", the buffer. */
struct TxStreamHandles {
    iio_device* txDev = nullptr;
    iio_channel* txChan[2] = {nullptr, nullptr};
    IioBufferPtr txBuf;
};

/* Receive callback: (receive channel 0/1, first byte of one whole 2112-byte
 * frame, 2112). The frame is valid only during the call. */
using RecvCallback = std::function<void(int, void*, int)>;

class VARDO_API Device_UHD {
public:
    Device_UHD() = default;
    /* Closes the device (stops every thread, destroys the context) if the
     * owner has not done so. */
    ~Device_UHD();
    Device_UHD(const Device_UHD&) = delete;
    Device_UHD& operator=(const Device_UHD&) = delete;

    /* ---- Discovery, open, close, fixed queries -------------------------- */

    /* One record holding the board URI; sets devFound, clears opened (an
     * open context stays usable). Nothing goes over the network. */
    std::vector<uhd::device_addr_t> findDevices();
    /* Connects to the board URI (address is only recorded in devAddr).
     * False before findDevices or when the board cannot be reached.
     * Receive and transmit threads are stopped (joined) first; the previous
     * context is destroyed when the new one is made, and stays open when the
     * board cannot be reached. Resets the channel state. */
    bool openDevice(uhd::device_addr_t address);
    /* Stops receive channels 0, 1 and transmit ports 1, 2 (joining their
     * threads), then destroys the context. No effect when not open. */
    void closeDevice();
    bool isDevOpened() const;
    std::string findDevInfos();  /* "findDevInfos\r\n" */
    std::string findDevInfos2(); /* "ok" */
    std::string getDevTree();    /* "getDevTree\r\n" */
    size_t getDevRXChCount();    /* 2 with a context, else 0 */
    size_t getDevTXChCount();    /* 2 with a context, else 0 */
    bool setAllAntenna();        /* true, no effect */

    /* ---- RF parameters -------------------------------------------------- */

    /* Sets one parameter and applies the channel's settings to the board.
     * True also when no device is open; false when a driver refuses a gain
     * (stored gain unchanged) or a snapshot time cannot be limited. */
    bool setDevParam(std::string ch, UHD_ParamType type, double value);
    /* The stored value (nothing is read from the board); 0.0 when no device
     * is open or for a type without a value. */
    double getDevParam(std::string ch, UHD_ParamType type);
    /* Stores the parameter's range in the range slot (read it with
     * getDevParamMin / getDevParamMax); min and max are not written. */
    void getDevParamRange(std::string ch, UHD_ParamType type, double& min, double& max);
    double getDevParamMin() const;
    double getDevParamMax() const;
    bool setDevInClock(double clock); /* true, no effect */
    double getDevInClock();           /* 10 MHz with a context, else 0 */
    void getDevInClockRange();        /* range slot = 10 MHz, 10 MHz */

    /* ---- Clock source, LEDs, GPS report, any register ------------------- */

    /* "internal" (9), "external" (10), "gpsdo" (5) to register 0x4200;
     * any other text writes nothing. True unless the write threw. */
    bool setDevClockSource(std::string source);
    /* Read from register 0x4200; "internal" for any other value. */
    std::string getDevClockSource();
    /* LED 0..5 to bits 1, 4, 3, 2, 0, 5 of register 0x421C (others bit 0).
     * False when no device is open. */
    bool setLedEnable(int led, bool on);
    bool getLedEnable(int led, bool& on);
    /* Latest GPS report of the receive stream (at most 28 characters). */
    std::string getGPSInfo();
    /* Write / read any FPGA register; the channel name is ignored. */
    bool setDevDDCParam_Any(std::string ch, unsigned address, unsigned value);
    bool getDevDDCParam_Any(std::string ch, unsigned address, unsigned& value);

    /* ---- Data switches --------------------------------------------------
     * type KDDCSwitch, KFFTSwitch or ZDDCSwitch (zdch <= 16). 1 applied or
     * no device open, 0 refused. getDevDataSwitch always returns 1. */
    int setDevDataSwitch(std::string ch, UHD_ParamType type, unsigned char zdch, bool sw);
    int getDevDataSwitch(std::string ch, UHD_ParamType type, unsigned char zdch, bool& sw);

    /* ---- Wideband FFT ---------------------------------------------------
     * period_ms 1..1000. 1 applied, 0 refused or no device open. */
    int setDevFFTParam(UHD_FFTWin win, UHD_FFTLen len, int period_ms);
    int getDevFFTParam(UHD_FFTWin& win, UHD_FFTLen& len, int& period_ms);

    /* ---- Narrowband channels --------------------------------------------
     * setDevZDParam: 0 applied / slot cleared (sf = 0) / no device open;
     * -1 centre outside the wideband channel; -2 bandwidth outside its
     * limits; -3 the channel's narrowband rates would exceed 200 MS/s. */
    int setDevZDParam(std::string ch, unsigned char zdch, long long cf, int bw, int sf);
    int getDevZDParam(std::string ch, unsigned char zdch, long long& cf, int& bw, int& sf);
    void getDevZDCenterRange(std::string ch, long long& min, long long& max);
    void getDevZDBandWidthRange(std::string ch, int& min, int& max);
    /* Wideband rate / 2^k for k = 14 down to 2 (ascending), <= 200 MS/s. */
    std::vector<int> getDevZDSampleFreqRange(std::string ch);

    /* ---- Receive streaming ----------------------------------------------
     * startDevRecv starts channel ch (0, 1), or stops it when a thread
     * object exists. stopDevRecv sets the flag and joins the thread. */
    void startDevRecv(int ch);
    void stopDevRecv(int ch);
    bool isDevRecving(int ch) const;
    double getDevRecvSpeed(int ch) const;
    /* Replaces recvCallback under recvCallbackMutex (safe while channels
     * stream). Must not be called from the receive callback itself. */
    void setRecvCallback(RecvCallback callback);

    /* ---- Transmit from file ---------------------------------------------
     * startDevSend starts port ch (0, 1) playing filePath (must stay valid
     * while the thread runs), or stops it when a thread object exists. */
    void startDevSend(int ch, unsigned long long freq, unsigned long long sampleRate, char* filePath,
                      bool repeat);
    void stopDevSend(int ch);
    bool isDevSending(int ch) const;
    double getDevSendSpeed(int ch) const;

    /* ---- Fields ---------------------------------------------------------- */

    uhd::device_addr_t devAddr;                 /* record given to the last openDevice */
    bool devFound = false;                      /* findDevices has run */
    std::shared_ptr<std::thread> recvThread[2]; /* receive threads */
    std::shared_ptr<std::thread> sendThread[2]; /* transmit threads */
    uint32_t bandMode = 0;                      /* RF path word, bit c = channel c in 30 MHz..6 GHz */
    double rangeMin = 0.0;                      /* range slot */
    double rangeMax = 0.0;
    UHD_FFTWin fftWin = jxc;                        /* wideband FFT window */
    UHD_FFTLen fftLen = static_cast<UHD_FFTLen>(0); /* wideband FFT length */
    int fftPeriod = 0;                              /* wideband FFT period, ms */
    ChannelState chan[4];                           /* RX0, RX1, TX port 1, TX port 2 */
    std::string gpsInfo;                            /* latest GPS report, under gpsInfoMutex */
    uint32_t ledWord = 0;                           /* remembered LED register */
    std::atomic<bool> recvFlag[2] = {false, false}; /* channel meant to stream */
    std::atomic<double> recvSpeed[2] = {0.0, 0.0};  /* bytes/s */
    std::unique_ptr<uint8_t[]> recvBuf[2];          /* accumulation buffers */
    int recvBufSize[2] = {0, 0};                    /* their capacity, bytes */
    int recvPending[2] = {0, 0};                    /* unconsumed bytes at their start */
    std::atomic<bool> sendFlag[2] = {false, false}; /* port meant to send */
    std::atomic<double> sendSpeed[2] = {0.0, 0.0};  /* bytes/s */
    std::atomic<uint32_t> lowBandMask{0};           /* ports at or below 30 MHz (0x42C4 image) */
    std::atomic<int> txEnableMask{0};               /* transmit master switch image (0x42C0) */
    uint32_t rxEnableMask = 0;                      /* receive enable image of the transmit start */
    IioContextPtr ctx;                              /* open IIO context; null while closed */
    bool opened = false;                            /* what isDevOpened reports */
    RxStreamHandles rxStream[2];                    /* "axi-adrv9002-rx-lpc", "axi-adrv9002-rx2-lpc" */
    TxStreamHandles txStream[2];                    /* "axi-adrv9002-tx-lpc", "axi-adrv9002-tx2-lpc" */
    RecvCallback recvCallback;                      /* receive callback, under recvCallbackMutex */

    /* Guards gpsInfo between the receive threads and getGPSInfo. */
    std::mutex gpsInfoMutex;
    /* Guards recvCallback: held exclusively by setRecvCallback for the
     * replacement, shared by a receive thread while it delivers the frames
     * of one refill (so both channels deliver at the same time). */
    std::shared_mutex recvCallbackMutex;

    /* Receive counters per channel, reset at every start, written by the
     * receive thread after each refill, readable from any thread: frames
     * delivered, stream bytes that began no frame, refills refused (error,
     * 0 bytes or oversize), buffer re-creations after a lost connection. */
    std::atomic<uint64_t> recvFrames[2] = {0, 0};
    std::atomic<uint64_t> recvSkippedBytes[2] = {0, 0};
    std::atomic<uint64_t> recvRefillErrors[2] = {0, 0};
    std::atomic<uint64_t> recvReopens[2] = {0, 0};
    /* Transmit counters per port, reset at every start: pushes refused
     * (error or size outside 1..4325376 bytes). */
    std::atomic<uint64_t> sendPushErrors[2] = {0, 0};
};

/* ---- Register access ---------------------------------------------------
 * All FPGA register traffic goes through these two functions. Only the low
 * 32 bits of address and value reach the board. A null context gives a
 * silent false. A missing "adrv9002-phy" device or "voltage0" input channel
 * is reported once per process and kind, then every access gives false.
 * One lock per context is held for the whole access (a read is a select
 * write plus an attribute read). */

/* Writes the 16-character text of addr_val_mix to "trov_reg". True when the
 * write was issued (the driver's answer is not examined). */
VARDO_API bool set_trov_rx_addr_val(iio_context* ctx, long address, long value);
/* Selects the register (address as lower-case hex, no leading zeros), then
 * reads the decimal answer; value = its low 32 bits, sign-extended. True
 * when the read was issued; only then is value written. */
VARDO_API bool get_trov_rx_addr_val(iio_context* ctx, long address, long& value);
/* text = address and value, 8 lower-case hex digits each: 0x421C, 5 ->
 * "0000421c00000005". */
VARDO_API void addr_val_mix(long address, long value, std::string& text);
/* Name of a register of the map, "未知类型" for any other address. */
VARDO_API std::string get_Addr_string(int address);

/* Name of a UHD_ParamType value ("CenterFreq" ...), empty for others. */
VARDO_API std::string get_UHD_ParamType(UHD_ParamType type);
/* Name of a UHD_Enum_DataType value ("zd_ddc" ...), empty for others. */
VARDO_API std::string get_UHD_Enum_DataType(UHD_Enum_DataType type);

/* "GetUHDTree\r\n", whatever the arguments. */
VARDO_API std::string GetUHDTree(const std::string& a, std::string b);

/* Exported one-byte flag, zero at load; no operation reads or writes it. */
extern VARDO_API bool old_need_sw;

/* ---- FIR low-pass design ------------------------------------------------
 * Hamming-windowed sinc. Not reentrant: every design uses the process-wide
 * work array m_dFIRCoef_ptr; designs must not run concurrently. */

/* Designs n taps (1 <= n <= 1024; <= 512 into the default array) with
 * cut-off fc (fraction of the sample rate), scaled to sum to gain, into
 * *out; a null *out is set to m_fFIRCoef_ptr first. Returns 1 (also for
 * n < 1, which designs nothing); 0 when n exceeds the bound of the work or
 * default output array (nothing designed). A zero or non-finite tap sum
 * (cut-off 0 or not a number) gives all-zero taps. */
VARDO_API int GenLowpass(double fc, double** out, int n, float gain);
/* Designs n taps for the two-sided pass band cutoff (bandwidth / sample
 * rate; design cut-off cutoff / 2 * scale) and quantises them to signed
 * bits-bit integers summing to about 2^(bits-1) - 1. bits > 16: one tap per
 * 32-bit word, returns n; bits <= 16: two taps per word (low half first),
 * returns n / 2. A null coef, n < 1 or n > 1024 write nothing and return 0. */
VARDO_API int SetFIRLpCoef2(int* coef, int n, double cutoff, int bits, double scale);

extern VARDO_API double m_dFIRCoef_ptr[1024]; /* work array: window, then unscaled taps */
extern VARDO_API double m_fFIRCoef_ptr[512];  /* default output of GenLowpass */
extern VARDO_API double m_dFilterBuff[64];    /* exported, unused */
extern VARDO_API double m_dFilterCoef[256];   /* exported, unused */

#endif /* __cplusplus */

#endif /* VARDO_DEVICE_UHD_H */
