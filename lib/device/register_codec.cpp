// Register text protocol and register map.
#include "register_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_uhd.h"

namespace vardo {

void format_register_write(char (&out)[kRegisterTextBytes], long address, long value)
{
    std::snprintf(out, sizeof out, "%08x%08x", static_cast<unsigned>(static_cast<uint32_t>(address)),
                  static_cast<unsigned>(static_cast<uint32_t>(value)));
}

void format_register_select(char (&out)[kRegisterTextBytes], long address)
{
    std::snprintf(out, sizeof out, "%x", static_cast<unsigned>(static_cast<uint32_t>(address)));
}

long parse_register_answer(const char* text)
{
    long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

}  // namespace vardo

void addr_val_mix(long address, long value, std::string& text)
{
    char buf[vardo::kRegisterTextBytes];
    vardo::format_register_write(buf, address, value);
    text = buf;
}

namespace {

struct RegisterName {
    int address;
    const char* name;
};

// The FPGA's control registers, 32 bits each, in address order.
constexpr RegisterName kRegisterMap[] = {
    {0x4200, "参考时钟"},
    {0x4208, "rx_kd_中频切换通道开关"},
    {0x420C, "设备版本"},
    {0x4210, "rx开关"},
    {0x4214, "rx_kd_快照速度"},
    {0x421C, "led灯"},
    {0x4220, "rx_kd_fft开关"},
    {0x4224, "rx_kd_fft长度"},
    {0x4228, "rx_kd_fft类型"},
    {0x422C, "rx_kd_fft周期"},
    {0x4230, "kd_ch0快照开关"},
    {0x4234, "kd_ch0快照包大小"},
    {0x4238, "kd_ch1快照开关"},
    {0x423C, "kd_ch1快照包大小"},
    {0x4240, "rx_kd数据开关"},
    {0x4244, "kd_ch0采样率"},
    {0x4248, "kd_ch0带宽"},
    {0x424C, "kd_ch0中心频率高16"},
    {0x4250, "kd_ch0中心频率低32"},
    {0x4254, "kd_ch1采样率"},
    {0x4258, "kd_ch1带宽"},
    {0x425C, "kd_ch1中心频率高16"},
    {0x4260, "kd_ch1中心频率低32"},
    {0x4264, "rx_kd通道号"},
    {0x4268, "kd_ch0采样抽取率因子"},
    {0x426C, "kd_ch1采样抽取率因子"},
    {0x4270, "rx_kd_过滤系数"},
    {0x4278, "kd_ch0接收30Mhz控制字"},
    {0x427C, "kd_ch1接收30Mhz控制字"},
    {0x4280, "zd_通道号"},
    {0x4284, "zd_数据开关"},
    {0x4288, "zd_抽取倍数"},
    {0x428C, "zd_带宽"},
    {0x4290, "zd_控制字"},
    {0x4294, "zd_过滤系数"},
    {0x4298, "zd_采样率"},
    {0x42C0, "tx总开关"},
    {0x42C4, "tx通道选择"},
    {0x42C8, "tx0插值率"},
    {0x42CC, "tx1插值率"},
    {0x42D0, "tx030Mhz控制字"},
    {0x42D4, "tx130Mhz控制字"},
    {0x42E0, "计时高位"},
    {0x42E4, "计时低位"},
};
static_assert(sizeof kRegisterMap / sizeof kRegisterMap[0] == 44, "the FPGA has 44 named registers");

}  // namespace

std::string get_Addr_string(int address)
{
    for (const RegisterName& r : kRegisterMap)
        if (r.address == address)
            return r.name;
    return "未知类型";
}
