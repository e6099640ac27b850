// Transmit DMA sink of one buffer connection: accepts pushes, counts them,
// optionally appends the bytes to a file, and in real-time pacing holds each
// push for as long as the DAC would take to play it.
#ifndef VARDO_SIM_TX_SINK_H
#define VARDO_SIM_TX_SINK_H

#include "board.h"
#include "socket_io.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace vardo::sim {

class TxSink {
public:
    TxSink(Board& board, int port, const std::string& save_path);
    ~TxSink();
    TxSink(const TxSink&) = delete;
    TxSink& operator=(const TxSink&) = delete;

    // Serves one WRITEBUF of `bytes`: "0\n", the client's bytes, "<bytes>\n".
    bool serve_push(Socket& sock, size_t bytes, size_t sample_size, const std::atomic<bool>& stop);

private:
    Board& board_;
    int port_;
    FILE* save_ = nullptr;
    std::vector<char> buf_;
    int64_t next_free_ns_ = 0;  // monotonic time the previous push finishes playing
};

}  // namespace vardo::sim

#endif
