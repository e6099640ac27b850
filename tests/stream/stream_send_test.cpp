// Transmit from file against the board simulator: the bytes that reach the
// simulated DAC (its transmit sink and tx_stats), the register and
// attribute writes of a transmission, and the refusals.
#include "stream_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace streamtest;
using vardo::sim::JournalKind;
using vardo::sim::Pacing;

namespace {

constexpr size_t kPush = 4325376;  // one IIO buffer: 1081344 samples x 4 bytes

std::string temp_path(const std::string& name)
{
    return std::string(::testing::TempDir()) + "vardo_" + name + "_" + std::to_string(::getpid());
}

// A file whose bytes tell their offset apart well beyond a push.
std::vector<uint8_t> write_iq_file(const std::string& path, size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12) ^ (i >> 20));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    return data;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Built before the Board base, which needs them in its configuration.
struct TxPaths {
    std::string save[2];  // bytes pushed to transmit port 1 / 2
};

struct TxBoard : TxPaths, Board {
    explicit TxBoard(Pacing pacing, const std::string& tag) : Board(config(pacing, tag, save)) { }
    ~TxBoard()
    {
        if (dev)
            dev->closeDevice();
        sim.reset();
        for (const std::string& s : save)
            std::remove(s.c_str());
    }
    static vardo::sim::Config config(Pacing pacing, const std::string& tag, std::string* save)
    {
        vardo::sim::Config c = sim_config(pacing);
        for (int p = 0; p < 2; p++) {
            save[p] = temp_path(tag + "_tx" + std::to_string(p));
            std::remove(save[p].c_str());
            c.tx_save_path[p] = save[p];
        }
        return c;
    }
};

TEST(StreamSend, RepeatPlaysOneAndAHalfPushesOfFileWithoutAGap)
{
    // 3.84 MS/s (interpolation 2^4): the simulated DAC plays one push in
    // 1081344 / 3.84e6 = 282 ms, so the rate figure (over more than one
    // second) comes after the fifth push.
    TxBoard b(Pacing::RealTime, "repeat");
    const std::string path = temp_path("repeat_iq");
    const std::vector<uint8_t> file = write_iq_file(path, kPush * 3 / 2);
    std::vector<char> cpath(path.begin(), path.end());
    cpath.push_back('\0');
    b.dev->startDevSend(0, 100000000, 3840000, cpath.data(), true);
    EXPECT_TRUE(b.dev->isDevSending(0));
    ASSERT_TRUE(
        wait_for([&] { return b.sim->tx_stats(0).pushes >= 7 && b.dev->getDevSendSpeed(0) > 0; }, 30s));
    const double speed = b.dev->getDevSendSpeed(0);
    b.dev->stopDevSend(0);
    EXPECT_FALSE(b.dev->isDevSending(0));

    const vardo::sim::TxStats st = b.sim->tx_stats(0);
    EXPECT_EQ(st.bytes, st.pushes * kPush);
    EXPECT_EQ(st.opens, 1u);
    EXPECT_EQ(b.dev->sendPushErrors[0].load(), 0u);
    const std::vector<uint8_t> sent = read_file(b.save[0]);
    ASSERT_EQ(sent.size(), st.bytes);
    // First the buffer as created (silence), then the file over and over:
    // push 2 = file[0, P), push 3 = file[P, 1.5P) + file[0, 0.5P), ...
    for (size_t i = 0; i < kPush; i++)
        ASSERT_EQ(sent[i], 0) << i;
    for (size_t i = kPush; i < sent.size(); i++)
        ASSERT_EQ(sent[i], file[(i - kPush) % file.size()]) << i;
    // 3.84 MS/s x 4 bytes.
    EXPECT_NEAR(speed, 15.36e6, 0.3 * 15.36e6);
    EXPECT_EQ(b.sim->tx_stats(1).pushes, 0u);
    std::remove(path.c_str());
}

TEST(StreamSend, FileOfTwoPushesGoesOutAsThreeThenThePortWaits)
{
    for (int port = 0; port < 2; port++) {
        SCOPED_TRACE(port);
        TxBoard b(Pacing::Fast, "two");
        const std::string path = temp_path("two_iq");
        const std::vector<uint8_t> file = write_iq_file(path, 2 * kPush);
        std::vector<char> cpath(path.begin(), path.end());
        cpath.push_back('\0');
        b.dev->startDevSend(port, 2400000000ULL, 61440000, cpath.data(), false);
        // The created buffer, then the file's two halves; the fourth pass
        // finds the file exhausted and playback ends.
        ASSERT_TRUE(wait_for([&] { return b.sim->tx_stats(port).pushes >= 3; }));
        std::this_thread::sleep_for(300ms);
        const vardo::sim::TxStats st = b.sim->tx_stats(port);
        EXPECT_EQ(st.pushes, 3u);
        EXPECT_EQ(st.bytes, 3 * kPush);
        // Ended by itself: still reported as sending until a stop.
        EXPECT_TRUE(b.dev->isDevSending(port));
        b.dev->stopDevSend(port);
        EXPECT_FALSE(b.dev->isDevSending(port));
        EXPECT_EQ(b.dev->txStream[port].txBuf, nullptr);
        EXPECT_EQ(b.dev->sendThread[port], nullptr);
        const std::vector<uint8_t> sent = read_file(b.save[port]);
        ASSERT_EQ(sent.size(), 3 * kPush);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + kPush), std::vector<uint8_t>(kPush, 0));
        EXPECT_TRUE(std::equal(file.begin(), file.end(), sent.begin() + kPush));
        std::remove(path.c_str());
    }
}

TEST(StreamSend, NothingIsPushedForAMissingFileOrAnUntunablePort)
{
    struct Case {
        const char* name;
        unsigned long long freq;
        bool file_exists;
        const char* stderr_text;  // expected on standard error
        uint64_t opens;           // transmit buffers opened
    } cases[] = {
        {"missing file", 100000000, false, "无法打开文件\n", 1},
        {"0 Hz has no band", 0, true, "", 0},
        {"6 GHz is above the band", 6000000000ULL, true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBoard b(Pacing::Fast, "refused");
        std::string path = temp_path("refused_iq");
        if (c.file_exists)
            write_iq_file(path, 2 * kPush);
        else
            path += "_absent";
        std::vector<char> cpath(path.begin(), path.end());
        cpath.push_back('\0');
        testing::internal::CaptureStderr();
        b.dev->startDevSend(0, c.freq, 61440000, cpath.data(), true);
        std::this_thread::sleep_for(300ms);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.stderr_text);
        EXPECT_EQ(b.sim->tx_stats(0).pushes, 0u);
        EXPECT_EQ(b.sim->tx_stats(0).opens, c.opens);
        EXPECT_EQ(b.dev->txEnableMask.load(), 0);
        EXPECT_EQ(b.dev->lowBandMask.load(), 0u);
        b.dev->startDevSend(0, c.freq, 61440000, cpath.data(), true);  // the second start stops
        EXPECT_FALSE(b.dev->isDevSending(0));
        std::remove(path.c_str());
    }
}

TEST(StreamSend, RegisterAndAttributeWritesOfATransmission)
{
    struct Case {
        const char* name;
        int port;
        unsigned long long freq, rate;
        uint32_t k;     // interpolation exponent register value
        uint32_t band;  // "tx通道选择" value
        int64_t mixer;  // low-band control word, -1: not written
        bool lo;        // TX LO attribute written
    } cases[] = {
        {"61.44 MS/s, normal band", 0, 100000000, 61440000, 0, 0, -1, true},
        {"3.84 MS/s is 2^4", 0, 100000000, 3840000, 4, 0, -1, true},
        {"1 MS/s matches no exponent", 0, 100000000, 1000000, 0, 0, -1, true},
        {"30 MHz is low band", 0, 30000000, 61440000, 0, 1, 1048576000, false},
        {"30.000001 MHz is normal band", 0, 30000001, 61440000, 0, 0, -1, true},
        {"10 MHz on port 2", 1, 10000000, 7680000, 3, 2, 349525333, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBoard b(Pacing::Fast, "journal");
        // Smaller than a push: prepared, one push of the created buffer,
        // then playback stops.
        const std::string path = temp_path("journal_iq");
        write_iq_file(path, 4096);
        std::vector<char> cpath(path.begin(), path.end());
        cpath.push_back('\0');
        b.sim->clear_journal();
        b.dev->startDevSend(c.port, c.freq, c.rate, cpath.data(), false);
        ASSERT_TRUE(wait_for([&] { return b.sim->tx_stats(c.port).pushes >= 1; }));
        b.dev->stopDevSend(c.port);
        EXPECT_EQ(b.sim->tx_stats(c.port).pushes, 1u);

        const uint32_t interp = c.port == 0 ? 0x42C8 : 0x42CC;
        const uint32_t mixer = c.port == 0 ? 0x42D0 : 0x42D4;
        std::vector<vardo::sim::RegWrite> regs = b.sim->register_writes();
        ASSERT_FALSE(regs.empty());
        EXPECT_EQ(regs.front(), (vardo::sim::RegWrite{0x4210, 0})) << "receive switch first";
        std::vector<vardo::sim::RegWrite> expected = {{0x4210, 0}, {interp, c.k}};
        if (c.mixer >= 0)
            expected.push_back({mixer, static_cast<uint32_t>(c.mixer)});
        expected.push_back({0x42C4, c.band});
        expected.push_back({0x42C0, 1u << c.port});  // on after the file is loaded
        expected.push_back({0x42C4, c.band});        // end of playback
        expected.push_back({0x42C0, 0});
        EXPECT_EQ(regs, expected);

        bool lo_written = false;
        for (const vardo::sim::JournalEntry& e : b.sim->journal())
            if (e.kind == JournalKind::AttributeWrite &&
                e.attribute.find("_LO_frequency") != std::string::npos) {
                lo_written = true;
                EXPECT_EQ(e.attribute, c.port == 0 ? "TX1_LO_frequency" : "TX2_LO_frequency");
                EXPECT_EQ(e.text, std::to_string(c.freq));
            }
        EXPECT_EQ(lo_written, c.lo);
        if (c.lo) {
            EXPECT_EQ(b.sim->tx_lo_hz(c.port), static_cast<int64_t>(c.freq));
        }
        EXPECT_EQ(b.dev->lowBandMask.load(), 0u);
        EXPECT_EQ(b.dev->txEnableMask.load(), 0);
        std::remove(path.c_str());
    }
}

}  // namespace

namespace {

// Where the end of a transmission on a port puts the transceiver's
// "ensm_mode" <- "primed" (the port's output channel) and the close of the
// port's DMA buffer, as journal positions (-1: not there).
struct EndOfTransmission {
    long opened = -1;
    long primed = -1;
    long closed = -1;
    int closes = 0;
};

EndOfTransmission end_of_transmission(const std::vector<vardo::sim::JournalEntry>& journal, int port)
{
    const std::string dma = port == 0 ? "axi-adrv9002-tx-lpc" : "axi-adrv9002-tx2-lpc";
    const std::string phy = port == 0 ? "voltage0" : "voltage1";
    EndOfTransmission t;
    for (size_t i = 0; i < journal.size(); i++) {
        const vardo::sim::JournalEntry& e = journal[i];
        const long at = static_cast<long>(i);
        if (e.kind == JournalKind::BufferOpen && e.device == dma)
            t.opened = at;
        if (e.kind == JournalKind::AttributeWrite && e.attribute == "ensm_mode" && e.output &&
            e.channel == phy && e.text == "primed" && e.result == 0)
            t.primed = at;
        if (e.kind == JournalKind::BufferClose && e.device == dma) {
            t.closed = at;
            ++t.closes;
        }
    }
    return t;
}

}  // namespace

// On the board the radio must leave transmit before its DMA stream goes
// away: at every end of a transmission the port's transceiver channel goes
// to "primed" first, then the transmit buffer is destroyed.
TEST(StreamSend, EveryEndOfATransmissionPrimesTheRadioBeforeItsBufferCloses)
{
    struct Case {
        const char* name;
        int port;
        size_t file_bytes;  // 0: no file at that path
        bool repeat;
        bool ends_by_itself;  // the thread ends without a stop
        bool second_start;    // stopped by a second start instead of stopDevSend
    } cases[] = {
        {"stop", 0, 2 * kPush, true, false, false},
        {"second start", 1, 2 * kPush, true, false, true},
        {"end of the file", 0, 4096, false, true, false},
        {"file that cannot be opened", 1, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxBoard b(Pacing::Fast, "end");
        std::string path = temp_path("end_iq");
        if (c.file_bytes)
            write_iq_file(path, c.file_bytes);
        else
            path += "_absent";
        std::vector<char> cpath(path.begin(), path.end());
        cpath.push_back('\0');
        b.sim->clear_journal();
        testing::internal::CaptureStderr();  // the missing file's message
        b.dev->startDevSend(c.port, 100000000, 61440000, cpath.data(), c.repeat);
        if (c.ends_by_itself) {
            ASSERT_TRUE(wait_for([&] { return end_of_transmission(b.sim->journal(), c.port).closes > 0; }));
        } else {
            ASSERT_TRUE(wait_for([&] { return b.sim->tx_stats(c.port).pushes >= 2; }));
        }
        if (c.second_start)
            b.dev->startDevSend(c.port, 100000000, 61440000, cpath.data(), c.repeat);
        else
            b.dev->stopDevSend(c.port);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(b.dev->isDevSending(c.port));

        const EndOfTransmission t = end_of_transmission(b.sim->journal(), c.port);
        ASSERT_GE(t.opened, 0) << "no transmit buffer was opened";
        EXPECT_EQ(t.closes, 1);
        EXPECT_GT(t.primed, t.opened) << "no \"primed\" after the buffer opened";
        EXPECT_LT(t.primed, t.closed) << "the buffer closed before the radio left transmit";
        std::remove(path.c_str());
    }
}
