// Register text protocol and the register names.
#include "register_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_uhd.h"
#include "register_map.h"

namespace vardo {

void format_register_write(char (&out)[kRegisterTextBytes], long address, long value)
{
    // Casting to 32 bits first caps each field at eight digits, so -1 prints as ffffffff and the
    // text stays at 16 characters.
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
    // Keep the low 32 bits, then read bit 31 as the sign: 4294967295 becomes 0xFFFFFFFF, hence -1.
    // Text without a number gives 0.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

}  // namespace vardo

void addr_val_mix(long address, long value, std::string& text)
{
    char buf[vardo::kRegisterTextBytes];
    vardo::format_register_write(buf, address, value);
    text = buf;
}

std::string get_Addr_string(int address)
{
    // Only an exact address matches, so 0x4201 gets the fallback text below.
    for (const vardo::fpga::NamedRegister& r : vardo::fpga::kRegisters)
        if (r.address == address)
            return r.name;
    return "未知类型";
}
