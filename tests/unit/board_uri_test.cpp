// The board URI setting: validation and the value findDevices reports.
#include "board_uri.h"
#include "device_uhd.h"

#include <gtest/gtest.h>

#include <string>

// Holds only while nothing in the process has changed the setting, so the next test puts this
// value back as its last step.
TEST(BoardUri, DefaultIsTheBuiltInLoopbackAddress)
{
    EXPECT_STREQ(vardo_board_uri(), "ip:127.0.0.1");
    Device_UHD dev;
    auto found = dev.findDevices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].to_string(), "ip:127.0.0.1");
}

TEST(BoardUri, OnlyIpv4AddressesWithAnOptionalPortAreAccepted)
{
    struct Case {
        const char* uri;
        int result;  // of vardo_set_board_uri
    };
    // 73 characters: a 13-character prefix and 60 port digits, so the port is far out of range
    // too.
    const std::string too_long = "ip:127.0.0.1:" + std::string(60, '1');
    const Case cases[] = {
        {"ip:127.0.0.1", 0},
        {"ip:127.0.0.1:30431", 0},
        {"ip:127.1.2.3:1", 0},
        {"ip:127.0.0.1:65535", 0},
        {nullptr, -1},
        {"", -1},
        {"ip:", -1},           // empty host: libiio would browse the network
        {"ip:localhost", -1},  // a name needs a resolver
        {"usb:1.2.3", -1},
        {"IP:127.0.0.1", -1},
        {"ip:127.0.0.256", -1},
        {"ip:127.0.0.1:", -1},
        {"ip:127.0.0.1:0", -1},
        {"ip:127.0.0.1:65536", -1},
        {"ip:127.0.0.1:80x", -1},
        {"ip:127.0.0.1:080", -1},
        {too_long.c_str(), -1},
    };
    for (const Case& c : cases) {
        // Each case starts from a valid address that is neither the default nor in the table: a
        // rejected URI must leave it in place, an accepted one must replace it.
        ASSERT_EQ(vardo_set_board_uri("ip:127.0.0.9"), 0);
        EXPECT_EQ(vardo_set_board_uri(c.uri), c.result) << (c.uri ? c.uri : "(null)");
        EXPECT_STREQ(vardo_board_uri(), c.result == 0 ? c.uri : "ip:127.0.0.9");
    }
    // Created before the setting changes, so findDevices has to read the setting when called, not
    // at construction.
    Device_UHD dev;
    ASSERT_EQ(vardo_set_board_uri("ip:127.0.0.1:4321"), 0);
    EXPECT_EQ(dev.findDevices()[0].to_string(), "ip:127.0.0.1:4321");
    vardo::BoardUri copy = vardo::board_uri_copy();
    EXPECT_STREQ(copy.data(), "ip:127.0.0.1:4321");
    ASSERT_EQ(vardo_set_board_uri("ip:127.0.0.1"), 0);
}
