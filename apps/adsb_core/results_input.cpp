/*
 * Accepts TCP connections and passes on the messages of packets that carry the MLAT marker. After
 * listen(), the caller polls the descriptors from fds() and calls service(), which accepts, reads
 * and feeds each client's own parser. A parser per connection keeps partial packets of different
 * senders apart, while one read buffer serves them all. Counts stay in the parsers until a client
 * leaves, then move into stats_.
 */
#include "results_input.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "DataOutputFormats.h"
#include "record_reader.h"

namespace vardo {
namespace adsb {

namespace {

constexpr char kMarker = 0x1A;

void add_counts(ResultsParser::Counts& to, const ResultsParser::Counts& c)
{
    to.results += c.results;
    to.not_results += c.not_results;
    to.bad_packets += c.bad_packets;
}

}  // namespace

void ResultsParser::feed(const char* data, size_t n)
{
    if (n == 0)
        return;
    // The framer takes a string, so the raw bytes are copied into a member whose storage can be
    // reused from call to call.
    chunk_.assign(data, n);
    if (!framer_.feed(chunk_, [this](std::string& p) { on_packet(p); }))
        ++counts_.bad_packets;
}

void ResultsParser::on_packet(const std::string& p)
{
    const size_t want = p.size() >= 2 ? packet_length(static_cast<uint8_t>(p[1])) : 0;
    if (p.empty() || p[0] != kMarker || want == 0 || p.size() != want) {
        ++counts_.bad_packets;
        return;
    }
    // Type '3' is tested first, and its length was checked above, so the time bytes 2 to 7 exist.
    const bool marker = p[1] == '3' && static_cast<uint8_t>(p[2]) == 0xFF && p[3] == 0 &&
        std::memcmp(p.data() + 4, "MLAT", 4) == 0;
    if (!marker) {
        ++counts_.not_results;
        return;
    }
    ++counts_.results;
    // The message starts after marker, type, six time bytes and level. The pointer leads into p,
    // so a handler must copy what it wants to keep beyond the call.
    if (on_result_)
        on_result_(reinterpret_cast<const uint8_t*>(p.data()) + 9, 14);
}

ResultsInput::ResultsInput(ResultsParser::Handler on_result, size_t max_clients)
    : on_result_(std::move(on_result)), max_clients_(max_clients), buf_(16384)
{
}

ResultsInput::~ResultsInput()
{
    for (Client& c : clients_)
        ::close(c.fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

bool ResultsInput::listen(const std::string& address, uint16_t port, std::string* error)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton takes only numeric dotted addresses; a host name ends up here as an error.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "'" + address + "' is not an IPv4 address";
        return false;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Lets a restarted program bind the port while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        *error = "cannot listen for results on " + address + ":" + std::to_string(port) + " (" +
            std::strerror(errno) + ")";
        return false;
    }
    // With port 0 the kernel picks a free port, so the real number is read back for port().
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
}

void ResultsInput::fds(std::vector<pollfd>& out) const
{
    if (listen_fd_ >= 0)
        out.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (const Client& c : clients_)
        out.push_back(pollfd{c.fd, POLLIN, 0});
}

void ResultsInput::accept_clients()
{
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Surplus connections are accepted and then closed. Left in the queue, they would keep the
        // listener readable and wake poll() again and again.
        if (clients_.size() >= max_clients_) {
            ::close(fd);
            ++stats_.refused;
            continue;
        }
        ++stats_.accepted;
        clients_.push_back(Client{fd, ResultsParser(on_result_)});
    }
}

void ResultsInput::service()
{
    if (listen_fd_ < 0)
        return;
    accept_clients();
    for (size_t i = 0; i < clients_.size();) {
        bool gone = false;
        // At most 16 reads of 16384 bytes, 256 KiB, per client and call, so one busy sender cannot
        // starve the others. What remains is picked up by the next call.
        for (int k = 0; k < 16; ++k) {
            const ssize_t n = ::recv(clients_[i].fd, buf_.data(), buf_.size(), 0);
            if (n > 0) {
                clients_[i].parser.feed(buf_.data(), static_cast<size_t>(n));
                continue;
            }
            // Zero means the peer closed. An empty socket or an interrupted call keeps the client;
            // other errors drop it.
            gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            break;
        }
        if (gone) {
            // The counts must be saved before the erase destroys the parser. The next client then
            // moves into slot i, so i does not advance.
            add_counts(stats_.packets, clients_[i].parser.counts());
            ::close(clients_[i].fd);
            clients_.erase(clients_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

ResultsInput::Stats ResultsInput::stats() const
{
    // Works on a copy: adding the live counts to stats_ itself would count them again at each
    // call.
    Stats s = stats_;
    for (const Client& c : clients_)
        add_counts(s.packets, c.parser.counts());
    return s;
}

}  // namespace adsb
}  // namespace vardo
