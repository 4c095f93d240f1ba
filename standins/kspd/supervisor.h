// Starts one scanner per enabled device, restarts those that die (end by a
// signal or a non-zero exit code) with a growing delay, and stops them with the stop signal, then a kill.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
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
};

class Supervisor {
 public:
  // restart_ms: the first restart delay; it doubles with each death up to
  // 32 times that (at most 30 seconds) and starts afresh after a minute of running.
  Supervisor(std::vector<ksp::DevCapEntry> devices, std::string bin_folder, std::string config_folder,
             uint64_t restart_ms = 1000);
  // Starts the enabled devices' scanners; logs those that cannot start.
  void start_all();
  // Reaps children that ended and schedules restarts; call on SIGCHLD.
  void reap();
  // Starts scanners whose restart time has come. Returns the milliseconds
  // until the next restart is due (-1 for none).
  int restart_due();
  // Stop signal to every scanner, then a kill after grace_ms.
  void stop_all(int grace_ms);
  const std::vector<ScannerProcess>& processes() const { return procs_; }

 private:
  bool start(ScannerProcess& p);
  std::vector<ScannerProcess> procs_;
  std::string bin_, config_;
  uint64_t restart_ms_;
};

// Whether the device folder's configuration enables the device (byte 0 of
// "config", AutoEnable).
bool device_auto_enabled(const std::string& config_folder, const std::string& device_folder);

}  // namespace kspd
