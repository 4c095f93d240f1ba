// The output writers: values and states of AO and DO channels, their status
// words judged against the channel records, and the alarm, warning and
// event publication of tables with alarm processing.
#include "dm/value_writers.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "alarm_batch.h"
#include "dm/alarms.h"
#include "dm/chanrecord.h"
#include "dm/paths.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "table_registry.h"

namespace {

enum class Mode {
  kChanged,  // dm_WriteAnalogs, dm_WriteDigitals
  kForced,   // dm_Write...Forced
  kValues,   // dm_WriteAnalogValues
};

// The names the messages carry, asked once per process.
struct Names {
  char computer[16];
  char user[33];
};

const Names& names() {
  static Names n;
  static std::once_flag once;
  std::call_once(once, [] {
    snprintf(n.computer, sizeof n.computer, "%s", dm_GetComputerName());
    snprintf(n.user, sizeof n.user, "%s", dm_GetUserName());
  });
  return n;
}

// Value and configuration tables by prefix. Tables are never unmapped, so
// the pointers are kept; a fixed list keeps repeated calls free of the name
// building of a lookup.
struct Tables {
  char prefix[2];
  void* value;
  void* conf;
};
std::mutex g_tables_lock;
Tables g_tables[32];
int g_table_count = 0;
uint64_t g_tables_rebinds = 0;  // of the table list when the list was filled

int find_tables(const char* prefix, Tables* out) {
  if (!prefix || !prefix[0] || !prefix[1]) {
    errno = EINVAL;
    return -1;
  }
  char p[3] = {static_cast<char>(toupper(static_cast<unsigned char>(prefix[0]))),
               static_cast<char>(toupper(static_cast<unsigned char>(prefix[1]))), 0};
  {
    std::lock_guard<std::mutex> l(g_tables_lock);
    // A table made afresh under its name: look every prefix up again.
    if (g_tables_rebinds != dm::tables::rebinds()) {
      g_table_count = 0;
      g_tables_rebinds = dm::tables::rebinds();
    }
    for (int i = 0; i < g_table_count; ++i)
      if (g_tables[i].prefix[0] == p[0] && g_tables[i].prefix[1] == p[1]) {
        *out = g_tables[i];
        return 0;
      }
  }
  Tables t{{p[0], p[1]}, dm_ValueTable(p), dm_ConfTable(p)};
  if (!t.value || !t.conf) return -1;
  std::lock_guard<std::mutex> l(g_tables_lock);
  if (g_table_count < static_cast<int>(sizeof g_tables / sizeof g_tables[0])) g_tables[g_table_count++] = t;
  *out = t;
  return 0;
}

// The parts of a value table a writer touches.
struct ValueArea {
  ValueTableData* head;
  uint8_t* status;  // ChanStatus[n]
  uint8_t* values;  // ChanValue[n], 8-byte tables only
  uint8_t* detail;  // detail entries[n]
  const uint8_t* records;
};

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
float bits_to_float(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
uint32_t float_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Checks the call against the tables; -1/EINVAL changes nothing.
int check(const Tables& t, int first, int last, const void* input, bool analog, ValueArea* area) {
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(t.value));
  const int n = head->Channels;
  const auto* conf = static_cast<const TableHeader*>(t.conf);
  if (!input || first < 1 || last < first || last > n || (analog && head->BytesPerChannel < 8) ||
      uint64_t{conf->data_size} < uint64_t(n) * DM_CHAN_RECORD_SIZE) {
    errno = EINVAL;
    return -1;
  }
  uint8_t* data = dm_TableData(t.value);
  const size_t count = static_cast<size_t>(n);
  area->head = head;
  area->status = data + sizeof(ValueTableData);
  area->values = data + sizeof(ValueTableData) + 4 * count;
  area->detail = data + sizeof(ValueTableData) + head->BytesPerChannel * count;
  area->records = dm_TableData(t.conf);
  return 0;
}

const ChanRecord& record(const ValueArea& a, int i) {
  return *reinterpret_cast<const ChanRecord*>(a.records + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i));
}

// Whether the owner of the table asks the writers to fill the detail entries
// (a processor with its detail flag).
bool owner_wants_detail(const char* prefix) {
  int index = dm_TableIndex(prefix);
  if (index < 0 || index >= dm_ProcessorCount()) return false;
  return dm_ProcessorAt(index)->DetailFlag != 0;
}

// Counts an event change: off for the old state, on for the new one.
void count_event(int i, uint32_t s, uint32_t t, bool side_counts) {
  const bool changed =
      ((s ^ t) & DM_ST_EVENT) || (side_counts && (s & t & DM_ST_EVENT) && ((s ^ t) & DM_ST_EVENT_HIGH));
  if (!changed) return;
  if (s & DM_ST_EVENT) dm_CountEventOff(i);
  if (t & DM_ST_EVENT) dm_CountEventOn(i);
}

// The new status of analog output channel i (0-based) for the value v, with
// the messages and counts of its changes.
uint32_t judge_analog(int i, uint32_t s, float v0, float v, const ChanRecordAnalog& r, Mode mode, const Names& who) {
  const uint32_t f = r.Flags;
  const bool enable = f & DM_AF_ENABLE;
  const bool high_alarm = f & DM_AF_HIGH_ALARM_ENABLE, low_alarm = f & DM_AF_LOW_ALARM_ENABLE;
  const bool high_warning = f & DM_AF_HIGH_WARNING_ENABLE, low_warning = f & DM_AF_LOW_WARNING_ENABLE;
  const bool values_mode = mode == Mode::kValues;

  uint32_t t = s | DM_ST_OUTPUT;
  if (enable || values_mode)
    t &= ~DM_ST_INVALID;
  else
    t |= DM_ST_INVALID;

  // Significant change.
  if (enable && (f & DM_AF_SIG_CHANGE_ENABLE) && (values_mode || !(s & DM_ST_INVALID)) &&
      std::fabs(v0 - v) >= std::fabs(r.SigChangeValue)) {
    t |= DM_ST_SIGCHANGE;
    dm_CountSigChange(i);
  } else {
    t &= ~DM_ST_SIGCHANGE;
  }

  // Warning, with the alarm deadband's width as its hysteresis.
  const bool had_high_warning = (s & DM_ST_WARNING) && (s & DM_ST_WARNING_HIGH);
  const bool had_low_warning = (s & DM_ST_WARNING) && !(s & DM_ST_WARNING_HIGH);
  if (!enable || !(high_warning || low_warning)) {
    t &= ~DM_ST_WARNING;
  } else if (high_warning && high_alarm &&
             (v >= r.HighWarningLimit ||
              ((f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE) && had_high_warning &&
               v >= r.HighWarningLimit - (r.HighAlarmLimit - r.HighAlarmDeadband)))) {
    t |= DM_ST_WARNING | DM_ST_WARNING_HIGH;
  } else if (low_warning && low_alarm &&
             (v <= r.LowWarningLimit ||
              ((f & DM_AF_LOW_ALARM_DEADBAND_ENABLE) && had_low_warning &&
               v <= r.LowWarningLimit + (r.LowAlarmDeadband - r.LowAlarmLimit)))) {
    t = (t | DM_ST_WARNING) & ~DM_ST_WARNING_HIGH;
  } else {
    t &= ~DM_ST_WARNING;
  }
  if ((t & DM_ST_WARNING) && (!(s & DM_ST_WARNING) || ((s ^ t) & DM_ST_WARNING_HIGH)))
    dm_PostWarning(i, t, (t & DM_ST_WARNING_HIGH) ? r.HighAlarmPriority : r.LowAlarmPriority, who.computer, who.user,
                   &v);
  else if ((s & DM_ST_WARNING) && !(t & DM_ST_WARNING))
    dm_PostWarningClear(i, t, who.computer, who.user, &v);

  // Alarm. The deadband holds an alarm of its side until the value is back
  // beyond it; the statistics writer holds only confirmed alarms.
  const bool hold_high = values_mode ? (s & DM_ST_ALARM_HIGH) && (s & DM_ST_CONFIRMED)
                                     : (s & DM_ST_ALARM) && (s & DM_ST_ALARM_HIGH);
  const bool hold_low = values_mode ? (s & DM_ST_CONFIRMED) && !(s & DM_ST_ALARM_HIGH)
                                    : (s & DM_ST_ALARM) && !(s & DM_ST_ALARM_HIGH);
  if (!enable || !(high_alarm || low_alarm)) {
    t &= ~(DM_ST_ALARM | DM_ST_NODELAY | DM_ST_CONFIRMED);
  } else if (high_alarm && (v >= r.HighAlarmLimit ||
                            ((f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE) && hold_high && v >= r.HighAlarmDeadband))) {
    t |= DM_ST_ALARM | DM_ST_ALARM_HIGH;
  } else {
    t &= ~(DM_ST_ALARM | DM_ST_CONFIRMED);
    if (low_alarm && (v <= r.LowAlarmLimit ||
                      ((f & DM_AF_LOW_ALARM_DEADBAND_ENABLE) && hold_low && v <= r.LowAlarmDeadband)))
      t = ((t | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH) | (s & DM_ST_CONFIRMED);
  }
  if ((t & DM_ST_ALARM) && (!(s & DM_ST_ALARM) || ((s ^ t) & DM_ST_ALARM_HIGH))) {
    const bool high = t & DM_ST_ALARM_HIGH;
    const int delay = high ? r.HighAlarmDelay : r.LowAlarmDelay;
    t = delay == 0 ? t | DM_ST_CONFIRMED : t & ~DM_ST_CONFIRMED;
    const int common = (f & (high ? DM_AF_HIGH_ALARM_DRIVE_COMMON : DM_AF_LOW_ALARM_DRIVE_COMMON)) ? 1 : 0;
    dm_PostAlarm(i, t, common, high ? r.HighAlarmPriority : r.LowAlarmPriority, delay, who.computer, who.user, &v);
    if (delay == 0) t |= DM_ST_NODELAY;
  } else if ((s & DM_ST_ALARM) && !(t & DM_ST_ALARM)) {
    dm_PostAlarmClear(i, s, who.computer, who.user, &v);
  }

  // Event.
  if (enable && (f & DM_AF_EVENT_ENABLE)) {
    if (v >= r.HighEventLimit)
      t |= DM_ST_EVENT | DM_ST_EVENT_HIGH;
    else if (v > r.LowEventLimit)
      t &= ~DM_ST_EVENT;
    else
      t = (t | DM_ST_EVENT) & ~DM_ST_EVENT_HIGH;
  } else {
    t &= ~DM_ST_EVENT;
  }
  count_event(i, s, t, !values_mode);
  return t;
}

// The new status of digital output channel i for the state.
uint32_t judge_digital(int i, uint32_t s, bool state, const ChanRecordDigital& r, const Names& who) {
  const uint32_t f = r.Flags;
  const bool enable = f & DM_DF_ENABLE;
  uint32_t t = s & ~(DM_ST_OUTPUT | DM_ST_INVALID);
  if (!enable) t |= DM_ST_INVALID;
  const float value = state ? 1.0f : 0.0f;

  if (enable && (f & DM_DF_ALARM_ENABLE) && state == ((f & DM_DF_ALARM_STATE) != 0))
    t = state ? t | DM_ST_ALARM | DM_ST_ALARM_HIGH : (t | DM_ST_ALARM) & ~DM_ST_ALARM_HIGH;
  else
    t &= ~(DM_ST_ALARM | DM_ST_OUTPUT | DM_ST_CONFIRMED);
  if ((t & DM_ST_ALARM) && (!(s & DM_ST_ALARM) || ((s ^ t) & DM_ST_ALARM_HIGH))) {
    t = r.AlarmDelay == 0 ? t | DM_ST_CONFIRMED : t & ~DM_ST_CONFIRMED;
    dm_PostAlarm(i, t, (f & DM_DF_ALARM_DRIVE_COMMON) ? 1 : 0, r.AlarmPriority, r.AlarmDelay, who.computer, who.user,
                 &value);
    if (r.AlarmDelay == 0) t |= DM_ST_NODELAY;
  } else if ((s & DM_ST_ALARM) && !(t & DM_ST_ALARM)) {
    dm_PostAlarmClear(i, s, who.computer, who.user, &value);
  }

  if (enable && (f & DM_DF_EVENT_ENABLE) && state == ((f & DM_DF_EVENT_STATE) != 0))
    t = state ? t | DM_ST_EVENT | DM_ST_EVENT_HIGH : (t | DM_ST_EVENT) & ~DM_ST_EVENT_HIGH;
  else
    t &= ~DM_ST_EVENT;
  count_event(i, s, t, true);
  return state ? t | DM_ST_SIGCHANGE : t & ~DM_ST_SIGCHANGE;
}

// A thread that is inside a batch of its own cannot publish a second
// table's changes: the call is refused before anything changes, and the
// table unlocked.
bool busy(void* table) {
  if (!dm::alarms::batch().open) return false;
  dm_UnlockTable(table);
  errno = EBUSY;
  return true;
}

// Opens the table's publication: its change count and the alarm batch.
// Whether a batch was begun (a table without an event table has none).
bool begin(void* table, ValueTableData* head) {
  dm_TouchTable(table);
  return dm_BeginAlarmBatch(head) == 0;
}

// Closes the publication: the batch and the subscribers with alarm
// processing, else signal 305 to an owner that is another process.
void finish(void* table, const char* prefix, bool processing, bool batch, Mode mode) {
  if (processing) {
    if (batch) dm_EndAlarmBatch();
    if (mode == Mode::kValues)
      dm_NotifyTableExcept(table, static_cast<int>(getpid()));
    else
      dm_NotifyTable(table, 0);
  } else if (mode != Mode::kValues) {
    int owner = dm_TableOwnerPid(prefix);
    if (owner != 0 && owner != static_cast<int>(getpid())) dm_SendSignal(owner, DM_SIGNAL_VALUES_WRITTEN);
  }
}

int write_analog(const char* prefix, int first, int last, const float* in, Mode mode) {
  Tables t;
  if (find_tables(prefix, &t) != 0) return -1;
  if (dm_LockTable(t.value) != 0) return -1;
  ValueArea a;
  if (check(t, first, last, in, true, &a) != 0 ||
      (mode != Mode::kValues && a.head->BytesPerChannel != 8)) {
    dm_UnlockTable(t.value);
    errno = EINVAL;
    return -1;
  }
  char name[3] = {t.prefix[0], t.prefix[1], 0};
  const bool processing = dm_TableHasAlarmProcessing(name);
  const bool detail = owner_wants_detail(name);
  if (processing && busy(t.value)) return -1;
  const Names& who = names();
  const bool batch = processing && begin(t.value, a.head);
  for (int ch = first; ch <= last; ++ch) {
    const int i = ch - 1;
    const ChanRecordAnalog& r = record(a, i).a;
    if (r.Type != DM_CHAN_AO) continue;
    uint8_t* status = a.status + 4 * static_cast<size_t>(i);
    uint8_t* value = a.values + 4 * static_cast<size_t>(i);
    const uint32_t s = load32(status);
    const uint32_t old_bits = load32(value);
    const float v = in[ch - first];
    // Unchanged means the same bits: a NaN written again is no change.
    if (mode == Mode::kChanged && (r.Flags & DM_AF_ENABLE) && !(s & DM_ST_INVALID) && float_bits(v) == old_bits)
      continue;
    if (processing && (mode != Mode::kChanged || !(s & DM_ST_INVALID)))
      store32(status, judge_analog(i, s, bits_to_float(old_bits), v, r, mode, who));
    store32(value, float_bits(v));
    if (detail) {
      auto* d = reinterpret_cast<ValueDetail*>(a.detail + DM_VALUE_DETAIL_SIZE * static_cast<size_t>(i));
      d->kind = 4;
      d->value = v;
    }
  }
  finish(t.value, name, processing, batch, mode);
  dm_UnlockTable(t.value);
  return 0;
}

int write_digital(const char* prefix, int first, int last, const uint32_t* in, Mode mode) {
  Tables t;
  if (find_tables(prefix, &t) != 0) return -1;
  if (dm_LockTable(t.value) != 0) return -1;
  ValueArea a;
  if (check(t, first, last, in, false, &a) != 0) {
    dm_UnlockTable(t.value);
    errno = EINVAL;
    return -1;
  }
  char name[3] = {t.prefix[0], t.prefix[1], 0};
  const bool processing = dm_TableHasAlarmProcessing(name);
  if (processing && busy(t.value)) return -1;
  const Names& who = names();
  const bool batch = processing && begin(t.value, a.head);
  for (int ch = first; ch <= last; ++ch) {
    const int i = ch - 1;
    const ChanRecordDigital& r = record(a, i).d;
    if (r.Type != DM_CHAN_DO) continue;
    uint8_t* status = a.status + 4 * static_cast<size_t>(i);
    const uint32_t s = load32(status);
    const bool state = in[ch - first] & 1u;
    if (mode == Mode::kChanged && (r.Flags & DM_DF_ENABLE) && !(s & DM_ST_INVALID) &&
        state == ((s & DM_ST_SIGCHANGE) != 0))
      continue;
    uint32_t t_new;
    if (processing && (mode != Mode::kChanged || !(s & DM_ST_INVALID)))
      t_new = judge_digital(i, s, state, r, who);
    else
      t_new = state ? s | DM_ST_SIGCHANGE : s & ~DM_ST_SIGCHANGE;
    store32(status, t_new);
  }
  finish(t.value, name, processing, batch, mode);
  dm_UnlockTable(t.value);
  return 0;
}

}  // namespace

int dm_WriteAnalogs(const char* prefix, int first, int last, const float* values) {
  return write_analog(prefix, first, last, values, Mode::kChanged);
}

int dm_WriteAnalogsForced(const char* prefix, int first, int last, const float* values) {
  return write_analog(prefix, first, last, values, Mode::kForced);
}

int dm_WriteAnalogValues(const char* prefix, int first, int last, const float* values) {
  return write_analog(prefix, first, last, values, Mode::kValues);
}

int dm_WriteDigitals(const char* prefix, int first, int last, const uint32_t* states) {
  return write_digital(prefix, first, last, states, Mode::kChanged);
}

int dm_WriteDigitalsForced(const char* prefix, int first, int last, const uint32_t* states) {
  return write_digital(prefix, first, last, states, Mode::kForced);
}
