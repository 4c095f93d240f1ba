// The table lock (named mutex plus owner and count in the header),
// touching, notification of subscribers and pending signals, and reading
// values under the lock.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dm/platform.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "table_registry.h"

namespace {

TableHeader* header(void* table) { return static_cast<TableHeader*>(table); }

// The process id, asked once per process (a fork child asks again); the
// server host locks tables from several threads.
std::atomic<pid_t> g_pid{0};
pid_t own_pid() {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, [] { g_pid = 0; }) == 0; }();
  (void)registered;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint16_t own_id() { return static_cast<uint16_t>(own_pid() & 0xFFFF); }

pthread_mutex_t* table_mutex(void* table) {
  dm::tables::Entry* e = dm::tables::find(table);
  if (!e) {
    errno = EINVAL;
    return nullptr;
  }
  if (!e->mutex) {
    // The mutex carries the name stored in the table's header.
    const TableHeader* h = header(table);
    if (h->name_offset >= e->length) {
      errno = EINVAL;
      return nullptr;
    }
    const char* name = static_cast<const char*>(table) + h->name_offset;
    size_t len = strnlen(name, e->length - h->name_offset);
    if (len == 0 || len > DM_TABLE_NAME_MAX || len == e->length - h->name_offset) {
      errno = EINVAL;
      return nullptr;
    }
    pthread_mutex_t* opened = dm_MutexOpen(std::string(name, len).c_str());
    pthread_mutex_t* expected = nullptr;
    if (opened) e->mutex.compare_exchange_strong(expected, opened);
  }
  return e->mutex.load();
}

}  // namespace

int dm_LockTable(void* table) {
  if (!table || header(table)->magic != DM_TABLE_MAGIC) {
    errno = 0;
    return -1;
  }
  pthread_mutex_t* m = table_mutex(table);
  if (!m) return -1;
  int taken = dm_MutexLock(m);
  if (taken < 0) return -1;
  TableHeader* h = header(table);
  // After a dead holder (taken == 1) its owner and count are stale.
  if (taken == 0 && h->lock_owner == own_id() && h->lock_count > 0) {
    ++h->lock_count;
  } else {
    h->lock_owner = own_id();
    h->lock_count = 1;
  }
  return 0;
}

int dm_UnlockTable(void* table) {
  if (!table || header(table)->magic != DM_TABLE_MAGIC) {
    errno = 0;
    return -1;
  }
  pthread_mutex_t* m = table_mutex(table);
  if (!m) return -1;
  TableHeader* h = header(table);
  if (h->lock_owner == own_id()) {
    if (h->lock_count > 0) --h->lock_count;
    if (h->lock_count == 0) h->lock_owner = 0;
  }
  return dm_MutexUnlock(m);
}

int dm_TouchTable(void* table) {
  if (dm_LockTable(table) != 0) return -1;
  ++header(table)->pending_changes;
  return dm_UnlockTable(table);
}

namespace {

// `skip` (not 0) is a process whose entries are left alone; the small
// entries hold only the low 16 bits of its id.
template <typename Id>
bool skipped(Id pid, int skip) {
  if (skip == 0) return false;
  if constexpr (sizeof(Id) == 2) return pid == static_cast<Id>(skip & 0xFFFF);
  return static_cast<int>(pid) == skip;
}

template <typename Entry>
void notify_subscriber(Entry* s, int skip) {
  if (s->pid == 0 || skipped(s->pid, skip)) return;
  // Posted, never awaited: the table's lock is held, and a subscriber that
  // stopped reading must not hold up the writer. Its full queue already
  // holds a change notice.
  if (s->wants_signal)
    dm_PostSignal(static_cast<int>(s->pid), DM_SIGNAL_TABLE_CHANGED);
  else
    ++s->missed;
}

template <typename Entry>
void deliver_pending(Entry* p, int skip) {
  if (p->pid == 0 || skipped(p->pid, skip)) return;
  dm_SendSignal(static_cast<int>(p->pid), p->code);
  p->pid = 0;
}

int notify(void* table, int slot, int skip) {
  if (slot < 0 || slot > 10) {
    errno = DM_ERROR_BAD_SLOT;
    return -1;
  }
  if (dm_LockTable(table) != 0) return -1;
  int big_subs = 0, big_pending = 0;
  if (dm_TableAreas(table, &big_subs, &big_pending) != 0) {
    int e = errno;
    dm_UnlockTable(table);
    errno = e;
    return -1;
  }
  uint8_t* base = static_cast<uint8_t*>(table);
  TableHeader* h = header(table);
  // Entries may sit at any byte offset: they are reached through packed types.
  auto* small_subs = reinterpret_cast<SubscriberSmall*>(base + h->subscriber_offset);
  auto* large_subs = reinterpret_cast<SubscriberLarge*>(base + h->subscriber_offset + DM_SMALL_SUBSCRIBER_BYTES);
  if (slot > 0) {
    if (big_subs == 0)
      notify_subscriber(&small_subs[slot - 1], skip);
    else if (slot <= big_subs)
      notify_subscriber(&large_subs[slot - 1], skip);
  } else {
    if (big_subs == 0)
      for (int i = 0; i < DM_SMALL_SUBSCRIBERS; ++i) notify_subscriber(&small_subs[i], skip);
    for (int i = 0; i < big_subs; ++i) notify_subscriber(&large_subs[i], skip);
    auto* small_pending = reinterpret_cast<PendingSmall*>(base + h->pending_offset);
    auto* large_pending = reinterpret_cast<PendingLarge*>(base + h->pending_offset + 4 * DM_SMALL_PENDING);
    if (big_pending == 0)
      for (int i = 0; i < DM_SMALL_PENDING; ++i) deliver_pending(&small_pending[i], skip);
    for (int i = 0; i < big_pending; ++i) deliver_pending(&large_pending[i], skip);
  }
  if (h->pending_changes > 0) --h->pending_changes;
  return dm_UnlockTable(table);
}

}  // namespace

int dm_NotifyTable(void* table, int slot) { return notify(table, slot, 0); }

int dm_NotifyTableExcept(void* table, int pid) {
  if (pid == 0) {
    errno = EINVAL;
    return -1;
  }
  return notify(table, 0, pid);
}

int dm_ReadValues(const char* prefix, int first, int last, float* out) {
  void* table = dm_ValueTable(prefix);
  if (!table) return -1;
  const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(table));
  if (first < 1 || last < first || last > v->Channels || v->BytesPerChannel != 8 || !out) {
    errno = EINVAL;
    return -1;
  }
  if (dm_LockTable(table) != 0) return -1;
  const uint8_t* values = dm_TableData(table) + sizeof(ValueTableData) + 4u * v->Channels;
  memcpy(out, values + 4u * static_cast<unsigned>(first - 1), 4u * static_cast<unsigned>(last - first + 1));
  return dm_UnlockTable(table);
}
