// libFuzzer target over the simulator's protocol parser: one client
// connection's bytes (command lines, attribute values, buffer commands)
// served by the simulator's session code, over a socket pair instead of TCP.
//
// The simulator is test equipment, but every test and the soak run talk to
// it: a malformed line must get an error answer, never a crash, a hang or
// unbounded memory. The input is the whole client side of a connection;
// after it the client half-closes, as a client that quits does. A reader
// takes up to 1 MiB of answers (READBUF streams frames) and then hangs up,
// which the session must notice and end on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board.h"
#include "iiod_server.h"
#include "sim_resources.h"

namespace {

vardo::sim::Config fuzz_config()
{
    vardo::sim::Config c;
    c.pacing = vardo::sim::Pacing::Fast;  // streams as fast as they are read
    c.honor_rx_switch = false;            // frames flow without any set-up
    c.scene_enabled = false;
    c.idle_wait_ms = 5;
    c.max_refill_ms = 50;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const vardo::sim::Config cfg = fuzz_config();
    static vardo::sim::Board board(cfg);
    static vardo::sim::SimResources res(cfg);
    static const std::atomic<bool> stop{false};
    if (size > 65536)
        return 0;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        std::abort();
    // The client: writes its bytes, half-closes, reads answers up to a cap.
    std::thread client([&] {
        size_t off = 0;
        size_t got = 0;
        char buf[65536];
        bool wrote_all = size == 0;
        if (wrote_all)
            shutdown(sv[0], SHUT_WR);
        while (got < (1u << 20)) {
            pollfd p{sv[0], static_cast<short>(POLLIN | (wrote_all ? 0 : POLLOUT)), 0};
            if (poll(&p, 1, 2000) <= 0)
                break;  // a session that neither answers nor ends: give up
            if (p.revents & POLLOUT) {
                ssize_t w = send(sv[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0)
                    off += static_cast<size_t>(w);
                if (w < 0 || off == size) {
                    wrote_all = true;
                    shutdown(sv[0], SHUT_WR);
                }
            }
            if (p.revents & (POLLIN | POLLHUP)) {
                ssize_t r = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT);
                if (r == 0)
                    break;  // the session ended
                if (r > 0)
                    got += static_cast<size_t>(r);
            }
        }
        close(sv[0]);
    });
    vardo::sim::serve_connection(board, res, sv[1], stop);
    client.join();
    close(sv[1]);
    board.clear_journal();  // the journal would otherwise grow with every run
    return 0;
}
