// TCP output server: one listening socket, any number of clients, every
// client gets the same byte stream.
//
// Nothing here ever blocks: sockets are non-blocking, and bytes a client
// has not taken yet wait in that client's own backlog. When a backlog would
// grow past its bound (the client reads slower than the stream is
// produced, or not at all) the client is dropped and counted, so one stuck
// client costs at most the bound in memory and never delays reception or
// the other clients. Bytes clients send are read and discarded.
//
// Connections: every pending one is accepted at once (the listen queue is
// the system's longest), so a flood of connections delays no new client
// by more than one loop; beyond max_clients a new connection is closed at
// once and counted, so the clients' number, and their descriptors, stay
// bounded.
//
// Driven from one thread: broadcast() queues and tries to send at once;
// service() accepts new clients, drains their input, writes backlogs and
// notices closed connections. Call it whenever poll() on fds() says so, or
// simply every loop iteration.
#ifndef VARDO_ADSB_TCP_SERVER_H
#define VARDO_ADSB_TCP_SERVER_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardo {
namespace adsb {

class TcpServer {
public:
    struct Stats {
        uint64_t accepted = 0;      // connections taken
        uint64_t refused = 0;       // closed at once: max_clients were connected
        uint64_t closed = 0;        // closed by the client or a socket error
        uint64_t dropped_slow = 0;  // dropped because the backlog bound was reached
        uint64_t bytes_sent = 0;
        size_t clients = 0;        // connected now
        size_t backlog_bytes = 0;  // bytes queued for all clients now
        size_t backlog_peak = 0;   // the most ever queued at once
    };

    // name: shown in messages ("Beast", "SBS"); max_backlog: bound per
    // client; max_clients: connections served at once.
    explicit TcpServer(std::string name, size_t max_backlog = 1 << 20, size_t max_clients = 256);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds and listens on an IPv4 address (port 0: a free one). False with
    // a sentence in *error, e.g. when the port is taken.
    bool listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    const std::string& name() const { return name_; }

    // Queues bytes for every connected client.
    void broadcast(const char* data, size_t n);
    void broadcast(const std::string& s) { broadcast(s.data(), s.size()); }

    // Non-blocking accept / read / write / close handling.
    void service();

    // Descriptors worth waiting on: the listener (input) and every client
    // (input; output while it has a backlog).
    void fds(std::vector<pollfd>& out) const;

    Stats stats() const;

    // Closes every client and the listener.
    void close_all();

private:
    struct Client {
        int fd = -1;
        std::string out;  // backlog, bytes [sent, size) still to go
        size_t sent = 0;
    };

    void accept_clients();
    bool flush(Client& c);  // false: the connection is gone
    void drop(size_t i);

    std::string name_;
    size_t max_backlog_;
    size_t max_clients_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Client> clients_;
    Stats stats_;
};

}  // namespace adsb
}  // namespace vardo

#endif
