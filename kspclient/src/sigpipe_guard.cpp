/*
 * Blocks SIGPIPE for the calling thread while a guard lives, so writes to a closed connection fail
 * with an error instead of raising the signal; destruction discards a SIGPIPE that became pending
 * meanwhile, then restores the earlier mask and errno.
 */
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "client_internal.h"

namespace ksp {

SigpipeGuard::SigpipeGuard() {
  sigset_t pending, pipe, old;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  int saved = errno;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  errno = saved;
}

}  // namespace ksp
