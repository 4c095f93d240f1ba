// The alarm batch: the event table's lock around a table's changes, the
// event and significant-change counts per logger, and at its end the logger
// signals and the change notice to the derived-value processor.
#include "alarm_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "dm/alarms.h"
#include "dm/platform.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "process_caches.h"
#include "table_registry.h"
#include "kept_mailslot.h"

namespace dm::alarms {

namespace {

thread_local Batch t_batch;

// The logger table, attached once per process (again when the table list
// was made afresh); a server without one has no loggers to tell.
void* logger_table() {
  static std::mutex lock;
  static void* table = nullptr;
  static bool asked = false;
  static uint64_t rebinds = 0;
  std::lock_guard<std::mutex> l(lock);
  if (!asked || rebinds != dm::tables::rebinds()) {
    asked = true;
    rebinds = dm::tables::rebinds();
    void* t = dm_OpenSharedTable("dm_loggers");
    table = t && static_cast<const TableHeader*>(t)->data_size >= 4 ? t : nullptr;
  }
  return table;
}

int logger_count(void* table) {
  if (!table) return 0;
  const auto* h = static_cast<const TableHeader*>(table);
  int32_t n;
  memcpy(&n, dm_TableData(table), 4);
  int64_t fit = (int64_t{h->data_size} - 4) / static_cast<int64_t>(sizeof(LoggerRecord));
  if (n < 0) return 0;
  return static_cast<int>(n > fit ? fit : n);
}

LoggerRecord* logger_at(void* table, int k) {
  return reinterpret_cast<LoggerRecord*>(dm_TableData(table) + 4 + sizeof(LoggerRecord) * static_cast<size_t>(k));
}

// The derived-value processor's mailslot, looked for once per process: when
// DERIVED exists and runs, up to 10 attempts 100 ms apart (it may still be
// creating its mailslot).
std::mutex g_derived_lock;
bool g_derived_looked = false;
int g_derived_fd = -1;

int open_derived() {
  const ProcessorRecord* p = dm_FindProcessor("DERIVED");
  if (!p || !p->Enabled) return -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) {
      timespec pause{0, 100 * 1000 * 1000};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    int fd = dm_MailslotOpen("derived");
    if (fd >= 0) return fd;
  }
  dm_ReportEvent(DM_EVENT_MAILSLOT,
                 "The mailslot \"derived\" cannot be opened: no change notices are sent to the derived-value processor");
  return -1;
}

// Writes the notice; the caller holds g_derived_lock. 0 (also when there is
// no derived-value processor to tell), -1 when the write failed.
int send_derived(const char prefix[2]) {
  if (!g_derived_looked) {
    g_derived_looked = true;
    g_derived_fd = open_derived();
  }
  if (g_derived_fd < 0) return 0;
  return send_kept(&g_derived_fd, "derived", prefix, 2) == 2 ? 0 : -1;
}

}  // namespace

void forget_derived_writer() {
  std::lock_guard<std::mutex> l(g_derived_lock);
  if (g_derived_fd >= 0) close(g_derived_fd);
  g_derived_fd = -1;
  g_derived_looked = false;
}

Batch& batch() { return t_batch; }

Batch* batch_for(int channel) {
  Batch& b = t_batch;
  if (!b.open || channel < 0 || channel >= b.channels) {
    errno = EINVAL;
    return nullptr;
  }
  return &b;
}

}  // namespace dm::alarms

using dm::alarms::Batch;

int dm_BeginAlarmBatch(const ValueTableData* table) {
  Batch& b = dm::alarms::batch();
  if (!table) {
    errno = EINVAL;
    return -1;
  }
  if (b.open) {
    errno = EBUSY;
    return -1;
  }
  char prefix[3] = {table->Prefix[0], table->Prefix[1], 0};
  void* event = dm_EventTable(prefix);
  if (!event) return -1;
  if (dm_LockTable(event) != 0) return -1;
  const auto* h = static_cast<const TableHeader*>(event);
  b.event_table = event;
  memcpy(b.prefix, table->Prefix, 2);
  b.channels = table->Channels;
  b.bitmap_bytes = static_cast<size_t>(table->Channels) / 8;
  b.bitmaps = b.bitmap_bytes ? h->data_size / b.bitmap_bytes : 0;
  b.event = dm_TableData(event);
  void* loggers = dm::alarms::logger_table();
  int n = dm::alarms::logger_count(loggers);
  // Logger k is marked by bitmap k: loggers without a bitmap record nothing.
  if (b.bitmaps == 0)
    n = 0;
  else if (static_cast<size_t>(n) > b.bitmaps - 1)
    n = static_cast<int>(b.bitmaps - 1);
  b.loggers = n;
  if (b.net.size() < static_cast<size_t>(n)) {
    b.net.resize(static_cast<size_t>(n));
    b.sig.resize(static_cast<size_t>(n));
  }
  std::fill(b.net.begin(), b.net.begin() + n, 0);
  std::fill(b.sig.begin(), b.sig.begin() + n, 0);
  b.derived_changes = 0;
  b.queued = false;
  b.waiting = 0;
  b.send_failed = 0;
  b.open = true;
  return 0;
}

int dm_BeginAlarmBatchQueued(const ValueTableData* table) {
  if (dm_BeginAlarmBatch(table) != 0) return -1;
  Batch& b = dm::alarms::batch();
  if (!b.messages) b.messages.reset(new (std::nothrow) AlarmMessage[dm::alarms::kQueuedMessages]);
  if (!b.messages) return 0;  // without room the messages are sent one by one
  const ProcessorRecord* alarm = dm_FindProcessor("ALARM");
  b.queued = true;
  b.alarm_running = alarm && alarm->Enabled;
  return 0;
}

int dm_EndAlarmBatch() {
  Batch& b = dm::alarms::batch();
  if (!b.open) {
    errno = EINVAL;
    return -1;
  }
  if (b.queued) dm::alarms::send_waiting(b);
  void* loggers = dm::alarms::logger_table();
  for (int k = 0; k < b.loggers; ++k) {
    const size_t kk = static_cast<size_t>(k);
    if (b.net[kk] == 0 && b.sig[kk] == 0) continue;
    const LoggerRecord* r = dm::alarms::logger_at(loggers, k);
    if (r->Active && r->ProcessId > 0) {
      uint32_t code = static_cast<uint32_t>(DM_SIGNAL_LOGGER_BASE + b.net[kk]);
      if (b.sig[kk] != 0) code += DM_SIGNAL_LOGGER_SIGCHANGE;
      dm_SendSignal(r->ProcessId, static_cast<int32_t>(code));
    }
    b.net[kk] = b.sig[kk] = 0;
  }
  dm_UnlockTable(b.event_table);
  int result = 0;
  if (b.derived_changes != 0) {
    std::lock_guard<std::mutex> l(dm::alarms::g_derived_lock);
    result = dm::alarms::send_derived(b.prefix);
  }
  b.derived_changes = 0;
  if (b.queued && b.send_failed) {
    errno = b.send_failed;
    result = -1;
  }
  b.queued = false;
  b.open = false;
  b.event_table = nullptr;
  return result;
}

namespace {

int count_event(int channel, int step) {
  Batch* b = dm::alarms::batch_for(channel);
  if (!b) return -1;
  if (b->marked(0, channel)) ++b->derived_changes;
  for (int k = 0; k < b->loggers; ++k)
    if (b->marked(static_cast<size_t>(k) + 1, channel)) b->net[static_cast<size_t>(k)] += step;
  return 0;
}

}  // namespace

int dm_CountEventOn(int channel) { return count_event(channel, 1); }
int dm_CountEventOff(int channel) { return count_event(channel, -1); }

int dm_CountSigChange(int channel) {
  Batch* b = dm::alarms::batch_for(channel);
  if (!b) return -1;
  for (int k = 0; k < b->loggers; ++k)
    if (b->marked(static_cast<size_t>(k) + 1, channel)) ++b->sig[static_cast<size_t>(k)];
  return 0;
}

int dm_CountSigChanges(const uint8_t* marks, int channels) {
  Batch& b = dm::alarms::batch();
  if (!b.open || channels < 0 || channels > b.channels || (!marks && channels > 0)) {
    errno = EINVAL;
    return -1;
  }
  // Whole bytes of the marks, then the first channels % 8 bits of the next;
  // channels past the event table's whole bytes are never recorded.
  size_t bytes = static_cast<size_t>(channels) / 8;
  const unsigned rest = static_cast<unsigned>(channels) % 8;
  const uint8_t last_mask = static_cast<uint8_t>(0xFF00u >> rest);
  const bool partial = rest != 0 && bytes < b.bitmap_bytes;
  if (bytes > b.bitmap_bytes) bytes = b.bitmap_bytes;
  for (int k = 0; k < b.loggers; ++k) {
    const uint8_t* recorded = b.event + (static_cast<size_t>(k) + 1) * b.bitmap_bytes;
    int32_t n = 0;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
      uint64_t m, r;
      memcpy(&m, marks + i, 8);
      memcpy(&r, recorded + i, 8);
      n += __builtin_popcountll(m & r);
    }
    for (; i < bytes; ++i) n += __builtin_popcount(static_cast<unsigned>(marks[i] & recorded[i]));
    if (partial) n += __builtin_popcount(static_cast<unsigned>(marks[bytes] & recorded[bytes] & last_mask));
    b.sig[static_cast<size_t>(k)] += n;
  }
  return 0;
}
