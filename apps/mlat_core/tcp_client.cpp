/*
 * Parses HOST:PORT strings and runs a reconnecting TCP connection as a state machine: Down,
 * Connecting, Up. fds() opens a socket when a retry is due and lists it for poll(); service() then
 * completes the connection, passes received bytes to the data handler and drains the backlog.
 * send() only queues, so its bytes leave during a service() call. A failure while connecting,
 * reading or writing after start() ends in lost(), which returns to Down and sets the next retry.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vardo {
namespace mlat {

// On failure only *error is written; *host and *port keep their old values.
bool parse_host_port(const std::string& text, std::string* host, uint16_t* port, std::string* error)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        *error = "'" + text + "' is not HOST:PORT";
        return false;
    }
    std::string h = text.substr(0, colon);
    // inet_pton() accepts numeric addresses only, so the one permitted name is translated first.
    if (h == "localhost")
        h = "127.0.0.1";
    in_addr a{};
    if (inet_pton(AF_INET, h.c_str(), &a) != 1) {
        *error = "'" + h + "' is not an IPv4 address";
        return false;
    }
    const std::string p = text.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p.c_str(), &end, 10);
    // *end catches trailing text such as "80x", and errno catches numbers too large for a long.
    if (*end || errno || v < 1 || v > 65535) {
        *error = "'" + p + "' is not a port 1-65535";
        return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

// Compares text, so "localhost" matches only after parse_host_port() has turned it into 127.0.0.1.
bool is_loopback_host(const std::string& host)
{
    return host.compare(0, 4, "127.") == 0;
}

TcpClient::TcpClient(std::string host, uint16_t port, double retry_s, size_t max_backlog)
    : host_(std::move(host)), port_(port), address_(host_ + ":" + std::to_string(port)), retry_s_(retry_s),
      max_backlog_(max_backlog), buf_(64 * 1024)
{
}

TcpClient::~TcpClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void TcpClient::start(double now)
{
    // Set before the attempt, so a failure inside this function also waits retry_s_ before the
    // next one.
    next_try_ = now + retry_s_;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ++stats_.failures;
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        state_ = State::Up;
        ++stats_.connects;
        if (on_state_)
            on_state_(true);
    } else if (errno == EINPROGRESS) {
        state_ = State::Connecting;
    } else {
        ::close(fd_);
        fd_ = -1;
        ++stats_.failures;
    }
}

void TcpClient::lost(double now)
{
    // Read before the state is reset: the handler hears false only if the connection had been up,
    // not after a failed attempt.
    const bool was_up = state_ == State::Up;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    state_ = State::Down;
    ++stats_.failures;
    stats_.dropped_bytes += out_.size() - sent_;
    // Unsent bytes are discarded so that a new connection does not begin in the middle of an old
    // message.
    out_.clear();
    sent_ = 0;
    next_try_ = now + retry_s_;
    if (was_up && on_state_)
        on_state_(false);
}

void TcpClient::fds(std::vector<pollfd>& out, double now)
{
    if (state_ == State::Down && now >= next_try_)
        start(now);
    if (fd_ < 0)
        return;
    short ev = POLLIN;
    // POLLOUT is requested only when needed: an idle connected socket is nearly always writable,
    // and poll() would return at once every time.
    if (state_ == State::Connecting || sent_ < out_.size())
        ev |= POLLOUT;
    out.push_back(pollfd{fd_, ev, 0});
}

void TcpClient::service(const std::vector<pollfd>& polled, double now)
{
    if (fd_ < 0)
        return;
    short rev = 0;
    for (const pollfd& p : polled)
        if (p.fd == fd_)
            rev = p.revents;
    if (state_ == State::Connecting) {
        if (!(rev & (POLLOUT | POLLERR | POLLHUP)))
            return;
        // A socket becomes writable when connecting fails as well as when it succeeds; SO_ERROR
        // tells which.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            lost(now);
            return;
        }
        state_ = State::Up;
        ++stats_.connects;
        if (on_state_)
            on_state_(true);
    }
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
        // At most 16 reads of 64 KiB, 1 MiB in total, per call, so one busy feed cannot hold the
        // thread. poll() reports whatever remains next time.
        for (int k = 0; k < 16; ++k) {
            const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n > 0) {
                stats_.bytes_in += static_cast<uint64_t>(n);
                if (on_data_)
                    on_data_(buf_.data(), static_cast<size_t>(n));
                continue;
            }
            // Zero means the peer closed its side. EAGAIN and EINTR are not losses and merely end
            // the reading.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                lost(now);
                return;
            }
            break;
        }
    }
    flush(now);
}

void TcpClient::send(const std::string& bytes)
{
    // A message is queued whole or dropped whole. With a limit of 1048576 and 1048000 bytes
    // pending, 576 more fit and 577 are dropped.
    if (state_ != State::Up || out_.size() - sent_ + bytes.size() > max_backlog_) {
        stats_.dropped_bytes += bytes.size();
        return;
    }
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    }
    out_ += bytes;
}

void TcpClient::flush(double now)
{
    while (state_ == State::Up && sent_ < out_.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the process. A partial send advances sent_ and the loop offers the rest.
        const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            stats_.bytes_out += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        lost(now);
        return;
    }
    if (sent_ == out_.size()) {
        out_.clear();
        sent_ = 0;
    }
}

}  // namespace mlat
}  // namespace vardo
