// Keeps a dropped board connection from killing the host process.
//
// libiio 0.24's network backend writes its commands with plain send(), no
// MSG_NOSIGNAL: once the board (or iiod) has closed a socket, the next
// write - the READBUF of a refill, the WRITEBUF of a push, the CLOSE of a
// buffer destroy, the EXIT of a context destroy, any attribute write - makes
// the kernel raise SIGPIPE, whose default action ends the process (exit
// status 141). The library does not take over the host's signal handling
// (no process-wide SIG_IGN): instead SIGPIPE is blocked in the threads that
// talk to the board while they do, and a SIGPIPE raised meanwhile - the
// kernel directs it at the writing thread - is consumed before the mask is
// restored. libiio then sees the EPIPE error it already handles.
#ifndef VARDO_SIGPIPE_GUARD_H
#define VARDO_SIGPIPE_GUARD_H

#include <signal.h>

namespace vardo {

// Blocks SIGPIPE in the calling thread for the rest of its life (the
// library's own receive and transmit threads).
void block_sigpipe_in_this_thread();

// Consumes a SIGPIPE pending for the calling thread (it must have SIGPIPE
// blocked), so it can never be delivered later. Returns true if there was one.
bool consume_pending_sigpipe();

// Scope guard for a host thread calling into libiio: SIGPIPE is blocked
// for the scope; at its end a SIGPIPE raised inside is consumed and the
// thread's previous mask restored. A SIGPIPE that was already pending when
// the scope began is the host's and is left alone.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool ok_ = false;
    bool was_pending_ = false;
};

}  // namespace vardo

#endif
