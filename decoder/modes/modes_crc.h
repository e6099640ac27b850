// Mode S parity: the 24-bit cyclic code of ICAO Annex 10 (generator
// polynomial 0x1FFF409, i.e. x^24 + x^23 + ... + x^10 + x^3 + 1) over the
// first 32 or 88 bits of a 56- or 112-bit message, sent in its last 24 bits.
//
// The syndrome of a received message is the parity computed over its data
// bits XOR the parity bits it carries: 0 for a clean DF11 (interrogator
// code 0) or DF17/18, the II/SI code in the low 7 bits for DF11 answering an
// interrogator, and the 24-bit aircraft address for the address/parity
// formats (DF0/4/5/16/20/21), whose parity field is CRC XOR address.
//
// The code is linear, so a bit error adds a fixed syndrome per bit position:
// `modes_error_table` finds the error pattern of 1 (and 2) flipped bits from
// a syndrome. Pure functions, no state after the first call builds the
// tables (thread-safe).
#ifndef VARDO_MODES_CRC_H
#define VARDO_MODES_CRC_H

#include <cstddef>
#include <cstdint>

namespace vardo {
namespace modes {

constexpr uint32_t kCrcGenerator = 0x1FFF409;

// Parity (24 bits) over the first nbits - 24 bits of msg; nbits is 56 or 112.
uint32_t crc_parity(const uint8_t* msg, int nbits);

// Syndrome: parity over the data bits XOR the message's own parity field.
uint32_t crc_syndrome(const uint8_t* msg, int nbits);

// Writes parity XOR overlay (0 for DF11/17/18, the address for AP formats)
// into the last 3 bytes of msg.
void crc_set_parity(uint8_t* msg, int nbits, uint32_t overlay);

// Message length in bits from the downlink format (first 5 bits): 112 for
// DF16..31, 56 below.
inline int message_bits(int df)
{
    return df >= 16 ? 112 : 56;
}

// Error pattern of a syndrome. bits[] are bit indices from the message start
// (bit 0 = most significant bit of byte 0).
struct ErrorPattern {
    int nbits = 0;  // 0: syndrome not in the table; else 1 or 2
    int bit[2] = {0, 0};
};

// Looks up the syndrome among all single-bit errors (max_errors = 1) or all
// single- and double-bit errors (max_errors = 2) of an nbits message whose
// flipped bits lie at index first_bit or later (5 keeps the downlink format
// field, which decided the length, out of repair). Double errors are only
// returned when no other pattern of at most two bits in that range has the
// same syndrome, so a repair is never a guess between two candidates.
ErrorPattern crc_find_error(uint32_t syndrome, int nbits, int max_errors, int first_bit = 5);

// Syndrome contribution of a single flipped bit at index bit of an nbits
// message.
uint32_t crc_bit_syndrome(int nbits, int bit);

}  // namespace modes
}  // namespace vardo

#endif  // VARDO_MODES_CRC_H
