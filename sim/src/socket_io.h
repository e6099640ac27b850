// Blocking TCP socket with a small read buffer: command lines, exact binary
// payloads, and whole writes. Writes use MSG_NOSIGNAL, so a client that goes
// away never kills the simulator with SIGPIPE.
#ifndef VARDO_SIM_SOCKET_IO_H
#define VARDO_SIM_SOCKET_IO_H

#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace vardo::sim {

class Socket {
public:
    // owns: close the descriptor on destruction.
    explicit Socket(int fd, bool owns = true) : fd_(fd), owns_(owns) { }
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }

    // One line without its "\n" (and without a trailing "\r"). False on EOF
    // or error, or when the line grows past 4 KiB (no client command does).
    bool read_line(std::string& line);
    bool read_exact(void* dst, size_t n);
    // Waits up to timeout_ms for readable data (buffered bytes count).
    // 1 readable, 0 timeout, -1 error or peer closed.
    int wait_readable(int timeout_ms);
    // Waits up to timeout_ms; true as soon as the peer has closed or reset
    // the connection (bytes it sent meanwhile stay buffered for reading).
    bool peer_closed(int timeout_ms);

    bool write_all(const void* src, size_t n);
    bool write_str(const std::string& s) { return write_all(s.data(), s.size()); }
    bool writev_all(struct iovec* iov, int count);
    bool write_int(long long v);  // "<v>\n"

private:
    bool fill();
    int fd_;
    bool owns_;
    char buf_[8192];
    size_t head_ = 0, tail_ = 0;
};

}  // namespace vardo::sim

#endif
