// Register text protocol of "trov_reg", the register map names and the
// enumeration names.
#include "device_uhd.h"
#include "register_codec.h"
#include "register_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

// The string version and the fixed-buffer version are held to the same table, so a change to
// either format shows up here.
TEST(RegisterCodec, WriteTextIsAddressThenValueEightHexDigitsEach)
{
    struct Case {
        long address, value;
        const char* text;  // exactly what goes to the attribute
    };
    // Digits are lower case and zero padded, 16 in all: 0x421C with 5 gives "0000421c" then
    // "00000005". Negative values go out as 32-bit two's complement, so -349525333 becomes
    // 4294967296 - 349525333 = 3945441963, which is eb2aaaab.
    const Case cases[] = {
        {0x421C, 5, "0000421c00000005"},
        {0x4200, 0x100000005L, "0000420000000005"},  // only the low 32 bits of the value
        {0x4290, -1, "00004290ffffffff"},
        {0x4290, -349525333, "00004290eb2aaaab"},       // a negative control word
        {0x1000004270L, 0xABCDEF, "0000427000abcdef"},  // and of the address
    };
    for (const Case& c : cases) {
        std::string text;
        addr_val_mix(c.address, c.value, text);
        EXPECT_EQ(text, c.text);
        char buf[vardo::kRegisterTextBytes];
        vardo::format_register_write(buf, c.address, c.value);
        // The comparison reads up to the terminator, so the buffer must hold the 16 digits plus a
        // closing zero byte.
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(RegisterCodec, SelectTextHasNoLeadingZerosAndAnswersAreDecimal)
{
    char buf[vardo::kRegisterTextBytes];
    // Unlike the write text, the address stands alone and unpadded: 4200 here, 00004200 there.
    vardo::format_register_select(buf, 0x4200);
    EXPECT_STREQ(buf, "4200");
    vardo::format_register_select(buf, 0x42e4);
    EXPECT_STREQ(buf, "42e4");

    struct Case {
        const char* answer;
        long value;
    };
    // The number is cut to 32 bits and read as signed: 4294967295 is 2^32 - 1 and gives -1,
    // 4294967306 is 2^32 + 10 and gives 10. Leading blanks and a sign are accepted, text after the
    // digits is ignored, and an empty answer gives 0.
    const Case cases[] = {
        {"10", 10}, {"4294967295", -1},           {"  42\n", 42},     {"-7", -7}, {"+9", 9}, {"12abc", 12},
        {"", 0},    {"2147483648", -2147483648L}, {"4294967306", 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vardo::parse_register_answer(c.answer), c.value) << c.answer;
}

TEST(RegisterMap, NamesOfTheFortyFourRegisters)
{
    struct Case {
        int address;
        const char* name;
    };
    const Case cases[] = {
        {0x4200, "参考时钟"},
        {0x4210, "rx开关"},
        {0x421C, "led灯"},
        {0x4270, "rx_kd_过滤系数"},
        {0x4278, "kd_ch0接收30Mhz控制字"},
        {0x4298, "zd_采样率"},
        {0x42C0, "tx总开关"},
        {0x42E4, "计时低位"},
        // unlisted multiples of 4 inside the range, outside it, negative
        {0x4204, "未知类型"},
        {0x4218, "未知类型"},
        {0x4274, "未知类型"},
        {0x42DC, "未知类型"},
        {0x42E8, "未知类型"},
        {0, "未知类型"},
        {-0x4200, "未知类型"},
        {0x4201, "未知类型"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_Addr_string(c.address), c.name) << std::hex << c.address;
    // The walk visits 58 aligned addresses, (0x42E4 - 0x4200) / 4 + 1, so 14 of them must fall
    // back to the unknown name. Adding a register changes the 44 here and in the next test.
    int named = 0;
    for (int a = 0x4200; a <= 0x42E4; a += 4)
        named += get_Addr_string(a) != "未知类型";
    EXPECT_EQ(named, 44);
}

// The one register map the device, transmit and name-table code share:
// 44 distinct 32-bit registers, each on a 4-byte boundary inside the block
// 0x4200-0x42E4 and each with its own name.
TEST(RegisterMap, FortyFourDistinctAlignedNamedRegistersInTheBlock)
{
    using vardo::fpga::kRegisters;
    ASSERT_EQ(std::size(kRegisters), 44u);
    std::set<long> addresses;
    std::set<std::string> names;
    for (const auto& r : kRegisters) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << r.address);
        EXPECT_TRUE(addresses.insert(r.address).second) << "address twice";
        EXPECT_EQ(r.address % 4, 0);
        EXPECT_GE(r.address, 0x4200);
        EXPECT_LE(r.address, 0x42E4);
        // Stops the test on a null name, because building a std::string from it below would be
        // undefined.
        ASSERT_NE(r.name, nullptr);
        EXPECT_FALSE(std::string(r.name).empty());
        EXPECT_TRUE(names.insert(r.name).second) << "name twice: " << r.name;
        // Ties the lookup function to the table, so the two cannot drift apart.
        EXPECT_EQ(get_Addr_string(static_cast<int>(r.address)), r.name);
    }
}

TEST(EnumNames, ParamTypesAndDataTypes)
{
    // Position in this list is the enumerator's numeric value, since the loop casts the index. A
    // new enumerator in the middle would shift the names after it.
    const char* params[] = {"CenterFreq",  "BandWidth",      "SampleFreq",   "Gain",      "PowerRef",
                            "KDDCSwitch",  "KFFTSwitch",     "ZDDCSwitch",   "ZDDCParam", "KFFTParam",
                            "ClockSource", "SnapshotSwitch", "Snapshot_tm_s"};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(get_UHD_ParamType(static_cast<UHD_ParamType>(i)), params[i]);
    // One past the last value and one below the first: out-of-range input gives an empty string.
    EXPECT_EQ(get_UHD_ParamType(static_cast<UHD_ParamType>(13)), "");
    EXPECT_EQ(get_UHD_ParamType(static_cast<UHD_ParamType>(-1)), "");

    EXPECT_EQ(get_UHD_Enum_DataType(zd_ddc), "zd_ddc");
    EXPECT_EQ(get_UHD_Enum_DataType(kd_ddc), "kd_ddc");
    EXPECT_EQ(get_UHD_Enum_DataType(kd_fft), "kd_fft");
    EXPECT_EQ(get_UHD_Enum_DataType(GPS_Info), "GPS_Info");
    for (int v : {0, 4, 15, 17, 255})
        EXPECT_EQ(get_UHD_Enum_DataType(static_cast<UHD_Enum_DataType>(v)), "") << v;

    EXPECT_EQ(GetUHDTree("anything", "else"), "GetUHDTree\r\n");
    // Checked while compiling, so a changed enum width stops the build instead of failing a test
    // run.
    static_assert(sizeof(UHD_ParamType) == 4 && sizeof(UHD_FFTLen) == 4, "32-bit across the C boundary");
    static_assert(sizeof(UHD_Enum_DataType) == 1 && sizeof(UHD_FFTWin) == 1, "one byte");
}
