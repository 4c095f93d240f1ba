/*
 * Prepares the process's signals. SIGTERM, SIGINT and SIGHUP are blocked and read through a
 * signalfd, and SIGPIPE is ignored. The framework's table-changed signals, which arrive on the
 * framework's reader thread, wake the main loop through an eventfd. The file-scope atomics carry
 * that eventfd and a count of notifications between that thread and the main loop.
 */
#include "process_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bridge_log.h"
#include "dm/signals.h"
#include "dm/tables.h"

namespace bridge {

namespace {

std::atomic<int> g_wake_fd{-1};
std::atomic<uint64_t> g_notifications{0};

// The framework's signal reader thread: a table changed.
void on_table_signal(int32_t code) {
  if (code != DM_SIGNAL_TABLE_CHANGED) return;
  ++g_notifications;
  uint64_t one = 1;
  ssize_t n = write(g_wake_fd, &one, sizeof one);
  (void)n;
}

}  // namespace

int ProcessSignals::start() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  // Blocking before signalfd makes these signals readable from the fd instead of running their
  // default actions; the mask covers this thread and the threads it creates afterwards.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    log_line("ERROR", "signalfd/eventfd: %s", strerror(errno));
    return -1;
  }
  g_wake_fd = wake_fd_;
  // The mailslot exists before the process enters itself as a subscriber.
  errno = 0;
  // errno is cleared first, so a false return that leaves errno at 0 is not taken as a failure.
  if (!dm_SignalInit(on_table_signal) && errno != 0) {
    log_line("ERROR", "cannot take signals: %s", strerror(errno));
    return -1;
  }
  return 0;
}

void ProcessSignals::drain_wakes() const {
  uint64_t n;
  while (read(wake_fd_, &n, sizeof n) > 0) {
  }
}

uint64_t ProcessSignals::table_notifications() { return g_notifications; }

void ProcessSignals::stop_table_signals() { dm_SignalClose(); }

void ProcessSignals::close_fds() {
  g_wake_fd = -1;
  close(signal_fd_);
  close(wake_fd_);
  signal_fd_ = wake_fd_ = -1;
}

}  // namespace bridge
