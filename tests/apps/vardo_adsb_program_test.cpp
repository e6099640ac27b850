// The vardo-adsb program as users run it: command line, file source,
// outputs and its error sentences.
//
// Each test runs a private copy of the program in its own directory, so
// the vardoconfig.json that vardo.so reads beside the executable is the
// test's own: it points the service at a loopback port where nothing
// listens, so the service started at load never meets another test's
// simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adsb_records.h"
#include "program_copy.h"

namespace {

// A member that must be there; a missing one fails the test instead of
// crashing it.
const cJSON* member(const cJSON* obj, const char* key)
{
    static cJSON missing;  // zero: number 0, null string
    const cJSON* v = cJSON_GetObjectItem(obj, key);
    EXPECT_NE(v, nullptr) << key;
    return v ? v : &missing;
}

std::string str(const cJSON* v)
{
    return v->valuestring ? v->valuestring : "(none)";
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vardo_adsb_prog_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Port 1 on loopback: refused at once.
        exe_ = vardo::test::copy_program(VARDO_ADSB_EXE, dir_, "ip:127.0.0.1:1", false);
        ASSERT_FALSE(exe_.empty()) << dir_;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }

    Outcome run(const std::string& args)
    {
        Outcome r;
        // The web server's default port may be taken on a shared machine:
        // off unless the case is about it.
        const std::string web = args.find("--http-port") == std::string::npos ? " --http-port off" : "";
        const std::string cmd = "cd " + dir_ + " && timeout 60 " + exe_ + " " + args + web + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            r.output.append(buf, n);
        const int st = ::pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // A record file as the service writes it: the published identification,
    // an odd and (2 s later) an even position, and a velocity message.
    std::string write_records()
    {
        struct M {
            const char* hex;
            double t;  // seconds of day
        } msgs[] = {
            {"8D4840D6202CC371C32CE0576098", 43200.0},
            {"8D40621D58C386435CC412692AD6", 43200.5},
            {"8D40621D58C382D690C8AC2863A7", 43202.5},
            {"8D485020994409940838175B284F", 43203.0},
        };
        std::string text;
        for (const M& m : msgs) {
            char rec[vardo::kRecordBytes] = {};
            std::memcpy(rec + vardo::kRecordDigitsOffset, m.hex, 28);
            const float level = 90.0f;
            const uint64_t ns = 1700006400ull * 1000000000ull + static_cast<uint64_t>(m.t * 1e9);
            std::memcpy(rec + vardo::kRecordLevelOffset, &level, 4);
            std::memcpy(rec + vardo::kRecordTimeOffset, &ns, 8);
            char out[vardo::kModeSTextMax];
            text.append(out, vardo::mode_s_record_text(rec, out));
        }
        const std::string path = dir_ + "/adsb.txt";
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_, exe_;
};

TEST_F(Program, CommandLine)
{
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, "Usage: vardo-adsb"},
        {"--frobnicate", 2, "unknown option --frobnicate"},
        {"--duration -3", 2, "--duration needs a number of seconds"},
        {"--beast-port 70000", 2, "--beast-port needs a port number"},
        {"--http-port 8o", 2, "--http-port needs a port number"},
        {"--http-port 0 --web-dir", 2, "--web-dir"},
        {"--bind 0.0.0.0", 2, "is not a loopback address"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

// The conditions it cannot go on with: each one plain sentence, exit 1.
TEST_F(Program, ErrorsAreSentences)
{
    const std::string rec = write_records();
    // A port held by another listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string taken = std::to_string(ntohs(sa.sin_port));

    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        {"--sbs-port off --beast-port 0", "the board is not reachable at ip:127.0.0.1:1"},
        {"--file " + rec + " --sbs-port off --beast-port " + taken,
         "cannot open the Beast output on 127.0.0.1:" + taken + ": the port is already in use"},
        {"--file " + rec + " --beast-port off --sbs-port " + taken, "SBS output"},
        {"--file " + rec + " --beast-port off --sbs-port off --http-port " + taken,
         "cannot open the HTTP server on 127.0.0.1:" + taken + ": the port is already in use"},
        {"--file " + rec + " --beast-port off --sbs-port off --http-port 0 --web-dir " + dir_ + "/none",
         "the web directory " + dir_ + "/none is not a directory"},
        {"--file " + rec + " --beast-port off --sbs-port off --json-dir " + dir_ + "/none",
         "the JSON directory"},
        {"--file " + dir_ + "/missing.txt", "cannot open the record file"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    ::close(fd);
}

// A recording replayed from a file: the view, the raw lines and
// aircraft.json all show the published aircraft.
TEST_F(Program, FileSourceOutputs)
{
    const std::string rec = write_records();
    {
        const Outcome r = run("--file " + rec + " --beast-port off --sbs-port off --json-dir " + dir_);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("KLM1023"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("3 aircraft (1 with position)"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("4 Mode S messages"), std::string::npos) << r.output;
        cJSON* doc = cJSON_Parse(read_file(dir_ + "/aircraft.json").c_str());
        ASSERT_NE(doc, nullptr);
        const cJSON* list = member(doc, "aircraft");
        ASSERT_EQ(cJSON_GetArraySize(list), 3);
        bool found_pos = false, found_id = false, found_vel = false;
        for (int i = 0; i < 3; ++i) {
            const cJSON* a = cJSON_GetArrayItem(list, i);
            const std::string h = str(member(a, "hex"));
            if (h == "40621d") {
                found_pos = true;
                EXPECT_NEAR(member(a, "lat")->valuedouble, 52.2572, 1e-4);
                EXPECT_NEAR(member(a, "lon")->valuedouble, 3.91937, 1e-4);
                EXPECT_EQ(member(a, "alt_baro")->valuedouble, 38000);
            } else if (h == "4840d6") {
                found_id = true;
                EXPECT_EQ(str(member(a, "flight")), "KLM1023");
            } else if (h == "485020") {
                found_vel = true;
                EXPECT_NEAR(member(a, "gs")->valuedouble, 159.2, 0.05);
                EXPECT_EQ(member(a, "geom_rate")->valuedouble, -832);  // GNSS rate source
            }
        }
        EXPECT_TRUE(found_pos && found_id && found_vel);
        cJSON_Delete(doc);
    }
    {
        // Standard input and --raw: one line per message.
        const Outcome r = run("--file - --raw --beast-port off --sbs-port off < " + rec);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("12:00:00.000000"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("8D4840D6202CC371C32CE0576098 DF17 4840D6 TC4 ident KLM1023 cat A0"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("gs 159.2 track 182.88 gnss-rate -832"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("vardo-adsb  "), std::string::npos);  // no view in raw mode
    }
}

}  // namespace
