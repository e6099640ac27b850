/*
 * Accepts TCP clients for the simulated board and serves each on its own thread through
 * serve_connection. start() checks the address, binds and launches the accept loop, which polls
 * the listening socket and an eventfd that stop() writes to. Connections sit in conns_ under mu_;
 * a finished thread sets done, and reap() joins it and closes its socket. stop() must end the
 * accept thread before it walks the list, since that thread adds connections and also reaps them.
 */
#include "iiod_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vardo::sim {

bool is_loopback_ipv4(const std::string& address)
{
    // Tests the top byte alone, so the whole 127 block counts. A host name such as localhost does
    // not parse and gives false.
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

IiodServer::IiodServer(Board& board, SimResources& res) : board_(board), res_(res) { }

IiodServer::~IiodServer()
{
    stop();
}

bool IiodServer::start(const std::string& address, uint16_t port, bool allow_non_loopback, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
        listen_fd_ = wake_fd_ = -1;
        return false;
    };
    if (running_.load())
        return fail("already running");
    struct in_addr a;
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return fail("not an IPv4 address: " + address);
    if (!is_loopback_ipv4(address) && !allow_non_loopback)
        return fail("refusing to bind " + address + ": not a loopback address");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = a;
    if (::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0)
        return fail("bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    if (::listen(listen_fd_, 16) < 0)
        return fail(std::string("listen: ") + std::strerror(errno));
    // With port 0 the kernel picks a free port, so the bound address is read back and port_ holds
    // the real number.
    socklen_t len = sizeof sa;
    if (::getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0)
        return fail(std::string("getsockname: ") + std::strerror(errno));
    port_ = ntohs(sa.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0)
        return fail(std::string("eventfd: ") + std::strerror(errno));

    // Cleared before the thread starts, or after an earlier stop() the accept loop would leave at
    // once.
    stop_.store(false);
    running_.store(true);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void IiodServer::accept_loop()
{
    while (!stop_.load()) {
        struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(p, 2, 1000);
        if (r < 0 && errno != EINTR)
            break;
        // Runs on each wake-up, so with the 1 s timeout finished connections are collected even
        // when no client arrives.
        reap(false);
        if (r <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        accepted_.fetch_add(1);
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_.load()) {
            ::close(fd);
            break;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        // The thread gets a plain pointer because c is moved into the list; the Conn object itself
        // stays at its address until reap() has joined the thread.
        Conn* raw = c.get();
        c->thread = std::thread([this, raw] {
            serve_connection(board_, res_, raw->fd, stop_);
            raw->done.store(true);
        });
        conns_.push_back(std::move(c));
    }
}

void IiodServer::reap(bool all)
{
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock, so a slow connection does not hold mu_. With all set this waits for
    // threads still running, which is why stop() shuts their sockets down first.
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);  // closed only after its thread is gone: never shut down a reused fd
    }
}

void IiodServer::stop()
{
    if (!running_.load())
        return;
    stop_.store(true);
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The accept loop also wakes on its 1 s poll timeout.
    }
    if (accept_thread_.joinable())
        accept_thread_.join();
    {
        // Wake every connection blocked in recv; the fd stays open (and so is
        // not reused) until its own thread closes it.
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& c : conns_)
            if (!c->done.load())
                ::shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    running_.store(false);
}

}  // namespace vardo::sim
