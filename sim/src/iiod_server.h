// TCP server speaking the iiod protocol of libiio's network backend: one
// listening socket on loopback, one thread per accepted connection. A client
// uses one control connection (PRINT, READ, WRITE, ...) plus one connection
// per buffer (OPEN, READBUF, WRITEBUF, CLOSE); every connection is served on
// its own thread, so attribute traffic goes on while buffers stream.
#ifndef VARDO_SIM_IIOD_SERVER_H
#define VARDO_SIM_IIOD_SERVER_H

#include "board.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vardo::sim {

struct SimResources;

class IiodServer {
public:
    IiodServer(Board& board, SimResources& res);
    ~IiodServer();
    IiodServer(const IiodServer&) = delete;
    IiodServer& operator=(const IiodServer&) = delete;

    bool start(const std::string& address, uint16_t port, bool allow_non_loopback, std::string* error);
    void stop();
    bool running() const { return running_.load(); }
    uint16_t port() const { return port_; }
    uint64_t connections() const { return accepted_.load(); }

private:
    struct Conn {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void accept_loop();
    void reap(bool all);

    Board& board_;
    SimResources& res_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> accepted_{0};
    std::thread accept_thread_;
    std::mutex mu_;
    std::list<std::unique_ptr<Conn>> conns_;
};

// Serves one connection until the client leaves or stop is set.
void serve_connection(Board& board, SimResources& res, int fd, const std::atomic<bool>& stop);

// True for an IPv4 address in 127.0.0.0/8.
bool is_loopback_ipv4(const std::string& address);

}  // namespace vardo::sim

#endif
