// Configured modules that did not answer when the device was programmed:
// which they are, the device's text for them, and the look for their
// return that rides along with the scan passes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/timestamp.h"
#include "imp/link.h"
#include "imp/channel_mode.h"
#include "imp_device.h"
#include "imp_state.h"
#include "scanner.h"
#include "status_channels.h"

namespace {

constexpr int kStatusBlock = 3;

bool missing(const ImpState& st, int index) { return st.configured[index] && st.module_codes[index] == 0; }

// The first missing module at or after `from`, wrapping; -1 when none.
int next_missing(const ImpState& st, int from) {
  for (int k = 0; k < IMP_MAX_ADDRESS; ++k) {
    const int i = (from + k) % IMP_MAX_ADDRESS;
    if (missing(st, i)) return i;
  }
  return -1;
}

// The device is programmed again as a whole (the next command of the loop).
int reconfigure_instead(Scanner& s, int address, const char* why) {
  debug_print("module %d answers again, %s: reconfiguring\r\n", address, why);
  s.reconfigure_requested = 1;
  return 0;
}

// A missing module answered its status question with `code`. A module of
// the configured type is programmed by itself and joins the scan lists, so
// the next pass reads it; the others go on meanwhile. Where its return
// changes what configure_imp decided for the whole device (the first fast
// module, or periods that cannot schedule it) the device is reconfigured.
int bring_back(Scanner& s, int index, int code) {
  Acquisition& acq = acquisition(s);
  ImpState& st = imp_state();
  ImpDeviceSettings& set = acq.settings;
  const KindState& k = acq.kinds[KIND_AI];
  const int address = index + 1;
  const uint32_t word = set.ModuleWord[index];
  // The silent modules' text is made again by this pass's rotation.
  st.last_status_update = 0;
  if (imp_module_word_code(word) != code) {
    // Left out, as programming leaves out a module of another type.
    st.module_codes[index] = static_cast<uint8_t>(code);
    debug_print("module %d answers as module code %d, not the configured one\r\n", address, code);
    return compute_fastest_rate(s);
  }
  // Without a fast module the scanner's own fast period became the slow
  // one at programming; a fast module changes the schedules as a whole.
  if (!set.ContinuousScanning && st.fast_count == 0 && code != IMP_CODE_35951D &&
      (word & imp_module_word::kFastList))
    return reconfigure_instead(s, address, "the first fast one");
  st.module_codes[index] = static_cast<uint8_t>(code);
  const int slow_before = st.slow_count, loops_before = st.loop_resistance_count;
  debug_print("module %d answers again: programming it\r\n", address);
  if (program_module(s, set, index, index * IMP_CHANNELS_PER_ADDRESS, k.records + index * IMP_CHANNELS_PER_ADDRESS,
                     1) == -1) {
    debug_print("error %d programming module %d\r\n", errno, address);
    return -1;
  }
  if (check_scan_periods(set, !set.ContinuousScanning && st.slow_count > 0, st.loop_resistance_count > 0)) {
    st.module_codes[index] = 0;
    return reconfigure_instead(s, address, "its periods do not schedule");
  }
  if (st.slow_count != slow_before) build_schedule(st.slow_schedule, st.slow_count, set.SlowScanRate, set.FastScanRate);
  if (st.loop_resistance_count != loops_before)
    build_schedule(st.loop_schedule, st.loop_resistance_count, set.LoopResistanceScanRate, set.FastScanRate);
  struct stat info;
  if (stat("init_refs.bin", &info) == 0 && apply_initial_references(s, k.count, k.records) == -1) return -1;
  if (set.ContinuousScanning) {
    // As after programming: its first results are taken 2 s from now.
    st.continuous[index].last_read = dm_GetTickCount64() + 2000;
    st.continuous[index].last_read_time = dm_FileTimeNow();
  }
  return compute_fastest_rate(s);
}

}  // namespace

int look_for_missing_module(Scanner& s) {
  ImpState& st = imp_state();
  if (st.asked >= 0) {
    const int index = st.asked;
    st.asked = -1;
    // The link's calls differ in how they name the IMP: the poll (like
    // every command) takes its S-Net address, index + 1; the "ST" reader
    // takes the index itself and adds the 1. Both mean the same module.
    const int r = imp_poll_block(st.path, index + 1, kStatusBlock);
    int code = 0;
    if (r == 1 && imp_read_status(st.path, index, &code, -1) == 0 && code > 0 && code <= 255 && missing(st, index))
      return bring_back(s, index, code);
    if (r == -1) debug_print("error %d looking for module %d\r\n", errno, index + 1);
    count_silent_module(index + 1);
  }
  const int index = next_missing(st, st.probe_next);
  if (index < 0) return 0;
  st.probe_next = (index + 1) % IMP_MAX_ADDRESS;
  if (imp_send_command(index + 1, "ST") == -1) {
    debug_print("error %d on ST %d\r\n", errno, index + 1);
    return 0;
  }
  st.asked = index;
  return 0;
}

int silent_modules(int* first_address) {
  const ImpState& st = imp_state();
  int n = 0;
  *first_address = 0;
  for (int i = 0; i < IMP_MAX_ADDRESS; ++i) {
    if (!missing(st, i)) continue;
    if (n++ == 0) *first_address = i + 1;
  }
  return n;
}

bool silent_modules_text(char* text, size_t size) {
  int first = 0;
  const int n = silent_modules(&first);
  if (n == 0) return false;
  if (n == 1)
    snprintf(text, size, "IMP %d NOT ANSWERING", first);
  else
    snprintf(text, size, "IMP %d +%d MORE NOT ANSWERING", first, n - 1);
  return true;
}
