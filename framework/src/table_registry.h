// The per-process list of opened tables: name, mapping, length and mutex.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <string>

namespace dm::tables {

struct Entry {
  std::string name;
  void* table;
  size_t length;
  pthread_mutex_t* mutex;  // opened on the first lock
};

// The entry of a mapped table, or nullptr when this process does not know it.
Entry* find(const void* table);
Entry* find_by_name(const std::string& name);
Entry* add(const std::string& name, void* table, size_t length);

// Checks that the header's areas lie inside the mapping.
bool header_sane(const void* table, size_t length);

}  // namespace dm::tables
