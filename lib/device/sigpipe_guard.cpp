/*
 * Blocks SIGPIPE for the calling thread, permanently or for a scope, and removes one raised in
 * that scope before the saved mask returns.
 */
#include "sigpipe_guard.h"

#include <pthread.h>
#include <time.h>

namespace vardo {

namespace {

void sigpipe_set(sigset_t* s)
{
    sigemptyset(s);
    sigaddset(s, SIGPIPE);
}

bool sigpipe_pending()
{
    sigset_t p;
    sigemptyset(&p);
    return sigpending(&p) == 0 && sigismember(&p, SIGPIPE) == 1;
}

}  // namespace

void block_sigpipe_in_this_thread()
{
    sigset_t s;
    sigpipe_set(&s);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

bool consume_pending_sigpipe()
{
    if (!sigpipe_pending())
        return false;
    sigset_t s;
    sigpipe_set(&s);
    // Zero timeout: take it if it is there, never wait.
    struct timespec zero = {0, 0};
    return sigtimedwait(&s, nullptr, &zero) == SIGPIPE;
}

SigpipeGuard::SigpipeGuard()
{
    sigset_t s;
    sigpipe_set(&s);
    ok_ = pthread_sigmask(SIG_BLOCK, &s, &old_) == 0;
    was_pending_ = ok_ && sigpipe_pending();
}

SigpipeGuard::~SigpipeGuard()
{
    // When blocking failed, old_ holds no mask to restore.
    if (!ok_)
        return;
    // Consume before restoring the mask: unblocking with SIGPIPE still pending would deliver it at
    // once.
    if (!was_pending_)
        consume_pending_sigpipe();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vardo
