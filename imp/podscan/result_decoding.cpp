// Turning an IMP's results block into channel readings: raw readings into
// the path descriptors, error-coded readings flagged, laws and scaling
// applied, digital states derived; and the rotation that shows one channel
// error at a time in the scan status text.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "acquisition.h"
#include "debug_output.h"
#include "event_capture.h"
#include "dm/tables.h"
#include "imp/channel_mode.h"
#include "imp_state.h"
#include "scanner.h"

namespace {

constexpr uint32_t kStatusError = 1u << 5;
constexpr uint32_t kStatusState = 1u << 0;
constexpr uint32_t kStatusAnalogue = 1u << 7;

// Copies channel g's descriptor out of the byte array before reading it, and returns the raw bit
// pattern of its value rather than the float.
uint32_t raw_reading(const uint8_t* paths, int g) {
  ValueDetail d;
  memcpy(&d, paths + PATH_DESCRIPTOR_SIZE * static_cast<size_t>(g), sizeof d);
  uint32_t bits;
  memcpy(&bits, &d.value, 4);
  return bits;
}

}  // namespace

// Codes not in the list, including any unlisted code in the 0x80 range, give "Unknown error".
const char* decode_error_text(int code) {
  switch (code) {
    case 0x81: return "Analogue overload";
    case 0x83: return "Out of range";
    case 0x84: return "Ambient out of range";
    case 0x85: return "Transducer error";
    case 0x86: return "Open circuit t/couple";
    case 0x87: return "Unknown mode/type/rng";
    case 0x89: return "Number out of range";
    case 0x8A: return "System zero error";
    case 0x8B: return "Calibration corrupt";
    case 0x8C: return "Strain gage uninit";
    case 0x8E: return "Period time-out";
    case 0xFF: return "Not measured";
    default: return "Unknown error";
  }
}

// An output counts as driven only when its mode has the output-set flag and a nonzero mode code.
// Disabled channels and input types never count.
bool imp_driven_output(const ChanRecord& r, bool enabled) {
  if (!enabled) return false;
  if (r.a.Type == DM_CHAN_DO) {
    uint32_t d = imp_digital_hw(&r)->DigitalMode;
    return (d & IMP_MODE_OUTPUT_SET) && (d & IMP_DMODE_CODE_MASK);
  }
  if (r.a.Type == DM_CHAN_AO) {
    uint32_t m = imp_analogue_hw(&r)->Mode;
    return (m & IMP_MODE_OUTPUT_SET) && imp_mode_code(m) != 0;
  }
  return false;
}

// Handles one module's channels only: module `index` owns global channels
// index*IMP_CHANNELS_PER_ADDRESS onward, and any beyond `count` are dropped.
void decode_results(const ImpDeviceSettings&, int index, const ChanRecord* records, int count,
                    const ImpReadTarget& t, const uint8_t* block, uint64_t read_time) {
  const ImpState& st = imp_state();
  const int n = imp_module_type(st.module_codes[index]).channels;
  const bool hj = st.module_codes[index] == IMP_CODE_35951HJ;
  for (int k = 0; k < n; ++k) {
    const int g = index * IMP_CHANNELS_PER_ADDRESS + k;
    if (g >= count) break;
    const uint8_t* p = block + 4 * k;
    // The reading arrives most significant byte first. For example, bytes 3F 80 00 00 assemble to
    // 1.0f.
    const uint32_t bits = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                          static_cast<uint32_t>(p[2]) << 8 | p[3];
    float r;
    memcpy(&r, &bits, 4);
    ValueDetail d;
    uint8_t* slot = t.paths + PATH_DESCRIPTOR_SIZE * static_cast<size_t>(g);
    memcpy(&d, slot, sizeof d);
    d.kind = 4;
    d.value = r;
    // The 64-bit read time is stored as two 32-bit halves, low half first.
    d.filetime_low = static_cast<uint32_t>(read_time);
    d.filetime_high = static_cast<uint32_t>(read_time >> 32);
    memcpy(slot, &d, sizeof d);
    // The change mark lets the next publication copy only this channel's descriptor.
    if (t.path_changed) t.path_changed[g] = 1;

    const ChanRecord& rec = records[g];
    // Driven outputs get their descriptor updated, but their status and value are left to the
    // output writers.
    if (imp_driven_output(rec, st.enabled[g])) continue;
    // An error reading sets the error bit and keeps the last good value.
    if (imp_is_error_reading(bits)) {
      t.status[g] |= kStatusError;
      continue;
    }
    t.status[g] &= ~kStatusError;
    t.values[g] = r;
    if (rec.a.Type == DM_CHAN_DI) {
      debug_print("Chan %d status %f\r\n", g + 1, static_cast<double>(r));
      // Truncated to an integer; readings outside the range of one count as 0.
      bool on = std::isfinite(r) && std::fabs(r) < 2147483648.0f && (static_cast<int64_t>(r) & 1);
      // The state bit follows the reading's lowest integer bit: 3.7 gives on, 2.0 gives off. The
      // analogue bit is always cleared for digital inputs.
      t.status[g] = (on ? t.status[g] | kStatusState : t.status[g] & ~kStatusState) & ~kStatusAnalogue;
      continue;
    }
    if (rec.a.Type != DM_CHAN_AI) continue;
    const uint32_t mode = imp_analogue_hw(&rec)->Mode;
    const int law = st.law_index[g];
    // A negative or out-of-range law index means no law, even when the mode asks for one.
    if ((mode & IMP_MODE_LAW) && law >= 0 && static_cast<size_t>(law) < st.laws.laws.size()) {
      t.values[g] = static_cast<float>(conversion_law_apply(st.laws.laws[static_cast<size_t>(law)], r));
    }
    // Scaling follows the law. For example, 2.0 with Gain 10 and Offset 1 gives 21. HJ modules are
    // never scaled here.
    if (!hj && (rec.a.Flags & DM_AF_SCALING_ENABLE)) t.values[g] = t.values[g] * rec.a.Gain + rec.a.Offset;
  }
}

void rotate_error_text(Scanner& s, int count, const ChanRecord* records, const uint8_t* paths) {
  Acquisition& a = acquisition(s);
  ImpState& st = imp_state();
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Runs at most once every 10 seconds of wall time. Earlier calls leave the shown text as it is.
  if (now < st.last_status_update + 10) return;
  st.last_status_update = now;
  // Cleared first, so the text ends up empty when nothing below fills it.
  a.scan_status_text[0] = 0;
  // Events that wait for room on the disk come before channel errors.
  if (event_log_failure_text(a.scan_status_text, sizeof a.scan_status_text)) return;
  // A configured module that stayed silent leaves its channels unread and
  // invalid: that stays in view, before any one channel's error.
  if (silent_modules_text(a.scan_status_text, sizeof a.scan_status_text)) return;
  if (count <= 0) return;
  // Resumes after the channel shown last. With count 4 and rotation_next 2, it checks 3, 0, 1, 2.
  int next = st.rotation_next + 1;
  for (int step = 0; step < count; ++step, ++next) {
    if (next >= count) next = 0;
    if (!st.enabled[next] || imp_driven_output(records[next], true)) continue;
    uint32_t bits = raw_reading(paths, next);
    if (imp_is_error_reading(bits)) {
      snprintf(a.scan_status_text, sizeof a.scan_status_text, "%1.2s%d - %s", st.prefix, next + 1,
               decode_error_text(imp_error_code(bits)));
      break;
    }
  }
  // After a break, `next` is the channel shown. When no error is found, it is one past the
  // previous start, and the wrap resets it to 0.
  st.rotation_next = next >= count ? 0 : next;
}
