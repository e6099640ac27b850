// The FPGA's control registers: 44 of 32 bits each at 0x4200-0x42E4,
// reached through the "trov_reg" text attribute (register_codec.h). One
// constant per register, the per-channel pairs as arrays, and the table of
// the names the board's documentation gives them (get_Addr_string).
//
// kd = wideband, zd = narrowband (the DDC paths of the FPGA).
#ifndef VARDO_REGISTER_MAP_H
#define VARDO_REGISTER_MAP_H

namespace vardo::fpga {

inline constexpr long kRefClock = 0x4200;       // reference clock source
inline constexpr long kRfPath = 0x4208;         // wideband IF path selection
inline constexpr long kDeviceVersion = 0x420C;  // FPGA version
inline constexpr long kRxSwitch = 0x4210;       // receive switch: bit 0 RX0, bit 1 RX1
inline constexpr long kSnapshotSpeed = 0x4214;  // wideband snapshot speed
inline constexpr long kLed = 0x421C;            // LEDs
inline constexpr long kFftSwitch = 0x4220;      // wideband FFT on/off
inline constexpr long kFftLength = 0x4224;      // FFT length
inline constexpr long kFftType = 0x4228;        // FFT window
inline constexpr long kFftPeriod = 0x422C;      // FFT period
inline constexpr long kKd0SnapshotSwitch = 0x4230;
inline constexpr long kKd0SnapshotSize = 0x4234;
inline constexpr long kKd1SnapshotSwitch = 0x4238;
inline constexpr long kKd1SnapshotSize = 0x423C;
inline constexpr long kKdDataSwitch = 0x4240;  // wideband data on/off
inline constexpr long kKd0SampleRate = 0x4244;
inline constexpr long kKd0Bandwidth = 0x4248;
inline constexpr long kKd0CentreHigh = 0x424C;  // centre frequency, high 16 bits
inline constexpr long kKd0CentreLow = 0x4250;   // centre frequency, low 32 bits
inline constexpr long kKd1SampleRate = 0x4254;
inline constexpr long kKd1Bandwidth = 0x4258;
inline constexpr long kKd1CentreHigh = 0x425C;
inline constexpr long kKd1CentreLow = 0x4260;
inline constexpr long kKdChannel = 0x4264;  // wideband channel number
inline constexpr long kKd0Decimation = 0x4268;
inline constexpr long kKd1Decimation = 0x426C;
inline constexpr long kKdCoef = 0x4270;          // wideband filter coefficients
inline constexpr long kKd0LowBandWord = 0x4278;  // below-30 MHz oscillator word
inline constexpr long kKd1LowBandWord = 0x427C;
inline constexpr long kZdChannel = 0x4280;  // narrowband channel number
inline constexpr long kZdDataSwitch = 0x4284;
inline constexpr long kZdDecimation = 0x4288;
inline constexpr long kZdBandwidth = 0x428C;
inline constexpr long kZdControlWord = 0x4290;
inline constexpr long kZdCoef = 0x4294;  // narrowband filter coefficients
inline constexpr long kZdSampleRate = 0x4298;
inline constexpr long kTxEnable = 0x42C0;   // transmit enable: bit 0 TX0, bit 1 TX1
inline constexpr long kTxSelect = 0x42C4;   // transmit band selection
inline constexpr long kTx0Interp = 0x42C8;  // interpolation exponent
inline constexpr long kTx1Interp = 0x42CC;
inline constexpr long kTx0LowBandWord = 0x42D0;  // below-30 MHz mixer word
inline constexpr long kTx1LowBandWord = 0x42D4;
inline constexpr long kTimerHigh = 0x42E0;  // time counter, high word
inline constexpr long kTimerLow = 0x42E4;   // time counter, low word

// Per-channel registers, [channel 0, channel 1].
inline constexpr long kSnapshotSwitch[2] = {kKd0SnapshotSwitch, kKd1SnapshotSwitch};
inline constexpr long kSnapshotSize[2] = {kKd0SnapshotSize, kKd1SnapshotSize};
inline constexpr long kKdSampleRate[2] = {kKd0SampleRate, kKd1SampleRate};
inline constexpr long kKdBandwidth[2] = {kKd0Bandwidth, kKd1Bandwidth};
inline constexpr long kKdCentreHigh[2] = {kKd0CentreHigh, kKd1CentreHigh};
inline constexpr long kKdCentreLow[2] = {kKd0CentreLow, kKd1CentreLow};
inline constexpr long kKdDecimation[2] = {kKd0Decimation, kKd1Decimation};
inline constexpr long kKdLowBandWord[2] = {kKd0LowBandWord, kKd1LowBandWord};
inline constexpr long kTxInterp[2] = {kTx0Interp, kTx1Interp};
inline constexpr long kTxLowBandWord[2] = {kTx0LowBandWord, kTx1LowBandWord};

struct NamedRegister {
    long address;
    const char* name;
};

// Every register with its documented name, in address order.
inline constexpr NamedRegister kRegisters[] = {
    {kRefClock, "参考时钟"},
    {kRfPath, "rx_kd_中频切换通道开关"},
    {kDeviceVersion, "设备版本"},
    {kRxSwitch, "rx开关"},
    {kSnapshotSpeed, "rx_kd_快照速度"},
    {kLed, "led灯"},
    {kFftSwitch, "rx_kd_fft开关"},
    {kFftLength, "rx_kd_fft长度"},
    {kFftType, "rx_kd_fft类型"},
    {kFftPeriod, "rx_kd_fft周期"},
    {kKd0SnapshotSwitch, "kd_ch0快照开关"},
    {kKd0SnapshotSize, "kd_ch0快照包大小"},
    {kKd1SnapshotSwitch, "kd_ch1快照开关"},
    {kKd1SnapshotSize, "kd_ch1快照包大小"},
    {kKdDataSwitch, "rx_kd数据开关"},
    {kKd0SampleRate, "kd_ch0采样率"},
    {kKd0Bandwidth, "kd_ch0带宽"},
    {kKd0CentreHigh, "kd_ch0中心频率高16"},
    {kKd0CentreLow, "kd_ch0中心频率低32"},
    {kKd1SampleRate, "kd_ch1采样率"},
    {kKd1Bandwidth, "kd_ch1带宽"},
    {kKd1CentreHigh, "kd_ch1中心频率高16"},
    {kKd1CentreLow, "kd_ch1中心频率低32"},
    {kKdChannel, "rx_kd通道号"},
    {kKd0Decimation, "kd_ch0采样抽取率因子"},
    {kKd1Decimation, "kd_ch1采样抽取率因子"},
    {kKdCoef, "rx_kd_过滤系数"},
    {kKd0LowBandWord, "kd_ch0接收30Mhz控制字"},
    {kKd1LowBandWord, "kd_ch1接收30Mhz控制字"},
    {kZdChannel, "zd_通道号"},
    {kZdDataSwitch, "zd_数据开关"},
    {kZdDecimation, "zd_抽取倍数"},
    {kZdBandwidth, "zd_带宽"},
    {kZdControlWord, "zd_控制字"},
    {kZdCoef, "zd_过滤系数"},
    {kZdSampleRate, "zd_采样率"},
    {kTxEnable, "tx总开关"},
    {kTxSelect, "tx通道选择"},
    {kTx0Interp, "tx0插值率"},
    {kTx1Interp, "tx1插值率"},
    {kTx0LowBandWord, "tx030Mhz控制字"},
    {kTx1LowBandWord, "tx130Mhz控制字"},
    {kTimerHigh, "计时高位"},
    {kTimerLow, "计时低位"},
};

}  // namespace vardo::fpga

#endif
