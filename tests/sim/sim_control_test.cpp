// Control path of the simulator through the real libiio client: context
// description, transceiver attributes with their driver limits, the
// "trov_reg" register protocol, the write journal, and the control faults.
#include "sim_client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace simtest;
using vardo::sim::JournalKind;

namespace {

// A file that cannot be opened yields an empty string, not an error, so a caller that needs
// content has to check for it.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a path only and creates nothing. The process id keeps test programs that run at the same
// time apart; within one process each caller must pick its own name. TMPDIR wins over /tmp when it
// is set.
std::string temp_path(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/vardo_sim_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace

// Runs the iio_info program as a separate process against the simulator's URI and reads its two
// output streams back from files, so the context description is parsed by a client that shares no
// state with this test.
TEST(SimContext, IioInfoListsEveryDeviceWithoutXmlWarnings)
{
    auto sim = start_sim();
    std::string out = temp_path("info.out"), err = temp_path("info.err");
    std::string cmd = std::string(IIO_INFO_EXE) + " -u " + sim->uri() + " >" + out + " 2>" + err;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string o = slurp(out), e = slurp(err);
    // Both outputs are in memory by now, so the files go before the checks below and a failed
    // expectation leaves nothing behind.
    std::remove(out.c_str());
    std::remove(err.c_str());
    EXPECT_EQ(e, "") << "iio_info complained on stderr";
    // The last entry is the sample format as iio_info prints it: little-endian, signed, 16
    // significant bits in 16 bits of storage, no shift.
    for (const char* name :
         {"adrv9002-phy", "axi-adrv9002-rx-lpc", "axi-adrv9002-rx2-lpc", "axi-adrv9002-tx-lpc",
          "axi-adrv9002-tx2-lpc", "RX1_LO_frequency", "TX2_LO_frequency", "trov_reg", "le:S16/16>>0"})
        EXPECT_NE(o.find(name), std::string::npos) << name;
}

TEST(SimContext, DevicesChannelsAndScanElementsAsTheLibraryLooksThemUp)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    // The transceiver plus two receive and two transmit data devices; MissingTransceiverDevice
    // expects one fewer.
    EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 5u);

    // One row per lookup. Direction is part of the key, because "voltage0" exists on the
    // transceiver both as an input and as an output; a channel with two attributes to check takes
    // two rows.
    struct Chan {
        const char* dev;   // device name
        const char* id;    // channel id
        bool output;       // direction
        bool scan;         // scan element (DMA data)
        const char* attr;  // an attribute it must carry, or nullptr
    } table[] = {
        {"adrv9002-phy", "voltage0", false, false, "trov_reg"},
        {"adrv9002-phy", "voltage0", false, false, "ensm_mode"},
        {"adrv9002-phy", "voltage1", false, false, "hardwaregain"},
        {"adrv9002-phy", "voltage0", true, false, "hardwaregain"},
        {"adrv9002-phy", "voltage1", true, false, "ensm_mode"},
        {"adrv9002-phy", "altvoltage0", true, false, "RX1_LO_frequency"},
        {"adrv9002-phy", "altvoltage1", true, false, "RX2_LO_frequency"},
        {"adrv9002-phy", "altvoltage2", true, false, "TX1_LO_frequency"},
        {"adrv9002-phy", "altvoltage3", true, false, "TX2_LO_frequency"},
        {"axi-adrv9002-rx-lpc", "voltage0_i", false, true, nullptr},
        {"axi-adrv9002-rx-lpc", "voltage0_q", false, true, nullptr},
        {"axi-adrv9002-rx2-lpc", "voltage0_i", false, true, nullptr},
        {"axi-adrv9002-rx2-lpc", "voltage0_q", false, true, nullptr},
        {"axi-adrv9002-tx-lpc", "voltage0", true, true, nullptr},
        {"axi-adrv9002-tx-lpc", "voltage1", true, true, nullptr},
        {"axi-adrv9002-tx2-lpc", "voltage0", true, true, nullptr},
        {"axi-adrv9002-tx2-lpc", "voltage1", true, true, nullptr},
    };
    for (const Chan& c : table) {
        SCOPED_TRACE(std::string(c.dev) + " " + c.id);
        iio_device* d = iio_context_find_device(ctx.get(), c.dev);
        // The lookups are asserted, not just expected: the calls that follow would otherwise work
        // on a null device or channel.
        ASSERT_TRUE(d);
        iio_channel* ch = iio_device_find_channel(d, c.id, c.output);
        ASSERT_TRUE(ch);
        EXPECT_EQ(iio_channel_is_scan_element(ch), c.scan);
        // Only the DMA channels have their sample layout checked: signed 16-bit little-endian.
        if (c.scan) {
            const iio_data_format* f = iio_channel_get_data_format(ch);
            EXPECT_EQ(f->length, 16u);
            EXPECT_TRUE(f->is_signed);
            EXPECT_FALSE(f->is_be);
        }
        if (c.attr) {
            EXPECT_TRUE(iio_channel_find_attr(ch, c.attr));
        }
    }
    // The receive gain lives on input channels only: no trov_reg on output voltage0.
    EXPECT_FALSE(iio_channel_find_attr(phy_channel(ctx.get(), "voltage0", true), "trov_reg"));
}

// Each row reads the gain, writes a new one and reads it again, so a refusal is checked by its
// error code and by the old value surviving. The rows sit on and just past the limits: receive
// takes 0 and 34 dB but not -0.5 or 34.25, transmit takes -89.75 and 0 dB but not -90 or 0.25.
TEST(SimAttributes, GainsWithinTheTransceiverRangeAreStoredOthersRefused)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    struct Case {
        const char* chan;  // phy channel
        bool output;       // transmit side
        double db;         // gain written
        bool accepted;     // the driver takes it
    } cases[] = {
        {"voltage0", false, 0.0, true},    {"voltage0", false, 34.0, true},  {"voltage0", false, 20.5, true},
        {"voltage0", false, 34.25, false}, {"voltage1", false, -0.5, false}, {"voltage1", false, 12.0, true},
        {"voltage0", true, 0.0, true},     {"voltage0", true, -89.75, true}, {"voltage0", true, 0.25, false},
        {"voltage1", true, -90.0, false},  {"voltage1", true, -40.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chan) + (c.output ? " out " : " in ") + std::to_string(c.db));
        iio_channel* ch = phy_channel(ctx.get(), c.chan, c.output);
        ASSERT_TRUE(ch);
        double before = 0;
        // Read afresh for every row, since the rows share channels and build on each other: when
        // 34.25 is refused on receive voltage0, the value that must survive is the 20.5 of the row
        // before.
        ASSERT_EQ(iio_channel_attr_read_double(ch, "hardwaregain", &before), 0);
        int r = iio_channel_attr_write_double(ch, "hardwaregain", c.db);
        double after = 0;
        ASSERT_EQ(iio_channel_attr_read_double(ch, "hardwaregain", &after), 0);
        if (c.accepted) {
            // The double and long long writers of libiio return 0 on success, whereas the plain
            // string writer returns a byte count; that is why other checks in these tests use
            // "greater than 0".
            EXPECT_EQ(r, 0);
            EXPECT_DOUBLE_EQ(after, c.db);
        } else {
            EXPECT_EQ(r, -EINVAL);
            EXPECT_DOUBLE_EQ(after, before);
        }
    }
    // The simulator's own view, with channels counted from 0, so index 1 is "voltage1". The values
    // are those of the last accepted row for each direction.
    EXPECT_DOUBLE_EQ(sim->rx_gain_db(1), 12.0);
    EXPECT_DOUBLE_EQ(sim->tx_gain_db(1), -40.0);
}

// Tries the tuning limits from both sides and checks that a refused frequency or mode leaves the
// earlier setting in place.
TEST(SimAttributes, LoFrequenciesAndEnsmModes)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* lo0 = phy_channel(ctx.get(), "altvoltage0", true);
    iio_channel* lo3 = phy_channel(ctx.get(), "altvoltage3", true);
    ASSERT_TRUE(lo0 && lo3);
    EXPECT_EQ(iio_channel_attr_write_longlong(lo0, "RX1_LO_frequency", 1089000000LL), 0);
    EXPECT_EQ(sim->rx_lo_hz(0), 1089000000LL);
    // The synthesiser covers 30 MHz to 6 GHz.
    EXPECT_EQ(iio_channel_attr_write_longlong(lo0, "RX1_LO_frequency", 29999999LL), -EINVAL);
    // One hertz above the upper limit is refused, while the next line shows that the lower limit
    // itself, 30 MHz, is accepted.
    EXPECT_EQ(iio_channel_attr_write_longlong(lo3, "TX2_LO_frequency", 6000000001LL), -EINVAL);
    EXPECT_EQ(iio_channel_attr_write_longlong(lo3, "TX2_LO_frequency", 30000000LL), 0);
    // The refused 29999999 Hz must not have replaced the frequency set first.
    EXPECT_EQ(sim->rx_lo_hz(0), 1089000000LL);
    // "altvoltage3" carries the second transmit oscillator, which is index 1 here.
    EXPECT_EQ(sim->tx_lo_hz(1), 30000000LL);
    long long back = 0;
    EXPECT_EQ(iio_channel_attr_read_longlong(lo0, "RX1_LO_frequency", &back), 0);
    EXPECT_EQ(back, 1089000000LL);

    iio_channel* rx0 = phy_channel(ctx.get(), "voltage0", false);
    EXPECT_GT(iio_channel_attr_write(rx0, "ensm_mode", "rf_enabled"), 0);
    EXPECT_EQ(iio_channel_attr_write(rx0, "ensm_mode", "sleeping"), -EINVAL);
    // The refused "sleeping" left the mode alone. An attribute the simulator does not know would
    // become an empty string and fail the comparison.
    EXPECT_EQ(sim->phy_attr("voltage0", false, "ensm_mode").value_or(""), "rf_enabled");
}

// One attribute serves both directions: 16 hex digits, eight of address and eight of value, write
// a register, while a bare hex address only selects the one that the next attribute read answers
// for.
TEST(SimRegisters, TrovRegWriteAndReadRoundTrips)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
    ASSERT_TRUE(ch);
    // The answer is unsigned decimal, so values with the top bit set must come back as large
    // positive numbers. Register 0x4290 appears twice to show that a second write replaces the
    // first.
    struct Case {
        uint32_t addr;     // register
        uint32_t value;    // written
        const char* read;  // decimal answer of the read-back
    } cases[] = {
        {0x421C, 5, "5"},
        {0x4200, 10, "10"},
        {0x4290, 0xFFFFFFFFu, "4294967295"},  // the library sign-extends this to -1
        {0x4290, 178956970, "178956970"},
        {0x42E4, 0x80000000u, "2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_GT(reg_write(ch, c.addr, c.value), 0);
        EXPECT_EQ(sim->reg(c.addr), c.value);
        std::string text;
        ASSERT_TRUE(reg_read(ch, c.addr, text));
        EXPECT_EQ(text, c.read);
    }
    // A register never written reads 0; the power-on receive switch is 3.
    std::string text;
    ASSERT_TRUE(reg_read(ch, 0x420C, text));
    EXPECT_EQ(text, "0");
    ASSERT_TRUE(reg_read(ch, 0x4210, text));
    EXPECT_EQ(text, "3");
    // Text that is neither form is refused and changes nothing.
    EXPECT_EQ(iio_channel_attr_write(ch, "trov_reg", "xyz"), -EINVAL);
    // This has the right length for a write to 0x421C, but its last character is not a hex digit.
    // The whole text must be refused, leaving the 5 from the first table row.
    EXPECT_EQ(iio_channel_attr_write(ch, "trov_reg", "0000421c0000000g"), -EINVAL);
    EXPECT_EQ(sim->reg(0x421C), 5u);
}

// Six client operations in a known order must give six journal entries. A register read counts
// once, for its address selection; the attribute read that fetches the answer adds nothing.
TEST(SimRegisters, JournalKeepsEveryWriteInOrder)
{
    std::string jpath = temp_path("journal.jsonl");
    vardo::sim::Config cfg;
    // The path belongs to the configuration, so it has to be set before the simulator is created
    // and started.
    cfg.journal_path = jpath;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
    iio_channel* lo = phy_channel(ctx.get(), "altvoltage0", true);
    reg_write(ch, 0x4210, 0);
    iio_channel_attr_write_longlong(lo, "RX1_LO_frequency", 1089000000LL);
    reg_write(ch, 0x4244, 24000000);
    std::string text;
    reg_read(ch, 0x4244, text);
    iio_channel_attr_write_double(ch, "hardwaregain", 50.0);  // refused, still journaled
    reg_write(ch, 0x4210, 3);

    auto j = sim->journal();
    // Asserted because the loop below indexes the expected table by the journal's size.
    ASSERT_EQ(j.size(), 6u);
    // The text is what arrived on the wire: 24000000 is 0x016e3600, so that write reads "00004244"
    // followed by "016e3600". Entries that are not register operations have address and value 0,
    // and result is 0 on success even where the client gets a byte count.
    struct Expect {
        JournalKind kind;
        const char* attr;
        uint32_t addr, value;
        const char* text;
        int result;
    } want[] = {
        {JournalKind::RegisterWrite, "trov_reg", 0x4210, 0, "0000421000000000", 0},
        {JournalKind::AttributeWrite, "RX1_LO_frequency", 0, 0, "1089000000", 0},
        {JournalKind::RegisterWrite, "trov_reg", 0x4244, 24000000, "00004244016e3600", 0},
        {JournalKind::RegisterSelect, "trov_reg", 0x4244, 0, "4244", 0},
        {JournalKind::AttributeWrite, "hardwaregain", 0, 0, "50.000000", -EINVAL},
        {JournalKind::RegisterWrite, "trov_reg", 0x4210, 3, "0000421000000003", 0},
    };
    for (size_t i = 0; i < j.size(); i++) {
        SCOPED_TRACE(i);
        // Sequence numbers start at 0 and have no gaps.
        EXPECT_EQ(j[i].seq, i);
        EXPECT_EQ(j[i].kind, want[i].kind);
        EXPECT_EQ(j[i].attribute, want[i].attr);
        EXPECT_EQ(j[i].address, want[i].addr);
        EXPECT_EQ(j[i].value, want[i].value);
        EXPECT_EQ(j[i].text, want[i].text);
        EXPECT_EQ(j[i].result, want[i].result);
        EXPECT_EQ(j[i].device, "adrv9002-phy");
        // Times may be equal but must not go backwards.
        if (i > 0) {
            EXPECT_GE(j[i].utc_ns, j[i - 1].utc_ns);
        }
    }
    // This view keeps only the register writes, in order and with repeats: the selection of 0x4244
    // and the two attribute writes drop out, and both writes to 0x4210 stay.
    std::vector<vardo::sim::RegWrite> regs = {{0x4210, 0}, {0x4244, 24000000}, {0x4210, 3}};
    EXPECT_EQ(sim->register_writes(), regs);

    // The JSON-lines file holds the same six entries.
    std::string lines = slurp(jpath);
    std::remove(jpath.c_str());
    // One line per entry, each ended by a newline. The simulator is still running when the file is
    // read, so the entries must have been written out already.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
    // In the file the address is a hex string and the value a decimal number; the -22 checked next
    // is -EINVAL.
    EXPECT_NE(lines.find("\"kind\":\"reg_write\",\"address\":\"0x4244\",\"value\":24000000"),
              std::string::npos);
    EXPECT_NE(lines.find("\"attribute\":\"hardwaregain\",\"text\":\"50.000000\",\"result\":-22"),
              std::string::npos);

    sim->clear_journal();
    EXPECT_EQ(sim->journal_size(), 0u);
}

// Register 0x4280 selects a narrowband channel by number, and the parameter writes after it go to
// that channel until another is selected. Two channels are filled in turn to show that neither
// disturbs the other.
TEST(SimRegisters, NarrowbandChannelLatchesItsParametersByNumber)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
    // The ADS-B channel: number 0, k = 1, 3 MHz, control word of +1 MHz at
    // 24 MS/s, 128 coefficients, 12 MS/s; then number 8 gets its own values.
    reg_write(ch, 0x4280, 0);
    reg_write(ch, 0x4288, 1);
    reg_write(ch, 0x428C, 3000000);
    // The control word is the frequency as a fraction of the sample rate, scaled to 32 bits: 1 MHz
    // / 24 MHz * 2^32 = 178956970.67, cut to 178956970.
    reg_write(ch, 0x4290, 178956970);
    for (int i = 0; i < 128; i++)
        reg_write(ch, 0x4294, static_cast<uint32_t>(i));
    reg_write(ch, 0x4298, 12000000);
    reg_write(ch, 0x4280, 8);
    // A negative control word travels as its 32-bit two's complement, fffffffb here, and must be
    // read back as the signed -5.
    reg_write(ch, 0x4290, static_cast<uint32_t>(-5));
    reg_write(ch, 0x4284, 1);

    vardo::sim::NarrowbandState n0 = sim->narrowband(0), n8 = sim->narrowband(8);
    // Loaded and on are separate states: channel 0 has its parameters but was not switched on, and
    // channel 8 was switched on without coefficients.
    EXPECT_TRUE(n0.loaded);
    EXPECT_FALSE(n0.on);
    EXPECT_EQ(n0.decimation, 1u);
    EXPECT_EQ(n0.bandwidth, 3000000u);
    EXPECT_EQ(n0.control_word, 178956970);
    EXPECT_EQ(n0.coefficients, 128u);
    EXPECT_EQ(n0.sample_rate, 12000000u);
    EXPECT_TRUE(n8.on);
    EXPECT_FALSE(n8.loaded);
    EXPECT_EQ(n8.control_word, -5);
    // The data switch sequence of the library: select, off, select, on.
    reg_write(ch, 0x4280, 0);
    reg_write(ch, 0x4284, 0);
    // Selecting again is harmless. The selection before the off write matters, because channel 8
    // was still the selected one.
    reg_write(ch, 0x4280, 0);
    reg_write(ch, 0x4284, 1);
    EXPECT_TRUE(sim->narrowband(0).on);
}

// Removes the transceiver while the four data devices stay, then restores it without restarting
// the simulator.
TEST(SimFaults, MissingTransceiverDevice)
{
    vardo::sim::Config cfg;
    cfg.faults.missing_phy = true;
    auto sim = start_sim(cfg);
    {
        ContextPtr ctx = connect(*sim);
        ASSERT_TRUE(ctx);
        // The five devices of a full context less the transceiver.
        EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 4u);
        EXPECT_FALSE(iio_context_find_device(ctx.get(), "adrv9002-phy"));
        EXPECT_TRUE(iio_context_find_device(ctx.get(), "axi-adrv9002-rx-lpc"));
    }
    // Switched at run time, it applies to the next context.
    sim->set_missing_phy(false);
    // A context keeps the device list it received when it was created, so seeing the change takes
    // a new connection.
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(iio_context_find_device(ctx.get(), "adrv9002-phy"));
    EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 5u);
}

// The fault takes a switch, a list of attribute names and the errno to answer with; an empty list
// means every attribute. Registers are written through an attribute too, so they fall under the
// same rule.
TEST(SimFaults, RefusedAttributeWritesReachTheClientAsErrors)
{
    auto sim = start_sim();
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
    iio_channel* lo = phy_channel(ctx.get(), "altvoltage0", true);

    // Only the named attribute is refused.
    sim->set_refuse_attr_writes(true, {"hardwaregain"}, EBUSY);
    EXPECT_EQ(iio_channel_attr_write_double(ch, "hardwaregain", 20.0), -EBUSY);
    // No gain write has succeeded yet, so this is the value the simulator starts with.
    EXPECT_DOUBLE_EQ(sim->rx_gain_db(0), 10.0);
    EXPECT_GT(reg_write(ch, 0x421C, 2), 0);
    EXPECT_EQ(sim->reg(0x421C), 2u);

    // All writes refused: registers do not change either.
    sim->set_refuse_attr_writes(true, {}, EIO);
    // The helper passes on libiio's negative errno, and the register keeps the 2 written before.
    EXPECT_EQ(reg_write(ch, 0x421C, 7), -EIO);
    EXPECT_EQ(iio_channel_attr_write_longlong(lo, "RX1_LO_frequency", 1090000000LL), -EIO);
    EXPECT_EQ(sim->reg(0x421C), 2u);
    auto j = sim->journal();
    ASSERT_GE(j.size(), 2u);
    // The last two entries are the refused register write and then the refused frequency write, so
    // the register write is second from the end. Refused writes are journaled with their error.
    EXPECT_EQ(j[j.size() - 2].kind, JournalKind::RegisterWrite);
    EXPECT_EQ(j[j.size() - 2].result, -EIO);
    // Unlike the journal, this list leaves out refused writes: its last entry is the 2, not the 7.
    EXPECT_TRUE(sim->register_writes().back() == (vardo::sim::RegWrite{0x421C, 2}));

    sim->set_refuse_attr_writes(false);
    EXPECT_EQ(iio_channel_attr_write_double(ch, "hardwaregain", 20.0), 0);
    EXPECT_DOUBLE_EQ(sim->rx_gain_db(0), 20.0);
}

// Covers the server's life: a start refused because of its bind address, four clients at once, and
// a stop after which connecting fails.
TEST(SimServer, RefusesNonLoopbackBindAndServesConcurrentClients)
{
    vardo::sim::Config cfg;
    cfg.bind_address = "0.0.0.0";  // every interface: refused without the flag
    vardo::sim::Simulator refused(cfg);
    std::string err;
    EXPECT_FALSE(refused.start(&err));
    EXPECT_NE(err.find("loopback"), std::string::npos) << err;

    auto sim = start_sim();
    // Four clients writing registers at once: every write lands, in one journal.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&sim, t] {
            ContextPtr ctx = connect(*sim);
            ASSERT_TRUE(ctx);
            iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
            for (int i = 0; i < 50; i++)
                reg_write(ch, 0x4300 + 4 * static_cast<uint32_t>(t), static_cast<uint32_t>(i));
        });
    // All clients must be finished before the counts are read, and the threads use the simulator
    // by reference.
    for (auto& th : threads)
        th.join();
    // 4 clients times 50 writes; a lost or doubled entry changes the total.
    EXPECT_EQ(sim->register_writes().size(), 200u);
    // Writes from one client are applied in order, so each register ends with the last value, 49.
    for (uint32_t t = 0; t < 4; t++)
        EXPECT_EQ(sim->reg(0x4300 + 4 * t), 49u);
    sim->stop();
    EXPECT_FALSE(sim->running());
    // A stopped simulator refuses connections at once.
    EXPECT_FALSE(connect(*sim));
}

// Each row puts one file setting under a directory that does not exist. Start must return false
// with the path in its message and leave the simulator not running, for output files and replay
// inputs alike.
TEST(SimServer, FilesThatCannotBeUsedKeepTheSimulatorFromStarting)
{
    struct Case {
        const char* what;                  // the setting
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*set)(vardo::sim::Config&);  // applies the bad value
    } cases[] = {
        {"journal", [](vardo::sim::Config& c) { c.journal_path = "/nonexistent/dir/journal.jsonl"; }},
        {"truth", [](vardo::sim::Config& c) { c.truth_path = "/nonexistent/dir/truth.jsonl"; }},
        {"transmit save", [](vardo::sim::Config& c) { c.tx_save_path[1] = "/nonexistent/dir/tx2.bin"; }},
        {"replay IQ", [](vardo::sim::Config& c) { c.replay.iq_path = "/nonexistent/dir/iq.sc16"; }},
        {"replay frames",
         [](vardo::sim::Config& c) { c.replay.frames_path = "/nonexistent/dir/yuanshi.dat"; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vardo::sim::Config cfg;
        k.set(cfg);
        vardo::sim::Simulator sim(cfg);
        std::string err;
        EXPECT_FALSE(sim.start(&err));
        EXPECT_NE(err.find("/nonexistent/dir/"), std::string::npos) << err;
        EXPECT_FALSE(sim.running());
    }
}

// The text is the altitude with one decimal, "M1", then longitude before latitude, each as a
// hemisphere letter, degrees and minutes with four decimals and no point. For example,
// 73.508333333333 degrees west is 73 degrees 30.5 minutes, so "W073305000"; longitude has three
// degree digits, latitude two.
TEST(SimGps, ReportTextOfAPosition)
{
    struct Case {
        double lat, lon, alt_m;  // position
        const char* report;      // text the board's GPS receiver sends
    } cases[] = {
        {39.9, 116.4, 50.0, "50.0M1E116240000N39540000"},
        {-33.854166666667, -73.508333333333, 123.4, "123.4M1W073305000S33512500"},
        {52.0, 5.0, 12.0, "12.0M1E005000000N52000000"},
        {0.0, -0.000001, 0.0, "0.0M1W000000001N00000000"},  // 0.00006 minutes
    };
    // The last row pins down rounding and sign: 0.00006 minutes rounds up to 0.0001, giving a
    // final 1 where truncation would give 0, and the letter is still W.
    for (const Case& c : cases)
        EXPECT_EQ(vardo::sim::gps_report_for(c.lat, c.lon, c.alt_m), c.report);
}
