// The standalone vardo-sim program: usage, refusal of a non-loopback bind,
// serving a real client on the port it reports, bounded duration and clean
// exit on SIGTERM / SIGINT.
#include "sim_client.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Runs the vardo-sim executable as a child process and checks it from outside, through its exit
// status, its printed text and real libiio connections. Child owns the process and one pipe
// carrying both output streams. A test either waits for a short run to exit and then reads its
// output, or reads the start-up lines first to learn the port, connects, and stops the program
// with a signal. Reading to the end needs the child to be gone or finishing, so the tests call
// wait() before rest().
extern char** environ;

using namespace simtest;

namespace {

// Owns the process and the read end of its pipe. A pid above 0 means the process has not been
// reaped yet; -1 means it never started or wait() has collected it.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's stdout and stderr

    explicit Child(std::vector<std::string> args)
    {
        args.insert(args.begin(), VARDO_SIM_EXE);
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, so args must not change between here and
        // the spawn. The program name goes in first for that reason.
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int p[2];
        if (pipe(p) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        // Both streams share the pipe, so a test finds a message whichever stream the program
        // prints it on.
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        if (posix_spawn(&pid, VARDO_SIM_EXE, &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write end, or read() in rest() would never see end of file
        // after the child exits.
        close(p[1]);
        out = p[0];
    }
    ~Child()
    {
        // The guard matters: kill(-1, ...) would signal every process the user may signal. After
        // the kill, waitpid() reaps the child so no zombie remains.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    // Output up to and including the first line, waiting at most timeout_ms.
    std::string line(int timeout_ms = 5000)
    {
        std::string s;
        char c;
        while (s.find('\n') == std::string::npos) {
            struct pollfd pf = {out, POLLIN, 0};
            // Reads a single byte at a time so that nothing beyond the newline is consumed; later
            // text stays in the pipe for the next line() or for rest(). On timeout or end of file
            // the partial line is returned without a newline.
            if (poll(&pf, 1, timeout_ms) <= 0 || read(out, &c, 1) != 1)
                break;
            s += c;
        }
        return s;
    }
    std::string rest()
    {
        std::string s;
        char buf[512];
        ssize_t n;
        // Blocks until the write end is closed, which normally means the child has exited.
        while ((n = read(out, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // Exit status, waiting at most timeout_ms; -1 if still running.
    int wait(int timeout_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int st = 0;
        while (std::chrono::steady_clock::now() < end) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // Marks the child as reaped, so the destructor does not signal a pid the system
                // may have reused.
                pid = -1;
                // Death by signal maps to 128 plus its number: an unhandled SIGTERM (15) gives
                // 143, so a test expecting 0 also proves that the program handled the signal.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1;
    }
};

}  // namespace

TEST(SimProgram, HelpAndRefusedArguments)
{
    {
        Child c({"--help"});
        // Nothing drains the pipe during wait(), so the output has to fit in the pipe's buffer; it
        // stays readable after the exit.
        EXPECT_EQ(c.wait(), 0);
        std::string out = c.rest();
        for (const char* opt :
             {"--port", "--bind", "--allow-non-loopback", "--duration", "--fast", "--journal", "--truth",
              "--missing-phy", "--drop-every", "--aircraft", "--dense", "--rx-pos", "--list-aircraft"})
            EXPECT_NE(out.find(opt), std::string::npos) << opt;
        EXPECT_NE(out.find("30431"), std::string::npos) << "the default port is documented";
    }
    // A refused bind address exits with 1, a rejected option or value with 2. Port 65536 is one
    // above the largest valid port.
    struct Case {
        std::vector<std::string> args;  // arguments
        int status;                     // exit status
        const char* says;               // part of the message
    } cases[] = {
        {{"--bind", "0.0.0.0", "--port", "0"}, 1, "not a loopback address"},
        {{"--duration", "0"}, 2, "--duration"},
        {{"--duration", "1e9"}, 2, "--duration"},
        {{"--port", "65536"}, 2, "--port"},
        {{"--time-format", "5"}, 2, "--time-format"},
        {{"--frobnicate"}, 2, "unknown option"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args[0]);
        Child c(k.args);
        EXPECT_EQ(c.wait(), k.status);
        EXPECT_NE(c.rest().find(k.says), std::string::npos);
    }
}

TEST(SimProgram, ServesAClientAndStopsOnSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Port 0 avoids clashes with other programs, and 60 s is long enough that the signal, not
        // the duration, ends the run.
        Child c({"--port", "0", "--duration", "60"});
        std::string first = c.line();
        const std::string prefix = "vardo-sim: listening on ip:127.0.0.1:";
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
        // The extra 1 drops the newline: with port 30431 the line has 43 characters and the prefix
        // 37, leaving 5 digits.
        std::string uri = "ip:127.0.0.1:" + first.substr(prefix.size(), first.size() - prefix.size() - 1);
        std::vector<char> buf(uri.begin(), uri.end());
        buf.push_back('\0');
        {
            ContextPtr ctx(iio_create_context_from_uri(buf.data()));
            ASSERT_TRUE(ctx);
            EXPECT_TRUE(iio_context_find_device(ctx.get(), "adrv9002-phy"));
        }
        kill(c.pid, sig);
        EXPECT_EQ(c.wait(), 0);
        EXPECT_NE(c.rest().find("stopped by signal"), std::string::npos);
    }
    // A bounded run ends by itself.
    Child c({"--port", "0", "--duration", "0.3"});
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(c.rest().find("end of duration"), std::string::npos);
}

namespace {

// Data lines (not starting with '#') of --list-aircraft output.
std::vector<std::string> aircraft_lines(const std::string& out)
{
    std::vector<std::string> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos)
            e = out.size();
        // Skips empty lines as well as '#' lines; e > p also keeps out[p] on a real character of
        // the line.
        if (e > p && out[p] != '#')
            v.push_back(out.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

}  // namespace

TEST(SimProgram, SceneOptionsForTheDemoAndTheSoak)
{
    // The report holds degrees followed by minutes: 39.9 is 39 degrees 54 minutes, N39540000, and
    // 116.4 is 116 degrees 24 minutes, E116240000.
    struct Case {
        std::vector<std::string> args;  // scene options
        size_t aircraft;                // aircraft listed
        const char* gps;                // GPS report the board sends
    } cases[] = {
        {{}, 4, "12.0M1E005000000N52000000"},
        {{"--aircraft", "20"}, 20, "12.0M1E005000000N52000000"},
        {{"--dense"}, 200, "12.0M1E005000000N52000000"},
        {{"--rx-pos", "39.9,116.4", "--aircraft", "20"}, 20, "12.0M1E116240000N39540000"},
        {{"--rx-pos", "39.9,116.4"}, 4, "12.0M1E116240000N39540000"},
        {{"--gps", "50.0M1E116240000N39540000", "--aircraft", "3"}, 3, "50.0M1E116240000N39540000"},
    };
    std::string first20;
    for (const Case& k : cases) {
        std::vector<std::string> args = k.args;
        args.push_back("--list-aircraft");
        Child c(args);
        EXPECT_EQ(c.wait(), 0);
        const std::string out = c.rest();
        SCOPED_TRACE(out.substr(0, 200));
        EXPECT_NE(out.find(std::string("GPS report ") + k.gps), std::string::npos);
        auto lines = aircraft_lines(out);
        EXPECT_EQ(lines.size(), k.aircraft);
        for (const std::string& l : lines) {
            // icao callsign lat lon alt_ft ...: every aircraft within 150 nm
            // (2.5 degrees of latitude) of the receiver.
            unsigned icao = 0;
            char cs[16] = {0};
            double lat = 0, lon = 0;
            ASSERT_EQ(std::sscanf(l.c_str(), "%x %15s %lf %lf", &icao, cs, &lat, &lon), 4) << l;
            // The --gps row still expects traffic around 52.0, because that option changes the
            // report but not the scene's receiver position. The size check protects args[0] in the
            // row without options.
            const double rx_lat = k.args.size() > 1 && k.args[0] == "--rx-pos" ? 39.9 : 52.0;
            EXPECT_NEAR(lat, rx_lat, 2.6) << l;
        }
        // Matches the whole argument list, since the --rx-pos row also lists 20 aircraft but
        // around another position.
        if (k.args == std::vector<std::string>{"--aircraft", "20"})
            first20 = out;
    }
    // The generated traffic is a function of --seed.
    Child same({"--aircraft", "20", "--list-aircraft"}),
        other({"--aircraft", "20", "--seed", "7", "--list-aircraft"});
    EXPECT_EQ(same.wait(), 0);
    EXPECT_EQ(other.wait(), 0);
    // A separate process without --seed must reproduce the earlier output exactly, while seed 7
    // must change it.
    EXPECT_EQ(same.rest(), first20);
    EXPECT_NE(other.rest(), first20);

    struct Bad {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{"--aircraft", "5000"}, "--aircraft"},  {{"--rx-pos", "91,5"}, "--rx-pos"},
        {{"--rx-pos", "52"}, "--rx-pos"},        {{"--range", "1000"}, "--range"},
        {{"--noise-dbfs", "0"}, "--noise-dbfs"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[0] + " " + b.args[1]);
        Child c(b.args);
        EXPECT_EQ(c.wait(), 2);
        EXPECT_NE(c.rest().find(b.says), std::string::npos);
    }
}

// A network of boards from one process: each --receiver on its own port
// (consecutive from --port, or ephemeral with --port 0), each answering
// libiio clients and reporting its own GPS position; one truth file.
TEST(SimProgram, ServesANetworkOfReceivers)
{
    const std::string truth = ::testing::TempDir() + "sim_program_network_truth.jsonl";
    // The fields of --receiver are latitude, longitude, altitude and an optional clock offset in
    // ns. Zero jitter is passed explicitly because the truth file is checked for it below.
    Child c({"--port", "0", "--duration", "60", "--aircraft", "10", "--no-adsb", "4", "--receiver",
             "52.3,4.8,10", "--receiver", "51.8,5.5,20,-40", "--clock-jitter-ns", "0", "--truth", truth});
    std::vector<std::string> uris;
    for (int i = 0; i < 2; i++) {
        const std::string line = c.line();
        const std::string prefix = "vardo-sim: receiver " + std::to_string(i) + " listening on ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // The URI ends at the first space after the prefix, as more text may follow it on the
        // line.
        uris.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
        if (i == 1) {
            EXPECT_NE(line.find("clock offset -40.0 ns"), std::string::npos) << line;
        }
    }
    ASSERT_NE(uris[0], uris[1]);
    // 52.3 becomes 52 degrees 18 minutes and 4.8 becomes 4 degrees 48 minutes; likewise 51.8 gives
    // 5148 and 5.5 gives 00530.
    const char* gps[2] = {"10.0M1E004480000N52180000", "20.0M1E005300000N51480000"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(uris[i]);
        std::vector<char> buf(uris[i].begin(), uris[i].end());
        buf.push_back('\0');
        ContextPtr ctx(iio_create_context_from_uri(buf.data()));
        ASSERT_TRUE(ctx);
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 1 << 12);
        auto f = rd.collect(1, vardo::sim::kGpsInfo, 50);
        ASSERT_EQ(f.size(), 1u);
        // The payload follows the 64-byte header and holds the report last character first, ended
        // by a zero byte, hence the reversal.
        std::string text(reinterpret_cast<const char*>(&f[0][64]));
        std::reverse(text.begin(), text.end());
        EXPECT_EQ(text, gps[i]);
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
    const std::string out = c.rest();
    EXPECT_NE(out.find("stopped by signal"), std::string::npos) << out;
    // The start-up lines were already consumed by line(), so this matches a line printed later for
    // receiver 1.
    EXPECT_NE(out.find("vardo-sim: receiver 1: "), std::string::npos) << out;
    // Opened only after the child has exited, when it can write no more. The first two lines
    // describe receivers 0 and 1 in that order.
    std::FILE* f = std::fopen(truth.c_str(), "r");
    ASSERT_TRUE(f);
    char line[512] = {0};
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_EQ(std::string(line).rfind("{\"receiver\":0,", 0), 0u) << line;
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_NE(std::string(line).find("\"clock_offset_ns\":-40.000,\"clock_jitter_ns\":0.000"),
              std::string::npos)
        << line;
    std::fclose(f);

    // Receivers count from 0, so with a single --receiver the step "1:10:500" names one that does
    // not exist.
    struct Bad {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{"--receiver", "52.3,4.8"}, "--receiver"},
        {{"--receiver", "52.3,4.8,10", "--clock-jitter-ns", "-1"}, "--clock-jitter-ns"},
        {{"--receiver", "52.3,4.8,10", "--no-adsb", "x"}, "--no-adsb"},
        {{"--receiver", "52.3,4.8,10", "--clock-step", "1:10:500"}, "names receiver 1 of 1"},
        {{"--receiver", "52.3,4.8,10", "--report-position", "0:52,5"}, "--report-position"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[1]);
        Child k(b.args);
        EXPECT_EQ(k.wait(), 2);
        EXPECT_NE(k.rest().find(b.says), std::string::npos);
    }
}
