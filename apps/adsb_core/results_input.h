// The binary results input (30104 by convention): where a multilateration
// server sends back the positions it found, in the receivers' own binary
// format. Each result is a Mode S packet (1A '3', escaped as on the binary
// output) whose 6-byte time is the marker FF 00 'M' 'L' 'A' 'T' and whose
// message is a synthetic DF18 airborne position.
//
// Only such packets are taken: a packet with a real time stamp would be a
// reception, and a reception fed back as if heard corrupts every
// multilateration it joins, so it is refused and counted like garbage,
// cut packets and unknown types. A client's unfinished packet is at most
// 64 bytes; at most max_clients connections (further ones are closed and
// counted). Bytes are never answered.
//
// Non-blocking, driven from one thread like TcpServer: fds() for poll(),
// then service().
#ifndef VARDO_ADSB_RESULTS_INPUT_H
#define VARDO_ADSB_RESULTS_INPUT_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packet_framer.h"

namespace vardo {
namespace adsb {

// Splits an escaped byte stream into result messages (the de-framing of
// ResultsInput, one per connection; also the fuzz target's subject).
class ResultsParser {
public:
    struct Counts {
        uint64_t results = 0;      // marker packets with a 14-byte message
        uint64_t not_results = 0;  // well-formed packets without the marker
        uint64_t bad_packets = 0;  // unknown type, wrong length, stray bytes
    };
    using Handler = std::function<void(const uint8_t* msg, int len)>;

    explicit ResultsParser(Handler on_result) : on_result_(std::move(on_result)) { }
    void feed(const char* data, size_t n);
    const Counts& counts() const { return counts_; }

private:
    void on_packet(const std::string& p);

    Handler on_result_;
    PacketFramer framer_;
    std::string chunk_;
    Counts counts_;
};

class ResultsInput {
public:
    struct Stats {
        uint64_t accepted = 0;  // connections taken
        uint64_t refused = 0;   // connections closed: too many
        ResultsParser::Counts packets;
    };

    explicit ResultsInput(ResultsParser::Handler on_result, size_t max_clients = 16);
    ~ResultsInput();
    ResultsInput(const ResultsInput&) = delete;
    ResultsInput& operator=(const ResultsInput&) = delete;

    bool listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    void fds(std::vector<pollfd>& out) const;
    void service();
    Stats stats() const;

private:
    struct Client {
        int fd = -1;
        ResultsParser parser;
    };
    void accept_clients();

    ResultsParser::Handler on_result_;
    size_t max_clients_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<Client> clients_;
    Stats stats_;  // connections; packet counts of closed clients
    std::vector<char> buf_;
};

}  // namespace adsb
}  // namespace vardo

#endif
