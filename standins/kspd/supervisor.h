// Starts one scanner per enabled device, restarts an enabled device's
// scanner after any end the server did not ask for, with a growing delay,
// and stops them with the stop signal, then a kill. Scanners are started
// and stopped only on the supervisor's own thread (the one that made it):
// a scanner dies with the thread that started it (its parent-death
// signal), so a request's thread only queues its wish and waits.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksp/devcap.h"

namespace kspd {

struct ScannerProcess {
  ksp::DevCapEntry device;
  std::string program;  // <bin>/<type>_scan
  pid_t pid = 0;
  bool enabled = false;
  int restarts = 0;
  uint64_t started_ms = 0;
  uint64_t restart_at_ms = 0;  // 0 = not waiting
  uint64_t kill_at_ms = 0;     // a disabled scanner that has not stopped by then is killed
  bool stop_asked = false;     // the server sent the stop: its end is no death
};

class Supervisor {
 public:
  // restart_ms: the first restart delay; it doubles with each death up to
  // 32 times that (at most 30 seconds) and starts afresh after a minute of running.
  Supervisor(std::vector<ksp::DevCapEntry> devices, std::string bin_folder, std::string config_folder,
             uint64_t restart_ms = 1000);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Starts the enabled devices' scanners; logs those that cannot start.
  void start_all();
  // Reaps the scanners that ended and schedules restarts; call on SIGCHLD.
  // Other children of the process are left to whoever started them.
  void reap();
  // Starts scanners whose restart time has come. Returns the milliseconds
  // until the next restart is due (-1 for none).
  int restart_due();
  // Stop signal to every scanner, then a kill after grace_ms.
  void stop_all(int grace_ms);
  // A copy of the processes (the request service reads them on its threads).
  std::vector<ScannerProcess> processes() const;
  // Enables (starts) or disables (stops) device `index` and keeps the state
  // in its configuration (AutoEnable). 1 when changed, 0 when it already
  // was so, -1 with errno (nothing changed; ECANCELED once the server
  // stops). From another thread the wish is queued for the supervisor's
  // thread and the call waits for its outcome. Enabling a device whose
  // scanner is still stopping starts it again once it has ended.
  int set_enabled(size_t index, bool enabled, int grace_ms);
  // Readable while wishes wait; the supervisor's thread polls it and then
  // calls serve_wishes().
  int wake_fd() const { return wake_fd_; }
  void serve_wishes();
  // Answers the waiting wishes with ECANCELED and refuses later ones.
  void close_wishes();

 private:
  struct Wish {
    size_t index;
    bool enabled;
    int grace_ms;
    bool done = false;
    int result = -1;
    int error = 0;
  };
  bool start(ScannerProcess& p);
  int apply(size_t index, bool enabled, int grace_ms);  // under lock_, on the owner's thread
  const std::thread::id owner_ = std::this_thread::get_id();
  int wake_fd_ = -1;
  std::deque<Wish*> wishes_;
  std::condition_variable answered_;
  bool closed_ = false;
  mutable std::mutex lock_;  // every member function runs under it
  std::vector<ScannerProcess> procs_;
  std::string bin_, config_;
  uint64_t restart_ms_;
};

// Whether the device folder's configuration enables the device (AutoEnable,
// read from the form the scanner reads).
bool device_auto_enabled(const std::string& config_folder, const std::string& device_folder);
// Stores AutoEnable in every form the configuration is written in, through
// the framework's writer; 0 or -1 with errno (EINVAL: "config" is not a
// regular file).
int store_auto_enable(const std::string& config_folder, const std::string& device_folder, bool enabled);

}  // namespace kspd
