// The program's web server: the page's static files and the JSON documents
// the receiver publishes (aircraft, receiver, statistics, trails, plots,
// low-band spectrum), over HTTP on its own threads.
//
// HTTP itself (request parsing, routing, HEAD, response framing) is
// cpp-httplib's; the connections are ours, so that their number and their
// cost stay bounded whatever the clients do:
//  - one acceptor thread takes every pending connection at once when the
//    listener is readable, and answers "503" and closes at once when the
//    bound on open connections is reached: a flood of connections costs
//    the others nothing and delays no new client;
//  - a connection waits for its request in the acceptor's poll set and
//    occupies a worker only once bytes have arrived, so idle and
//    stalled-before-sending clients hold no worker; a client that stalls
//    mid-request holds one for the read timeout at most;
//  - a request (line and headers) is bounded in bytes; idle keep-alive
//    connections are closed after the idle timeout.
//
// Only GET and HEAD; only /data/ documents that have been published and
// regular files inside the configured directories (no "..", no encoded
// traversal, no symbolic link out of them, no directory listing); every
// other path gives 404.
//
// The receiver thread only ever calls publish(), which swaps a shared
// pointer under a mutex held for the swap: a slow client never holds up
// reception or the other outputs.
#ifndef VARDO_ADSB_HTTP_SERVER_H
#define VARDO_ADSB_HTTP_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vardo {
namespace adsb {

class HttpServer {
public:
    struct Limits {
        size_t max_connections = 128;  // open at once; more are refused with 503
        size_t workers = 4;            // threads that run requests
        size_t max_request_bytes = 16384;
        int read_timeout_ms = 2000;  // for the rest of a request once it started
        int write_timeout_ms = 5000;
        int idle_timeout_ms = 15000;  // keep-alive connection without a request
        size_t max_file_bytes = 8u << 20;
    };

    struct Stats {
        uint64_t accepted = 0;
        uint64_t refused = 0;  // over the connection bound
        uint64_t requests = 0;
        uint64_t not_found = 0;
        uint64_t bad = 0;          // malformed, oversized or timed-out requests
        uint64_t idle_closed = 0;  // keep-alive connections closed after the idle timeout
        size_t connections = 0;    // open now
        size_t busy = 0;           // of them with a worker now
    };

    HttpServer();
    explicit HttpServer(Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Files under `dir` are served at `prefix` ("/" for the page,
    // "/leaflet/" for the map library). Call before start(). False when
    // dir is not a directory.
    bool add_directory(const std::string& prefix, const std::string& dir, std::string* error);

    // Binds an IPv4 address (port 0: a free one) and starts the threads.
    // False with a sentence in *error.
    bool start(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }

    // Makes `body` the document served at path (e.g. "/data/aircraft.json").
    void publish(const std::string& path, std::string body);

    // Joins every thread and closes every connection; also done by the
    // destructor.
    void stop();

    Stats stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// The file a request path names under root (a directory's real path), or
// "" when the path is not one of ours: the path must be absolute, without
// "." or ".." segments, empty segments, backslashes or NUL bytes, and what
// it resolves to (symbolic links followed) must be a regular file inside
// root. "/" and a trailing "/" name index.html.
std::string resolve_web_path(const std::string& root, const std::string& path);

// Content type for a file name's extension.
const char* content_type_for(const std::string& name);

}  // namespace adsb
}  // namespace vardo

#endif
