// Text protocol of the FPGA register carrier "trov_reg" (attribute of the
// input channel "voltage0" of "adrv9002-phy"). Pure: no IIO, no state.
//
//   write:  address and value, 8 lower-case hex digits each, no separator
//           (0x421C <- 5 is "0000421c00000005");
//   read:   write the address in lower-case hex without leading zeros
//           ("4200"), then read the attribute: the driver answers the value
//           in decimal.
// Only the low 32 bits of address and value reach the board.
#ifndef VARDO_REGISTER_CODEC_H
#define VARDO_REGISTER_CODEC_H

#include <cstddef>

namespace vardo {

// Room for every text of the protocol: 16 characters, a zero byte, slack.
constexpr size_t kRegisterTextBytes = 20;

// out = the 16-character write text, zero-terminated.
void format_register_write(char (&out)[kRegisterTextBytes], long address, long value);
// out = the select text of a read, zero-terminated.
void format_register_select(char (&out)[kRegisterTextBytes], long address);
// The driver's decimal answer (leading blanks and a sign accepted, stops at
// the first non-digit), truncated to 32 bits and sign-extended:
// "4294967295" gives -1, "10" gives 10.
long parse_register_answer(const char* text);

}  // namespace vardo

#endif
