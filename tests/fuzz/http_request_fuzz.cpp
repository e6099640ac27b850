// libFuzzer target over the program's web server: the input is sent as the
// bytes of one client connection to a real server on loopback (a web
// directory with the page and a secret beside it), half-closed, and the
// answer read until the server closes.
//
// Invariants: no crash and no hang (the server answers or closes every
// connection it was sent to the end of); an answer is a well-formed status
// line; the secret outside the web directory is never served; the input,
// taken as a request path, resolves to nothing or to a file inside the web
// directory; the server still serves the page afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "http_server.h"

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "http_request_fuzz: %s\n", what);
        std::abort();
    }
}

struct World {
    std::string base, root;
    std::unique_ptr<vardo::adsb::HttpServer> server;
    World()
    {
        char tmpl[] = "/tmp/vardo_http_fuzz_XXXXXX";
        require(::mkdtemp(tmpl) != nullptr, "no temporary directory");
        base = tmpl;
        const std::string web = base + "/web";
        ::mkdir(web.c_str(), 0755);
        std::ofstream(web + "/index.html") << "page";
        std::ofstream(base + "/secret") << "TOPSECRET";
        (void)!::symlink((base + "/secret").c_str(), (web + "/link").c_str());
        char real[PATH_MAX];
        require(::realpath(web.c_str(), real) != nullptr, "no web directory");
        root = real;
        vardo::adsb::HttpServer::Limits l;
        l.read_timeout_ms = 200;
        l.workers = 2;
        server = std::make_unique<vardo::adsb::HttpServer>(l);
        std::string err;
        require(server->add_directory("/", root, &err), "add_directory failed");
        require(server->start("127.0.0.1", 0, &err), "start failed");
        server->publish("/data/aircraft.json", "{}");
    }
};

World& world()
{
    static World w;
    return w;
}

std::string talk(uint16_t port, const uint8_t* data, size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "no socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's watchdog signal interrupts system calls: a connect cut
    // short goes on by itself, a poll is simply repeated.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINTR) {
        pollfd w{fd, POLLOUT, 0};
        while (::poll(&w, 1, 10000) < 0 && errno == EINTR) { }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    if (rc != 0) {
        const auto st = world().server->stats();
        std::fprintf(
            stderr, "http_request_fuzz: connect failed (%s); server: %zu open, %llu accepted, %llu refused\n",
            std::strerror(errno), st.connections, static_cast<unsigned long long>(st.accepted),
            static_cast<unsigned long long>(st.refused));
        std::abort();
    }
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the server may close early on a bad request
        off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) { }
        if (r <= 0) {
            const auto st = world().server->stats();
            std::fprintf(
                stderr,
                "http_request_fuzz: no answer within 10 s; server: %zu open, %llu accepted, %llu refused\n",
                st.connections, static_cast<unsigned long long>(st.accepted),
                static_cast<unsigned long long>(st.refused));
            std::abort();
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Reset instead of an orderly close: thousands of inputs a second would
    // otherwise leave as many ports in TIME_WAIT and run out of them.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    const std::string answer = talk(w.server->port(), data, size);
    require(answer.empty() || answer.compare(0, 9, "HTTP/1.1 ") == 0, "an answer without a status line");
    require(answer.find("TOPSECRET") == std::string::npos, "a file outside the web directory was served");

    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string file = vardo::adsb::resolve_web_path(w.root, path);
    require(file.empty() || file.compare(0, w.root.size() + 1, w.root + "/") == 0, "a path resolved outside");

    static const uint8_t kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string page = talk(w.server->port(), kGet, sizeof kGet - 1);
    require(page.compare(0, 12, "HTTP/1.1 200") == 0, "the page is no longer served");
    return 0;
}
