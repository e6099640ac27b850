// Text protocol of the FPGA register carrier "trov_reg" (a channel attribute
// of the transceiver driver):
//   write:  16 lower-case hex digits, address then value, 8 digits each
//           ("0000421c00000005" writes 5 to 0x421C);
//   select: the address in hex without leading zeros ("4200"), written before
//           an attribute read, which answers the value in decimal.
#ifndef VARDO_SIM_TROV_REG_H
#define VARDO_SIM_TROV_REG_H

#include <cstdint>
#include <string>

namespace vardo::sim {

struct TrovCommand {
    enum Kind {
        Write,
        Select,
        Invalid
    } kind = Invalid;
    uint32_t address = 0;
    uint32_t value = 0;
};

// Parses the text of one attribute write. Trailing NULs, blanks and line ends
// are ignored (string writes carry a NUL). Upper-case digits and a "0x"
// prefix on a select are accepted, as the driver's kstrtou32 would.
TrovCommand parse_trov_text(const std::string& text);

// The answer of a read: the 32-bit value as an unsigned decimal number.
std::string trov_read_text(uint32_t value);

}  // namespace vardo::sim

#endif
