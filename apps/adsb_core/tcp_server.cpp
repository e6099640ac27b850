/*
 * Fans one byte stream out to many TCP clients from a single thread, never waiting on a socket.
 * broadcast() appends to each client's own buffer and flush() hands the kernel what it will take
 * at once; the rest goes out in later broadcast() or service() calls. listen() has to succeed
 * before service() can take connections. All paths share stats_.backlog_bytes, which must equal
 * the sum of out.size() - sent over the clients, so whatever queues, sends or discards bytes has
 * to adjust it.
 */
#include "tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace vardo {
namespace adsb {

TcpServer::TcpServer(std::string name, size_t max_backlog, size_t max_clients)
    : name_(std::move(name)), max_backlog_(max_backlog), max_clients_(max_clients)
{
}

TcpServer::~TcpServer()
{
    close_all();
}

bool TcpServer::listen(const std::string& address, uint16_t port, std::string* error)
{
    // Callers pass errno as an argument, so it is read before the close and the text formatting
    // here can overwrite it. An err of 0 leaves the system's text out.
    auto fail = [&](const std::string& what, int err) {
        if (error) {
            std::ostringstream os;
            os << "cannot open the " << name_ << " output on " << address << ":" << port << ": " << what;
            if (err)
                os << " (" << std::strerror(err) << ")";
            *error = os.str();
        }
        // Back to -1 because accept_clients() and fds() take any other value for a working
        // listener.
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        return false;
    };
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return fail("the address is not an IPv4 address", 0);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return fail("no socket", errno);
    const int one = 1;
    // Allow a restart while old connections of a previous run linger in
    // TIME_WAIT; a port held by a live listener still fails.
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("setsockopt failed", errno);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        if (e == EADDRINUSE)
            return fail("the port is already in use by another program", 0);
        return fail("bind failed", e);
    }
    if (::listen(listen_fd_, SOMAXCONN) != 0)
        return fail("listen failed", errno);
    // With port 0 the kernel chooses, so the bound address is read back and port() returns the
    // real number.
    socklen_t len = sizeof sa;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return fail("getsockname failed", errno);
    port_ = ntohs(sa.sin_port);
    return true;
}

void TcpServer::accept_clients()
{
    if (listen_fd_ < 0)
        return;
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
        // set here in the same call.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt; more connections may still be queued
            // behind it.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // EAGAIN: no more; other errors: try again next time
        }
        // A surplus connection is accepted and then closed. Left in the queue, it would keep the
        // listener readable and wake poll() again and again.
        if (clients_.size() >= max_clients_) {
            ::close(fd);
            ++stats_.refused;
            continue;
        }
        const int one = 1;
        // Records are small and latency matters more than packet count.
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client c;
        c.fd = fd;
        clients_.push_back(std::move(c));
        ++stats_.accepted;
    }
}

// Sends from c.sent until the buffer is empty or the kernel takes no more, and counts every byte
// off the backlog. On false the caller has to drop() the client, which also removes the unsent
// rest from the total.
bool TcpServer::flush(Client& c)
{
    while (c.sent < c.out.size()) {
        // Without MSG_NOSIGNAL a write to a closed connection raises SIGPIPE, which by default
        // ends the process.
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            stats_.bytes_sent += static_cast<uint64_t>(n);
            stats_.backlog_bytes -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        // Compacts only once more than half is sent: of 1000 bytes, 600 sent moves the last 400 to
        // the front, 500 sent moves nothing. A move therefore copies fewer bytes than have gone
        // out.
        c.sent = 0;
    } else if (c.sent > c.out.size() / 2) {
        c.out.erase(0, c.sent);  // keep the buffer from creeping forward
        c.sent = 0;
    }
    return true;
}

// Erasing shifts the later clients down and invalidates references to them, so callers go on with
// the same index i and do not touch their Client& again.
void TcpServer::drop(size_t i)
{
    stats_.backlog_bytes -= clients_[i].out.size() - clients_[i].sent;
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TcpServer::broadcast(const char* data, size_t n)
{
    if (n == 0)
        return;
    for (size_t i = 0; i < clients_.size();) {
        Client& c = clients_[i];
        const size_t queued = c.out.size() - c.sent;
        // With a bound of 1048576, 1048000 bytes queued and 1000 new ones, flush() must get rid of
        // at least 424 for the client to stay. A chunk larger than the bound drops even a client
        // with an empty backlog.
        if (queued + n > max_backlog_) {
            // Try to make room first: the kernel may have taken bytes
            // since the last write.
            if (!flush(c)) {
                ++stats_.closed;
                drop(i);
                continue;
            }
            if (c.out.size() - c.sent + n > max_backlog_) {
                ++stats_.dropped_slow;
                drop(i);
                continue;
            }
        }
        c.out.append(data, n);
        stats_.backlog_bytes += n;
        if (stats_.backlog_bytes > stats_.backlog_peak)
            stats_.backlog_peak = stats_.backlog_bytes;
        if (!flush(c)) {
            ++stats_.closed;
            drop(i);
            continue;
        }
        ++i;
    }
}

void TcpServer::service()
{
    accept_clients();
    char sink[4096];
    for (size_t i = 0; i < clients_.size();) {
        Client& c = clients_[i];
        bool alive = true;
        // Reading is also how a close is noticed: recv() returns 0 once the peer has shut down its
        // sending side, and the client is then dropped even if it could still read.
        for (;;) {
            const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0)
                continue;  // clients may send commands; this output has none
            if (n == 0)
                alive = false;  // orderly close
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                alive = false;
            break;
        }
        if (alive)
            alive = flush(c);
        if (!alive) {
            ++stats_.closed;
            drop(i);
            continue;
        }
        ++i;
    }
}

// Appends to out without clearing it, so one poll set can hold several sources.
void TcpServer::fds(std::vector<pollfd>& out) const
{
    if (listen_fd_ >= 0)
        out.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (const Client& c : clients_) {
        short ev = POLLIN;
        // Asked for only while bytes wait; an idle socket is nearly always writable and poll()
        // would return at once.
        if (c.sent < c.out.size())
            ev |= POLLOUT;
        out.push_back(pollfd{c.fd, ev, 0});
    }
}

TcpServer::Stats TcpServer::stats() const
{
    // The clients field is filled in the copy only; stats_.clients is not kept up to date.
    Stats s = stats_;
    s.clients = clients_.size();
    return s;
}

void TcpServer::close_all()
{
    for (Client& c : clients_)
        ::close(c.fd);
    clients_.clear();
    // The clients went without drop(), so their share of the total is cleared here.
    stats_.backlog_bytes = 0;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

}  // namespace adsb
}  // namespace vardo
