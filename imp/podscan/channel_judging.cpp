// Judging one channel of a scan pass: the new status word N against the
// published one P, the channel record R and the scanner's options, with
// the messages and counts of every change of state. Runs inside the pass's
// alarm batch, under the value table's lock.
#include <cmath>
#include <cstring>
#include <limits>

#include "acquisition.h"
#include "dm/alarm_message.h"
#include "dm/alarms.h"
#include "dm/chanrecord.h"
#include "scan_pass.h"
#include "scanner.h"

namespace {

constexpr uint32_t kState = DM_ST_SIGCHANGE;  // digital channels: bit 0 is the state
// Warning-adjust mode: bit 9 marks an alarm that is a warning state.
constexpr uint32_t kWarningState = DM_ST_WARNING_HIGH;

float as_float(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
uint32_t as_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Bit 1 of N taken over from P.
uint32_t confirmed_from(uint32_t n, uint32_t p) { return (n & ~DM_ST_CONFIRMED) | (p & DM_ST_CONFIRMED); }

// One channel as the steps see it.
struct Judged {
  Scanner& s;
  Acquisition& a;
  KindState& k;
  int kind;
  int i;
  int first;
  ChanRecord& r;
  uint32_t p;  // published status
  uint32_t n;  // new status, judged in place
  float v;     // new value (analogue), or the state as 0.0 / 1.0 (digital)
  bool analogue;
  bool adjust_mode;
};

bool valid(const Judged& c) { return !(c.n & DM_ST_INVALID); }

// Warnings of the normal mode: bits 10 (active) and 9 (high side), held
// by the alarm deadband's width on their side; then their announcement.
void judge_warning(Judged& c) {
  const ChanRecordAnalog& r = c.r.a;
  const uint32_t f = r.Flags;
  const bool high = (f & DM_AF_HIGH_ALARM_ENABLE) && (f & DM_AF_HIGH_WARNING_ENABLE);
  const bool low = (f & DM_AF_LOW_ALARM_ENABLE) && (f & DM_AF_LOW_WARNING_ENABLE);
  const bool had_high = (c.p & DM_ST_WARNING) && (c.p & DM_ST_WARNING_HIGH);
  const bool had_low = (c.p & DM_ST_WARNING) && !(c.p & DM_ST_WARNING_HIGH);
  if (valid(c) && high &&
      (c.v >= r.HighWarningLimit ||
       ((f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE) && had_high &&
        c.v >= r.HighWarningLimit - (r.HighAlarmLimit - r.HighAlarmDeadband))))
    c.n |= DM_ST_WARNING | DM_ST_WARNING_HIGH;
  else if (valid(c) && low &&
           (c.v <= r.LowWarningLimit || ((f & DM_AF_LOW_ALARM_DEADBAND_ENABLE) && had_low &&
                                         c.v <= r.LowWarningLimit + (r.LowAlarmDeadband - r.LowAlarmLimit))))
    c.n = (c.n | DM_ST_WARNING) & ~DM_ST_WARNING_HIGH;
  else
    c.n &= ~DM_ST_WARNING;

  // A first pass announces an active warning again (clear, then raise).
  const bool changed = ((c.n ^ c.p) & DM_ST_WARNING) ||
                       ((c.n & c.p & DM_ST_WARNING) && ((c.n ^ c.p) & DM_ST_WARNING_HIGH));
  if (!(c.first || ((high || low) && changed)) || c.s.suppress_alarms) return;
  if (c.p & DM_ST_WARNING) dm_PostWarningClear(c.i, c.p, c.s.computer_name, c.s.user_name, &c.v);
  if (c.n & DM_ST_WARNING)
    dm_PostWarning(c.i, c.n, (c.n & DM_ST_WARNING_HIGH) ? r.HighAlarmPriority : r.LowAlarmPriority, c.s.computer_name,
                   c.s.user_name, valid(c) ? &c.v : nullptr);
}

// Alarms of the normal mode: bit 11 (active) and bit 2 (high side), held
// by the deadband; an invalid value raises the error alarm.
void judge_alarm(Judged& c) {
  const ChanRecordAnalog& r = c.r.a;
  const uint32_t f = r.Flags;
  if (valid(c) && (f & DM_AF_HIGH_ALARM_ENABLE) &&
      (c.v >= r.HighAlarmLimit || ((f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE) && (c.p & DM_ST_ALARM) &&
                                   (c.p & DM_ST_ALARM_HIGH) && c.v >= r.HighAlarmDeadband)))
    c.n = confirmed_from(c.n | DM_ST_ALARM | DM_ST_ALARM_HIGH, c.p);
  else if (valid(c) && (f & DM_AF_LOW_ALARM_ENABLE) &&
           (c.v <= r.LowAlarmLimit || ((f & DM_AF_LOW_ALARM_DEADBAND_ENABLE) && (c.p & DM_ST_ALARM) &&
                                       !(c.p & DM_ST_ALARM_HIGH) && c.v <= r.LowAlarmDeadband)))
    c.n = confirmed_from((c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p);
  else if (!valid(c) && (f & DM_AF_ENABLE) && (f & DM_AF_ERROR_ALARM_ENABLE))
    c.n = confirmed_from((c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p);
  else
    c.n &= ~(DM_ST_ALARM | DM_ST_CONFIRMED);
}

// Warning-adjust mode: the first matching step decides. HA, LA, HW, LW are
// the channel's configured limits (the working values); the record's two
// alarm limits show the limit crossed last.
//
// The deadband also holds a warning state, on the same thresholds that hold
// a warning in the normal mode (HW - (HA - HighAlarmDeadband) and
// LW + (LowAlarmDeadband - LA)), while the published status shows an active
// valid alarm of that side, a warning state or a real alarm: a value
// hovering around a warning limit would otherwise raise and clear an alarm
// on every pass, where the normal mode sends nothing. An error alarm (P bit
// 5) holds nothing.
void judge_adjusted(Judged& c) {
  const ChanRecordAnalog& r = c.r.a;
  const uint32_t f = r.Flags;
  const float ha = c.k.alarm_work[0][c.i], la = c.k.alarm_work[1][c.i];
  const float hw = c.k.alarm_work[2][c.i], lw = c.k.alarm_work[3][c.i];
  const bool was_high = (c.p & DM_ST_ALARM) && (c.p & DM_ST_ALARM_HIGH) && !(c.p & DM_ST_INVALID);
  const bool was_low = (c.p & DM_ST_ALARM) && !(c.p & DM_ST_ALARM_HIGH) && !(c.p & DM_ST_INVALID);
  const bool high_deadband = f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE;
  const bool low_deadband = f & DM_AF_LOW_ALARM_DEADBAND_ENABLE;
  ChanRecordAnalog& record = c.r.a;

  if (valid(c) && (f & DM_AF_HIGH_ALARM_ENABLE) &&
      (c.v >= ha || (high_deadband && (c.p & DM_ST_ALARM) && (c.p & DM_ST_ALARM_HIGH) && c.v >= r.HighAlarmDeadband))) {
    record.HighAlarmLimit = ha;
    c.n = confirmed_from(c.n | DM_ST_ALARM | DM_ST_ALARM_HIGH, c.p) & ~kWarningState;
  } else if (valid(c) && (f & DM_AF_LOW_ALARM_ENABLE) &&
             (c.v <= la ||
              (low_deadband && (c.p & DM_ST_ALARM) && !(c.p & DM_ST_ALARM_HIGH) && c.v <= r.LowAlarmDeadband))) {
    record.LowAlarmLimit = la;
    c.n = confirmed_from((c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p) & ~kWarningState;
  } else if (valid(c) && (f & DM_AF_HIGH_ALARM_ENABLE) && (f & DM_AF_HIGH_WARNING_ENABLE) &&
             (c.v >= hw || (high_deadband && was_high && c.v >= hw - (ha - r.HighAlarmDeadband)))) {
    record.HighAlarmLimit = hw;
    c.n = confirmed_from(c.n | DM_ST_ALARM | DM_ST_ALARM_HIGH | kWarningState, c.p);
  } else if (valid(c) && (f & DM_AF_LOW_ALARM_ENABLE) && (f & DM_AF_LOW_WARNING_ENABLE) &&
             (c.v <= lw || (low_deadband && was_low && c.v <= lw + (r.LowAlarmDeadband - la)))) {
    record.LowAlarmLimit = lw;
    c.n = confirmed_from((c.n | DM_ST_ALARM | kWarningState) & ~DM_ST_ALARM_HIGH, c.p);
  } else if (!valid(c) && (f & DM_AF_ENABLE) && (f & DM_AF_ERROR_ALARM_ENABLE)) {
    c.n = confirmed_from((c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p);  // bit 9 kept
  } else {
    c.n &= ~(DM_ST_ALARM | DM_ST_CONFIRMED);  // bit 9 kept
  }
}

void judge_analogue_event(Judged& c) {
  const ChanRecordAnalog& r = c.r.a;
  if ((r.Flags & DM_AF_EVENT_ENABLE) && valid(c)) {
    if (c.v >= r.HighEventLimit)
      c.n |= DM_ST_EVENT | DM_ST_EVENT_HIGH;
    else if (c.v <= r.LowEventLimit)
      c.n = (c.n | DM_ST_EVENT) & ~DM_ST_EVENT_HIGH;
    else
      c.n &= ~DM_ST_EVENT;
  } else {
    c.n &= ~DM_ST_EVENT;
  }
}

// The alarm's raise or clear, and the event's count.
void announce(Judged& c) {
  const uint32_t diff = c.n ^ c.p;
  uint32_t side_bits = DM_ST_ALARM_HIGH | DM_ST_INVALID;
  if (c.adjust_mode) side_bits |= kWarningState;
  const bool announce_alarm = (diff & DM_ST_ALARM) || ((c.n & c.p & DM_ST_ALARM) && (diff & side_bits));
  if (announce_alarm) {
    // Clears go out also while alarms are suppressed.
    if (c.p & DM_ST_ALARM) dm_PostAlarmClear(c.i, c.p, c.s.computer_name, c.s.user_name, &c.v);
    if (c.n & DM_ST_ALARM) {
      int delay, priority, common;
      if (c.analogue) {
        const ChanRecordAnalog& r = c.r.a;
        if (c.n & DM_ST_INVALID) {
          delay = r.ErrorAlarmDelay;
          priority = r.ErrorAlarmPriority;
          common = (r.Flags & DM_AF_ERROR_ALARM_DRIVE_COMMON) != 0;
        } else if (c.n & DM_ST_ALARM_HIGH) {
          delay = r.HighAlarmDelay;
          priority = r.HighAlarmPriority;
          common = (r.Flags & DM_AF_HIGH_ALARM_DRIVE_COMMON) != 0;
        } else {
          delay = r.LowAlarmDelay;
          priority = r.LowAlarmPriority;
          common = (r.Flags & DM_AF_LOW_ALARM_DRIVE_COMMON) != 0;
        }
      } else {
        const ChanRecordDigital& r = c.r.d;
        if (c.n & DM_ST_INVALID) {
          delay = r.ErrorAlarmDelay;
          priority = r.ErrorAlarmPriority;
          common = (r.Flags & DM_DF_ERROR_ALARM_DRIVE_COMMON) != 0;
        } else {
          delay = r.AlarmDelay;
          priority = r.AlarmPriority;
          common = (r.Flags & DM_DF_ALARM_DRIVE_COMMON) != 0;
        }
      }
      c.n = delay == 0 ? c.n | DM_ST_CONFIRMED : c.n & ~DM_ST_CONFIRMED;
      if (!c.s.suppress_alarms) {
        if (c.adjust_mode && (c.n & kWarningState)) {
          priority += c.s.warning_adjustment;
          priority = priority < 0 ? 0 : priority > 255 ? 255 : priority;
        }
        dm_PostAlarm(c.i, c.n, common, priority, delay, c.s.computer_name, c.s.user_name,
                     valid(c) ? &c.v : nullptr);
        if (delay == 0) c.n |= DM_ST_NODELAY;
      }
    }
  }

  const bool events = c.analogue ? (c.r.a.Flags & DM_AF_EVENT_ENABLE) : (c.r.d.Flags & DM_DF_EVENT_ENABLE);
  const bool event_changed = (diff & DM_ST_EVENT) || ((c.n & c.p & DM_ST_EVENT) && (diff & DM_ST_EVENT_HIGH));
  if ((c.first || events) && event_changed) {
    if (c.p & DM_ST_EVENT) dm_CountEventOff(c.i);
    if (c.n & DM_ST_EVENT) dm_CountEventOn(c.i);
  }
}

// The significant change of a valid or invalid reading v against the last
// reported value L: bit 0 of n, the logger's count, L moved on.
inline void judge_significant_change(uint32_t& n, uint32_t& last, const ChanRecordAnalog& r, float v, bool valid,
                                     int i) {
  if (!(r.Flags & DM_AF_SIG_CHANGE_ENABLE) || !valid || last == LAST_REPORTED_NONE) {
    n &= ~DM_ST_SIGCHANGE;
    if (valid && last == LAST_REPORTED_NONE) last = as_bits(v);
  } else if (std::fabs(as_float(last) - v) >= std::fabs(r.SigChangeValue)) {
    n |= DM_ST_SIGCHANGE;
    dm_CountSigChange(i);
    last = as_bits(v);
  } else {
    n &= ~DM_ST_SIGCHANGE;
  }
}

// Steps 3.1 to 3.7 of an analogue channel. false when the channel is not
// judged further (a valid reading equal to the published value, or still
// invalid).
bool judge_analogue(Judged& c) {
  c.n |= DM_ST_OUTPUT;
  if (valid(c) && !std::isfinite(c.v)) c.n |= DM_ST_INVALID;

  // Significant change against the last reported value L.
  const ChanRecordAnalog& r = c.r.a;
  judge_significant_change(c.n, c.k.last_reported[c.i], r, c.v, valid(c), c.i);

  const bool was_valid = !(c.p & DM_ST_INVALID);
  if (!c.first && ((valid(c) && was_valid && c.v == c.k.published_values[c.i]) || (!valid(c) && !was_valid)))
    return false;
  if (valid(c)) c.a.changed[r.Type] = 1;

  if (c.adjust_mode) {
    c.k.status[c.i] = c.n;
    evaluate_adjusted_alarm(c.s, c.kind, c.i);
    c.n = c.k.status[c.i];
  } else {
    judge_warning(c);
    judge_alarm(c);
  }
  judge_analogue_event(c);
  announce(c);
  return true;
}

// Step 4 of a digital channel. false when it is not judged (N becomes P).
bool judge_digital(Judged& c) {
  const bool n_invalid = c.n & DM_ST_INVALID, p_invalid = c.p & DM_ST_INVALID;
  const bool wanted = c.first || n_invalid || p_invalid || ((c.n ^ c.p) & kState);
  if (!wanted || (n_invalid && p_invalid)) return false;
  if (valid(c)) c.a.changed[c.r.d.Type] = 1;

  const ChanRecordDigital& r = c.r.d;
  const uint32_t f = r.Flags;
  const bool state = c.n & kState;
  c.n &= ~DM_ST_OUTPUT;  // 0 for digital channels
  if ((f & DM_DF_ALARM_ENABLE) && valid(c) && state == ((f & DM_DF_ALARM_STATE) != 0))
    c.n = confirmed_from(state ? c.n | DM_ST_ALARM | DM_ST_ALARM_HIGH : (c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p);
  else if ((f & DM_DF_ENABLE) && (f & DM_DF_ERROR_ALARM_ENABLE) && !valid(c))
    c.n = confirmed_from((c.n | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH, c.p);
  else
    c.n &= ~(DM_ST_ALARM | DM_ST_CONFIRMED);

  if ((f & DM_DF_EVENT_ENABLE) && valid(c) && state == ((f & DM_DF_EVENT_STATE) != 0))
    c.n = state ? c.n | DM_ST_EVENT | DM_ST_EVENT_HIGH : (c.n | DM_ST_EVENT) & ~DM_ST_EVENT_HIGH;
  else
    c.n &= ~DM_ST_EVENT;
  announce(c);
  return true;
}

void count(bool suppress_alarms, uint32_t n, PassCounters& counters) {
  if (suppress_alarms || !(n & DM_ST_CONFIRMED)) return;
  ++counters.alarms;
  if (n & DM_ST_NODELAY) ++counters.unacknowledged;
}
void count(const Scanner& s, uint32_t n, PassCounters& counters) { count(s.suppress_alarms != 0, n, counters); }

bool analogue_type(uint8_t type) { return type == DM_CHAN_AI || type == DM_CHAN_AO || type == DM_CHAN_CI; }

// The arrays of one kind, fetched once per pass: the loop below then keeps
// them in registers instead of reloading them after every store.
struct InputArrays {
  const uint32_t* published_status;
  const float* published_values;
  uint32_t* status;
  const float* values;
  uint32_t* last_reported;
  const float* quiet_limit;
  uint32_t* unsettled;
  const float* limit[LIMIT_COUNT];
  const uint32_t* type_bit;
  uint8_t* sig_marks;
  bool suppress_alarms;
  bool adjust_mode;
};

// Channels taken together by the quiet test.
constexpr int kQuietBlock = 64;
// The status bits a settled input channel shows: output on (its judging
// ran), and no invalid reading, significant change or confirmed alarm.
constexpr uint32_t kSettledBits = DM_ST_INVALID | DM_ST_SIGCHANGE | DM_ST_OUTPUT | DM_ST_CONFIRMED;

uint32_t bits_of(const float* f) {
  uint32_t b;
  memcpy(&b, f, 4);
  return b;
}

// Whether judging channel i again with the same reading and the status
// word it was published with would change nothing (no status bit, L, count
// or message):
// - an enabled analogue input whose status shows output on and no invalid
//   reading, significant change or counted alarm, with a finite reading
//   and |L - v| below its limit (a missing L is NaN and fails);
// - an enabled analogue input whose reading stays failed (output on,
//   invalid, no significant change, no counted alarm): it is not judged
//   further;
// - an enabled digital input without a counted alarm: unjudged, its word
//   becomes the published one;
// - a channel the pass only marks not valid, once it is.
// Outputs are left out: their writers change the status and the published
// word together.
bool settled(const InputArrays& k, int i) {
  const uint32_t n = k.status[i];
  const uint32_t type_bit = k.type_bit[i];
  if (type_bit & INPUT_OFF) return (n & DM_ST_INVALID) != 0;
  if (type_bit & INPUT_DIGITAL) return !(n & DM_ST_CONFIRMED);
  if (std::isnan(k.quiet_limit[i])) return false;
  if ((n & kSettledBits) == (DM_ST_OUTPUT | DM_ST_INVALID)) return true;
  const float v = k.values[i];
  return (n & kSettledBits) == DM_ST_OUTPUT && std::isfinite(v) &&
         std::fabs(as_float(k.last_reported[i]) - v) < k.quiet_limit[i];
}

// Nonzero unless every channel of [i, end) is settled and its
// reading and status word are bit for bit what the last pass published.
// Branch-free over five arrays of words, so the compiler makes it vector
// code: the whole of a quiet pass's judging.
inline uint32_t block_changed(const InputArrays& k, int i, int end) {
  uint32_t any = 0;
  for (int j = i; j < end; ++j)
    any |= (bits_of(&k.values[j]) ^ bits_of(&k.published_values[j])) | (k.status[j] ^ k.published_status[j]) |
           k.unsettled[j];
  return any;
}

// 0 or all ones.
constexpr uint32_t mask(bool b) { return 0u - static_cast<uint32_t>(b); }

// Eight bytes of 0 or 1 as the bits of one byte: byte k as bit k
// (kLowFirst) or as bit 7 - k (kHighFirst, the event table's order).
constexpr uint64_t kLowFirst = 0x0102040810204080u, kHighFirst = 0x8040201008040201u;
uint8_t pack8(const uint8_t* bytes, uint64_t order) {
  uint64_t x;
  memcpy(&x, bytes, 8);
  return static_cast<uint8_t>((x * order) >> 56);
}

// What the short judging of a block adds to the pass.
struct BlockSums {
  int alarms = 0, unacknowledged = 0, unsettled = 0;
  uint32_t changed_types = 0;  // bit t: a valid changed reading of type t
};

// The common cases of a pass that is not a first one, for the channels
// [i, end) of one block (at most kQuietBlock, i a multiple of it): an
// enabled analogue channel whose valid, finite reading either equals the
// valid published value (only the significant change and the counts are
// due), or changed strictly inside its band while no warning, alarm or
// event is active (the normal mode's judging then clears those bits and
// sends nothing); and a channel that is off (disabled, or of an unknown
// type: only bit 5 and the carried bits). The result is the one the full judging gives, without
// reading the record: status word, L, settled mark, counts and
// significant-change mark. Branch-free, so the compiler makes it vector
// code. Returns the channels left untouched for the full judging (bit j - i).
uint64_t judge_inputs(const InputArrays& k, int i, int end, BlockSums& sums) {
  // Per channel 0 or 1, as words: the loop then works on four channels at
  // a time throughout.
  uint32_t full[kQuietBlock], sig_changed[kQuietBlock];
  int alarms = 0, unacknowledged = 0, unsettled = 0;
  uint32_t changed_types = 0;
  const float *sig_change = k.limit[LIMIT_SIG_CHANGE], *band_low = k.limit[LIMIT_BAND_LOW],
              *band_high = k.limit[LIMIT_BAND_HIGH];
  const uint32_t counting = mask(!k.suppress_alarms), judging_changes = mask(!k.adjust_mode);
  constexpr uint32_t kStates = DM_ST_WARNING | DM_ST_ALARM | DM_ST_EVENT;
  for (int j = i; j < end; ++j) {
    const float v = k.values[j];
    const uint32_t v_bits = bits_of(&k.values[j]);
    const uint32_t p = k.published_status[j];
    const uint32_t old_status = k.status[j];
    const uint32_t last = k.last_reported[j];
    const uint32_t type_bit = k.type_bit[j];
    const bool same = v == k.published_values[j];
    const bool finite = (v_bits & 0x7F800000u) != 0x7F800000u;
    const bool valid = !((old_status | p) & DM_ST_INVALID) & finite;

    // The significant change against L (a missing L is NaN and never counts).
    const bool first_report = last == LAST_REPORTED_NONE;
    const float distance = std::fabs(as_float(last) - v);
    const bool sig = distance >= sig_change[j];
    const uint32_t n = (((old_status & ~SCAN_CARRIED_BITS) | (p & SCAN_CARRIED_BITS) | DM_ST_OUTPUT) &
                        ~DM_ST_SIGCHANGE) |
                       static_cast<uint32_t>(sig);
    // A changed reading inside the band: judge_warning, judge_alarm and
    // judge_analogue_event clear their state bits (and the confirmation),
    // keeping the side bits, and announce nothing.
    const bool quiet_change =
        (judging_changes != 0) & ((p & kStates) == 0) & (band_low[j] < v) & (v < band_high[j]);
    const bool ok = ((type_bit & INPUT_TYPE_BITS) != 0) & valid & (same | quiet_change);
    // A channel that is off takes the carried bits and bit 5, nothing else.
    const bool off = (type_bit & INPUT_OFF) != 0;

    // Selections by masks, not branches: every comparison above is made for
    // every channel, so the loop has no control flow.
    const uint32_t take = mask(ok), keep_same = mask(same), off_mask = mask(off);
    const uint32_t new_status = n & ~(~keep_same & (kStates | DM_ST_CONFIRMED));
    const uint32_t off_status = (old_status & ~SCAN_CARRIED_BITS) | (p & SCAN_CARRIED_BITS) | DM_ST_INVALID;
    const uint32_t moved = take & mask(sig | first_report);
    const uint32_t new_last = (moved & v_bits) | (~moved & last);

    k.status[j] = (take & new_status) | (off_mask & off_status) | (~(take | off_mask) & old_status);
    k.last_reported[j] = new_last;
    full[j - i] = !ok & !off;
    sig_changed[j - i] = ok & sig;
    changed_types |= take & ~keep_same & type_bit & INPUT_TYPE_BITS;
    alarms += static_cast<int>(take & counting & (new_status >> 1) & 1u);
    unacknowledged += static_cast<int>(take & counting & (new_status >> 1) & (new_status >> 6) & 1u);
    // The settled mark: settled() on what was just stored (|L - v| is 0 once
    // L moved to a finite v).
    const float new_distance = moved ? 0.0f : distance;
    const uint32_t now_unsettled =
        !(((new_status & kSettledBits) == DM_ST_OUTPUT) & finite & (new_distance < k.quiet_limit[j]));
    const uint32_t old_unsettled = k.unsettled[j];
    const uint32_t new_unsettled = (take & now_unsettled) | (~(take | off_mask) & old_unsettled);
    k.unsettled[j] = new_unsettled;
    unsettled += static_cast<int>(new_unsettled) - static_cast<int>(old_unsettled);
  }
  sums.alarms += alarms;
  sums.unacknowledged += unacknowledged;
  sums.unsettled += unsettled;
  sums.changed_types |= changed_types;

  // As bits: bytes first (vector code), then eight bytes at a time.
  uint8_t full_bytes[kQuietBlock] = {}, sig_bytes[kQuietBlock] = {};
  for (int j = 0; j < end - i; ++j) {
    full_bytes[j] = static_cast<uint8_t>(full[j]);
    sig_bytes[j] = static_cast<uint8_t>(sig_changed[j]);
  }
  uint64_t left = 0;
  for (int b = 0; b < (end - i + 7) / 8; ++b) {
    k.sig_marks[i / 8 + b] |= pack8(sig_bytes + 8 * b, kHighFirst);
    left |= uint64_t{pack8(full_bytes + 8 * b, kLowFirst)} << (8 * b);
  }
  return left;
}

// Judges channel i fully (judge_channel without the state lookup).
void judge_one(Scanner& s, Acquisition& a, int kind, int i, int first, PassCounters& counters) {
  KindState& k = a.kinds[kind];
  ChanRecord& r = k.records[i];
  uint32_t p = k.published_status[i];
  uint32_t n = k.status[i];

  // Bits 1, 6, 8 and 12 are other processes' once published.
  if (kind == KIND_AO || kind == KIND_DO) {
    p = (p & ~SCAN_CARRIED_BITS) | (n & SCAN_CARRIED_BITS);
    k.published_status[i] = p;
  } else {
    n = (n & ~SCAN_CARRIED_BITS) | (p & SCAN_CARRIED_BITS);
  }

  // A record of an unknown type, or an analogue channel in a table without
  // values, cannot be judged: it is shown as not valid, like a disabled one.
  const uint8_t type = r.a.Type;
  const bool analogue = analogue_type(type);
  const bool judgeable = type <= DM_CHAN_CI && (!analogue || (k.values && k.published_values && k.last_reported));
  if (!(r.a.Flags & DM_AF_ENABLE) || !judgeable) {
    n |= DM_ST_INVALID;
    if (!first || !judgeable) {
      k.status[i] = n;
      return;
    }
  }

  const float state = (n & kState) ? 1.0f : 0.0f;
  Judged c{s, a, k, kind, i, first, r, p, n, analogue ? k.values[i] : state, analogue, s.warning_adjustment_set != 0};
  if (analogue) {
    judge_analogue(c);
  } else if (!judge_digital(c)) {
    count(s, c.n, counters);
    k.status[i] = p;
    return;
  }
  count(s, c.n, counters);
  k.status[i] = c.n;
}

}  // namespace

void judge_channel(Scanner& s, int kind, int i, int first, PassCounters& counters) {
  KindState& k = acquisition(s).kinds[kind];
  judge_one(s, acquisition(s), kind, i, first, counters);
  if (k.unsettled && !k.unsettled[i]) {  // judge_channels looks again
    k.unsettled[i] = 1;
    ++k.unsettled_count;
  }
  k.off_settled = false;
}

bool nothing_to_judge(Scanner& s, int kind, int first) {
  const KindState& k = acquisition(s).kinds[kind];
  if (first || kind == KIND_AO || kind == KIND_DO || !k.values || !k.published_values || !k.last_reported ||
      !k.quiet_limit || !k.unsettled || k.unsettled_count != 0)
    return false;
  // Two comparisons of whole arrays: a quiet pass's whole cost.
  const size_t n = static_cast<size_t>(k.count);
  return memcmp(k.values, k.published_values, 4 * n) == 0 && memcmp(k.status, k.published_status, 4 * n) == 0;
}

void judge_channels(Scanner& s, int kind, int first, PassCounters& counters) {
  Acquisition& a = acquisition(s);
  KindState& k = a.kinds[kind];
  const bool inputs = !first && kind != KIND_AO && kind != KIND_DO && k.values && k.published_values && k.last_reported;
  InputArrays arrays{k.published_status,
                     k.published_values,
                     k.status,
                     k.values,
                     k.last_reported,
                     k.quiet_limit.get(),
                     k.unsettled.get(),
                     {},
                     k.input_type_bit.get(),
                     k.sig_marks.get(),
                     s.suppress_alarms != 0,
                     s.warning_adjustment_set != 0};
  bool limits = true;
  for (int which = 0; which < LIMIT_COUNT; ++which) {
    arrays.limit[which] = k.input_limit[which].get();
    limits = limits && arrays.limit[which];
  }
  const bool quiet_arrays =
      arrays.quiet_limit && arrays.unsettled && arrays.type_bit && k.values && k.published_values && k.last_reported;
  const int n = k.count;
  const bool quiet = inputs && quiet_arrays;
  const bool short_inputs = quiet && limits && arrays.type_bit && arrays.sig_marks;
  OffRun* const runs = k.off_runs.get();
  const int run_count = runs ? k.off_run_count : 0;
  for (int r = 0; r < run_count; ++r) runs[r].skipped = false;
  if (quiet && nothing_to_judge(s, kind, first)) return;
  // Otherwise blocks whose channels are settled and unchanged are left as
  // they are; the others are judged by the short path, and what it leaves
  // by the full judging, in channel order (only the full judging sends).
  // A run of channels that are off, all settled, whose readings and status
  // words are the published ones, is what those blocks would be: left alone.
  // It is neither judged nor published (publish_rows).
  int run = 0;
  int marked_end = 0;  // the significant-change marks lie before it
  BlockSums sums;
  for (int i = 0; i < n;) {
    int end = i + kQuietBlock < n ? i + kQuietBlock : n;
    if (run < run_count && i == runs[run].begin) {
      const OffRun& off = runs[run];
      const size_t bytes = 4 * static_cast<size_t>(off.end - off.begin);
      if (quiet && k.off_settled && memcmp(k.values + i, k.published_values + i, bytes) == 0 &&
          memcmp(k.status + i, k.published_status + i, bytes) == 0) {
        runs[run++].skipped = true;
        i = off.end;
        continue;
      }
      ++run;
    }
    if (run < run_count && runs[run].begin > i && runs[run].begin < end) end = runs[run].begin;
    const int begin = i;
    i = end;
    if (quiet && !block_changed(arrays, begin, end)) continue;
    if (short_inputs) marked_end = end;
    uint64_t left = short_inputs ? judge_inputs(arrays, begin, end, sums) : ~uint64_t{0};
    for (; left != 0; left &= left - 1) {
      const int j = begin + __builtin_ctzll(left);
      if (j >= end) break;
      judge_one(s, a, kind, j, first, counters);
      if (!quiet_arrays) continue;
      const uint32_t now = !settled(arrays, j);
      k.unsettled_count += static_cast<int>(now) - static_cast<int>(arrays.unsettled[j]);
      arrays.unsettled[j] = now;
    }
  }
  // Every channel was judged or settled already: the runs' channels too.
  if (quiet_arrays) k.off_settled = true;
  if (short_inputs) {
    counters.alarms += sums.alarms;
    counters.unacknowledged += sums.unacknowledged;
    k.unsettled_count += sums.unsettled;
    for (int type = 0; type < KIND_COUNT; ++type)
      if (sums.changed_types & (1u << type)) a.changed[type] = 1;
    dm_CountSigChanges(arrays.sig_marks, marked_end);
    memset(arrays.sig_marks, 0, static_cast<size_t>(marked_end) / 8 + 1);
  }
}

InputLimits make_input_limits(const ChanRecord& record) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const ChanRecordAnalog& r = record.a;
  const uint32_t f = r.Flags;
  InputLimits l{};
  const bool enabled = f & DM_AF_ENABLE;
  l.type_bit = !enabled || r.Type > DM_CHAN_CI  ? INPUT_OFF
               : analogue_type(r.Type)          ? 1u << r.Type
               : r.Type == DM_CHAN_DI           ? INPUT_DIGITAL
                                                : 0u;
  l.limit[LIMIT_SIG_CHANGE] =
      (f & DM_AF_SIG_CHANGE_ENABLE) ? std::fabs(r.SigChangeValue) : std::numeric_limits<float>::quiet_NaN();
  // The limits judge_warning, judge_alarm and judge_analogue_event compare
  // a valid reading with while nothing is active (the deadbands hold only an
  // active state). A NaN limit is never reached, and fmin / fmax pass it by.
  const bool high = f & DM_AF_HIGH_ALARM_ENABLE, low = f & DM_AF_LOW_ALARM_ENABLE;
  const bool events = f & DM_AF_EVENT_ENABLE;
  float band_high = kInf, band_low = -kInf;
  if (high) band_high = std::fmin(band_high, r.HighAlarmLimit);
  if (high && (f & DM_AF_HIGH_WARNING_ENABLE)) band_high = std::fmin(band_high, r.HighWarningLimit);
  if (events) band_high = std::fmin(band_high, r.HighEventLimit);
  if (low) band_low = std::fmax(band_low, r.LowAlarmLimit);
  if (low && (f & DM_AF_LOW_WARNING_ENABLE)) band_low = std::fmax(band_low, r.LowWarningLimit);
  if (events) band_low = std::fmax(band_low, r.LowEventLimit);
  l.limit[LIMIT_BAND_LOW] = band_low;
  l.limit[LIMIT_BAND_HIGH] = band_high;
  return l;
}

void evaluate_adjusted_alarm(Scanner& s, int kind, int i) {
  Acquisition& a = acquisition(s);
  KindState& k = a.kinds[kind];
  if (!k.values || !k.alarm_work[0]) return;
  Judged c{s, a, k, kind, i, 0, k.records[i], k.published_status[i], k.status[i], k.values[i], true, true};
  judge_adjusted(c);
  k.status[i] = c.n;
}
