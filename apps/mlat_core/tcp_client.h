// One outgoing TCP connection that keeps itself up: a receiver's feed
// (read) or vardo-adsb's results input (write).
//
// Non-blocking throughout: connect() starts a connection and poll() says
// when it is up; a connection that fails or closes is retried every
// retry_s seconds (counted). Bytes to send wait in a backlog of at most
// max_backlog bytes; beyond it they are dropped and counted, so a stalled
// peer costs bounded memory and never blocks the program.
//
// Driven from one thread: fds() for poll(), then service() with the
// result.
#ifndef VARDO_MLAT_TCP_CLIENT_H
#define VARDO_MLAT_TCP_CLIENT_H

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vardo {
namespace mlat {

// "HOST:PORT" with an IPv4 address or "localhost"; false with a sentence.
bool parse_host_port(const std::string& text, std::string* host, uint16_t* port, std::string* error);
bool is_loopback_host(const std::string& host);

class TcpClient {
public:
    struct Stats {
        uint64_t connects = 0;  // connections made
        uint64_t failures = 0;  // attempts that failed, connections lost
        uint64_t bytes_in = 0, bytes_out = 0;
        uint64_t dropped_bytes = 0;  // backlog full or not connected
    };
    using DataHandler = std::function<void(const char*, size_t)>;
    using StateHandler = std::function<void(bool up)>;

    TcpClient(std::string host, uint16_t port, double retry_s = 2.0, size_t max_backlog = 1 << 20);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void on_data(DataHandler h) { on_data_ = std::move(h); }
    void on_state(StateHandler h) { on_state_ = std::move(h); }

    // Adds this connection's descriptor (if any) to `out`; starts a
    // connection when one is due at monotonic time now.
    void fds(std::vector<pollfd>& out, double now);
    // Reads, writes and notices state changes after poll().
    void service(const std::vector<pollfd>& polled, double now);
    // Queues bytes to send (dropped, counted, while not connected).
    void send(const std::string& bytes);

    bool up() const { return state_ == State::Up; }
    const std::string& address() const { return address_; }
    const Stats& stats() const { return stats_; }

private:
    enum class State {
        Down,
        Connecting,
        Up
    };
    void start(double now);
    void lost(double now);
    void flush(double now);

    std::string host_;
    uint16_t port_;
    std::string address_;
    double retry_s_;
    size_t max_backlog_;
    int fd_ = -1;
    State state_ = State::Down;
    double next_try_ = 0;
    std::string out_;
    size_t sent_ = 0;
    std::vector<char> buf_;
    DataHandler on_data_;
    StateHandler on_state_;
    Stats stats_;
};

}  // namespace mlat
}  // namespace vardo

#endif
