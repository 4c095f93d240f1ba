// The device and processor tables, lookups by name and number, and the
// table index that maps every channel table prefix to its owner.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dm/tables.h"
#include "dm/text.h"
#include "table_registry.h"

namespace {

// A cached view of one shared table: its record count and first record. It stays in use while
// rebinds equals dm::tables::rebinds().
struct Attached {
  TableHeader* table = nullptr;
  int count = 0;
  uint8_t* records = nullptr;
  const char* status_prefixes = nullptr;  // devices only
  uint64_t rebinds = 0;                   // of the table list when attached
};

std::mutex g_lock;
Attached g_devices, g_processors;
// Per table index, the value, configuration and event tables once opened
// (forgotten when a table was made afresh).
std::vector<void*> g_by_index[3];
// The rebinds value under which the g_by_index entries were stored.
uint64_t g_by_index_rebinds = 0;

// The table data is a 4-byte count followed by records. The count is clamped to between 0 and the
// records that fit: with data_size 100 and 32-byte records, fit is 3, so a stored 7 becomes 3.
int attach(const char* name, size_t record_size, Attached* a) {
  std::lock_guard<std::mutex> l(g_lock);
  // Attached once, again when the table was made afresh under its name.
  const uint64_t rebinds = dm::tables::rebinds();
  // Skips reopening while the table is attached and no table was made afresh since.
  if (a->table && a->rebinds == rebinds) return 0;
  void* t = dm_OpenSharedTable(name);
  if (!t) return -1;
  auto* h = static_cast<TableHeader*>(t);
  uint8_t* data = dm_TableData(t);
  if (h->data_size < 4) {
    errno = EINVAL;
    return -1;
  }
  int32_t n;
  memcpy(&n, data, 4);
  // A count beyond the data is cut to the records that fit.
  int64_t fit = (int64_t{h->data_size} - 4) / static_cast<int64_t>(record_size);
  if (n < 0) n = 0;
  if (n > fit) n = static_cast<int32_t>(fit);
  a->count = n;
  a->records = data + 4;
  a->status_prefixes = nullptr;
  // The status prefixes, 2 bytes per device, are read at 4 + 788·n and used only when the data
  // reaches 4 + 790·n. With n = 2 that is offset 1580 and a size of at least 1584.
  if (record_size == sizeof(DeviceRecord) && uint64_t{h->data_size} >= 4 + 790ULL * static_cast<uint64_t>(n))
    a->status_prefixes = reinterpret_cast<const char*>(data + 4 + 788 * n);
  a->table = h;
  a->rebinds = rebinds;
  return 0;
}

// Compares the first two characters, ignoring case. A stored prefix with an empty first character
// never matches, and prefix must have two characters.
bool prefix_equals(const char* stored, const char* prefix) {
  return stored[0] && toupper(static_cast<unsigned char>(stored[0])) == toupper(static_cast<unsigned char>(prefix[0])) &&
         toupper(static_cast<unsigned char>(stored[1])) == toupper(static_cast<unsigned char>(prefix[1]));
}

}  // namespace

int dm_AttachDeviceTable() { return attach("dm_device", sizeof(DeviceRecord), &g_devices); }
int dm_AttachProcessorTable() { return attach("dm_datproc", sizeof(ProcessorRecord), &g_processors); }

// Each count call reattaches first, so a table made afresh is picked up. The count is 0 when the
// table cannot be opened.
int dm_DeviceCount() { return dm_AttachDeviceTable() == 0 ? g_devices.count : 0; }
int dm_ProcessorCount() { return dm_AttachProcessorTable() == 0 ? g_processors.count : 0; }

// The bounds check goes through dm_DeviceCount, which also refreshes g_devices.records before the
// pointer is formed.
DeviceRecord* dm_DeviceAt(int i) {
  if (i < 0 || i >= dm_DeviceCount()) return nullptr;
  return reinterpret_cast<DeviceRecord*>(g_devices.records + sizeof(DeviceRecord) * static_cast<size_t>(i));
}

ProcessorRecord* dm_ProcessorAt(int i) {
  if (i < 0 || i >= dm_ProcessorCount()) return nullptr;
  return reinterpret_cast<ProcessorRecord*>(g_processors.records + sizeof(ProcessorRecord) * static_cast<size_t>(i));
}

// Returns a thread_local buffer that the same thread's next call overwrites. It returns "" without
// a status block.
const char* dm_DeviceStatusPrefix(int i) {
  if (i < 0 || i >= dm_DeviceCount() || !g_devices.status_prefixes) return "";
  thread_local char prefix[3];
  memcpy(prefix, g_devices.status_prefixes + 2 * i, 2);
  prefix[2] = 0;
  return prefix;
}

// The first 8 characters of the name are lowered, then compared with the stored name on the first
// 5 characters only, ignoring case, together with an equal device number. For example, "abcdefgh"
// matches a stored "ABCDExyz". The first such record wins.
DeviceRecord* dm_FindDevice(const char* driver_name, int device_number) {
  if (!driver_name || dm_AttachDeviceTable() != 0) return nullptr;
  char name[9] = {0};
  strncpy(name, driver_name, 8);
  dm_StrLower(name, 8);
  for (int i = 0; i < g_devices.count; ++i) {
    DeviceRecord* d = dm_DeviceAt(i);
    char stored[10] = {0};
    memcpy(stored, d->DriverName, 9);
    if (strncasecmp(stored, name, 5) == 0 && d->DeviceNumber == device_number) return d;
  }
  return nullptr;
}

// An exact name match, ignoring case, returns at once. Otherwise the first record sharing the
// first five characters is returned, or nullptr.
ProcessorRecord* dm_FindProcessor(const char* name) {
  if (!name || dm_AttachProcessorTable() != 0) return nullptr;
  char wanted[9] = {0};
  strncpy(wanted, name, 8);
  dm_StrUpper(wanted, 8);
  ProcessorRecord* partial = nullptr;
  for (int i = 0; i < g_processors.count; ++i) {
    ProcessorRecord* p = dm_ProcessorAt(i);
    char stored[10] = {0};
    memcpy(stored, p->Name, 9);
    if (strcasecmp(stored, wanted) == 0) return p;
    if (!partial && strncasecmp(stored, wanted, 5) == 0) partial = p;
  }
  return partial;
}

// Processors take indexes 0 to m-1. Each device then takes 6 slots: 0-4 for its five table
// prefixes and 5 for its status prefix. With m = 3, device 2's slot 1 is 3 + 12 + 1 = 16.
// Processors are searched first, so a shared prefix resolves to a processor.
int dm_TableIndex(const char* prefix) {
  if (!prefix || !prefix[0] || !prefix[1]) return -1;
  int m = dm_ProcessorCount();
  for (int i = 0; i < m; ++i)
    if (prefix_equals(dm_ProcessorAt(i)->TablePrefix, prefix)) return i;
  int n = dm_DeviceCount();
  for (int d = 0; d < n; ++d) {
    const DeviceRecord* r = dm_DeviceAt(d);
    for (int k = 0; k < 5; ++k)
      if (prefix_equals(r->TablePrefixes + 2 * k, prefix)) return m + 6 * d + k;
    if (g_devices.status_prefixes && prefix_equals(g_devices.status_prefixes + 2 * d, prefix)) return m + 6 * d + 5;
  }
  return -1;
}

// Reverses the mapping: with m = 3, index 16 gives device (16 - 3) / 6 = 2. It returns 0 when
// nobody owns the prefix.
int dm_TableOwnerPid(const char* prefix) {
  int index = dm_TableIndex(prefix);
  if (index < 0) return 0;
  int m = dm_ProcessorCount();
  if (index < m) return dm_ProcessorAt(index)->ProcessId;
  return dm_DeviceAt((index - m) / 6)->ProcessId;
}

// Processor tables count when their Kind is 0 or their name starts with "modb". Among device
// tables, only the status slot counts.
bool dm_TableHasAlarmProcessing(const char* prefix) {
  int index = dm_TableIndex(prefix);
  if (index < 0) return true;  // nobody owns it
  int m = dm_ProcessorCount();
  if (index < m) {
    const ProcessorRecord* p = dm_ProcessorAt(index);
    return p->Kind == 0 || strncasecmp(p->Name, "modb", 4) == 0;
  }
  return (index - m) % 6 == 5;  // only a device's driver status table
}

namespace {

// These values index both g_by_index and kSuffix, so their order must match both.
enum Kind { kValue, kConf, kEvent };

// Opens "dm_" plus the upper-cased prefix plus the kind's suffix: "ab" with kConf opens
// "dm_AB_conf". Tables with an owner are cached by table index. A prefix with no owner is opened
// again on each call.
void* open_by_prefix(const char* prefix, Kind kind) {
  if (!prefix || !prefix[0] || !prefix[1]) {
    errno = EINVAL;
    return nullptr;
  }
  char p[3] = {prefix[0], prefix[1], 0};
  dm_StrUpper(p, 2);
  int index = dm_TableIndex(p);
  {
    std::lock_guard<std::mutex> l(g_lock);
    // A table made afresh can shift every index, so all cached pointers are dropped.
    if (g_by_index_rebinds != dm::tables::rebinds()) {
      for (auto& slots : g_by_index) slots.clear();
      g_by_index_rebinds = dm::tables::rebinds();
    }
    if (index >= 0 && static_cast<size_t>(index) < g_by_index[kind].size() && g_by_index[kind][index])
      return g_by_index[kind][index];
  }
  static const char* const kSuffix[] = {"", "_conf", "_event"};
  std::string name = std::string("dm_") + p + kSuffix[kind];
  void* t = dm_OpenSharedTable(name.c_str());
  if (!t) return nullptr;
  if (kind == kValue) {
    const auto* h = static_cast<const TableHeader*>(t);
    const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(t));
    // Computed in 64 bits. For example, 10 channels of 4 bytes need sizeof(ValueTableData) + 10 ×
    // (4 + DM_VALUE_DETAIL_SIZE).
    uint64_t need = sizeof(ValueTableData) +
                    uint64_t{v->Channels} * (uint64_t{v->BytesPerChannel} + DM_VALUE_DETAIL_SIZE);
    if (h->data_size < sizeof(ValueTableData) || (v->BytesPerChannel != 4 && v->BytesPerChannel != 8) ||
        h->data_size < need) {
      errno = EINVAL;  // too small for its channel count: not used
      return nullptr;
    }
  }
  if (index >= 0) {
    std::lock_guard<std::mutex> l(g_lock);
    auto& slots = g_by_index[kind];
    // The slot vector grows to reach index, and new slots start null.
    if (slots.size() <= static_cast<size_t>(index)) slots.resize(static_cast<size_t>(index) + 1, nullptr);
    slots[index] = t;
  }
  return t;
}

}  // namespace

// Each returns nullptr, with errno set by the shared-table open or by the checks above, when the
// table cannot be used.
void* dm_ValueTable(const char* prefix) { return open_by_prefix(prefix, kValue); }
void* dm_ConfTable(const char* prefix) { return open_by_prefix(prefix, kConf); }
void* dm_EventTable(const char* prefix) { return open_by_prefix(prefix, kEvent); }
