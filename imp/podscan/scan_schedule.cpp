// Spreading the slow IMPs and the loop-resistance channels over the scan
// passes, and the settings the scanner publishes after programming.
#include <algorithm>
#include <cstring>

#include "acquisition.h"
#include "debug_output.h"
#include "imp/channel_mode.h"
#include "imp_device.h"
#include "imp_state.h"
#include "scanner.h"

// Spreads n members over the fast passes of one `period`. With n 10 and r 3, per_cycle is 4. With
// n 2 and r 7, one member is served every 3 cycles.
void build_schedule(ScanSchedule& sc, int n, int period, int fast_period) {
  sc = ScanSchedule{};
  // No members leaves per_cycle 0, so schedule_serve never serves anything.
  if (n == 0) return;
  if (fast_period == period || fast_period <= 0) {
    sc.per_cycle = n;
    sc.cycles_between = 1;
    return;
  }
  // Integer division: a period below the fast period still gives one pass per period.
  int r = period / fast_period;
  if (r <= 0) r = 1;
  if (r < n) {
    sc.per_cycle = n / r + (n % r > 0 ? 1 : 0);
    sc.cycles_between = 1;
  } else {
    sc.per_cycle = 1;
    sc.cycles_between = r / n;
  }
}

// Predicts schedule_serve's result without changing the schedule. Countdown 1 gives per_cycle, 0
// gives all n, and anything above 1 or negative gives 0.
int schedule_due_count(const ScanSchedule& sc, int n) {
  if (sc.per_cycle == 0 || sc.countdown < 0 || sc.countdown - 1 > 0) return 0;
  return sc.countdown - 1 == -1 ? n : sc.per_cycle;
}

int schedule_serve(ScanSchedule& sc, int n) {
  if (sc.per_cycle == 0 || sc.countdown < 0) return 0;
  // A countdown already at 0 drops to -1, which serves every member at once. Every serve then
  // reloads cycles_between.
  --sc.countdown;
  if (sc.countdown > 0) return 0;
  int served = sc.countdown == -1 ? n : sc.per_cycle;
  sc.countdown = sc.cycles_between;
  return served;
}

// Returns the first failing check's text, and nullptr when nothing is scheduled or every period is
// consistent.
const char* check_scan_periods(const ImpDeviceSettings& set, bool slow_members, bool loop_members) {
  if (!slow_members && !loop_members) return nullptr;
  if (set.FastScanRate <= 0) return "FAST SCAN PERIOD IS 0";
  if (slow_members && set.SlowScanRate < set.FastScanRate) return "SLOW SCAN PERIOD BELOW FAST";
  if (loop_members && set.LoopResistanceScanRate < set.FastScanRate) return "LOOP RES PERIOD BELOW FAST";
  return nullptr;
}

int compute_fastest_rate(Scanner& s) {
  Acquisition& a = acquisition(s);
  ImpState& st = imp_state();
  ImpDeviceSettings dev;
  // Works on a copy of the settings and writes it back whole, so all changes below land together.
  memcpy(&dev, s.device->Settings, sizeof dev);
  // A slow period of 0 falls back to the fast one.
  if (dev.FastScanRate != 0 && dev.SlowScanRate == 0) dev.SlowScanRate = dev.FastScanRate;
  // Each module word's code field is replaced by the code held in the IMP state; the other bits
  // are kept.
  for (int i = 0; i < IMP_MAX_ADDRESS; ++i)
    dev.ModuleWord[i] = (dev.ModuleWord[i] & ~imp_module_word::kCodeMask) |
                        ((static_cast<uint32_t>(st.module_codes[i]) << imp_module_word::kCodeShift) &
                         imp_module_word::kCodeMask);
  if (dev.ContinuousScanning) {
    dev.FastScanRate = 10;
    uint32_t fastest = 0;
    // Only addresses that the AI channel count covers are examined, at most IMP_MAX_ADDRESS of
    // them.
    const int addresses = std::min(a.kinds[KIND_AI].count / IMP_CHANNELS_PER_ADDRESS, IMP_MAX_ADDRESS);
    for (int i = 0; i < addresses; ++i) {
      const ContinuousReadEntry& e = st.continuous[i];
      if (st.module_codes[i] == 0 || e.address == 0 || e.interval == 0) continue;
      if (fastest == 0 || e.interval < fastest) fastest = e.interval;
    }
    // Stays 0 when no entry has a module, an address and an interval.
    st.fastest_interval = fastest;
    debug_print("Fastest scan rate is %d\n", static_cast<int>(fastest));
  }
  memcpy(s.device->Settings, &dev, sizeof dev);
  a.scan_status_text[0] = 0;
  return 0;
}
