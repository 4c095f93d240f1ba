// Creates the server's shared tables with their header, subscriber and
// pending areas and mutex, laid out as drivers expect them. Used by the
// stand-in server host and by tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dm/tables.h"

namespace ksp {

// Large subscriber and pending entries (E and Q above 0) are the default:
// Linux process ids do not fit the 16-bit entries.
struct AreaShape {
  int large_subscribers = 10;
  int large_pending = 32;
};

// Creates table `name` with `data_size` bytes of zeroed data and its mutex.
// Returns the mapping or nullptr with errno.
void* create_table(const std::string& name, size_t data_size, AreaShape shape = {});
// Removes the shared memory objects of a table and its mutex.
void remove_table(const std::string& name);

struct DeviceSpec {
  std::string driver_name;  // "imp"
  std::string object_name;  // print name
  int number = 0;
  std::string device_name;  // folder name, "IMP_1"
  std::string prefixes[5];  // AI, DI, AO, DO, CI; empty = none
  std::string status_prefix;
};

struct ProcessorSpec {
  std::string name;  // "ALARM"
  std::string object_name;
  std::string prefix;
  uint8_t kind = 0;
  uint8_t enabled = 1;
  uint8_t detail = 0;
  int32_t pid = 0;
};

struct ChannelTableSpec {
  std::string prefix;
  int channels = 0;
  int bytes_per_channel = 8;  // 4 digital, 8 analog
  int event_bitmaps = 1;      // derived + loggers
  uint32_t initial_status = 0;  // every channel's status word at creation
};

void* create_device_table(const std::vector<DeviceSpec>& devices, AreaShape shape = {});
void* create_processor_table(const std::vector<ProcessorSpec>& processors, AreaShape shape = {});
void* create_logger_table(int loggers, AreaShape shape = {});
// Error table with `entries` entries of 386 bytes (after the 57-byte ones).
void* create_error_table(int entries, AreaShape shape = {});
// Value, configuration and event tables of one prefix. 0 or -1/errno.
int create_channel_tables(const ChannelTableSpec& spec, AreaShape shape = {});

// Names of every table a call above made, for clean-up.
const std::vector<std::string>& created_tables();
void remove_created_tables();

}  // namespace ksp
