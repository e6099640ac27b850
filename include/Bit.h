/* Bit, hex and byte-order utilities of vardo.so (namespace xq).
 *
 * Three representations of the same bits are converted into one another:
 *   - memory: raw bytes;
 *   - hex text: one character per 4 bits, '0'-'9', 'a'-'f', 'A'-'F'; output
 *     is lower case unless the upper-case flag is set; a byte is always
 *     written high nibble first;
 *   - bit text: one character per bit, '1' set, '0' clear.
 * The MSB-first flag says how a bit text is read: set, its last character
 * is bit 0 (most significant bit first); clear, its first character is
 * bit 0. Its exact effect is given with each function.
 *
 * Memory contract: every function writes into a destination the caller
 * has sized by the rule given with it; none allocates the destination
 * (except the string-returning forms) and none writes a terminating NUL
 * after text output. Counts are in characters (texts) or bytes (memory).
 * An empty input (count 0) writes nothing and throws nothing.
 *
 * Validation: only bin2mem and hex2mem_Ex check their input and throw
 * std::invalid_argument with a fixed text. mem2hex_Ex2, hex2bin_Ex,
 * bin2hex_Ex, xor_bin_Ex and xor_hex_Ex do not reject input; where an input
 * character names no hex digit or bit they write '?' in its place (see each
 * function), so a bad input is visible in the output and is never used as
 * a table index.
 *
 * Thread rules: all functions are reentrant; they read only constant tables
 * and their arguments. Every table and xq::is_big_endian are constant data
 * of the library image: they are valid before any of the library's load-time
 * initialisers has run (the ADS-B service starts from one of them). */
#ifndef VARDO_BIT_H
#define VARDO_BIT_H

#include "vardo_export.h"

#ifdef __cplusplus

#include <string>
#include <vector>

namespace xq {

/* ---- Byte order -------------------------------------------------------- */

/* True when the host stores multi-byte integers most significant byte first.
 * Fixed when the library is built (false on x86-64), never changed. */
extern VARDO_API const bool is_big_endian;

/* The byte-order conversions treat the whole buffer as one number: the
 * bytes are copied and reversed when the two orders differ; a 6-byte value
 * is reversed as 6 bytes, no word structure is assumed. Any byte value,
 * NUL included, may occur. */

/* Big-endian bytes `in` to host order, written to dst (in.size() bytes). */
VARDO_API void big_endian_2_platform(const std::string& in, char* dst);
/* Big-endian bytes to host order, as a string of the same length. */
VARDO_API std::string big_endian_2_platform(const std::string& in);
/* Little-endian bytes `in` to host order, written to dst (in.size() bytes). */
VARDO_API void little_endian_2_platform(const std::string& in, char* dst);
/* Little-endian bytes to host order, as a string of the same length. */
VARDO_API std::string little_endian_2_platform(const std::string& in);

/* The `count` bytes at `value` (a host-order number, e.g. &some_uint32 and
 * 4) as a string in big-endian (network) order. Throws std::length_error
 * for a negative count and std::logic_error for a null address with a
 * count above 0; a count of 0 gives the empty string. */
VARDO_API std::string platform_2_big_endian(void* value, int count);
/* As platform_2_big_endian, in little-endian order. */
VARDO_API std::string platform_2_little_endian(void* value, int count);

/* ---- Bit ranges --------------------------------------------------------
 * Bit i of a buffer is bit (i mod 8), counted from the least significant
 * bit, of byte i/8. For k = 0 .. count-1, in increasing order, source bit
 * (src_bit + k) is combined into destination bit (dst_bit + k); the other
 * bits of each destination byte keep their value. Only bytes
 * dst_bit/8 .. (dst_bit+count-1)/8 of dst and the matching bytes of src are
 * touched. No bounds check: the caller guarantees both buffers hold the
 * addressed bits. Overlapping buffers follow the increasing-k order. */

/* Destination bit = source bit. */
VARDO_API void bit_move(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit,
                        unsigned long count);
/* Destination bit ^= source bit. */
VARDO_API void bit_xor(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit,
                       unsigned long count);
/* Destination bit |= source bit. */
VARDO_API void bit_or(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit,
                      unsigned long count);
/* Destination bit &= source bit. */
VARDO_API void bit_and(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit,
                       unsigned long count);

/* ---- Split ------------------------------------------------------------- */

/* Pieces of `text` between occurrences of `delim`.
 * - No occurrence: an empty vector (not the whole text as one piece).
 * - Otherwise pieces run from a start to the next occurrence (possibly
 *   empty), and the last piece is the rest after the last occurrence
 *   (possibly empty): "a,b,,c" at "," gives "a", "b", "", "c"; "a," gives
 *   "a", "".
 * - The next piece starts ONE character after an occurrence, not after the
 *   whole delimiter: "a, b" at ", " gives "a" and " b".
 * Throws std::out_of_range for an empty delimiter. */
VARDO_API std::vector<std::string> split(const std::string& text, const std::string& delim);

/* ---- Hex and bit text -------------------------------------------------- */

/* Memory to hex text: `count` bytes of src as 2*count hex digits, high
 * nibble first, upper case when `upper`. `sep_len` separator characters are
 * written between byte pairs, never before the first or after the last:
 * 2*count + sep_len*(count-1) characters in all (0 for count 0).
 * sep_len equal to the all-ones value (static_cast<unsigned long>(-1))
 * means strlen(sep). A null `sep` means no separator whatever sep_len says
 * (a null text is never read). Example: bytes 1A FF, upper, " " with
 * all-ones length -> "1A FF". Throws nothing. */
VARDO_API void mem2hex_Ex2(void* dst, void const* src, unsigned long count, bool upper, char const* sep,
                           unsigned long sep_len);

/* Hex text to bit text: 4*count characters, four per hex character, the
 * hex digits kept in their order. msb_first: each digit's bits most
 * significant first ("1" -> "0001"); clear: least significant first
 * ("1" -> "1000"). A character that is not a hex digit gives "????".
 * Throws nothing. */
VARDO_API void hex2bin_Ex(void* dst, char const* hex, unsigned long count, bool msb_first);

/* Bit text to hex text: the `count` characters are one number, padded with
 * '0' bits on its most significant side to a multiple of 4, written as
 * (count+3)/4 hex digits, most significant digit first. msb_first: the
 * text's last character is bit 0; clear: its first character is bit 0.
 * "101" gives "5" either way; "1000" gives "8" (set) or "1" (clear);
 * "10000100" with the flag clear gives "21". Not the inverse of hex2bin_Ex
 * when the flag is clear. A digit whose 4 bits include a character other
 * than '0'/'1' is written as '?'. Throws nothing. */
VARDO_API void bin2hex_Ex(void* dst, char const* bin, unsigned long count, bool msb_first, bool upper);

/* XOR of two bit texts, max(len_a, len_b) characters. S is the shorter text
 * and L the longer (equal lengths: S is a, L is b). right_aligned: the texts
 * are aligned at their last characters, else at their first. In the
 * overlap a character is '0' where S and L have the same character, else
 * '1'; outside it, '0' where L has '0', else '1'. "1" ^ "0110" gives
 * "0111" right-aligned and "1110" left-aligned. Throws nothing. */
VARDO_API void xor_bin_Ex(void* dst, char const* a, unsigned long len_a, char const* b, unsigned long len_b,
                          bool right_aligned);

/* XOR of two hex texts digit by digit, max(len_a, len_b) digits, with the
 * alignment and the choice of S and L of xor_bin_Ex; outside the overlap
 * L's digit is re-rendered in the chosen case. A pair with no defined XOR
 * gives '?': a character that is not a hex digit, or a lower-case letter
 * a-f met by an upper-case letter A-F ("a" ^ "A"). A decimal digit combines
 * with letters of either case: "0f" ^ "F0" gives "ff". Throws nothing. */
VARDO_API void xor_hex_Ex(void* dst, char const* a, unsigned long len_a, char const* b, unsigned long len_b,
                          bool right_aligned, bool upper);

/* Bit text to memory: groups of 8 characters, each most significant bit
 * first ("10000000" is 0x80), one byte per group, in order.
 * Throws std::invalid_argument:
 *   length not a multiple of 8: "binary string length must be a multiple of 8"
 *   other character than '0'/'1': "Invalid bit character 'x' at position 7"
 *   (the character, then its zero-based index in the whole text). */
VARDO_API std::string bin2mem(const std::string& bits);

/* As above into dst (count/8 bytes). Length error text: "Binary string
 * length must be a multiple of 8" (checked before anything is written).
 * On a character error the bytes completed before it stay written. */
VARDO_API void bin2mem(void* dst, char const* bits, unsigned long count);

/* Hex text to memory: pairs (2k, 2k+1) become dst byte k = first*16 +
 * second; count/2 bytes. Throws std::invalid_argument:
 *   odd count: "hex string length must be even" (before anything is written)
 *   a pair with a character that is not a hex digit:
 *   "hex:[" + input + "]  Invalid hex: [" + the pair + "] at pos " + index of
 *   the pair's first character, e.g. "hex:[1g]  Invalid hex: [1g] at pos 0".
 *   The input shown is the text up to its first NUL, read within the
 *   `count` characters only. The bytes converted before the pair stay
 *   written. */
VARDO_API void hex2mem_Ex(void* dst, char const* hex, unsigned long count);

}  // namespace xq

#endif /* __cplusplus */

#endif /* VARDO_BIT_H */
