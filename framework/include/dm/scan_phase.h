// Where in its period a device's scan signal goes out. The server staggers
// its devices' signals so that their scanners do not all wake at the same
// instant and wait for each other's CPU: the devices of the device table
// go in fours, each four this many milliseconds after each point of their
// grid (the published next scan + k * period). A pass still serves, and is
// counted at, its grid point; the scanner measures its start against the
// point plus its phase.
#pragma once
#include <cstdint>

// Four passes of 50 IMPs are under way before the next four wake; 32
// devices span 21 ms, and up to four devices are signalled at the point.
// Fours, not one at a time: each phase wakes the server once more a period.
constexpr int kDmScanPhaseGroup = 4;
constexpr int32_t kDmScanPhaseStepMs = 3;

inline int32_t dm_ScanPhaseMs(int device_index, int32_t period_ms) {
  if (period_ms <= 0 || device_index < kDmScanPhaseGroup) return 0;
  return static_cast<int32_t>(int64_t{device_index / kDmScanPhaseGroup} * kDmScanPhaseStepMs % period_ms);
}
