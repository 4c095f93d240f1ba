/*
 * Adds and removes a process in a shared table's subscriber entries, under the table's lock. Both
 * calls take the lock and the count of large entries through lock_with_areas; when large entries
 * exist only they are used, otherwise the small entries holding 16-bit pids. Subscribing reuses
 * the caller's own entry, then the first free one, then one whose 32-bit owner has gone, and
 * returns the slot numbered from 1.
 */
#include "dm/table_subscription.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>

#include "dm/tables.h"

namespace {

// True only when the signal-0 probe fails with ESRCH; a probe refused for lack of permission
// leaves the process counted as alive.
bool process_gone(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

template <typename Entry>
int take_slot(Entry* entries, int count, int pid) {
  int free_slot = -1, stale_slot = -1;
  for (int i = 0; i < count; ++i) {
    const int owner = static_cast<int>(entries[i].pid);
    if (owner == pid) return i;
    if (owner == 0 && free_slot < 0) free_slot = i;
    // A 16-bit entry holds a truncated pid: it cannot be judged dead.
    if (sizeof(entries[i].pid) == 4 && stale_slot < 0 && owner != 0 && process_gone(owner)) stale_slot = i;
  }
  // A free entry wins over a stale one, and -1 means neither exists: entries {700 (gone), 0} give
  // slot 1, not 0.
  return free_slot >= 0 ? free_slot : stale_slot;
}

// Takes the table's lock and reads how many large subscriber entries it
// has; on failure the lock is not held.
int lock_with_areas(void* table, int* large) {
  if (dm_LockTable(table) != 0) return -1;
  if (dm_TableAreas(table, large, nullptr) != 0) {
    int e = errno;
    dm_UnlockTable(table);
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace

int dm_SubscribeTable(void* table, int pid) {
  if (!table || pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  int large = 0;
  if (lock_with_areas(table, &large) != 0) return -1;
  auto* base = static_cast<uint8_t*>(table);
  const auto* h = static_cast<const TableHeader*>(table);
  int slot = -1;
  if (large > 0) {
    auto* entries = reinterpret_cast<SubscriberLarge*>(base + h->subscriber_offset + DM_SMALL_SUBSCRIBER_BYTES);
    slot = take_slot(entries, large, pid);
    if (slot >= 0)
      entries[slot] = SubscriberLarge{pid, 1, 0};
    else
      errno = ENOSPC;
  } else if (pid > 0xFFFF) {
    // Refused because a small entry would cut the pid to 16 bits.
    errno = EOVERFLOW;
  } else {
    auto* entries = reinterpret_cast<SubscriberSmall*>(base + h->subscriber_offset);
    slot = take_slot(entries, DM_SMALL_SUBSCRIBERS, pid);
    if (slot >= 0)
      entries[slot] = SubscriberSmall{static_cast<uint16_t>(pid), 1, 0};
    else
      errno = ENOSPC;
  }
  // Keeps ENOSPC or EOVERFLOW across the unlock, which may set errno itself.
  int e = errno;
  dm_UnlockTable(table);
  errno = e;
  // Entry i is returned as i + 1, the numbering the notify path reads back as slot - 1.
  return slot < 0 ? -1 : slot + 1;
}

int dm_UnsubscribeTable(void* table, int pid) {
  if (!table) {
    errno = EINVAL;
    return -1;
  }
  int large = 0;
  if (lock_with_areas(table, &large) != 0) return -1;
  auto* base = static_cast<uint8_t*>(table);
  const auto* h = static_cast<const TableHeader*>(table);
  if (large > 0) {
    auto* entries = reinterpret_cast<SubscriberLarge*>(base + h->subscriber_offset + DM_SMALL_SUBSCRIBER_BYTES);
    // Clears every entry holding this pid, duplicates included; an unknown pid changes nothing and
    // still returns the unlock's result.
    for (int i = 0; i < large; ++i)
      if (entries[i].pid == pid) entries[i] = SubscriberLarge{0, 0, 0};
  } else if (pid > 0 && pid <= 0xFFFF) {
    // A pid that does not fit was never entered here; cut to 16 bits it
    // would name another process's entry.
    auto* entries = reinterpret_cast<SubscriberSmall*>(base + h->subscriber_offset);
    for (int i = 0; i < DM_SMALL_SUBSCRIBERS; ++i)
      if (entries[i].pid == pid) entries[i] = SubscriberSmall{0, 0, 0};
  }
  return dm_UnlockTable(table);
}
