#include "server_tables.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"

namespace kspd {

namespace {

// Channel kinds in range order; the sixth range is the driver status table.
constexpr int kBytesPerKind[6] = {8, 4, 8, 4, 8, 8};

void set_text(uint8_t* p, size_t n, const std::string& s) {
  memset(p, 0, n);
  memcpy(p, s.data(), s.size() < n ? s.size() : n);
}

}  // namespace

int create_server_tables(const std::vector<ksp::DevCapEntry>& devices, const TableOptions& options,
                         std::string* error) {
  std::vector<ksp::DeviceSpec> specs;
  std::set<std::string> prefixes{kSyserPrefix};
  for (const auto& d : devices) {
    ksp::DeviceSpec s;
    s.driver_name = d.device_name;
    s.object_name = d.print_name;
    s.number = d.number;
    s.device_name = d.folder_name();
    for (size_t k = 0; k < d.ranges.size() && k < 6; ++k) {
      const std::string& p = d.ranges[k].prefix;
      if (p.empty()) continue;
      if (p.size() != 2 || !prefixes.insert(p).second) {
        *error = "device " + s.device_name + ": table prefix " + p +
                 (p.size() != 2 ? " must have two letters" : " is used twice (SY belongs to SYSER)");
        return -1;
      }
      if (k < 5)
        s.prefixes[k] = p;
      else
        s.status_prefix = p;
    }
    specs.push_back(s);
  }
  auto failed = [&](const std::string& what) {
    *error = what + ": " + strerror(errno);
    remove_server_tables();
    return -1;
  };
  if (!ksp::create_device_table(specs)) return failed("device table");
  std::vector<ksp::ProcessorSpec> processors = {
      {"ALARM", "Alarm processor", "", 0, 1, 0, options.pid},
      {"DERIVED", "Derived values", "", 1, 1, 0, options.pid},
      {"SYSER", "System errors", kSyserPrefix, 1, 1, 0, options.pid},
  };
  if (!ksp::create_processor_table(processors)) return failed("processor table");
  void* loggers = ksp::create_logger_table(options.loggers);
  if (!loggers) return failed("logger table");
  for (int i = 0; i < options.loggers; ++i) {
    auto* r = reinterpret_cast<LoggerRecord*>(dm_TableData(loggers) + 4 + sizeof(LoggerRecord) * static_cast<size_t>(i));
    r->Active = 1;
    r->ProcessId = options.pid;
  }
  if (!ksp::create_error_table(static_cast<int>(devices.size()) + 8)) return failed("error table");
  // SYSER: one digital output channel per device, described by its print
  // name. The driver error writer sets the state of output channels only.
  int n = static_cast<int>(devices.size());
  if (ksp::create_channel_tables({kSyserPrefix, n, 4, 1 + options.loggers}) != 0) return failed("SYSER tables");
  void* conf = dm_OpenSharedTable((std::string("dm_") + kSyserPrefix + "_conf").c_str());
  for (int i = 0; i < n; ++i) {
    uint8_t* record = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i);
    const std::string& name = devices[static_cast<size_t>(i)].print_name;
    set_text(record + 8, 16, name.substr(0, 16));
    record[24] = DM_CHAN_DO;
    if (name.size() > 16) set_text(record + 142, 16, name.substr(16));
  }
  for (const auto& d : devices) {
    for (size_t k = 0; k < d.ranges.size() && k < 6; ++k) {
      if (d.ranges[k].prefix.empty()) continue;
      // A new table holds no readings yet: every channel starts "not valid"
      // (status bit 5) until its driver publishes, so clients never take
      // the zeroed memory for measured values.
      ksp::ChannelTableSpec spec{d.ranges[k].prefix, d.ranges[k].channels, kBytesPerKind[k], 1 + options.loggers,
                                 1u << 5};
      if (ksp::create_channel_tables(spec) != 0) return failed("tables of " + d.ranges[k].prefix);
    }
  }
  // The set is whole: clients waiting for a new server take it from now.
  void* device = dm_OpenSharedTable("dm_device");
  if (!device) return failed("device table");
  const uint64_t stamp = dm_FileTimeNow();
  dm_SetTableSetStamp(device, stamp ? stamp : 1);
  return 0;
}

void remove_server_tables() { ksp::remove_created_tables(); }

}  // namespace kspd
