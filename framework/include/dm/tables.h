// The server's shared tables: header, device and processor records, value
// tables, the lock protocol, notification and the table index.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dm/chanrecord.h"
#include "dm/timestamp.h"

constexpr uint16_t DM_TABLE_MAGIC = 0x4AFC;
constexpr size_t DM_TABLE_PREFIX_BYTES = 108;  // mapping size = size field + 108
constexpr size_t DM_TABLE_NAME_MAX = 31;       // table names are shorter than 32
constexpr int DM_SIGNAL_TABLE_CHANGED = 32;
constexpr int DM_SIGNAL_VALUES_WRITTEN = 305;
constexpr int DM_ERROR_BAD_SLOT = 67;  // dm_NotifyTable slot above 10

#pragma pack(push, 1)
struct TableHeader {
  uint16_t magic;
  uint16_t reserved0;
  uint32_t size;         // mapping size minus 108
  uint32_t name_offset;  // from the table start
  uint8_t server[96];
  uint16_t pending_changes;
  uint16_t lock_owner;  // low 16 bits of the holder's process id
  uint32_t data_size;   // bytes of data from offset 128
  uint32_t lock_count;
  uint32_t subscriber_offset;
  uint32_t pending_offset;
};
static_assert(sizeof(TableHeader) == 128);
static_assert(offsetof(TableHeader, size) == 4);
static_assert(offsetof(TableHeader, name_offset) == 8);
static_assert(offsetof(TableHeader, pending_changes) == 108);
static_assert(offsetof(TableHeader, lock_owner) == 110);
static_assert(offsetof(TableHeader, data_size) == 112);
static_assert(offsetof(TableHeader, lock_count) == 116);
static_assert(offsetof(TableHeader, subscriber_offset) == 120);
static_assert(offsetof(TableHeader, pending_offset) == 124);

struct SubscriberSmall {
  uint16_t pid;
  uint16_t wants_signal;
  uint16_t missed;
};
struct SubscriberLarge {
  int32_t pid;
  uint16_t wants_signal;
  uint16_t missed;
};
struct PendingSmall {
  uint16_t pid;
  int16_t code;
};
struct PendingLarge {
  int32_t pid;
  int16_t code;
  uint16_t reserved;
};
static_assert(sizeof(SubscriberSmall) == 6 && sizeof(SubscriberLarge) == 8);
static_assert(sizeof(PendingSmall) == 4 && sizeof(PendingLarge) == 8);

constexpr int DM_SMALL_SUBSCRIBERS = 10;
// The subscriber area: the 16-bit entries, then the table's large ones.
constexpr size_t DM_SMALL_SUBSCRIBER_BYTES = DM_SMALL_SUBSCRIBERS * sizeof(SubscriberSmall);
static_assert(DM_SMALL_SUBSCRIBER_BYTES == 60);
constexpr int DM_SMALL_PENDING = 32;

struct DeviceRecord {
  char DriverName[9];
  char ObjectName[25];
  int16_t DeviceNumber;
  char DeviceName[12];
  char TablePrefixes[10];  // AI, DI, AO, DO, CI
  uint8_t Running;
  uint8_t reserved59;
  uint8_t Settings[704];
  int32_t LastScanDuration;  // driver run-time fields
  TimeStamp NextScanDue;
  uint8_t CommandInProgress;
  uint8_t unused777[3];
  int32_t ProcessId;
  uint8_t Loaded;
  uint8_t reserved785[3];
};
static_assert(sizeof(DeviceRecord) == 788);
static_assert(offsetof(DeviceRecord, ObjectName) == 9);
static_assert(offsetof(DeviceRecord, DeviceNumber) == 34);
static_assert(offsetof(DeviceRecord, DeviceName) == 36);
static_assert(offsetof(DeviceRecord, TablePrefixes) == 48);
static_assert(offsetof(DeviceRecord, Running) == 58);
static_assert(offsetof(DeviceRecord, Settings) == 60);
static_assert(offsetof(DeviceRecord, LastScanDuration) == 764);
static_assert(offsetof(DeviceRecord, NextScanDue) == 768);
static_assert(offsetof(DeviceRecord, CommandInProgress) == 776);
static_assert(offsetof(DeviceRecord, ProcessId) == 780);
static_assert(offsetof(DeviceRecord, Loaded) == 784);

struct ProcessorRecord {
  char Name[9];
  char ObjectName[25];
  char TablePrefix[2];
  uint8_t Kind;  // 0: its tables get alarm processing
  uint8_t Enabled;
  uint8_t reserved38;
  uint8_t DetailFlag;  // value writers also fill the detail entries
  int32_t ProcessId;
  uint8_t server[16];
};
static_assert(sizeof(ProcessorRecord) == 60);
static_assert(offsetof(ProcessorRecord, TablePrefix) == 34);
static_assert(offsetof(ProcessorRecord, Kind) == 36);
static_assert(offsetof(ProcessorRecord, Enabled) == 37);
static_assert(offsetof(ProcessorRecord, DetailFlag) == 39);
static_assert(offsetof(ProcessorRecord, ProcessId) == 40);

// The fixed start of a value table's data.
struct ValueTableData {
  char Prefix[2];
  uint16_t BytesPerChannel;  // 4 digital, 8 analog
  uint16_t Channels;
  int16_t DriverStatus;
  int32_t ScanDuration;
  TimeStamp ConfigTime;
  // then ChanStatus[n], ChanValue[n] (analog), detail entries[n]
};
static_assert(sizeof(ValueTableData) == 20);
static_assert(offsetof(ValueTableData, ScanDuration) == 8);
static_assert(offsetof(ValueTableData, ConfigTime) == 12);

// Per-channel detail entry behind the values (264 bytes).
struct ValueDetail {
  uint32_t kind;  // 4 = single float value
  uint32_t reserved;
  float value;
  uint32_t filetime_low;   // FILETIME of the value, unaligned halves
  uint32_t filetime_high;
  uint8_t server[244];
};
static_assert(sizeof(ValueDetail) == 264);
static_assert(offsetof(ValueDetail, value) == 8);
static_assert(offsetof(ValueDetail, filetime_low) == 12);

struct LoggerRecord {
  uint8_t server0[9];
  uint8_t Active;
  uint8_t server10[2];
  int32_t ProcessId;
  uint8_t server16[156];
};
static_assert(sizeof(LoggerRecord) == 172);
static_assert(offsetof(LoggerRecord, ProcessId) == 12);

struct ErrorEntrySmall {
  uint8_t kind;
  char name[25];
  char message[31];
};
struct ErrorEntryLarge {
  uint8_t kind;
  char name[130];
  char message[255];
};
static_assert(sizeof(ErrorEntrySmall) == 57 && sizeof(ErrorEntryLarge) == 386);
#pragma pack(pop)

constexpr size_t DM_VALUE_DETAIL_SIZE = 264;

// Table data and the subscriber/pending areas, with the counts E and Q.
inline uint8_t* dm_TableData(void* table) { return static_cast<uint8_t*>(table) + sizeof(TableHeader); }
// The set stamp, in the server's part of the device table's header (after
// the table's name, which takes the first 32 bytes): 0 while the server is
// still making its tables, then, once every table of the set is made and
// filled, the set's creation time (FILETIME, never 0). A client that finds
// the device table made anew waits for it before it takes the new set.
constexpr size_t DM_SET_STAMP_OFFSET = 48;
static_assert(DM_SET_STAMP_OFFSET >= offsetof(TableHeader, server) + 32 &&
              DM_SET_STAMP_OFFSET + 8 <= offsetof(TableHeader, pending_changes) && DM_SET_STAMP_OFFSET % 8 == 0);
inline uint64_t dm_TableSetStamp(const void* device_table) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(static_cast<const uint8_t*>(device_table) + DM_SET_STAMP_OFFSET),
                         __ATOMIC_ACQUIRE);
}
inline void dm_SetTableSetStamp(void* device_table, uint64_t stamp) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(device_table) + DM_SET_STAMP_OFFSET), stamp,
                   __ATOMIC_RELEASE);
}

int dm_TableAreas(const void* table, int* large_subscribers, int* large_pending);

// Opens a table the server created ("dm_device", "dm_AI_conf" ...); the
// same name returns the same mapping within a process. nullptr with errno:
// ENOENT missing, ENAMETOOLONG for 32 characters or more, EINVAL for a
// mapping shorter than its header says. (A wrong magic is refused by the
// lock, with errno 0.)
void* dm_OpenSharedTable(const char* name);
// For a process that outlives servers (a viewer, a watch): forgets every
// table whose name now means another object or none (the server removed
// its tables or made them anew), so that the next lookups open the tables
// there now; the old mappings stay valid. The count of tables forgotten.
// A stat() per table known: for a caller's refresh, not for every read.
int dm_RefreshTables();
// Makes a table that this process created itself known to the lock and
// the lookups (used by the server host). A table made afresh under a name
// this process already knows replaces the old mapping for lookups by name.
int dm_RegisterTable(const char* name, void* table, size_t length);
// Mapping length of a table known to this process, 0 when unknown.
size_t dm_TableLength(const void* table);

int dm_AttachDeviceTable();
int dm_AttachProcessorTable();
int dm_DeviceCount();
DeviceRecord* dm_DeviceAt(int i);
int dm_ProcessorCount();
ProcessorRecord* dm_ProcessorAt(int i);
// Driver status table prefix of device i (2 characters, may be empty).
const char* dm_DeviceStatusPrefix(int i);

DeviceRecord* dm_FindDevice(const char* driver_name, int device_number);
ProcessorRecord* dm_FindProcessor(const char* name);

// Tables by their 2-character prefix; nullptr with errno when missing (a
// value table too small for its channel count is refused with EINVAL).
void* dm_ValueTable(const char* prefix);
void* dm_ConfTable(const char* prefix);
void* dm_EventTable(const char* prefix);

// Table index: processors 0..M-1, then device d's six prefixes at
// M + 6d .. M + 6d + 5 (the status table last); -1 when no owner has it.
int dm_TableIndex(const char* prefix);
// Process id of the table's owner, 0 when nobody owns it.
int dm_TableOwnerPid(const char* prefix);
// Whether writes to the table get alarm processing.
bool dm_TableHasAlarmProcessing(const char* prefix);

int dm_LockTable(void* table);
int dm_UnlockTable(void* table);
int dm_TouchTable(void* table);
// slot 0 = all subscribers and pending signals, 1..10 = one subscriber.
int dm_NotifyTable(void* table, int slot);
// dm_NotifyTable(table, 0) that leaves the subscriber and pending entries of
// process `pid` alone (a writer that need not hear about its own writes).
int dm_NotifyTableExcept(void* table, int pid);
// Copies the values of channels first..last (1-based) under the lock.
int dm_ReadValues(const char* prefix, int first, int last, float* out);
