// Each device's state as the server's tables show it: running (the record
// says so and its scanner process exists), loaded, the scanner's pid, the
// driver error text of its error entry, and the scan figures for the
// metrics. A running scanner is watched through a pidfd, so its death is
// seen at once even though nothing notifies the device table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "channel_watch.h"

namespace bridge {

struct DeviceState {
  bool running = false;
  bool loaded = false;
  int pid = 0;
  std::string error;  // driver error text, "" when none
  bool operator==(const DeviceState& o) const {
    return running == o.running && loaded == o.loaded && pid == o.pid && error == o.error;
  }
};

struct ScanFigures {
  int32_t scan_ms = 0;        // last scan duration
  uint64_t passes = 0;        // reads seen (the newest reading time moved on)
  uint64_t missed_scans = 0;  // fast periods that passed without a read
  uint64_t last_read = 0;     // FILETIME of the newest reading
};

class DeviceStates {
 public:
  explicit DeviceStates(const std::vector<DeviceInfo>& devices);
  ~DeviceStates();
  // Reads every device again; the indexes of those whose state changed
  // (all when `all`).
  std::vector<int> refresh(bool all);
  // Counts a device's reads from the time of its newest reading: a step of
  // k fast scan periods (rounded) means k - 1 scans were missed.
  void count_reads(int device, uint64_t newest_reading);
  const DeviceState& state(int device) const { return states_[static_cast<size_t>(device)]; }
  const ScanFigures& figures(int device) const { return figures_[static_cast<size_t>(device)]; }
  // The device's fast scan period in ms (0 when its record gives none).
  int32_t period_ms(int device) const { return period_ms_[static_cast<size_t>(device)]; }
  // Descriptors that become readable when a watched scanner ends.
  std::vector<int> pidfds() const;

 private:
  const std::vector<DeviceInfo>& devices_;
  std::vector<DeviceState> states_;
  std::vector<ScanFigures> figures_;
  std::vector<int32_t> period_ms_;
  std::vector<int> pidfd_;  // -1 when none
  std::vector<int> pidfd_pid_;
  std::vector<uint8_t> ended_;  // the watched process has ended
};

// The message of the driver error entry named `name` ("" when none).
std::string driver_error_text(const std::string& name);

}  // namespace bridge
