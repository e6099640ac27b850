// The ADS-B service under faults, as a host sees it: this program loads
// vardo.so with dlopen from its own directory, with the board simulator
// in-process on a loopback port and its fault injection switched on.
// Each case checks what the host gets (records from adsb_read, reports
// through the error callback, recordings on disk), that the host survives,
// that the unload still stops the service, and that nothing is lost beyond
// what the fault itself destroyed (the simulator's ground truth tells what
// was sent).
#include <gtest/gtest.h>

#include <iio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "host_support.h"
#include "sanitizers.h"

namespace {

using namespace std::chrono_literals;
using rel::Clock;

// Under the sanitizers the decoder runs several times slower than the
// 12 MS/s stream and its queue overflows by design: there only "some of
// what was sent, none of what was not" is checked.
constexpr double kHeardShare = vardo::test::kAddressSanitizer || vardo::test::kThreadSanitizer ? 0.0 : 0.9;

uint64_t now_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// DF17 of receive channel 0 the simulator sent in [from, to) and how many
// of them the host heard; messages heard that were never sent.
struct Tally {
    size_t sent = 0, heard = 0, invented = 0;
};

Tally tally(const vardo::sim::Simulator& sim, const rel::Parsed& p, uint64_t from, uint64_t to)
{
    std::set<std::vector<uint8_t>> heard(p.modes.begin(), p.modes.end());
    std::set<std::vector<uint8_t>> sent_any;
    Tally t;
    for (const auto& tr : sim.truth()) {
        std::vector<uint8_t> bytes(tr.bytes, tr.bytes + tr.nbytes);
        sent_any.insert(bytes);
        if (tr.df != 17 || tr.rx_channel != 0 || tr.utc_ns < from || tr.utc_ns >= to)
            continue;
        ++t.sent;
        t.heard += heard.count(bytes);
    }
    for (const auto& m : heard)
        t.invented += sent_any.count(m) == 0;
    return t;
}

// The state a board keeps over an outage: its FPGA registers and the
// transceiver attributes the service wrote, replayed onto a new simulator.
void restore_state(vardo::sim::Simulator& board, const std::vector<vardo::sim::JournalEntry>& journal)
{
    std::string uri = board.uri();
    iio_context* ctx = iio_create_context_from_uri(&uri[0]);
    ASSERT_NE(ctx, nullptr);
    for (const auto& e : journal) {
        if (e.result != 0)
            continue;
        if (e.kind == vardo::sim::JournalKind::RegisterWrite) {
            board.poke_reg(e.address, e.value);
        } else if (e.kind == vardo::sim::JournalKind::AttributeWrite && e.attribute != "ensm_mode") {
            iio_device* dev = iio_context_find_device(ctx, e.device.c_str());
            iio_channel* ch = dev ? iio_device_find_channel(dev, e.channel.c_str(), e.output) : nullptr;
            ASSERT_NE(ch, nullptr) << e.device << " " << e.channel;
            EXPECT_GT(iio_channel_attr_write(ch, e.attribute.c_str(), e.text.c_str()), 0) << e.attribute;
        }
    }
    iio_context_destroy(ctx);
}

class ServiceFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        rel::remove_recordings();
        rel::Reports::get().take();
        threads_before_ = rel::thread_count();
    }
    void TearDown() override
    {
        rel::remove_recordings();
        EXPECT_EQ(rel::thread_count(), threads_before_) << "threads left behind by the unload";
    }
    // Reads the record text for `d`, every 200 ms as a host would.
    static std::string read_for(rel::Library& lib, std::chrono::milliseconds d)
    {
        std::string text;
        const auto end = Clock::now() + d;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(200ms);
            text += lib.read_all();
        }
        return text;
    }
    int threads_before_ = 0;
};

// The link to the board goes down under the streaming service: every
// connection closes and the address refuses, and a moment later the board
// answers again on the same address with its state as it was (registers
// and transceiver settings, as over a network outage). The receive thread opens its buffer
// again on a new connection and decoding goes on; only what was sent while
// the board was down is lost.
TEST_F(ServiceFaults, LinkDownMidStreamAndTheStreamResumes)
{
    vardo::sim::Config c = rel::scene_config();
    auto sim = std::make_unique<vardo::sim::Simulator>(c);
    ASSERT_TRUE(sim->start());
    rel::write_config(sim->uri());
    rel::Library lib;
    ASSERT_TRUE(lib.loaded());
    const rel::Parsed before = rel::parse(read_for(lib, 4s));
    EXPECT_GT(before.modes.size(), 10u);

    const auto journal = sim->journal();
    c.port = sim->port();
    sim.reset();  // down: connections closed, the port refuses
    std::this_thread::sleep_for(500ms);
    vardo::sim::Simulator board(c);
    ASSERT_TRUE(board.start());
    restore_state(board, journal);
    const uint64_t t0 = now_ns();
    const std::string text = read_for(lib, 8s);
    const uint64_t t1 = now_ns();
    const double stop_s = lib.close();
    const rel::Parsed p = rel::parse(text);

    EXPECT_GE(board.rx_stats(0).opens, 1u) << "channel 0 came back on a new connection";
    const Tally after = tally(board, p, t0 + 2000000000ull, t1 - 500000000ull);
    ASSERT_GT(after.sent, 50u);
    EXPECT_GE(static_cast<double>(after.heard), kHeardShare * static_cast<double>(after.sent))
        << after.heard << " of " << after.sent << " DF17 heard after the restart";
    EXPECT_EQ(after.invented, 0u);
    EXPECT_EQ(p.unknown, 0u);
    EXPECT_LT(stop_s, 10.0);
    std::printf("link down: %zu of %zu DF17 heard after it, stop took %.2f s\n", after.heard, after.sent,
                stop_s);
}

// The board goes away for good while both channels stream: no SIGPIPE
// death (the host keeps the default disposition), adsb_read keeps
// answering, and the unload still stops everything.
TEST_F(ServiceFaults, BoardVanishesWhileStreaming)
{
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    struct sigaction old { };
    sigaction(SIGPIPE, &dfl, &old);
    {
        vardo::sim::Simulator sim(rel::scene_config());
        ASSERT_TRUE(sim.start());
        rel::write_config(sim.uri());
        rel::Library lib;
        ASSERT_TRUE(lib.loaded());
        const std::string before = read_for(lib, 4s);
        EXPECT_FALSE(rel::parse(before).modes.empty());
        sim.stop();  // every connection closes, new ones are refused
        const std::string after = read_for(lib, 3s);
        EXPECT_EQ(rel::parse(after).unknown, 0u);
        const double stop_s = lib.close();
        // The stop joins the receive threads, which give up a dead buffer
        // within a retry period; the configuration thread is woken at once.
        EXPECT_LT(stop_s, 10.0);
        std::printf("board gone: stop took %.2f s\n", stop_s);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// Frames dropped by the board: the loss is reported, at most once per 5 s
// per frame channel, and the frames that did arrive are decoded.
TEST_F(ServiceFaults, DroppedFramesAreReportedAtMostEveryFiveSeconds)
{
    vardo::sim::Config c = rel::scene_config();
    c.faults.drop_every = 2000;  // about 12 gaps per second on channel 0
    vardo::sim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    rel::write_config(sim.uri());
    rel::Library lib;
    ASSERT_TRUE(lib.loaded());
    const uint64_t t0 = now_ns();
    const std::string text = read_for(lib, 12s);
    const uint64_t t1 = now_ns();
    lib.close();
    const auto lines = rel::Reports::get().take();
    const size_t reports = rel::Reports::count(lines, "_rx_data_cbk_t: loseframe!!!=> channel:[0]");
    EXPECT_GT(sim.rx_stats(0).dropped, 100u);
    // 12 s of gaps: a report at the first, then one after each 5 s.
    EXPECT_GE(reports, 2u);
    EXPECT_LE(reports, 3u);
    const Tally t = tally(sim, rel::parse(text), t0 + 3000000000ull, t1 - 500000000ull);
    ASSERT_GT(t.sent, 50u);
    // One frame in 2000 is 0.05 % of the stream; a message in a dropped
    // frame, or straddling the gap, is lost with it.
    EXPECT_GE(static_cast<double>(t.heard), kHeardShare * static_cast<double>(t.sent));
    EXPECT_EQ(t.invented, 0u);
}

// Garbage between frames: the splitter skips it, the frames after it are
// still decoded, nothing is invented.
TEST_F(ServiceFaults, GarbageBetweenFramesInventsNothing)
{
    vardo::sim::Config c = rel::scene_config();
    c.faults.garbage_every = 50;
    c.faults.garbage_bytes = 777;
    vardo::sim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    rel::write_config(sim.uri());
    rel::Library lib;
    ASSERT_TRUE(lib.loaded());
    const uint64_t t0 = now_ns();
    const std::string text = read_for(lib, 10s);
    const uint64_t t1 = now_ns();
    lib.close();
    const rel::Parsed p = rel::parse(text);
    const Tally t = tally(sim, p, t0 + 3000000000ull, t1 - 500000000ull);
    ASSERT_GT(t.sent, 50u);
    EXPECT_GE(static_cast<double>(t.heard), kHeardShare * static_cast<double>(t.sent))
        << t.heard << " of " << t.sent;
    EXPECT_EQ(t.invented, 0u);
    EXPECT_EQ(p.unknown, 0u);
    // Garbage is no loss: no frame index gap is reported.
    EXPECT_EQ(rel::Reports::count(rel::Reports::get().take(), "_rx_data_cbk_t: loseframe"), 0u);
}

// A stream that stalls (the board sends nothing, not even the early end of
// a refill): the stop still returns, bounded by the refill timeout.
TEST_F(ServiceFaults, StalledStreamStillStops)
{
    vardo::sim::Config c = rel::scene_config();
    c.faults.stall_every = 20000;  // after each ~0.85 s of channel 0 ...
    c.faults.stall_ms = 8000;      // ... 8 s of silence
    vardo::sim::Simulator sim(c);
    ASSERT_TRUE(sim.start());
    rel::write_config(sim.uri());
    rel::Library lib;
    ASSERT_TRUE(lib.loaded());
    read_for(lib, 3s);  // inside a stall now
    const double stop_s = lib.close();
    EXPECT_LT(stop_s, 15.0);
    std::printf("stalled stream: stop took %.2f s\n", stop_s);
}

// The configuration file replaced while the service runs: by invalid JSON,
// by a file far larger than any configuration, by a directory, or removed.
// The service keeps running and delivering records; a broken file is left
// as it is (the pass is skipped), a removed one is written anew.
TEST_F(ServiceFaults, ConfigurationFileBrokenWhileRunning)
{
    vardo::sim::Simulator sim(rel::scene_config());
    ASSERT_TRUE(sim.start());
    rel::write_config(sim.uri());
    rel::Library lib;
    ASSERT_TRUE(lib.loaded());
    read_for(lib, 2s);
    const std::string path = rel::config_path();
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        bool (*expect)(const std::string& path);  // the file after a pass
    };
    const Case cases[] = {
        {"invalid JSON",
         [](const std::string& p) { rel::write_file_atomically(p, "{\"gain\": \"30.0\", oops"); },
         [](const std::string& p) { return rel::slurp(p) == "{\"gain\": \"30.0\", oops"; }},
        {"3 MB file",
         [](const std::string& p) {
             rel::write_file_atomically(p, "{\"gain\":\"" + std::string(3 << 20, '7') + "\"}");
         },
         [](const std::string& p) { return rel::file_size(p) == (3 << 20) + 11; }},
        {"directory",
         [](const std::string& p) {
             std::remove(p.c_str());
             mkdir(p.c_str(), 0755);
         },
         [](const std::string& p) {
             struct stat st;
             return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
         }},
        {"removed",
         [](const std::string& p) {
             rmdir(p.c_str());
             std::remove(p.c_str());
         },
         // Written anew with the thread's default and applied.
         [](const std::string& p) {
             return rel::slurp(p).find("\"max_save_file_count\":\t\"3\"") != std::string::npos;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(path);
        // Passes run every 5 s ("new_file_zhouqi_s" 0): two of them.
        const std::string text = read_for(lib, 11s);
        EXPECT_TRUE(c.expect(path));
        const rel::Parsed p = rel::parse(text);
        EXPECT_GT(p.modes.size(), 10u) << "records keep coming";
        EXPECT_EQ(p.unknown, 0u);
    }
    const double stop_s = lib.close();
    EXPECT_LT(stop_s, 10.0);
    rmdir(path.c_str());
}

// The exit status of child `pid`, or 128 + the signal that ended it.
int wait_for(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A child process runs fn and exits with its result: for the faults that
// change the process itself (its file size limit).
int in_child(int (*fn)(const std::string& uri), const std::string& uri)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn(uri));
    return wait_for(pid);
}

// A directory any user may enter (under /tmp, whatever the modes of the
// directories above the checkout), holding copies of the recording host,
// vardo.so and the decoder library it links, and the host's configuration
// file. Removed with everything in it at the end of the case.
class HostDirectory {
public:
    HostDirectory()
    {
        char name[] = "/tmp/vardo-host-XXXXXX";
        if (mkdtemp(name) == nullptr)
            return;
        path_ = name;
        chmod(path_.c_str(), 0755);
        ok_ = copy(RECORDING_HOST_PATH, "recording_host", 0755) && copy(VARDO_SO_PATH, "vardo.so", 0644) &&
            copy(DECODER_SO_PATH, DECODER_SO_NAME, 0644);
    }
    ~HostDirectory()
    {
        if (path_.empty())
            return;
        chmod(path_.c_str(), 0755);
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    std::remove((path_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    HostDirectory(const HostDirectory&) = delete;
    HostDirectory& operator=(const HostDirectory&) = delete;
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    std::string host() const { return path_ + "/recording_host"; }

private:
    bool copy(const std::string& from, const std::string& name, mode_t mode)
    {
        const std::string to = path_ + "/" + name;
        {
            std::ifstream in(from, std::ios::binary);
            std::ofstream out(to, std::ios::binary | std::ios::trunc);
            if (!in || !(out << in.rdbuf()))
                return false;
        }
        return chmod(to.c_str(), mode) == 0;
    }
    std::string path_;
    bool ok_ = false;
};

// Runs the host in `dir` as user and group 65534 (nobody), the dynamic
// loader pointed at `dir` for the decoder library; its exit status.
int run_as_nobody(const HostDirectory& dir)
{
    // Everything the child needs is built before fork: between fork and
    // exec a process with threads (the simulator's) may only make system
    // calls.
    const std::string host = dir.host();
    const std::string loader_path = "LD_LIBRARY_PATH=" + dir.path();
    std::vector<std::string> env_text{loader_path};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
            env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(20);
        execve(host.c_str(), argv, env.data());
        _exit(21);
    }
    return wait_for(pid);
}

// The recording directory cannot be written (the host runs as a user
// without write permission there): no recording file appears, the
// service keeps delivering records, nothing crashes.
TEST_F(ServiceFaults, RecordingDirectoryNotWritable)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the host as another user";
    HostDirectory dir;
    ASSERT_TRUE(dir.ok()) << "could not copy the host and its libraries to " << dir.path();
    vardo::sim::Simulator sim(rel::scene_config());
    ASSERT_TRUE(sim.start());
    const std::string config = dir.path() + "/vardoconfig.json";
    rel::write_config(sim.uri(), {{"is_save_adsb", "1"}, {"is_save_gps", "1"}, {"is_trans_gps", "1"}},
                      config);
    chmod(config.c_str(), 0666);
    chmod(dir.path().c_str(), 0555);
    EXPECT_EQ(run_as_nobody(dir), 0) << "10: vardo.so not loaded, 11: too few records, 12: unknown records, "
                                        "13: no GPS record, 20: setuid failed, 21: exec failed";
    EXPECT_TRUE(rel::files_with_prefix("adsb", dir.path()).empty());
    EXPECT_TRUE(rel::files_with_prefix("gps", dir.path()).empty());
}

// The disk fills up under the recordings (a file size limit in the child;
// SIGXFSZ ignored, so a write beyond it fails with EFBIG as on a full
// disk): the service keeps delivering records through adsb_read.
TEST_F(ServiceFaults, DiskFullUnderTheRecordings)
{
    vardo::sim::Simulator sim(rel::scene_config());
    ASSERT_TRUE(sim.start());
    rel::write_config(sim.uri(), {{"is_save_adsb", "1"}, {"is_save_gps", "1"}, {"is_trans_gps", "1"}});
    constexpr rlim_t kLimit = 4096;  // the configuration file (~300 bytes) still fits
    const int rc = in_child(
        [](const std::string&) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl {
                kLimit, kLimit
            };
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                return 21;
            return rel::run_with_recordings(VARDO_SO_PATH);
        },
        sim.uri());
    EXPECT_EQ(rc, 0);
    const auto files = rel::files_with_prefix("adsb");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files)
        EXPECT_LE(rel::file_size(f), static_cast<long>(kLimit)) << f;
}

}  // namespace
