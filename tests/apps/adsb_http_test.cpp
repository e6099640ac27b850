// The program's web server over real loopback sockets: every JSON document
// against the aircraft table it was made from, paths that try to leave the
// web directory, malformed and oversized requests, many clients at once, a
// flood of connections and stalled clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "web_feed.h"
#include "web_traffic.h"
#include "loopback_socket.h"

using namespace vardo::adsb;

using vardo::test::connect_to;
using vardo::test::read_for;

namespace {

// The receiver's position is the centre the test aircraft are laid out around, and it is also
// given to the table, so receiver.json has to return these same two numbers.
constexpr double kRxLat = 52.3, kRxLon = 4.76;

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// The result is empty when the text is not valid JSON, so a plain ASSERT_TRUE on it checks the
// syntax of a document. Items looked up inside it are borrowed pointers: they stay valid while the
// returned object lives and must not be freed on their own.
Json parse(const std::string& s)
{
    return Json(cJSON_Parse(s.c_str()), cJSON_Delete);
}

// Sends bytes exactly as given, then half-closes: the server answers and
// closes.
std::string talk(uint16_t port, const std::string& bytes, double seconds = 10.0)
{
    const int fd = connect_to(port);
    // This text does not begin with a status line, so status_of() turns a failed connection into 0
    // and body_of() turns it into an empty string.
    if (fd < 0)
        return "no connection";
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string r = read_for(fd, seconds);
    ::close(fd);
    return r;
}

int status_of(const std::string& response)
{
    if (response.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    return std::atoi(response.c_str() + 9);
}

// Splits at the first blank line and skips its 4 characters. A response without a blank line gives
// the same empty string as one with an empty body, so a test that expects no body should check the
// status as well.
std::string body_of(const std::string& response)
{
    const size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// The path goes into the request line unencoded. The body is returned whatever the status, which
// lets a test compare the text of an error answer too; pass a status pointer to tell the two
// apart.
std::string get(uint16_t port, const std::string& path, int* status = nullptr)
{
    const std::string r =
        talk(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (status)
        *status = status_of(r);
    return body_of(r);
}

// A web directory with the page, a subdirectory, a link inside and links
// and a secret outside.
struct WebDir {
    // The served root is a child of base. Files placed in base are therefore outside the web
    // directory but still one ".." away from it, and removing base cleans up both.
    std::string base, root;
    WebDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vardo_http_XXXXXX";
        base = ::mkdtemp(tmpl);
        root = base + "/web";
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/js").c_str(), 0755);
        ::mkdir((root + "/empty").c_str(), 0755);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a server can read it.
        std::ofstream(root + "/index.html") << "<!doctype html><title>page</title>";
        std::ofstream(root + "/js/app.js") << "var x = 1;";
        // The word in this file is the marker the path test searches for in each response; both
        // outside links lead to it.
        std::ofstream(base + "/secret.txt") << "SECRET";
        (void)!::symlink("js/app.js", (root + "/inside-link.js").c_str());
        (void)!::symlink((base + "/secret.txt").c_str(), (root + "/outside-link.txt").c_str());
        (void)!::symlink(base.c_str(), (root + "/outside-dir").c_str());
    }
    // rm -rf removes symbolic links themselves without following them, so the link that points
    // back at base does not send it round in a loop.
    ~WebDir() { std::system(("rm -rf " + base).c_str()); }
};

}  // namespace

// Every document the page reads, against the table it was rendered from.
TEST(AdsbHttp, DocumentsMatchTheTable)
{
    // Declared before the feed and so destroyed after it: the files exist for as long as the
    // server may read them.
    WebDir dir;
    WebFeed::Options o;
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number has to
    // be asked of the feed once it has started.
    o.port = 0;
    o.web_dir = dir.root;
    o.version = "test-1";
    WebFeed feed(o);
    std::string err;
    ASSERT_TRUE(feed.start(&err)) << err;

    AircraftTable table;
    table.set_receiver(kRxLat, kRxLon);
    const auto known = vardo::webtest::known_aircraft(50, kRxLat, kRxLon);
    // All times in this test are given by hand relative to this value, in seconds, so the ages in
    // the documents do not depend on how fast the test runs.
    const double t0 = 1.7e9;
    // Counts the callbacks, and is later the expected value for the message totals, the accepted
    // messages and the sum of the signal histogram.
    uint64_t n = 0;
    vardo::webtest::hear(table, known, t0, [&](const AircraftTable::Result& r, double t) {
        ++n;
        feed.on_update(table, r, 100, t);
    });
    // Filled after all the traffic has been heard, because the totals are copies and would not
    // follow later changes in the table.
    ReceiverStats::Totals totals;
    totals.messages = n;
    totals.accepted = table.counts().accepted;
    totals.positions = table.counts().positions;
    // Two ticks with different times and statuses: the checks below expect the values of the
    // second one, t0 + 3 and the 49.5e6 rate, so a document left over from the first would fail.
    feed.tick(table, totals, t0 + 2, WebFeed::Status());
    feed.tick(table, totals, t0 + 3, WebFeed::Status{true, 49.5e6, "a report \"quoted\""});

    int st = 0;
    Json ac = parse(get(feed.port(), "/data/aircraft.json", &st));
    ASSERT_EQ(st, 200);
    ASSERT_TRUE(ac);
    EXPECT_NEAR(cJSON_GetObjectItem(ac.get(), "now")->valuedouble, t0 + 3, 0.05);
    EXPECT_EQ(cJSON_GetObjectItem(ac.get(), "messages")->valuedouble, static_cast<double>(n));
    // The values point into the parsed document, which must outlive the map. An aircraft listed
    // twice in place of another leaves the map one entry short, and the size check catches it.
    std::map<std::string, const cJSON*> by_hex;
    const cJSON* list = cJSON_GetObjectItem(ac.get(), "aircraft");
    for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
        const cJSON* a = cJSON_GetArrayItem(list, i);
        by_hex[cJSON_GetObjectItem(a, "hex")->valuestring] = a;
    }
    ASSERT_EQ(by_hex.size(), known.size());
    for (const auto& k : known) {
        char hex[8];
        // Six lower-case digits with leading zeros, the form the document uses as its key; with
        // the terminator that takes 7 of the 8 bytes.
        std::snprintf(hex, sizeof hex, "%06x", k.icao);
        SCOPED_TRACE(hex);
        // The [] operator inserts a null pointer for an address that is not there, which the next
        // line turns into a failure before it is dereferenced.
        const cJSON* a = by_hex[hex];
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItem(a, "type")->valuestring, "adsb_icao");
        EXPECT_EQ(cJSON_GetObjectItem(a, "flight")->valuestring, k.callsign);
        EXPECT_NEAR(cJSON_GetObjectItem(a, "lat")->valuedouble, k.lat, 1e-4);
        EXPECT_NEAR(cJSON_GetObjectItem(a, "lon")->valuedouble, k.lon, 1e-4);
        EXPECT_NEAR(cJSON_GetObjectItem(a, "alt_baro")->valuedouble, k.alt_ft, 25);
        EXPECT_NEAR(cJSON_GetObjectItem(a, "gs")->valuedouble, k.speed, 1);
        EXPECT_NEAR(cJSON_GetObjectItem(a, "track")->valuedouble, k.track, 0.5);
        // The document is dated t0 + 3, so an age of 2 s means the last position was heard at
        // about t0 + 1.
        EXPECT_NEAR(cJSON_GetObjectItem(a, "seen_pos")->valuedouble, 2.0, 0.05);
        EXPECT_EQ(cJSON_GetObjectItem(a, "messages")->valuedouble, 4);
        EXPECT_LT(cJSON_GetObjectItem(a, "rssi")->valuedouble, 0);
    }

    Json rx = parse(get(feed.port(), "/data/receiver.json", &st));
    ASSERT_EQ(st, 200);
    ASSERT_TRUE(rx);
    EXPECT_STREQ(cJSON_GetObjectItem(rx.get(), "version")->valuestring, "test-1");
    EXPECT_EQ(cJSON_GetObjectItem(rx.get(), "refresh")->valuedouble, 1000);
    EXPECT_GT(cJSON_GetObjectItem(rx.get(), "history")->valuedouble, 0);
    EXPECT_NEAR(cJSON_GetObjectItem(rx.get(), "lat")->valuedouble, kRxLat, 1e-6);
    EXPECT_NEAR(cJSON_GetObjectItem(rx.get(), "lon")->valuedouble, kRxLon, 1e-6);

    Json stats = parse(get(feed.port(), "/data/stats.json", &st));
    ASSERT_EQ(st, 200);
    ASSERT_TRUE(stats);
    // The whole run spans about 3 s of given time, less than the shortest period, so all four
    // periods must hold the same counts.
    for (const char* p : {"last1min", "last5min", "last15min", "total"}) {
        const cJSON* period = cJSON_GetObjectItem(stats.get(), p);
        ASSERT_NE(period, nullptr) << p;
        EXPECT_EQ(cJSON_GetObjectItem(period, "messages")->valuedouble, static_cast<double>(n)) << p;
        EXPECT_EQ(cJSON_GetObjectItem(period, "accepted")->valuedouble, static_cast<double>(n)) << p;
        EXPECT_EQ(cJSON_GetObjectItem(period, "refused")->valuedouble, 0) << p;
    }
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(stats.get(), "board"), "rx_bytes_per_s")->valuedouble,
              49.5e6);
    // The parser has already removed the escapes, so the quotes compare equal only if they were
    // escaped when the document was written.
    EXPECT_STREQ(cJSON_GetObjectItem(stats.get(), "library_report")->valuestring, "a report \"quoted\"");
    EXPECT_EQ(cJSON_GetObjectItem(stats.get(), "aircraft")->valuedouble, 50);

    Json plots = parse(get(feed.port(), "/data/plots.json", &st));
    ASSERT_EQ(st, 200);
    ASSERT_TRUE(plots);
    const cJSON* signal = cJSON_GetObjectItem(cJSON_GetObjectItem(plots.get(), "signal"), "counts");
    double heard = 0;
    for (int i = 0; i < cJSON_GetArraySize(signal); ++i)
        heard += cJSON_GetArrayItem(signal, i)->valuedouble;
    EXPECT_EQ(heard, static_cast<double>(n)) << "every message's level is counted";
    // Coverage: the farthest aircraft of each sector, never beyond the
    // scene's farthest (1.8 degrees, 200 km).
    const cJSON* range = cJSON_GetObjectItem(cJSON_GetObjectItem(plots.get(), "coverage"), "range_m");
    // 72 sectors make 5 degrees each. The size is asserted first because the loop below reads a
    // fixed 72 items without checking for null.
    ASSERT_EQ(cJSON_GetArraySize(range), 72);
    int sectors = 0;
    for (int i = 0; i < 72; ++i) {
        const double r = cJSON_GetArrayItem(range, i)->valuedouble;
        sectors += r > 0;
        // 1.8 degrees at about 111.2 km per degree is some 200.2 km, so the limit leaves a little
        // under 1 km for rounding.
        EXPECT_LT(r, 201e3);
    }
    EXPECT_GT(sectors, 25) << "50 aircraft spread all round";

    Json trails = parse(get(feed.port(), "/data/trails.json", &st));
    ASSERT_EQ(st, 200);
    ASSERT_TRUE(trails);
    const cJSON* tr = cJSON_GetObjectItem(trails.get(), "aircraft");
    EXPECT_EQ(cJSON_GetArraySize(tr), 50);
    // The key is the address of the first known aircraft in hex, so its single trail point can be
    // compared with known[0]; item 0 of a point is the latitude.
    const cJSON* first = cJSON_GetObjectItem(tr, "400000");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(cJSON_GetArraySize(first), 1);
    EXPECT_NEAR(cJSON_GetArrayItem(cJSON_GetArrayItem(first, 0), 0)->valuedouble, known[0].lat, 1e-4);

    Json spectrum = parse(get(feed.port(), "/data/spectrum.json", &st));
    ASSERT_EQ(st, 200);
    EXPECT_TRUE(spectrum);

    // HEAD: the headers of GET, no body.
    const std::string head =
        talk(feed.port(), "HEAD /data/aircraft.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(head), 200) << head;
    // An empty string alone would also come from a response with no blank line, so this check
    // relies on the status check above it.
    EXPECT_EQ(body_of(head), "");
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
    EXPECT_EQ(get(feed.port(), "/", &st), "<!doctype html><title>page</title>");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(get(feed.port(), "/data/none.json", &st), "404\n");
    EXPECT_EQ(st, 404);
}

// A document published while clients read is never seen half-written.
TEST(AdsbHttp, ManyClientsAtOnce)
{
    HttpServer server;
    std::string err;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &err)) << err;
    std::atomic<bool> stop{false};
    // Replaces the document about every 2 ms with 20000 copies of one letter, moving to the next
    // letter each time. A body put together from two versions would contain two different letters.
    std::thread publisher([&] {
        for (int i = 0; !stop; ++i) {
            const std::string v(20000, static_cast<char>('a' + i % 26));
            server.publish("/data/aircraft.json", "[\"" + v + "\"]");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Gives the publisher time for its first document; a client that came earlier would get an
    // error answer and count it as wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<int> ok{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 40; ++c) {
        clients.emplace_back([&] {
            // Keep-alive: 10 requests on one connection.
            const int fd = connect_to(server.port());
            // Holds bytes received but not yet used. A read may return more than one response
            // needs, so the rest stays here for the next round.
            std::string pending;
            for (int r = 0; r < 10 && fd >= 0; ++r) {
                const std::string req = "GET /data/aircraft.json HTTP/1.1\r\nHost: x\r\n\r\n";
                (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                // Headers, then Content-Length bytes.
                size_t end;
                // Reads until the blank line is in the buffer. If the connection ends first, the
                // inner break leaves end at npos, and the check after the loop gives up on this
                // client.
                while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                    char buf[65536];
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    pending.append(buf, static_cast<size_t>(n));
                }
                if (end == std::string::npos)
                    break;
                // The header name with its colon and space is 16 characters. A missing header
                // gives npos, which is not below end, and a match inside the body is not below it
                // either; both make the length 0.
                const size_t cl = pending.find("Content-Length: ");
                const size_t len = cl < end ? std::strtoul(pending.c_str() + cl + 16, nullptr, 10) : 0;
                while (pending.size() < end + 4 + len) {
                    char buf[65536];
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    pending.append(buf, static_cast<size_t>(n));
                }
                const std::string body = pending.substr(end + 4, len);
                pending.erase(0, end + 4 + len);
                // The body is [" then 20000 letters then "], 20004 bytes in all. Searching from
                // index 2 for the first character unlike the first letter must stop at the closing
                // quote, index 2 + 20000 = 20002. The size is tested first so that body[2] is not
                // read from a short body.
                const bool whole = body.size() == 20004 && body.find_first_not_of(body[2], 2) == 20002;
                ++(whole ? ok : wrong);
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (auto& t : clients)
        t.join();
    // Set after the clients have finished, so the document keeps changing during all their
    // requests. The publisher must be joined before the server it uses is destroyed.
    stop = true;
    publisher.join();
    // 40 clients with 10 requests each. A client that loses its connection adds to neither
    // counter, so this exact total is what reveals it.
    EXPECT_EQ(ok.load(), 400);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.stats().refused, 0u);
}

// Paths that try to leave the web directory, and the ones that may not.
TEST(AdsbHttp, OnlyFilesInsideTheWebDirectory)
{
    WebDir dir;
    HttpServer server;
    std::string err;
    ASSERT_TRUE(server.add_directory("/", dir.root, &err)) << err;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &err)) << err;
    struct Case {
        const char* target;
        int status;
    };
    // The targets go onto the wire exactly as written, since many HTTP clients would tidy away
    // ".." before sending. The %00 case matters because a C string ends at a zero byte: once
    // decoded, the name would read as the existing index.html.
    const Case cases[] = {
        {"/", 200},
        {"/index.html", 200},
        {"/js/app.js", 200},
        {"/inside-link.js", 200},  // a link that stays inside
        {"/index.html?x=1", 200},
        {"/../secret.txt", 404},
        {"/js/../../secret.txt", 404},
        {"/js/../index.html", 404},  // no ".." at all, even one that stays inside
        {"/%2e%2e/secret.txt", 404},
        {"/%2E%2E%2Fsecret.txt", 404},
        {"/..%2fsecret.txt", 404},
        {"/%252e%252e/secret.txt", 404},  // decoded once only: a name with '%'
        {"/.%2e/secret.txt", 404},
        {"/..\\secret.txt", 404},
        {"//etc/passwd", 404},
        {"/etc/passwd", 404},
        {"/outside-link.txt", 404},
        {"/outside-dir/secret.txt", 404},
        {"/js", 404},  // a directory: no listing
        {"/empty/", 404},
        {"/./index.html", 404},
        {"/index.html%00.js", 404},
        {"http://127.0.0.1/../secret.txt", 404},
        {"/nothing-here.html", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string r =
            talk(server.port(),
                 std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(r), c.status) << r.substr(0, 200);
        // Checked apart from the status, so an error answer that carried the file's contents would
        // fail as well.
        EXPECT_EQ(r.find("SECRET"), std::string::npos);
    }
    // Calls the path resolver directly: a file inside the root gives its full path, and a link
    // leading outside gives an empty string.
    EXPECT_EQ(resolve_web_path(dir.root, "/js/app.js"), dir.root + "/js/app.js");
    EXPECT_EQ(resolve_web_path(dir.root, "/outside-link.txt"), "");
}

// Requests a browser would never send: a clear status or a closed
// connection, and the server goes on serving.
TEST(AdsbHttp, MalformedAndOversizedRequests)
{
    HttpServer::Limits limits;
    limits.read_timeout_ms = 500;
    HttpServer server(limits);
    std::string err;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &err)) << err;
    server.publish("/data/aircraft.json", "{}");
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: closed without an answer
    };
    // Each header is well formed; it is their number that is out of bounds. A line takes 23
    // characters plus its index, so the 2000 of them come to about 53 kB.
    std::string many_headers = "GET /data/aircraft.json HTTP/1.1\r\n";
    for (int i = 0; i < 2000; ++i)
        many_headers += "X-Filler-" + std::to_string(i) + ": 0123456789\r\n";
    // The blank line completes the request, so the expected 400 is not the answer to one that was
    // cut short.
    many_headers += "\r\n";
    // The TLS bytes need the explicit length of 11: they contain zeros, and without it the string
    // would end after 4 bytes. A known method that is not allowed expects 405, an unknown one 400.
    // The last case lacks the blank line, and the half-close in talk() tells the server that no
    // more will come.
    const Case cases[] = {
        {"POST", "POST /data/aircraft.json HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405},
        {"PUT", "PUT /index.html HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 405},
        {"DELETE", "DELETE /data/aircraft.json HTTP/1.1\r\n\r\n", 405},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 405},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 400},
        {"no version", "GET /data/aircraft.json\r\n\r\n", 400},
        {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
        {"long URI", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"too many headers", many_headers, 400},
        {"cut short", "GET /data/aircraft.json HTTP/1.1\r\nHost: x\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = talk(server.port(), c.bytes);
        EXPECT_EQ(status_of(r), c.status) << r.substr(0, 200);
        int st = 0;
        // A fresh connection after each bad request shows that the server still answers, before
        // the next case is tried.
        EXPECT_EQ(get(server.port(), "/data/aircraft.json", &st), "{}");
        EXPECT_EQ(st, 200);
    }
}

// A flood of idle connections: every one is taken at once, those beyond
// the bound get 503 and are closed, and a new client is still served;
// clients that connect and send nothing, or stall in mid-request, hold no
// worker that other clients need.
TEST(AdsbHttp, ConnectionFloodAndStalledClients)
{
    HttpServer::Limits limits;
    limits.max_connections = 64;
    limits.workers = 2;
    // The waiting loops below sleep for about 10 s and 2 s at most, so this timeout does not free
    // the stalled worker while the test is still measuring.
    limits.read_timeout_ms = 60000;  // a stalled request holds its worker
    HttpServer server(limits);
    std::string err;
    ASSERT_TRUE(server.start("127.0.0.1", 0, &err)) << err;
    server.publish("/data/aircraft.json", "{}");

    // One client stalls in mid-request: it takes one of the two workers.
    const int stalled = connect_to(server.port());
    ASSERT_GE(stalled, 0);
    // Ends in the middle of a header name, so the server cannot treat the request as complete.
    const std::string part = "GET /data/aircraft.json HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(stalled, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));

    // The descriptors are kept open on purpose: closing one early would give its place to a later
    // connection and change the number refused.
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // The ones beyond the bound are answered 503 and closed without
    // sending anything themselves.
    for (int i = 0; i < 500 && server.stats().accepted + server.stats().refused < 401; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int refused = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        // A zero timeout only asks what has already arrived. Admitted connections have been sent
        // nothing, so they are passed over without waiting.
        if (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && status_of(std::string(buf, static_cast<size_t>(n))) == 503)
                ++refused;
        }
    }
    // The stalled client takes one of the 64 places, which leaves 63 for the idle ones: 400 - 63 =
    // 337 refusals. The next line holds the server's own count to the same number.
    EXPECT_EQ(refused, 400 - 63) << "the bound is 64 connections, the stalled one included";
    EXPECT_EQ(server.stats().refused, 337u);
    for (int fd : idle)
        ::close(fd);
    // Once the idle ones are gone a new client is served, by the worker the
    // stalled one leaves free.
    for (int i = 0; i < 100 && server.stats().connections > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stalled client is still connected here and is closed only after this request, so the
    // answer has to come from the other worker.
    int st = 0;
    EXPECT_EQ(get(server.port(), "/data/aircraft.json", &st), "{}");
    EXPECT_EQ(st, 200);
    ::close(stalled);
}

TEST(AdsbHttp, StartFailuresAreSentences)
{
    HttpServer a, b;
    std::string err;
    ASSERT_TRUE(a.start("127.0.0.1", 0, &err)) << err;
    // The first server is still listening on the port it was given, so binding the same address
    // and port again fails.
    EXPECT_FALSE(b.start("127.0.0.1", a.port(), &err));
    EXPECT_NE(err.find("already in use"), std::string::npos) << err;
    HttpServer c;
    EXPECT_FALSE(c.add_directory("/", "/nonexistent/web", &err));
    EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
    // The address has to be numeric, as host names are not looked up. The same err string is
    // reused throughout, and each check looks for different words, so a message left from the call
    // before would not pass.
    EXPECT_FALSE(c.start("localhost", 0, &err));
    EXPECT_NE(err.find("not an IPv4 address"), std::string::npos) << err;
}
