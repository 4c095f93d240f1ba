// Opening shared tables and the per-process table list. Tables are never
// unmapped: pointers into them stay valid for the life of the process.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "dm/platform.h"
#include "dm/tables.h"
#include "table_registry.h"

namespace dm::tables {
namespace {

std::mutex g_lock;
std::deque<Entry> g_entries;  // a deque keeps entry addresses stable
std::atomic<uint64_t> g_rebinds{0};

}  // namespace

Entry* find(const void* table) {
  // Entries are never removed, so the thread's last hits stay valid. A few
  // of them, so that a pass going over several tables (value, event and
  // status tables) finds each without the list's lock.
  constexpr int kHits = 4;
  thread_local Entry* hits[kHits] = {};
  thread_local int next = 0;
  for (Entry* e : hits)
    if (e && e->table == table) return e;
  std::lock_guard<std::mutex> l(g_lock);
  for (Entry& e : g_entries)
    if (e.table == table) {
      hits[next] = &e;
      next = (next + 1) % kHits;
      return &e;
    }
  return nullptr;
}

Entry* find_by_name(const std::string& name) {
  std::lock_guard<std::mutex> l(g_lock);
  for (Entry& e : g_entries)
    if (e.name == name) return &e;
  return nullptr;
}

Entry* add(const std::string& name, void* table, size_t length, dm_ShmId id) {
  std::lock_guard<std::mutex> l(g_lock);
  for (Entry& e : g_entries) {
    if (e.name != name) continue;
    if (e.table == table) return &e;
    // The object was made afresh under the same name (a server that
    // creates its tables after looking at an earlier server's): the name
    // now means the new mapping. The old entry keeps its mapping and its
    // mutex for pointers still held to it, but is no longer found by name.
    e.name.clear();
    ++g_rebinds;
    break;
  }
  g_entries.emplace_back(name, table, length, id);
  return &g_entries.back();
}

uint64_t rebinds() { return g_rebinds.load(); }

int forget_replaced() {
  std::lock_guard<std::mutex> l(g_lock);
  int forgotten = 0;
  for (Entry& e : g_entries) {
    if (e.name.empty() || e.id == dm_ShmId{}) continue;
    dm_ShmId now;
    if (dm_ShmIdentity(e.name.c_str(), &now) == 0 && now == e.id) continue;
    e.name.clear();
    ++forgotten;
  }
  if (forgotten) ++g_rebinds;
  return forgotten;
}

void forget_names() {
  std::lock_guard<std::mutex> l(g_lock);
  for (Entry& e : g_entries) e.name.clear();
  ++g_rebinds;
}

bool header_sane(const void* table, size_t length) {
  if (length < sizeof(TableHeader)) return false;
  const auto* h = static_cast<const TableHeader*>(table);
  return uint64_t{h->size} + DM_TABLE_PREFIX_BYTES <= length &&
         uint64_t{h->data_size} + sizeof(TableHeader) <= length;
}

}  // namespace dm::tables

void* dm_OpenSharedTable(const char* name) {
  if (!name || !*name) {
    errno = EINVAL;
    return nullptr;
  }
  if (strlen(name) > DM_TABLE_NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (auto* e = dm::tables::find_by_name(name)) return e->table;
  size_t length = 0;
  dm_ShmId id;
  void* table = dm_ShmOpen(name, &length, &id);
  if (!table) return nullptr;  // ENOENT: the server has not created it
  if (!dm::tables::header_sane(table, length)) {
    errno = EINVAL;  // shorter than its header says: left mapped, never used
    return nullptr;
  }
  return dm::tables::add(name, table, length, id)->table;
}

int dm_RefreshTables() { return dm::tables::forget_replaced(); }

int dm_RegisterTable(const char* name, void* table, size_t length) {
  if (!name || !table || !dm::tables::header_sane(table, length)) {
    errno = EINVAL;
    return -1;
  }
  dm::tables::add(name, table, length);
  return 0;
}

size_t dm_TableLength(const void* table) {
  auto* e = dm::tables::find(table);
  return e ? e->length : 0;
}

int dm_TableAreas(const void* table, int* large_subscribers, int* large_pending) {
  const auto* e = dm::tables::find(table);
  if (!e) {
    errno = EINVAL;
    return -1;
  }
  const auto* h = static_cast<const TableHeader*>(table);
  int64_t s = h->subscriber_offset, p = h->pending_offset, ds = h->data_size, size = h->size;
  int64_t big_subs = (p - s - 60) / 8;
  int64_t big_pending = (size - 8 * big_subs - (ds & 1) - ds - 208) / 8;
  // Both areas, small and large entries, must lie inside the mapping.
  int64_t len = static_cast<int64_t>(e->length);
  if (p < s + 60 || s < 128 || big_subs < 0 || big_pending < 0 || s + 60 + 8 * big_subs > len ||
      p + 4 * DM_SMALL_PENDING + 8 * big_pending > len) {
    errno = EINVAL;
    return -1;
  }
  if (large_subscribers) *large_subscribers = static_cast<int>(big_subs);
  if (large_pending) *large_pending = static_cast<int>(big_pending);
  return 0;
}
