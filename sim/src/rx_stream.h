// Receive DMA stream of one buffer connection: the frames of one receive
// channel, produced as the FPGA registers say, served to READBUF requests in
// the protocol's chunk format.
#ifndef VARDO_SIM_RX_STREAM_H
#define VARDO_SIM_RX_STREAM_H

#include "board.h"
#include "socket_io.h"

#include <atomic>
#include <memory>
#include <string>

namespace vardo::sim {

struct SimResources;  // scene, truth log and replay inputs shared by all streams

class RxStream {
public:
    RxStream(Board& board, SimResources& res, int channel);
    ~RxStream();
    RxStream(const RxStream&) = delete;
    RxStream& operator=(const RxStream&) = delete;

    // Serves one READBUF of `bytes`: chunks of "<count>\n" [mask line on the
    // first] <bytes>, never more than requested, ended early with "0\n" after
    // the idle wait. False when the connection must close (socket error, stop,
    // or a disconnect fault that fired).
    bool serve_refill(Socket& sock, size_t bytes, const std::string& mask, const std::atomic<bool>& stop);

    struct State;

private:
    std::unique_ptr<State> st_;
};

}  // namespace vardo::sim

#endif
