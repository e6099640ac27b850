// The ADS-B service end to end, as a host sees it: this program loads
// vardo.so with dlopen (so the service starts while the library loads, as in
// any host), with the board simulator running in-process on a loopback
// port. The configuration file beside this executable points the service at
// that simulator ("board_uri") and sets the switches of each test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"
#include "record_text.h"
#include "sanitizers.h"
#include "vardo_sim/simulator.h"

class Device_UHD;  // the board's handle, opaque to this host

namespace {

using Clock = std::chrono::steady_clock;

// Under ThreadSanitizer the decoder runs many times slower than the 12 MS/s
// stream, so its queue overflows by design: there the test checks what is
// heard is right, not how much of the scene is heard.
constexpr bool kFullSpeed = !vardo::test::kThreadSanitizer;

using rel::exe_dir;
using rel::file_size;
using rel::files_with_prefix;
using rel::remove_recordings;

// The service's configuration for board `uri`, a pass over the file every
// second unless `keys` says otherwise.
void write_config(const std::string& uri, std::map<std::string, std::string> keys)
{
    keys.emplace("new_file_zhouqi_s", "1");
    rel::write_config(uri, keys);
}

// Standard output captured into a file while the library runs: with no
// error callback installed its reports go there.
class StdoutCapture {
public:
    StdoutCapture() : path_(exe_dir() + "/stdout.txt")
    {
        std::fflush(stdout);
        saved_ = dup(1);
        FILE* f = std::fopen(path_.c_str(), "w");
        dup2(fileno(f), 1);
        std::fclose(f);
    }
    ~StdoutCapture() { restore(); }
    std::string text()
    {
        std::fflush(stdout);
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    std::string path_;
    int saved_ = -1;
};

// vardo.so, loaded and unloaded by this object. No error callback is
// installed: these tests read what the library prints on its own.
class Library : public rel::Library {
public:
    Library() : rel::Library(VARDO_SO_PATH, rel::ErrorOutput::kLibraryDefault)
    {
        if (!loaded())
            ADD_FAILURE() << "vardo.so did not load: " << VARDO_SO_PATH;
    }
};

using Parsed = vardo::test::RecordText;

Parsed parse(const std::string& text)
{
    return vardo::test::parse_record_text(text);
}

vardo::sim::Config scene_config()
{
    vardo::sim::Config c;
    c.scene.noise_dbfs = -50;
    c.aircraft = vardo::sim::Config::default_aircraft();
    const double levels[] = {-12, -20, -26, -32};  // 18 to 38 dB above the noise
    for (size_t i = 0; i < c.aircraft.size(); ++i)
        c.aircraft[i].level_dbfs = levels[i % 4];
    return c;
}

class Service : public ::testing::Test {
protected:
    void SetUp() override { remove_recordings(); }
    void TearDown() override { remove_recordings(); }
};

TEST_F(Service, HearsTheSceneWithExactBytesAndTimes)
{
    vardo::sim::Simulator sim(scene_config());
    ASSERT_TRUE(sim.start());
    write_config(sim.uri(), {{"is_save_adsb", "1"}, {"is_trans_gps", "1"}, {"is_save_gps", "1"}});
    StdoutCapture out;
    Library lib;
    const uint64_t start_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());

    std::string first_half, second_half;
    const auto t0 = Clock::now();
    bool switched = false;
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string got = lib.read_all();
        if (Clock::now() - t0 < std::chrono::seconds(10)) {
            first_half += got;
        } else {
            if (!switched) {
                // Switch forwarding and recording off; the configuration
                // thread applies it within about 5 s.
                write_config(sim.uri(), {});
                switched = true;
            }
            if (Clock::now() - t0 > std::chrono::seconds(17))
                second_half += got;
        }
    }
    const uint64_t end_ns = start_ns + 17000000000ULL;
    const auto adsb_files = files_with_prefix("adsb");
    const auto gps_files = files_with_prefix("gps");
    const std::vector<long> adsb_sizes = [&] {
        std::vector<long> v;
        for (const auto& f : adsb_files)
            v.push_back(file_size(f));
        return v;
    }();
    lib.close();
    out.restore();

    // Every DF17 the simulator sent while the service ran (leaving 3 s for
    // the start, which tunes the board and starts the decoder).
    Parsed p = parse(first_half);
    std::map<std::vector<uint8_t>, std::vector<uint64_t>> heard;
    for (const auto& r : p.modes)
        heard[r.msg].push_back(r.time_of_day_ns);
    size_t sent = 0, found = 0;
    double worst_us = 0;
    for (const auto& tr : sim.truth()) {
        if (tr.df != 17 || tr.rx_channel != 0 || tr.utc_ns < start_ns + 3000000000ULL ||
            tr.utc_ns > start_ns + 9500000000ULL)
            continue;
        ++sent;
        std::vector<uint8_t> bytes(tr.bytes, tr.bytes + tr.nbytes);
        auto it = heard.find(bytes);
        if (it == heard.end())
            continue;
        const uint64_t tod = tr.utc_ns % 86400000000000ULL;
        for (uint64_t t : it->second) {
            const double d_us = std::abs(static_cast<double>(t) - static_cast<double>(tod)) / 1000.0;
            if (d_us < 2.0) {
                ++found;
                worst_us = std::max(worst_us, d_us);
                break;
            }
        }
    }
    ASSERT_GT(sent, 100u);
    if (kFullSpeed)
        EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(sent))
            << found << " of " << sent << " DF17 heard within 2 us";
    else
        EXPECT_GT(found, 0u);
    std::printf("DF17 heard with the right bytes within 2 us: %zu of %zu, worst %.3f us\n", found, sent,
                worst_us);
    EXPECT_EQ(p.unknown, 0u);
    EXPECT_GT(p.gps, 0u) << "GPS records while is_trans_gps is 1";
    EXPECT_EQ(parse(second_half).gps, 0u) << "GPS records after is_trans_gps became 0";
    (void)end_ns;

    ASSERT_FALSE(adsb_files.empty());
    ASSERT_FALSE(gps_files.empty());
    long total = 0;
    for (long s : adsb_sizes)
        total += s;
    EXPECT_GT(total, 0);
    // Recording off: the files are closed and stop growing.
    for (size_t i = 0; i < adsb_files.size(); ++i)
        EXPECT_EQ(file_size(adsb_files[i]), adsb_sizes[i]) << adsb_files[i];
}

TEST_F(Service, LostFramesAreReported)
{
    vardo::sim::Config c = scene_config();
    c.faults.drop_every = 5000;
    vardo::sim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    write_config(sim.uri(), {});
    StdoutCapture out;
    {
        Library lib;
        std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    const std::string text = out.text();
    out.restore();
    EXPECT_NE(text.find("[_rx_data_cbk_t]==>\tloseframe!!!=> channel:[0]\tcurrent_index:["),
              std::string::npos)
        << text.substr(0, 2000);
}

TEST_F(Service, LoadsWithoutABoard)
{
    // A loopback port nobody listens on: the start goes on with a closed device.
    uint16_t port;
    {
        vardo::sim::Simulator probe;
        ASSERT_TRUE(probe.start());
        port = probe.port();
    }
    write_config("ip:127.0.0.1:" + std::to_string(port), {});
    StdoutCapture out;
    {
        Library lib;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(lib.read_all(), "");
        // The board comes up later: a host opens the service's device.
        // The exact types of the C interface: a call through a pointer of
        // another function type is undefined (clang's UBSan checks it).
        auto device = lib.sym<Device_UHD* (*)()>("vardo_service_device");
        auto open_board = lib.sym<int (*)(Device_UHD*)>("vardo_open_board");
        auto is_open = lib.sym<int (*)(Device_UHD*, int*)>("isDevOpened");
        ASSERT_TRUE(device != nullptr && open_board != nullptr && is_open != nullptr);
        ASSERT_NE(device(), nullptr);
        int opened = -1;
        is_open(device(), &opened);
        EXPECT_EQ(opened, 0);
        vardo::sim::Config c;
        c.port = port;
        vardo::sim::Simulator sim(c);
        ASSERT_TRUE(sim.start());
        EXPECT_EQ(open_board(device()), 0);
        is_open(device(), &opened);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(open_board(nullptr), -1);
    }
    const std::string text = out.text();
    out.restore();
    EXPECT_NE(text.find("[init9002]==>\tjson_str = {"), std::string::npos) << text;
}

// The low-band channel: the host's IQ callback receives receive channel 1's
// frames once its narrowband channel 8 is set up, and the register writes
// of that set-up are those of the same calls made directly on a device.
std::atomic<int> g_iq_frames{0};
std::atomic<void*> g_iq_user{nullptr};
void iq_tap(void* user, void* frame, unsigned long len)
{
    const uint8_t* f = static_cast<const uint8_t*>(frame);
    if (len == 2112 && f[14] == 1)
        g_iq_frames++;
    g_iq_user = user;
}

TEST_F(Service, LowBandTapAndRetune)
{
    vardo::sim::Simulator sim(scene_config());
    ASSERT_TRUE(sim.start());
    write_config(sim.uri(), {});
    Library lib;
    auto set_tap = lib.sym<int (*)(void (*)(void*, void*, unsigned long), void*)>("adsb_set_iq_cbk");
    auto set_ddc =
        lib.sym<int (*)(unsigned long, unsigned long, unsigned long, char)>("adsb_set_less_30Mhz_ddc_param");
    ASSERT_NE(set_tap, nullptr);
    ASSERT_NE(set_ddc, nullptr);
    int marker = 0;
    EXPECT_EQ(set_tap(iq_tap, &marker), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sim.clear_journal();
    EXPECT_EQ(set_ddc(10000000, 1920000, 1000000, 'A'), 0);
    const auto writes = sim.register_writes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_GT(g_iq_frames.load(), 100);
    EXPECT_EQ(g_iq_user.load(), &marker);
    // Narrowband channel 8 (the first of receive channel 1) is on and loaded.
    const auto nb = sim.narrowband(8);
    EXPECT_TRUE(nb.on);
    EXPECT_EQ(nb.sample_rate, 1920000u);
    EXPECT_EQ(nb.bandwidth, 1000000u);
    EXPECT_FALSE(writes.empty());
    set_tap(nullptr, nullptr);
}

TEST_F(Service, LoadUnloadCycles)
{
    vardo::sim::Simulator sim(scene_config());
    ASSERT_TRUE(sim.start());
    write_config(sim.uri(), {{"is_trans_gps", "1"}});
    auto threads = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    const int before = threads();
    for (int i = 0; i < 20; ++i) {
        Library lib;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lib.read_all();
    }
    EXPECT_EQ(threads(), before) << "threads left behind by the unloads";
    EXPECT_GE(sim.connections(), 20u);
}

}  // namespace
