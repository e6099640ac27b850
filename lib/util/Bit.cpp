// Bit, hex and byte-order utilities (namespace xq).
//
// Every table here is constexpr data in the library image, and
// xq::is_big_endian is a constant: the ADS-B service starts from a load-time
// initialiser of another unit before this unit's initialisers would run, and
// it already converts numbers to network order for its first packets. This
// unit therefore has no dynamic initialiser at all.
#include "Bit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace xq {

const bool is_big_endian = (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);

namespace {

// Marker written for an input character that names no hex digit or bit.
constexpr char kBadDigit = '?';
constexpr unsigned char kNoValue = 255;

constexpr std::array<unsigned char, 256> make_hex_to_val()
{
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            t[c] = static_cast<unsigned char>(c - '0');
        else if (c >= 'a' && c <= 'f')
            t[c] = static_cast<unsigned char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            t[c] = static_cast<unsigned char>(c - 'A' + 10);
        else
            t[c] = kNoValue;
    }
    return t;
}

// Value 0-15 of each hex digit (both cases), 255 for any other byte.
constexpr std::array<unsigned char, 256> hex_to_val = make_hex_to_val();

constexpr char val_to_lower_hex[17] = "0123456789abcdef";
constexpr char val_to_upper_hex[17] = "0123456789ABCDEF";

// Digit v as 4 bit characters, most significant first.
constexpr char big_dian_hex_to_bin[16][5] = {
    "0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
    "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111",
};
// Digit v as 4 bit characters, least significant first.
constexpr char small_dian_hex_to_bin[16][5] = {
    "0000", "1000", "0100", "1100", "0010", "1010", "0110", "1110",
    "0001", "1001", "0101", "1101", "0011", "1011", "0111", "1111",
};

// Character class for the XOR table: 0 no hex digit, 1 decimal digit,
// 2 lower-case letter, 3 upper-case letter.
constexpr unsigned hex_class(unsigned c)
{
    return (c >= '0' && c <= '9') ? 1 : (c >= 'a' && c <= 'f') ? 2 : (c >= 'A' && c <= 'F') ? 3 : 0;
}

constexpr std::array<unsigned char, 256 * 256> make_xor_table()
{
    std::array<unsigned char, 256 * 256> t{};
    for (unsigned i = 0; i < 256 * 256; ++i) {
        const unsigned a = i >> 8, b = i & 0xFF;
        const unsigned ca = hex_class(a), cb = hex_class(b);
        // Mixed-case letters are refused: a text is expected in one case.
        const bool ok = ca && cb && !(ca + cb == 5);
        t[i] = ok ? static_cast<unsigned char>(hex_to_val[a] ^ hex_to_val[b]) : kNoValue;
    }
    return t;
}

// Index first byte * 256 + second byte: XOR of the two digit values, 255
// when either is no hex digit or a lower-case letter meets an upper-case one.
constexpr std::array<unsigned char, 256 * 256> xor_table = make_xor_table();

inline unsigned char uc(char c)
{
    return static_cast<unsigned char>(c);
}

inline char digit_or_bad(unsigned v, bool upper)
{
    return v < 16 ? (upper ? val_to_upper_hex : val_to_lower_hex)[v] : kBadDigit;
}

// One hex digit from a 4-character window of bit text, the window's first
// character weighing 1 and its fourth 8.
char bin4_to_hex(bool upper, char const* window)
{
    static constexpr uint64_t small_base[4] = {1, 2, 4, 8};
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (window[i] != '0' && window[i] != '1')
            return kBadDigit;
        v += static_cast<uint64_t>(window[i] - '0') * small_base[i];
    }
    return digit_or_bad(static_cast<unsigned>(v), upper);
}

void copy_in_order(const char* src, size_t n, char* dst, bool reverse)
{
    if (n == 0)
        return;
    if (reverse)
        std::reverse_copy(src, src + n, dst);
    else
        std::memcpy(dst, src, n);
}

std::string from_platform(void* value, int count, bool reverse, const char* who)
{
    if (count < 0)
        throw std::length_error(std::string(who) + ": negative byte count");
    if (count == 0)
        return std::string();
    if (value == nullptr)
        throw std::logic_error(std::string(who) + ": null address");
    std::string out(static_cast<size_t>(count), '\0');
    copy_in_order(static_cast<const char*>(value), out.size(), &out[0], reverse);
    return out;
}

template <typename Op>
void bit_apply(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit, unsigned long count,
               Op op)
{
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    for (unsigned long k = 0; k < count; ++k) {
        const unsigned long di = dst_bit + k, si = src_bit + k;
        const unsigned sb = (s[si >> 3] >> (si & 7)) & 1u;
        unsigned char& byte = d[di >> 3];
        const unsigned shift = di & 7;
        const unsigned nb = op((byte >> shift) & 1u, sb) & 1u;
        byte = static_cast<unsigned char>((byte & ~(1u << shift)) | (nb << shift));
    }
}

// Shorter and longer of two texts; with equal lengths S is a and L is b.
struct Aligned {
    char const* s;
    unsigned long ls;
    char const* l;
    unsigned long ll;
};

Aligned align(char const* a, unsigned long la, char const* b, unsigned long lb)
{
    if (la <= lb)
        return {a, la, b, lb};
    return {b, lb, a, la};
}

// Shared walk of xor_bin_Ex/xor_hex_Ex: overlap(i, S char, L char) and
// outside(i, L char) give output[i].
template <typename Overlap, typename Outside>
void xor_walk(char* out, const Aligned& t, bool right_aligned, Overlap overlap, Outside outside)
{
    if (right_aligned) {
        const unsigned long off = t.ll - t.ls;
        for (unsigned long i = t.ll; i-- > off;)
            out[i] = overlap(t.s[i - off], t.l[i]);
        for (unsigned long i = off; i-- > 0;)
            out[i] = outside(t.l[i]);
    } else {
        for (unsigned long i = 0; i < t.ls; ++i)
            out[i] = overlap(t.s[i], t.l[i]);
        for (unsigned long i = t.ls; i < t.ll; ++i)
            out[i] = outside(t.l[i]);
    }
}

// Builds the bytes of a bit text into out; msg_len is the length error text.
template <typename Put>
void bits_to_bytes(char const* bits, unsigned long count, const char* msg_len, Put put)
{
    if (count % 8 != 0)
        throw std::invalid_argument(msg_len);
    for (unsigned long g = 0; g < count / 8; ++g) {
        unsigned byte = 0;
        for (unsigned long j = 0; j < 8; ++j) {
            const unsigned long pos = g * 8 + j;
            const char c = bits[pos];
            if (c != '0' && c != '1')
                throw std::invalid_argument(std::string("Invalid bit character '") + c + "' at position " +
                                            std::to_string(pos));
            byte = (byte << 1) | static_cast<unsigned>(c - '0');
        }
        put(static_cast<char>(byte));
    }
}

}  // namespace

// ---- Byte order -------------------------------------------------------------

void big_endian_2_platform(const std::string& in, char* dst)
{
    copy_in_order(in.data(), in.size(), dst, !is_big_endian);
}

std::string big_endian_2_platform(const std::string& in)
{
    std::string out(in.size(), '\0');
    big_endian_2_platform(in, &out[0]);
    return out;
}

void little_endian_2_platform(const std::string& in, char* dst)
{
    copy_in_order(in.data(), in.size(), dst, is_big_endian);
}

std::string little_endian_2_platform(const std::string& in)
{
    std::string out(in.size(), '\0');
    little_endian_2_platform(in, &out[0]);
    return out;
}

std::string platform_2_big_endian(void* value, int count)
{
    return from_platform(value, count, !is_big_endian, "xq::platform_2_big_endian");
}

std::string platform_2_little_endian(void* value, int count)
{
    return from_platform(value, count, is_big_endian, "xq::platform_2_little_endian");
}

// ---- Bit ranges -------------------------------------------------------------

void bit_move(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit, unsigned long count)
{
    bit_apply(dst, dst_bit, src, src_bit, count, [](unsigned, unsigned s) { return s; });
}

void bit_xor(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit, unsigned long count)
{
    bit_apply(dst, dst_bit, src, src_bit, count, [](unsigned d, unsigned s) { return d ^ s; });
}

void bit_or(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit, unsigned long count)
{
    bit_apply(dst, dst_bit, src, src_bit, count, [](unsigned d, unsigned s) { return d | s; });
}

void bit_and(void* dst, unsigned long dst_bit, void const* src, unsigned long src_bit, unsigned long count)
{
    bit_apply(dst, dst_bit, src, src_bit, count, [](unsigned d, unsigned s) { return d & s; });
}

// ---- Split ------------------------------------------------------------------

std::vector<std::string> split(const std::string& text, const std::string& delim)
{
    if (delim.empty())
        throw std::out_of_range("xq::split: empty delimiter");
    std::vector<std::string> pieces;
    size_t found = text.find(delim, 0);
    if (found == std::string::npos)
        return pieces;
    size_t start = 0;
    for (;;) {
        pieces.push_back(text.substr(start, found - start));
        // The next piece starts one character past the occurrence, so with a
        // longer delimiter it keeps the delimiter's remaining characters.
        start = found + 1;
        found = text.find(delim, start);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
    }
}

// ---- Hex and bit text -------------------------------------------------------

void mem2hex_Ex2(void* dst, void const* src, unsigned long count, bool upper, char const* sep,
                 unsigned long sep_len)
{
    const char* digits = upper ? val_to_upper_hex : val_to_lower_hex;
    unsigned long s = 0;
    if (sep != nullptr)
        s = (sep_len == static_cast<unsigned long>(-1)) ? std::strlen(sep) : sep_len;
    auto* out = static_cast<char*>(dst);
    auto* in = static_cast<const unsigned char*>(src);
    for (unsigned long k = 0; k < count; ++k) {
        if (k != 0 && s != 0) {
            std::memcpy(out, sep, s);
            out += s;
        }
        *out++ = digits[in[k] >> 4];
        *out++ = digits[in[k] & 0x0F];
    }
}

void hex2bin_Ex(void* dst, char const* hex, unsigned long count, bool msb_first)
{
    auto* out = static_cast<char*>(dst);
    const auto& table = msb_first ? big_dian_hex_to_bin : small_dian_hex_to_bin;
    for (unsigned long k = 0; k < count; ++k) {
        const unsigned v = hex_to_val[uc(hex[k])];
        if (v < 16)
            std::memcpy(out + 4 * k, table[v], 4);
        else
            std::memset(out + 4 * k, kBadDigit, 4);
    }
}

void bin2hex_Ex(void* dst, char const* bin, unsigned long count, bool msb_first, bool upper)
{
    if (count == 0)
        return;
    auto* out = static_cast<char*>(dst);
    const unsigned long digits = (count + 3) / 4;
    char window[4];
    unsigned fill = 0;
    unsigned long k = 0;
    // Walk from bit 0: the last character (MSB first) or the first one.
    for (unsigned long j = 0; j < count; ++j) {
        window[fill++] = msb_first ? bin[count - 1 - j] : bin[j];
        if (fill == 4) {
            out[digits - 1 - k++] = bin4_to_hex(upper, window);
            fill = 0;
        }
    }
    if (fill != 0) {
        while (fill < 4)
            window[fill++] = '0';
        out[digits - 1 - k] = bin4_to_hex(upper, window);
    }
}

void xor_bin_Ex(void* dst, char const* a, unsigned long len_a, char const* b, unsigned long len_b,
                bool right_aligned)
{
    xor_walk(
        static_cast<char*>(dst), align(a, len_a, b, len_b), right_aligned,
        [](char s, char l) { return s == l ? '0' : '1'; }, [](char l) { return l == '0' ? '0' : '1'; });
}

void xor_hex_Ex(void* dst, char const* a, unsigned long len_a, char const* b, unsigned long len_b,
                bool right_aligned, bool upper)
{
    xor_walk(
        static_cast<char*>(dst), align(a, len_a, b, len_b), right_aligned,
        [upper](char s, char l) { return digit_or_bad(xor_table[uc(s) * 256u + uc(l)], upper); },
        [upper](char l) { return digit_or_bad(xor_table[uc('0') * 256u + uc(l)], upper); });
}

std::string bin2mem(const std::string& bits)
{
    std::string out;
    out.reserve(bits.size() / 8);
    bits_to_bytes(bits.data(), bits.size(), "binary string length must be a multiple of 8",
                  [&out](char byte) { out.push_back(byte); });
    return out;
}

void bin2mem(void* dst, char const* bits, unsigned long count)
{
    auto* out = static_cast<char*>(dst);
    bits_to_bytes(bits, count, "Binary string length must be a multiple of 8",
                  [&out](char byte) { *out++ = byte; });
}

void hex2mem_Ex(void* dst, char const* hex, unsigned long count)
{
    if (count % 2 != 0)
        throw std::invalid_argument("hex string length must be even");
    auto* out = static_cast<unsigned char*>(dst);
    for (unsigned long k = 0; k < count; k += 2) {
        const unsigned hi = hex_to_val[uc(hex[k])], lo = hex_to_val[uc(hex[k + 1])];
        if (hi == kNoValue || lo == kNoValue) {
            // The whole text is quoted only within its count: a caller's
            // buffer need not be NUL-terminated.
            std::string msg = "hex:[";
            msg.append(hex, strnlen(hex, count));
            msg += "]  Invalid hex: [";
            msg += hex[k];
            msg += hex[k + 1];
            msg += "] at pos " + std::to_string(k);
            throw std::invalid_argument(msg);
        }
        out[k / 2] = static_cast<unsigned char>(hi * 16 + lo);
    }
}

}  // namespace xq
