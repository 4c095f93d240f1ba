/*
 * Builds each shared table as one region: a header, the data area padded to an even length, a
 * subscriber area and a pending area, whose offsets go into the header before the mapping is
 * registered under the table's name. The device, processor, logger, error and channel builders all
 * size their data and call create_table, then write a leading count and their records into the new
 * data area. Each table created is added to a process-wide name list, so remove_created_tables can
 * remove every one in a single call and then empty the list.
 */
#include "ksp/table_builder.h"

#include <cerrno>
#include <cstring>

#include "dm/platform.h"

namespace ksp {
namespace {

// Names in creation order; remove_table leaves this list alone, so only remove_created_tables
// shortens it.
std::vector<std::string> g_created;

// Clears all n bytes, then copies at most n characters: "ALARM" into 8 bytes leaves three zeros,
// while a string of n or more characters fills the field with no terminator.
void copy_text(char* dst, size_t n, const std::string& s) {
  memset(dst, 0, n);
  memcpy(dst, s.data(), s.size() < n ? s.size() : n);
}

}  // namespace

void* create_table(const std::string& name, size_t data_size, AreaShape shape) {
  // The counts are cast to size_t below, where a negative value would become an enormous size.
  if (name.size() > DM_TABLE_NAME_MAX || shape.large_subscribers < 0 || shape.large_pending < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The data area is rounded up to an even length, e.g. data_size 5 takes 6 bytes, so the
  // subscriber area begins at sizeof(TableHeader) + 6.
  size_t subscribers = sizeof(TableHeader) + data_size + (data_size & 1);
  // Subscriber area: 60 bytes plus 8 per large entry, so the default of 10 gives 140 bytes.
  size_t pending = subscribers + 60 + 8 * static_cast<size_t>(shape.large_subscribers);
  // Pending area: 4 bytes per small entry and 8 per large one; the default of 32 large entries
  // adds 256 bytes.
  size_t total = pending + 4 * DM_SMALL_PENDING + 8 * static_cast<size_t>(shape.large_pending);
  void* t = dm_ShmCreate(name.c_str(), total);
  if (!t) return nullptr;
  if (!dm_MutexCreate(name.c_str())) {
    // Nothing of it stays behind (the mutex's name may be another's).
    const int e = errno;
    // Removing the memory object may overwrite errno, so the mutex failure's errno, saved just
    // above, is restored.
    dm_ShmRemove(name.c_str());
    errno = e;
    return nullptr;
  }
  auto* h = static_cast<TableHeader*>(t);
  h->magic = DM_TABLE_MAGIC;
  // The size counts only the bytes after the first DM_TABLE_PREFIX_BYTES of the mapping.
  h->size = static_cast<uint32_t>(total - DM_TABLE_PREFIX_BYTES);
  // The name sits in the server's part of the header.
  h->name_offset = 12;
  copy_text(reinterpret_cast<char*>(h->server), 32, name);
  h->data_size = static_cast<uint32_t>(data_size);
  h->subscriber_offset = static_cast<uint32_t>(subscribers);
  h->pending_offset = static_cast<uint32_t>(pending);
  dm_RegisterTable(name.c_str(), t, total);
  g_created.push_back(name);
  return t;
}

// The mutex is a separate object named with ".mut" appended.
void remove_table(const std::string& name) {
  dm_ShmRemove(name.c_str());
  dm_ShmRemove((name + ".mut").c_str());
}

void* create_device_table(const std::vector<DeviceSpec>& devices, AreaShape shape) {
  const int n = static_cast<int>(devices.size());
  // Data: a 4-byte count, the records, then a 2-byte status prefix per device from offset 4 +
  // 788·n; e.g. 3 devices give 2374 bytes with status prefixes at 2368, 2370 and 2372.
  void* t = create_table("dm_device", 4 + 790 * static_cast<size_t>(n), shape);
  if (!t) return nullptr;
  uint8_t* data = dm_TableData(t);
  // The count is copied in the host's own byte order.
  memcpy(data, &n, 4);
  for (int i = 0; i < n; ++i) {
    const DeviceSpec& s = devices[static_cast<size_t>(i)];
    auto* r = reinterpret_cast<DeviceRecord*>(data + 4 + sizeof(DeviceRecord) * static_cast<size_t>(i));
    copy_text(r->DriverName, sizeof r->DriverName, s.driver_name);
    copy_text(r->ObjectName, sizeof r->ObjectName, s.object_name);
    r->DeviceNumber = static_cast<int16_t>(s.number);
    copy_text(r->DeviceName, sizeof r->DeviceName, s.device_name);
    // Five 2-byte slots in the order AI, DI, AO, DO, CI; an empty prefix leaves its slot zero.
    for (int k = 0; k < 5; ++k) copy_text(r->TablePrefixes + 2 * k, 2, s.prefixes[k]);
    copy_text(reinterpret_cast<char*>(data + 4 + 788 * n + 2 * i), 2, s.status_prefix);
  }
  return t;
}

void* create_processor_table(const std::vector<ProcessorSpec>& processors, AreaShape shape) {
  const int m = static_cast<int>(processors.size());
  void* t = create_table("dm_datproc", 4 + sizeof(ProcessorRecord) * static_cast<size_t>(m), shape);
  if (!t) return nullptr;
  uint8_t* data = dm_TableData(t);
  memcpy(data, &m, 4);
  for (int i = 0; i < m; ++i) {
    const ProcessorSpec& s = processors[static_cast<size_t>(i)];
    auto* r = reinterpret_cast<ProcessorRecord*>(data + 4 + sizeof(ProcessorRecord) * static_cast<size_t>(i));
    copy_text(r->Name, sizeof r->Name, s.name);
    copy_text(r->ObjectName, sizeof r->ObjectName, s.object_name);
    copy_text(r->TablePrefix, 2, s.prefix);
    r->Kind = s.kind;
    r->Enabled = s.enabled;
    r->DetailFlag = s.detail;
    r->ProcessId = s.pid;
  }
  return t;
}

void* create_logger_table(int loggers, AreaShape shape) {
  // Only the count is written; each logger record stays as created until a caller fills Active and
  // ProcessId.
  void* t = create_table("dm_loggers", 4 + sizeof(LoggerRecord) * static_cast<size_t>(loggers), shape);
  if (t) memcpy(dm_TableData(t), &loggers, 4);
  return t;
}

void* create_error_table(int entries, AreaShape shape) {
  // Each entry takes one small and one large error record after the 4-byte count.
  size_t size = 4 + (sizeof(ErrorEntrySmall) + sizeof(ErrorEntryLarge)) * static_cast<size_t>(entries);
  void* t = create_table("dm_errors", size, shape);
  if (t) memcpy(dm_TableData(t), &entries, 4);
  return t;
}

int create_channel_tables(const ChannelTableSpec& spec, AreaShape shape) {
  // Channels must fit the 16-bit Channels field; 4 bytes per channel means digital, 8 analog.
  if (spec.prefix.size() != 2 || spec.channels < 0 || spec.channels > 65535 ||
      (spec.bytes_per_channel != 4 && spec.bytes_per_channel != 8)) {
    errno = EINVAL;
    return -1;
  }
  char p[3] = {spec.prefix[0], spec.prefix[1], 0};
  // Uppercasing makes "ao" create dm_AO, dm_AO_conf and dm_AO_event; the terminator stays 0.
  for (char& c : p) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const size_t n = static_cast<size_t>(spec.channels);
  std::string base = std::string("dm_") + p;
  // After ValueTableData come the channel words; the first 4·n bytes hold one status word per
  // channel.
  void* v = create_table(base, sizeof(ValueTableData) + n * (static_cast<size_t>(spec.bytes_per_channel) + DM_VALUE_DETAIL_SIZE), shape);
  if (!v) return -1;
  auto* data = reinterpret_cast<ValueTableData*>(dm_TableData(v));
  memcpy(data->Prefix, p, 2);
  data->BytesPerChannel = static_cast<uint16_t>(spec.bytes_per_channel);
  data->Channels = static_cast<uint16_t>(spec.channels);
  auto* status = reinterpret_cast<uint32_t*>(dm_TableData(v) + sizeof(ValueTableData));
  // Every status word starts at initial_status.
  for (size_t i = 0; i < n; ++i) status[i] = spec.initial_status;
  // On failure the tables already made for this prefix stay, and stay listed for
  // remove_created_tables; -1 keeps create_table's errno.
  if (!create_table(base + "_conf", n * DM_CHAN_RECORD_SIZE, shape)) return -1;
  // One bit per channel, n/8 rounded down: 100 channels give 12 bytes per bitmap.
  size_t bitmap = n / 8;
  // Bitmaps lie back to back, bitmap k at k·bitmap bytes; a count below 1 still makes one bitmap.
  if (!create_table(base + "_event", bitmap * static_cast<size_t>(spec.event_bitmaps < 1 ? 1 : spec.event_bitmaps), shape))
    return -1;
  return 0;
}

const std::vector<std::string>& created_tables() { return g_created; }

// Removes every listed table and its mutex, then forgets them all.
void remove_created_tables() {
  for (const std::string& name : g_created) remove_table(name);
  g_created.clear();
}

}  // namespace ksp
