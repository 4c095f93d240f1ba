// The per-process list of opened tables: name, mapping, length and mutex.
#pragma once
#include <pthread.h>

#include <cstdint>

#include <atomic>
#include <cstddef>
#include <string>

#include "dm/platform.h"

namespace dm::tables {

struct Entry {
  Entry(std::string n, void* t, size_t l, dm_ShmId i) : name(std::move(n)), table(t), length(l), id(i) {}
  std::string name;
  void* table;
  size_t length;
  dm_ShmId id;  // the object opened; zero for a table this process made
  std::atomic<pthread_mutex_t*> mutex{nullptr};  // opened on the first lock
};

// The entry of a mapped table, or nullptr when this process does not know it.
Entry* find(const void* table);
Entry* find_by_name(const std::string& name);
Entry* add(const std::string& name, void* table, size_t length, dm_ShmId id = {});
// Counts the names bound to a new mapping (a table made afresh): lookups
// that keep a table found by name look again when it changed.
uint64_t rebinds();
// Forgets every name (the mappings stay): the next lookup by name opens the
// object afresh.
void forget_names();
// Forgets the names whose object was removed or made anew since it was
// opened; the count forgotten.
int forget_replaced();

// Checks that the header's areas lie inside the mapping.
bool header_sane(const void* table, size_t length);

}  // namespace dm::tables
