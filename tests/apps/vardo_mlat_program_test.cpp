// The vardo-mlat program as users run it: its command line (help, exit
// status 2 and one sentence for a wrong one, loopback addresses only) and a
// feed that sends garbage and then goes away (counted, the program goes on
// and stops normally).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

Outcome run(const std::string& args)
{
    Outcome o;
    FILE* p = ::popen((std::string(VARDO_MLAT_EXE) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return o;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        o.output.append(buf, n);
    const int st = ::pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

}  // namespace

TEST(VardoMlatProgram, CommandLine)
{
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "Usage: vardo-mlat"},
        {"", 2, "needs the receivers' feeds"},
        {"0.0.0.0:30005", 2, "not a loopback address"},
        {"127.0.0.1", 2, "is not HOST:PORT"},
        {"127.0.0.1:70000", 2, "is not a port"},
        {"--duration 0 127.0.0.1:1", 2, "--duration needs a number of seconds above 0"},
        {"--sbs-port x 127.0.0.1:1", 2, "--sbs-port needs a port number"},
        {"--results-to 0.0.0.0:30104 127.0.0.1:1", 2, "not a loopback address"},
        {"--bogus 127.0.0.1:1", 2, "unknown option"},
        {"--json-dir /nonexistent/dir 127.0.0.1:1", 1, "does not exist"},
        {"--duration 0.5 127.0.0.1:1 127.0.0.2:2", 0, "0 replies matched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.output;
        EXPECT_NE(o.output.find(c.says), std::string::npos) << o.output;
        if (c.status == 2) {
            EXPECT_NE(o.output.find("Try 'vardo-mlat --help'"), std::string::npos) << o.output;
        }
    }
}

// A "receiver" that sends garbage, a cut packet and an impossible time,
// then closes: counted as bad packets and a lost connection; the program
// tries again and ends normally at its duration.
TEST(VardoMlatProgram, GarbageFeedThatGoesAway)
{
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(ls, 4), 0);
    socklen_t len = sizeof sa;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    std::thread server([ls] {
        for (int k = 0; k < 1; ++k) {
            pollfd p{ls, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                return;
            const int c = ::accept(ls, nullptr, nullptr);
            const std::string junk = std::string("garbage\x1A\x77\x01", 10) + std::string(100, '\xFF') +
                std::string("\x1A\x33\x00\x00", 4) + std::string("\x1A\x32\xFF\xFF\xFF\xFF\xFF\xFF\x10", 9) +
                std::string(7, '\x00') + std::string("\x1A\x32", 2);
            (void)::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    });
    const Outcome o = run("--duration 3 127.0.0.1:" + std::to_string(port));
    server.join();
    ::close(ls);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("lost"), std::string::npos) << o.output;
    // Per connection: the bytes before the first marker, the unknown type
    // 0x77 and the cut '3' packet are bad packets, the all-ones time is
    // out of range.
    EXPECT_NE(o.output.find("3 bad packets, 1 bad times"), std::string::npos) << o.output;
}
