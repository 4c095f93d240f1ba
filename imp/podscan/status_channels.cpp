// The driver status table: set-up of its rows, counting, publication and
// shutdown.
#include "status_channels.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>

#include "dm/chanrecord.h"
#include "dm/extension.h"
#include "dm/text.h"
#include "dm/value_writers.h"

namespace {

constexpr int kRow = STATUS_CHANNELS_PER_ROW;
constexpr uint32_t kStatusOutput = 1u << 7;

struct ChannelText {
  const char* suffix;
  const char* description;
  const char* units;  // digital: high state text
  const char* low;    // digital: low state text
  uint8_t type;
};

const ChannelText kChannels[kRow] = {
    {"ST", "STATUS", "ENABLED", "DISABLED", DM_CHAN_DO},
    {"RS", "RESET COUNTS", "RESET", "NORESET", DM_CHAN_DO},
    {"RB", "RECEIVE BYTES", "BYTES", nullptr, DM_CHAN_AO},
    {"RP", "RECEIVE PACKETS", "PACKETS", nullptr, DM_CHAN_AO},
    {"RT", "RECEIVE TIMEOUTS", "TIMEOUTS", nullptr, DM_CHAN_AO},
    {"RE", "RECEIVE COMM ERRORS", "ERRORS", nullptr, DM_CHAN_AO},
    {"RC", "RECEIVE CRC ERRORS", "ERRORS", nullptr, DM_CHAN_AO},
    {"TB", "TRANSMIT BYTES", "BYTES", nullptr, DM_CHAN_AO},
    {"TP", "TRANSMIT PACKETS", "PACKETS", nullptr, DM_CHAN_AO},
    {"TE", "TRANSMIT ERRORS", "ERRORS", nullptr, DM_CHAN_AO},
};
// Channel 7 of the IMP rows of an IMP device.
const ChannelText kScanRate = {"SCANRATE", "SCAN INTERVAL", "MS", nullptr, DM_CHAN_AO};

struct StatusChannels {
  bool active = false;
  bool first = true;       // the next publication writes everything
  bool imp_device = false;  // IMP rows carry the scan interval on channel 7
  char prefix[3] = {0, 0, 0};
  char port[20] = {0};
  int rows = 0;
  void* value_table = nullptr;
  void* conf_table = nullptr;
  // rows * 10 entries each.
  std::unique_ptr<uint32_t[]> counters;
  std::unique_ptr<uint32_t[]> status;
  std::unique_ptr<float[]> values;
  // What the last successful publication wrote.
  std::unique_ptr<uint32_t[]> shown_status;
  std::unique_ptr<float[]> shown_values;
  // Per row: a module that did not answer its status question; sends to it
  // (the questions put again) leave its row not running, a reply ends it.
  std::unique_ptr<uint8_t[]> silent;
  // A pass's counts (status_batch_begin .. status_batch_end): the rows they
  // touched, published once at the end.
  int batch_depth = 0;
  bool batch_touched = false;
  std::unique_ptr<uint8_t[]> touched;
};

std::mutex g_lock;  // the arrays and the publication
StatusChannels g_status;

size_t channel_count() { return static_cast<size_t>(g_status.rows) * kRow; }

void release() {
  StatusChannels& s = g_status;
  s.active = false;
  s.rows = 0;
  s.port[0] = 0;
  s.counters.reset();
  s.status.reset();
  s.values.reset();
  s.shown_status.reset();
  s.shown_values.reset();
  s.touched.reset();
  s.batch_touched = false;
}

template <typename T>
std::unique_ptr<T[]> zeroed(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// A fixed-width text field: NUL-padded, no terminator when full.
void put_text(char* field, size_t width, const char* text) {
  size_t n = strnlen(text, width);
  memset(field, 0, width);
  memcpy(field, text, n);
}

// The tag or description of channel k of a row: "<T>_<a>_<s>",
// "<T>_<a>_<rrr>_<s>", "<T>_<rrr>_<s>" or "<T>_<s>".
void row_name(char* out, size_t size, const char* type, int device, int row, const char* s) {
  if (device != 0 && row == 0)
    snprintf(out, size, "%1.9s_%d_%s", type, device, s);
  else if (device != 0)
    snprintf(out, size, "%1.5s_%d_%03d_%s", type, device, row, s);
  else if (row != 0)
    snprintf(out, size, "%1.8s_%03d_%s", type, row, s);
  else
    snprintf(out, size, "%1.12s_%s", type, s);
}

void fill_record(ChanRecord* r, const char* type, int device, int row, int k) {
  const ChannelText& c = (k == STATUS_TB && row > 0 && g_status.imp_device) ? kScanRate : kChannels[k];
  memset(r, 0, sizeof *r);
  char text[80];
  row_name(text, sizeof text, type, device, row, c.suffix);
  dm_SetChanTag(r, text);
  row_name(text, sizeof text, type, device, row, c.description);
  dm_SetChanDescription(r, text);
  r->a.Type = c.type;
  r->a.Flags = DM_AF_ENABLE;  // the same bit in both layouts
  if (c.type == DM_CHAN_DO) {
    char high[64], low[64];
    if (g_status.port[0] && k == STATUS_ST) {
      snprintf(high, sizeof high, "%s %s", c.units, g_status.port);
      snprintf(low, sizeof low, "%s %s", c.low, g_status.port);
    } else {
      snprintf(high, sizeof high, "%s", c.units);
      snprintf(low, sizeof low, "%s", c.low);
    }
    put_text(r->d.HighStateText, sizeof r->d.HighStateText, high);
    put_text(r->d.LowStateText, sizeof r->d.LowStateText, low);
  } else {
    dm_SetChanUnits(r, c.units);
  }
}

// The status word and values of one row from its counters.
void refresh_row(int row) {
  StatusChannels& s = g_status;
  const size_t first = static_cast<size_t>(row) * kRow;
  const size_t st = first + STATUS_ST;
  s.status[st] = s.counters[st] != 0 ? s.status[st] | 1u : s.status[st] & ~1u;
  for (size_t i = first; i < first + kRow; ++i) s.values[i] = static_cast<float>(s.counters[i]);
}

// Whether the server switched any row's RS channel to "RESET".
bool reset_requested() {
  StatusChannels& s = g_status;
  const auto* head = reinterpret_cast<const ValueTableData*>(dm_TableData(s.value_table));
  const uint8_t* words = dm_TableData(s.value_table) + sizeof(ValueTableData);
  bool seen = false;
  dm_LockTable(s.value_table);
  for (int row = 0; row < s.rows && static_cast<size_t>(row) * kRow + STATUS_RS < head->Channels; ++row) {
    uint32_t rs;
    memcpy(&rs, words + 4 * (static_cast<size_t>(row) * kRow + STATUS_RS), 4);
    if (rs & 1u) seen = true;
  }
  dm_UnlockTable(s.value_table);
  return seen;
}

// Under g_lock: every row.
void publish_locked() {
  StatusChannels& s = g_status;
  if (!s.active) return;
  const size_t n = channel_count();
  dm_LockTable(s.conf_table);
  // The RS switches as the server left them.
  bool reset_seen = false;
  {
    auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(s.value_table));
    const uint8_t* words = dm_TableData(s.value_table) + sizeof(ValueTableData);
    dm_LockTable(s.value_table);
    for (int row = 0; row < s.rows && static_cast<size_t>(row) * kRow + STATUS_RS < head->Channels; ++row) {
      uint32_t rs;
      memcpy(&rs, words + 4 * (static_cast<size_t>(row) * kRow + STATUS_RS), 4);
      if (!(rs & 1u)) continue;
      reset_seen = true;
      for (int k = 0; k < kRow; ++k) s.counters[static_cast<size_t>(row) * kRow + k] = 0;
      s.status[static_cast<size_t>(row) * kRow + STATUS_RS] &= ~1u;
    }
    dm_UnlockTable(s.value_table);
  }
  for (int row = 0; row < s.rows; ++row) refresh_row(row);

  const int last = static_cast<int>(n);
  bool written = false;
  if (s.first) {
    written = dm_WriteDigitalsForced(s.prefix, 1, last, s.status.get()) == 0;
    written = dm_WriteAnalogsForced(s.prefix, 1, last, s.values.get()) == 0 && written;
    if (written) s.first = false;
  } else if (reset_seen || memcmp(s.status.get(), s.shown_status.get(), n * sizeof(uint32_t)) != 0 ||
             memcmp(s.values.get(), s.shown_values.get(), n * sizeof(float)) != 0) {
    written = dm_WriteDigitals(s.prefix, 1, last, s.status.get()) == 0;
    written = dm_WriteAnalogs(s.prefix, 1, last, s.values.get()) == 0 && written;
  }
  // A refused write (the table is busy) is tried again at the next
  // publication: what was shown stays as it was.
  if (written) {
    memcpy(s.shown_status.get(), s.status.get(), n * sizeof(uint32_t));
    memcpy(s.shown_values.get(), s.values.get(), n * sizeof(float));
  }
  dm_UnlockTable(s.conf_table);
}

// Under g_lock: what changed in one row. Its status words and values are
// written separately, each only when it changed.
void publish_row(int row) {
  StatusChannels& s = g_status;
  const size_t first = static_cast<size_t>(row) * kRow;
  const int channel = static_cast<int>(first) + 1;
  refresh_row(row);
  if (memcmp(&s.status[first], &s.shown_status[first], kRow * sizeof(uint32_t)) != 0 &&
      dm_WriteDigitals(s.prefix, channel, channel + kRow - 1, &s.status[first]) == 0)
    memcpy(&s.shown_status[first], &s.status[first], kRow * sizeof(uint32_t));
  if (memcmp(&s.values[first], &s.shown_values[first], kRow * sizeof(float)) != 0 &&
      dm_WriteAnalogs(s.prefix, channel, channel + kRow - 1, &s.values[first]) == 0)
    memcpy(&s.shown_values[first], &s.values[first], kRow * sizeof(float));
}

// Under g_lock: the publication after a count, which touched `row` (when
// the table has it) and the device row. Only those rows are compared and
// written, so a count costs the same whatever the size of the table; a
// pending first publication or a reset switch (checked on every row, one
// word each) publishes every row.
void publish_after_count(int row) {
  StatusChannels& s = g_status;
  if (!s.active) return;
  if (s.batch_depth > 0) {
    s.touched[0] = 1;
    if (row > 0 && row < s.rows) s.touched[row] = 1;
    s.batch_touched = true;
    return;
  }
  if (s.first || reset_requested()) {
    publish_locked();
    return;
  }
  dm_LockTable(s.conf_table);
  publish_row(0);
  if (row > 0 && row < s.rows) publish_row(row);
  dm_UnlockTable(s.conf_table);
}

}  // namespace

void setup_status_channels(const DeviceRecord& device, const char* prefix) {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  release();
  s.first = true;
  s.prefix[0] = prefix ? prefix[0] : 0;
  s.prefix[1] = s.prefix[0] ? prefix[1] : 0;
  s.prefix[2] = 0;

  char type[13] = {0};
  memcpy(type, device.DriverName, strnlen(device.DriverName, sizeof device.DriverName));
  dm_StrUpper(type, sizeof type - 1);
  s.imp_device = strncasecmp(type, "IMP", 3) == 0;

  // The extension library reads the device settings block.
  char port[20] = {0};
  char driver[sizeof device.DriverName + 1] = {0};
  memcpy(driver, device.DriverName, sizeof device.DriverName);
  if (dm_GetConfigPort(driver, device.Settings, port) == 0) memcpy(s.port, port, sizeof s.port - 1);

  if (!s.prefix[0] || !s.prefix[1]) return;
  s.value_table = dm_ValueTable(s.prefix);
  s.conf_table = dm_ConfTable(s.prefix);
  if (!s.value_table || !s.conf_table) return;
  const auto* head = reinterpret_cast<const ValueTableData*>(dm_TableData(s.value_table));
  if (head->BytesPerChannel != 8) return;
  const int rows = head->Channels / kRow;
  if (rows < 1) return;
  const size_t n = static_cast<size_t>(rows) * kRow;
  if (static_cast<const TableHeader*>(s.conf_table)->data_size < n * DM_CHAN_RECORD_SIZE) return;

  s.counters = zeroed<uint32_t>(n);
  s.status = zeroed<uint32_t>(n);
  s.values = zeroed<float>(n);
  s.shown_status = zeroed<uint32_t>(n);
  s.shown_values = zeroed<float>(n);
  s.silent = zeroed<uint8_t>(static_cast<size_t>(rows));
  s.touched = zeroed<uint8_t>(static_cast<size_t>(rows));
  s.batch_touched = false;
  if (!s.counters || !s.status || !s.values || !s.shown_status || !s.shown_values || !s.silent || !s.touched) {
    release();
    return;
  }
  s.rows = rows;

  dm_LockTable(s.conf_table);
  auto* records = reinterpret_cast<ChanRecord*>(dm_TableData(s.conf_table));
  for (int row = 0; row < rows; ++row) {
    for (int k = 0; k < kRow; ++k)
      fill_record(&records[static_cast<size_t>(row) * kRow + k], type, device.DeviceNumber, row, k);
    s.status[static_cast<size_t>(row) * kRow + STATUS_ST] |= kStatusOutput;
  }
  s.counters[STATUS_ST] = device.Running;
  dm_LockTable(s.value_table);
  reinterpret_cast<ValueTableData*>(dm_TableData(s.value_table))->ConfigTime = dm_Now();
  dm_UnlockTable(s.value_table);
  dm_NotifyTable(s.value_table, 0);
  dm_UnlockTable(s.conf_table);

  s.active = true;
  publish_locked();
}

void count_status(int address, int k, int amount) {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  if (!s.active || address < 0 || k < STATUS_RB || k > STATUS_TE || amount < 0) return;
  const uint32_t n = static_cast<uint32_t>(amount);
  // An IMP beyond the table's rows has no row of its own; the device row
  // counts all traffic all the same.
  if (address < s.rows) {
    const size_t row = static_cast<size_t>(address) * kRow;
    if (k == STATUS_RB || k == STATUS_RP) s.silent[address] = 0;
    if (!s.silent[address]) s.counters[row + STATUS_ST] = 1;
    if (!(k == STATUS_TB && address > 0 && s.imp_device)) s.counters[row + static_cast<size_t>(k)] += n;
  }
  // Traffic also shows the device row running again after its reset.
  s.counters[STATUS_ST] = 1;
  s.counters[static_cast<size_t>(k)] += n;
  publish_after_count(address);
}

void count_silent_module(int address) {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  if (!s.active || address < 1) return;
  if (address < s.rows) {
    const size_t row = static_cast<size_t>(address) * kRow;
    s.silent[address] = 1;
    s.counters[row + STATUS_ST] = 0;
    ++s.counters[row + STATUS_RT];
  }
  ++s.counters[STATUS_RT];
  publish_after_count(address);
}

void set_scan_interval(int address, int milliseconds) {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  if (!s.active || address < 1 || address >= s.rows || milliseconds < 0) return;
  s.counters[static_cast<size_t>(address) * kRow + STATUS_TB] = static_cast<uint32_t>(milliseconds);
  publish_after_count(address);
}

void status_batch_begin() {
  std::lock_guard<std::mutex> l(g_lock);
  ++g_status.batch_depth;
}

void status_batch_end() {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  if (s.batch_depth == 0 || --s.batch_depth > 0 || !s.batch_touched) return;
  s.batch_touched = false;
  if (!s.active) return;
  if (s.first || reset_requested()) {
    publish_locked();
  } else {
    dm_LockTable(s.conf_table);
    for (int row = 0; row < s.rows; ++row)
      if (s.touched[row]) publish_row(row);
    dm_UnlockTable(s.conf_table);
  }
  memset(s.touched.get(), 0, static_cast<size_t>(s.rows));
}

void publish_status_channels() {
  std::lock_guard<std::mutex> l(g_lock);
  publish_locked();
}

void shutdown_status_channels() {
  std::lock_guard<std::mutex> l(g_lock);
  StatusChannels& s = g_status;
  if (!s.active) return;
  for (int row = 0; row < s.rows; ++row) s.counters[static_cast<size_t>(row) * kRow + STATUS_ST] = 0;
  publish_locked();
  release();
}

bool status_channels_active() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_status.active;
}

int status_channel_rows() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_status.rows;
}
