// The signals a program of the bridge family waits on in its main loop:
// the termination signals (SIGTERM, SIGINT, SIGHUP), blocked and read
// through a signalfd, and the framework's table-changed signals, turned
// into wakes of an eventfd. SIGPIPE is ignored (a peer gone is an error
// of the write). One per process: the framework's signal callback is a
// plain function.
#pragma once
#include <cstdint>

namespace bridge {

class ProcessSignals {
 public:
  // Blocks and opens the termination signals, then enters the process as
  // a subscriber of the table signals (the eventfd exists before the first
  // can come). 0, or -1 with the failure logged.
  int start();
  int signal_fd() const { return signal_fd_; }
  int wake_fd() const { return wake_fd_; }
  // Reads the wakes that wait, so that the next poll waits for new ones.
  void drain_wakes() const;
  // The table-changed signals received since the start.
  static uint64_t table_notifications();
  // Leaves the table signals (the framework's reader thread ends).
  void stop_table_signals();
  // Closes both descriptors, before the process image is replaced.
  void close_fds();

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace bridge
