// Tests of namespace xq: hex/bit text conversions, byte order, bit ranges
// and split. Every destination is pre-filled with a guard character so a
// write past the documented length shows up.
#include "Bit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kAll = static_cast<unsigned long>(-1);
constexpr char kGuard = '#';

std::string bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

// Runs a writer into a guarded buffer of `room` bytes and returns what it
// wrote within `expect_len`, checking nothing beyond was touched.
template <typename F> std::string guarded(size_t expect_len, F write)
{
    std::string buf(expect_len + 8, kGuard);
    write(&buf[0]);
    EXPECT_EQ(buf.substr(expect_len), std::string(8, kGuard)) << "wrote past the documented length";
    return buf.substr(0, expect_len);
}

template <typename F> std::string what_of(F f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no std::invalid_argument>";
}

// ---- mem2hex_Ex2 ------------------------------------------------------------

struct Mem2HexCase {
    std::string in;      // source bytes
    bool upper;          // upper-case digits
    const char* sep;     // separator text (may be null)
    unsigned long slen;  // separator length, kAll = strlen(sep)
    std::string want;    // expected text
};

TEST(XqMem2Hex, Table)
{
    const Mem2HexCase cases[] = {
        {bytes({0x1A, 0xFF}), true, " ", kAll, "1A FF"},
        {bytes({0x1A, 0xFF}), true, nullptr, kAll, "1AFF"},
        {bytes({0x1A, 0xFF}), true, "-", 0, "1AFF"},
        {bytes({0x1A, 0xFF}), false, "-", 1, "1a-ff"},
        {bytes({0x00, 0x1A, 0xFF}), false, "::", kAll, "00::1a::ff"},
        {bytes({0x01, 0x02}), false, "-+", 1, "01-02"},    // explicit length shorter than the text
        {bytes({0x01, 0x02}), false, nullptr, 3, "0102"},  // null separator is never read
        {bytes({0xAB}), true, " ", kAll, "AB"},            // no separator after the last byte
        {bytes({0x00}), false, "", kAll, "00"},
        {std::string(), true, " ", kAll, ""},
    };
    for (const auto& c : cases) {
        const unsigned long s = c.sep == nullptr ? 0 : (c.slen == kAll ? std::strlen(c.sep) : c.slen);
        const size_t len = c.in.empty() ? 0 : 2 * c.in.size() + s * (c.in.size() - 1);
        EXPECT_EQ(
            guarded(len,
                    [&](char* d) { xq::mem2hex_Ex2(d, c.in.data(), c.in.size(), c.upper, c.sep, c.slen); }),
            c.want);
    }
}

// ---- hex2bin_Ex / bin2hex_Ex -------------------------------------------------

struct Hex2BinCase {
    std::string hex;  // input hex text
    bool msb;         // MSB-first flag
    std::string bin;  // expected bit text
};

TEST(XqHex2Bin, Table)
{
    const Hex2BinCase cases[] = {
        {"12", true, "00010010"},
        {"12", false, "10000100"},  // digits keep their order, bits inside reversed
        {"aF", true, "10101111"},
        {"aF", false, "01011111"},
        {"0", true, "0000"},
        {"1g", true, "0001????"},  // no hex digit: marked, never a table index
        {std::string("\0"
                     "1",
                     2),
         true, "????0001"},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            guarded(4 * c.hex.size(), [&](char* d) { xq::hex2bin_Ex(d, c.hex.data(), c.hex.size(), c.msb); }),
            c.bin)
            << c.hex << " msb=" << c.msb;
}

struct Bin2HexCase {
    std::string bin;  // input bit text
    bool msb;         // MSB-first flag
    bool upper;       // upper-case digits
    std::string hex;  // expected hex text
};

TEST(XqBin2Hex, Table)
{
    const Bin2HexCase cases[] = {
        {"101", true, false, "5"},
        {"101", false, false, "5"},  // 1 + 4 read from the first character
        {"1000", true, false, "8"},
        {"1000", false, false, "1"},
        {"10000100", false, false, "21"},  // not the inverse of hex2bin_Ex "12" with the flag clear
        {"00010010", true, false, "12"},
        {"11111", true, true, "1F"},  // padded on the most significant side
        {"11111", true, false, "1f"},
        {"11111", false, false, "1f"},
        {"100000000", true, false, "100"},
        {"10x1", true, false, "?"},       // a window with a non-bit character
        {"10x10000", true, false, "?0"},  // only the window holding it
        {"", true, false, ""},
    };
    for (const auto& c : cases) {
        const size_t len = (c.bin.size() + 3) / 4;
        EXPECT_EQ(
            guarded(len, [&](char* d) { xq::bin2hex_Ex(d, c.bin.data(), c.bin.size(), c.msb, c.upper); }),
            c.hex)
            << c.bin << " msb=" << c.msb;
    }
}

TEST(XqHex2Bin, MsbFirstRoundTripsEveryByte)
{
    // With the MSB-first flag, hex -> bits -> hex is the identity (lower case).
    const char* digits = "0123456789abcdefABCDEF";
    for (const char* a = digits; *a; ++a)
        for (const char* b = digits; *b; ++b) {
            const char hex[2] = {*a, *b};
            char bits[8], back[2];
            xq::hex2bin_Ex(bits, hex, 2, true);
            xq::bin2hex_Ex(back, bits, 8, true, false);
            const std::string want = {static_cast<char>(std::tolower(*a)),
                                      static_cast<char>(std::tolower(*b))};
            EXPECT_EQ(std::string(back, 2), want);
        }
}

// ---- xor_bin_Ex / xor_hex_Ex --------------------------------------------------

struct XorCase {
    std::string a, b;  // operands
    bool right;        // right-aligned
    bool upper;        // upper-case (hex only)
    std::string want;  // expected text
};

TEST(XqXorBin, Table)
{
    const XorCase cases[] = {
        {"1", "0110", true, false, "0111"},  {"1", "0110", false, false, "1110"},
        {"0110", "1", true, false, "0111"},  // the shorter text may come second
        {"0110", "1", false, false, "1110"}, {"1100", "1010", true, false, "0110"},
        {"", "101", true, false, "101"},     {"", "", false, false, ""},
    };
    for (const auto& c : cases) {
        const size_t len = std::max(c.a.size(), c.b.size());
        EXPECT_EQ(guarded(len,
                          [&](char* d) {
                              xq::xor_bin_Ex(d, c.a.data(), c.a.size(), c.b.data(), c.b.size(), c.right);
                          }),
                  c.want)
            << c.a << " ^ " << c.b << " right=" << c.right;
    }
}

TEST(XqXorHex, Table)
{
    const XorCase cases[] = {
        {"0f", "F0", true, false, "ff"},
        {"0f", "F0", false, false, "ff"},
        {"0f", "F0", false, true, "FF"},
        {"A", "0123", true, true, "0129"},
        {"A", "0123", false, true, "A123"},
        {"1", "ab", false, false, "bb"},  // outside the overlap L is re-rendered
        {"1", "ab", false, true, "BB"},
        {"a", "A", true, false, "?"},  // mixed-case letters have no XOR
        {"c", "0", true, false, "c"},
        {"g", "0", true, false, "?"},    // no hex digit
        {"1", "z0", true, false, "?1"},  // bad character outside the overlap
        {"", "", true, false, ""},
    };
    for (const auto& c : cases) {
        const size_t len = std::max(c.a.size(), c.b.size());
        EXPECT_EQ(guarded(len,
                          [&](char* d) {
                              xq::xor_hex_Ex(d, c.a.data(), c.a.size(), c.b.data(), c.b.size(), c.right,
                                             c.upper);
                          }),
                  c.want)
            << c.a << " ^ " << c.b;
    }
}

TEST(XqXorHex, EveryDigitPair)
{
    const std::string digits = "0123456789abcdefABCDEF";
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    auto is_lower = [](char c) { return c >= 'a'; };
    auto is_upper = [](char c) { return c >= 'A' && c <= 'F'; };
    for (char a : digits)
        for (char b : digits) {
            char out = kGuard;
            xq::xor_hex_Ex(&out, &a, 1, &b, 1, true, true);
            const bool mixed = (is_lower(a) && is_upper(b)) || (is_upper(a) && is_lower(b));
            const char want = mixed ? '?' : "0123456789ABCDEF"[val(a) ^ val(b)];
            EXPECT_EQ(out, want) << a << " ^ " << b;
        }
}

// ---- bin2mem / hex2mem_Ex -----------------------------------------------------

TEST(XqBin2Mem, Conversions)
{
    const struct {
        std::string bits;  // bit text
        std::string mem;   // expected bytes
    } cases[] = {
        {"10000000", bytes({0x80})},
        {"0000000100000010", bytes({0x01, 0x02})},
        {"0001101011111111", bytes({0x1A, 0xFF})},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xq::bin2mem(c.bits), c.mem);
        EXPECT_EQ(guarded(c.mem.size(), [&](char* d) { xq::bin2mem(d, c.bits.data(), c.bits.size()); }),
                  c.mem);
    }
}

TEST(XqBin2Mem, ErrorTexts)
{
    const struct {
        std::string bits;      // bit text
        std::string str_what;  // text from the string form
        std::string ptr_what;  // text from the pointer form
    } cases[] = {
        {"0000000", "binary string length must be a multiple of 8",
         "Binary string length must be a multiple of 8"},
        {"0000000x", "Invalid bit character 'x' at position 7", "Invalid bit character 'x' at position 7"},
        {"000000001002", "binary string length must be a multiple of 8",
         "Binary string length must be a multiple of 8"},
        {"0000000000020000", "Invalid bit character '2' at position 11",
         "Invalid bit character '2' at position 11"},
        {"2000000000000000", "Invalid bit character '2' at position 0",
         "Invalid bit character '2' at position 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(what_of([&] { xq::bin2mem(c.bits); }), c.str_what);
        std::string dst(4, kGuard);
        EXPECT_EQ(what_of([&] { xq::bin2mem(&dst[0], c.bits.data(), c.bits.size()); }), c.ptr_what);
    }
}

TEST(XqBin2Mem, PointerFormKeepsBytesBeforeTheError)
{
    const std::string bits = "00011010"
                             "0000x000";
    std::string dst(3, kGuard);
    EXPECT_THROW(xq::bin2mem(&dst[0], bits.data(), bits.size()), std::invalid_argument);
    EXPECT_EQ(dst, std::string("\x1A##"));
    // The length check comes before any output.
    std::string dst2(3, kGuard);
    EXPECT_THROW(xq::bin2mem(&dst2[0], "000110101", 9), std::invalid_argument);
    EXPECT_EQ(dst2, "###");
}

TEST(XqHex2Mem, Conversions)
{
    const struct {
        std::string hex;  // hex text
        std::string mem;  // expected bytes
    } cases[] = {
        {"1a2B", bytes({0x1A, 0x2B})},
        {"00ff7F", bytes({0x00, 0xFF, 0x7F})},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guarded(c.mem.size(), [&](char* d) { xq::hex2mem_Ex(d, c.hex.data(), c.hex.size()); }),
                  c.mem);
}

TEST(XqHex2Mem, ErrorTexts)
{
    const struct {
        std::string hex;      // hex text (count = its size)
        std::string what;     // expected text
        std::string written;  // destination afterwards (guard '#')
    } cases[] = {
        {"1g", "hex:[1g]  Invalid hex: [1g] at pos 0", "##"},
        {"001g", "hex:[001g]  Invalid hex: [1g] at pos 2", std::string(1, '\0') + "#"},
        {"g1", "hex:[g1]  Invalid hex: [g1] at pos 0", "##"},
        {"123", "hex string length must be even", "##"},
        {"12 4", "hex:[12 4]  Invalid hex: [ 4] at pos 2", "\x12#"},
    };
    for (const auto& c : cases) {
        std::string dst(2, kGuard);
        EXPECT_EQ(what_of([&] { xq::hex2mem_Ex(&dst[0], c.hex.data(), c.hex.size()); }), c.what);
        EXPECT_EQ(dst, c.written) << c.hex;
    }
}

TEST(XqHex2Mem, ErrorTextStaysWithinTheCount)
{
    // A buffer without terminating NUL: the message quotes only `count`
    // characters (the heap copy makes an over-read visible to ASan).
    std::vector<char> hex = {'1', '2', 'z', '4'};
    char dst[2];
    EXPECT_EQ(what_of([&] { xq::hex2mem_Ex(dst, hex.data(), hex.size()); }),
              "hex:[12z4]  Invalid hex: [z4] at pos 2");
    // With a NUL inside the count the quoted text ends there.
    const char with_nul[] = {'1', '2', '\0', 'x', '5', '6'};
    EXPECT_EQ(what_of([&] { xq::hex2mem_Ex(dst, with_nul, 2 + 2); }).substr(0, 24),
              "hex:[12]  Invalid hex: [");
}

// ---- Byte order -------------------------------------------------------------

TEST(XqByteOrder, HostOrderFlag)
{
    EXPECT_EQ(xq::is_big_endian, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
#if defined(__x86_64__)
    EXPECT_FALSE(xq::is_big_endian);
#endif
}

TEST(XqByteOrder, FromPlatform)
{
    uint32_t v = 0x01020304;
    const std::string be = bytes({1, 2, 3, 4}), le = bytes({4, 3, 2, 1});
    EXPECT_EQ(xq::platform_2_big_endian(&v, 4), be);
    EXPECT_EQ(xq::platform_2_little_endian(&v, 4), le);

    // A 6-byte value is reversed as one 48-bit number, NUL bytes included.
    uint64_t w = 0x0000A1B2C3D4E5F6ULL;
    EXPECT_EQ(xq::platform_2_big_endian(&w, 6),
              xq::is_big_endian ? bytes({0, 0, 0xA1, 0xB2, 0xC3, 0xD4})
                                : bytes({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    uint16_t z = 0x0100;
    EXPECT_EQ(xq::platform_2_big_endian(&z, 2), bytes({1, 0}));
    EXPECT_EQ(xq::platform_2_big_endian(&v, 0), "");
    EXPECT_EQ(xq::platform_2_big_endian(nullptr, 0), "");
}

TEST(XqByteOrder, ToPlatform)
{
    const std::string in = bytes({0x00, 0x01});
    const std::string swapped = bytes({0x01, 0x00});
    EXPECT_EQ(xq::big_endian_2_platform(in), xq::is_big_endian ? in : swapped);
    EXPECT_EQ(xq::little_endian_2_platform(in), xq::is_big_endian ? swapped : in);

    char dst[3] = {kGuard, kGuard, kGuard};
    xq::big_endian_2_platform(in, dst);
    EXPECT_EQ(std::string(dst, 3), (xq::is_big_endian ? in : swapped) + "#");
    xq::little_endian_2_platform(in, dst);
    EXPECT_EQ(std::string(dst, 3), (xq::is_big_endian ? swapped : in) + "#");
    EXPECT_EQ(xq::big_endian_2_platform(std::string()), "");

    // Network order back to a host integer.
    uint32_t v = 0;
    xq::big_endian_2_platform(bytes({0xDE, 0xAD, 0xBE, 0xEF}), reinterpret_cast<char*>(&v));
    EXPECT_EQ(v, 0xDEADBEEFu);
}

TEST(XqByteOrder, BadArguments)
{
    uint32_t v = 0;
    EXPECT_THROW(xq::platform_2_big_endian(&v, -1), std::length_error);
    EXPECT_THROW(xq::platform_2_little_endian(&v, -4), std::length_error);
    EXPECT_THROW(xq::platform_2_big_endian(nullptr, 4), std::logic_error);
    EXPECT_THROW(xq::platform_2_little_endian(nullptr, 1), std::logic_error);
}

// ---- Bit ranges ---------------------------------------------------------------

enum class Op {
    Move,
    Xor,
    Or,
    And
};

struct BitCase {
    Op op;
    std::string dst;      // destination before
    unsigned long dbit;   // first destination bit
    std::string src;      // source bytes
    unsigned long sbit;   // first source bit
    unsigned long count;  // bit count
    std::string want;     // destination after
};

void run(Op op, void* d, unsigned long db, const void* s, unsigned long sb, unsigned long n)
{
    switch (op) {
    case Op::Move:
        xq::bit_move(d, db, s, sb, n);
        break;
    case Op::Xor:
        xq::bit_xor(d, db, s, sb, n);
        break;
    case Op::Or:
        xq::bit_or(d, db, s, sb, n);
        break;
    case Op::And:
        xq::bit_and(d, db, s, sb, n);
        break;
    }
}

TEST(XqBitRange, Table)
{
    const BitCase cases[] = {
        {Op::Move, bytes({0xFF}), 4, bytes({0x00}), 0, 2, bytes({0xCF})},
        {Op::Or, bytes({0x00}), 4, bytes({0x05}), 0, 4, bytes({0x50})},
        {Op::And, bytes({0xFF}), 4, bytes({0x05}), 0, 4, bytes({0x5F})},
        {Op::Xor, bytes({0xFF, 0xFF}), 6, bytes({0x0F}), 0, 4, bytes({0x3F, 0xFC})},
        // 12 bits from source bit 4 (0xCDA) to destination bit 6, across
        // three bytes; the bits around the range and byte 3 keep their value.
        {Op::Move, bytes({0x15, 0x00, 0xF0, 0xEE}), 6, bytes({0xAB, 0xCD}), 4, 12,
         bytes({0x95, 0x36, 0xF3, 0xEE})},
        {Op::Xor, bytes({0x00, 0x00}), 8, bytes({0x80}), 7, 1, bytes({0x00, 0x01})},
        {Op::Move, bytes({0xA5}), 3, bytes({0x00}), 0, 0, bytes({0xA5})},  // count 0
    };
    for (const auto& c : cases) {
        std::string d = c.dst;
        run(c.op, &d[0], c.dbit, c.src.data(), c.sbit, c.count);
        EXPECT_EQ(d, c.want) << "op " << static_cast<int>(c.op) << " dbit " << c.dbit;
    }
}

TEST(XqBitRange, OverlapFollowsIncreasingBitOrder)
{
    // Moving bits 0..7 to 1..8 of the same buffer copies bit k after bit
    // k-1 was written, so bit 0 spreads over the whole range.
    unsigned char buf[2] = {0x01, 0x00};
    xq::bit_move(buf, 1, buf, 0, 8);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0x01);
}

// ---- split --------------------------------------------------------------------

TEST(XqSplit, Table)
{
    const struct {
        std::string text, delim;
        std::vector<std::string> want;
    } cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"a,,", ",", {"a", "", ""}},
        {"abc", ",", {}},  // no delimiter: no pieces at all
        {"", ",", {}},
        {"a, b", ", ", {"a", " b"}},  // next piece starts one character after the hit
        {"x--y", "--", {"x", "-y"}},
        {"x---y", "--", {"x", "", "-y"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xq::split(c.text, c.delim), c.want) << "'" << c.text << "' at '" << c.delim << "'";
    EXPECT_THROW(xq::split("abc", ""), std::out_of_range);
    EXPECT_THROW(xq::split("", ""), std::out_of_range);
}

}  // namespace
