// Where in its period a device's scan signal goes out. The server staggers
// its devices' signals so that their scanners do not all wake at the same
// instant and wait for each other's CPU: the device at index i of the
// device table is signalled this many milliseconds after each point of its
// grid (the published next scan + k * period). A pass still serves, and is
// counted at, its grid point; the scanner measures its start against the
// point plus its phase.
#pragma once
#include <cstdint>

// Apart enough for a pass of 50 IMPs to be under way before the next
// device wakes; 32 devices span 62 ms.
constexpr int32_t kDmScanPhaseStepMs = 2;

inline int32_t dm_ScanPhaseMs(int device_index, int32_t period_ms) {
  if (period_ms <= 0 || device_index <= 0) return 0;
  return static_cast<int32_t>(int64_t{device_index} * kDmScanPhaseStepMs % period_ms);
}
