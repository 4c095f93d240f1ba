/*
 * Builds the sandboxed plant for the field tests. DeviceSpec gathers a device folder's settings
 * and zeroed channel records, write_device stores them under the configuration folder, and
 * start_server writes the device list and spawns kspd. The tests then read kspd's shared-memory
 * tables afresh on each call: look copies a value table's status words and values, and scanner
 * reads a device record's process id. watch polls look, counting in garbage_ every valid channel
 * that disagrees with expected_, and fresh builds on watch to count new values.
 */
#include "field_world.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "dm/config.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "process.h"

namespace fieldtest {

DeviceSpec::DeviceSpec(const std::string& name, int channels) : folder(name), records(static_cast<size_t>(channels)) {
  // Zeroing every record lets volts and the tests add flags with |= onto nothing.
  memset(records.data(), 0, sizeof(ChanRecord) * records.size());
}

void DeviceSpec::module(int address, int code, bool fast) {
  // Addresses are 1-based: module 1 sets ModuleWord[0].
  settings.ModuleWord[address - 1] = (static_cast<uint32_t>(code) << IMP_MODULE_CODE_SHIFT) | (fast ? IMP_MODULE_FAST : 0u);
}

ChanRecord& DeviceSpec::volts(int address, int ch) {
  ChanRecord& r = records[static_cast<size_t>(imp_channel_index(address, ch))];
  r.a.Type = DM_CHAN_AI;
  // Flags are or'ed in, so bits a caller set earlier stay; the returned reference lets callers add
  // alarm fields.
  r.a.Flags |= DM_AF_ENABLE;
  r.a.Gain = 1.0f;
  imp_analogue_hw(&r)->Mode = imp_with_mode_code(0, IMP_MODE_VOLTS);
  return r;
}

void FieldWorld::SetUp() {
  SimTest::SetUp();
  config_ = root_ + "/CURRENT_CONFIG";
  // The folder must exist before write_device and start_server write into it.
  std::filesystem::create_directories(config_);
  // The scanners' debug output goes to a file that failures show.
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"IMP_1_Debug\"=\"ON\"\n"
                 "\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" + path("debug.log") + "\"\n");
}

void FieldWorld::TearDown() {
  stop_server();
  // Setting FIELD_DEBUG prints the scanners' debug output after every test.
  if (getenv("FIELD_DEBUG")) printf("== debug output\n%s\n", ksptest::read_file(path("debug.log")).c_str());
  SimTest::TearDown();
}

ImpDeviceSettings FieldWorld::settings_for(int interface, int snet, int period_ms) {
  ImpDeviceSettings s{};
  s.FastScanRate = period_ms;
  s.SlowScanRate = period_ms;
  s.InterfaceType = interface;
  s.SnetNumber = snet;
  // The low two bits of snet pick the port: snet 5 gives 5&3 = 1, so "COM2".
  snprintf(s.PortName, sizeof s.PortName, "COM%d", (snet & 3) + 1);
  if (interface == 2) snprintf(s.HostName, sizeof s.HostName, "%s", own_address().c_str());
  return s;
}

void FieldWorld::write_device(const DeviceSpec& d) {
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(config_ + "/" + d.folder, &d.settings, static_cast<int>(d.records.size()),
                                          true, &error, d.records.data()))
      << error;
  // Saving options are written over the folder only when save_rate_ms is not 0.
  if (d.save_rate_ms != 0) {
    const uint8_t on = 1, by_tag = 0, enabled = 1;
    ASSERT_EQ(dm_WriteConfig(nullptr, (config_ + "/" + d.folder).c_str(), &d.settings, 704, nullptr, 0, nullptr, &enabled,
                             &on, &by_tag, &d.save_rate_ms),
              0);
  }
}

void FieldWorld::start_server(const std::string& devcap, const std::vector<std::string>& extra) {
  ksptest::write_file(config_ + "/DEVCAP.TXT", devcap);
  // The defaults come first, so options in `extra` follow them.
  std::vector<std::string> args = {"--grace-ms", "5000"};
  args.insert(args.end(), extra.begin(), extra.end());
  server_ = ksptest::spawn(bin_dir() + "/kspd", args, path("kspd.log"));
  ASSERT_GT(server_, 0);
}

void FieldWorld::stop_server(int sig) {
  // With no server running this returns at once, so a second call does nothing.
  if (server_ <= 0) return;
  kill(server_, sig);
  const int status = ksptest::wait_exit(server_, 20000);
  if (sig == SIGTERM) {
    // Only a SIGTERM stop must end in exit status 0; other signals are only waited for.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server_log();
  }
  server_ = -1;
}

TableLook FieldWorld::look(const std::string& prefix) {
  TableLook out;
  size_t length = 0;
  void* t = dm_ShmOpen(("dm_" + prefix).c_str(), &length);
  // No table yet: `present` stays false.
  if (!t) return out;
  // A table the server is still making (its header or channel count not
  // written yet) is not there yet.
  if (length >= sizeof(TableHeader) + sizeof(ValueTableData) &&
      static_cast<const TableHeader*>(t)->magic == DM_TABLE_MAGIC) {
    const auto* head = reinterpret_cast<const ValueTableData*>(dm_TableData(t));
    const size_t n = head->Channels;
    // For example 60 channels at 8 bytes each need the header, the ValueTableData and 480 bytes.
    const size_t need = sizeof(TableHeader) + sizeof(ValueTableData) + n * head->BytesPerChannel;
    if (n > 0 && (head->BytesPerChannel == 4 || head->BytesPerChannel == 8) && length >= need) {
      out.present = true;
      out.driver_status = head->DriverStatus;
      const uint8_t* p = dm_TableData(t) + sizeof(ValueTableData);
      out.status.resize(n);
      // Status words come first, 4 bytes per channel; values follow at 4n only in 8-byte tables,
      // else `values` stays empty.
      memcpy(out.status.data(), p, 4 * n);
      if (head->BytesPerChannel == 8) {
        out.values.resize(n);
        memcpy(out.values.data(), p + 4 * n, 4 * n);
      }
    }
  }
  // Unmapping after each look lets a table that a restarted server made anew be seen next time.
  munmap(t, length);
  return out;
}

pid_t FieldWorld::scanner(int i) {
  size_t length = 0;
  void* t = dm_ShmOpen("dm_device", &length);
  if (!t) return 0;
  pid_t pid = 0;
  // Device records start 4 bytes into the table data; record i must fit in the mapping.
  if (length >= sizeof(TableHeader) + 4 + sizeof(DeviceRecord) * static_cast<size_t>(i + 1)) {
    const auto* d = reinterpret_cast<const DeviceRecord*>(dm_TableData(t) + 4 + sizeof(DeviceRecord) * static_cast<size_t>(i));
    // A scanner that is starting or restarting reads as 0.
    if (d->Running && d->Loaded) pid = d->ProcessId;
  }
  munmap(t, length);
  return pid;
}

std::string FieldWorld::server_log() const {
  std::string debug = ksptest::read_file(path("debug.log"));
  // Only the last 6000 bytes of debug output are kept.
  if (debug.size() > 6000) debug = "..." + debug.substr(debug.size() - 6000);
  return "== kspd\n" + ksptest::read_file(path("kspd.log")) + "== scanner debug output (end)\n" + debug;
}

std::string FieldWorld::kspctl(const std::string& args) {
  const std::string out = path("kspctl.out");
  const std::string cmd = bin_dir() + "/kspctl " + args + " > " + out + " 2>&1";
  if (system(cmd.c_str()) == -1) return "";
  return ksptest::read_file(out);
}

bool FieldWorld::watch(const std::string& prefix, const std::function<bool(const TableLook&)>& until, int timeout_ms) {
  bool met = false;
  ksptest::eventually(
      [&] {
        const TableLook l = look(prefix);
        ++looks_;
        for (const auto& [g, v] : expected_) {
          // Channels that are not valid, have no value or match are skipped; only the first 5
          // mismatches are reported, though garbage_ counts all.
          if (!l.valid(g) || l.values.size() <= static_cast<size_t>(g) || l.values[g] == v) continue;
          if (garbage_++ < 5) ADD_FAILURE() << prefix << " channel " << g + 1 << " shows " << l.values[g] << ", not " << v;
        }
        met = until(l);
        return met;
      },
      timeout_ms);
  return met;
}

bool FieldWorld::fresh(const std::string& prefix, int g, int changes, int timeout_ms) {
  float last = 0;
  bool seen = false;
  int n = 0;
  return watch(
      prefix,
      [&](const TableLook& l) {
        if (!l.valid(g) || l.values.size() <= static_cast<size_t>(g)) return false;
        // The first valid look only sets the baseline: values 1, 2, 2, 3, 4 give n = 3.
        if (seen && l.values[g] != last) ++n;
        last = l.values[g];
        seen = true;
        return n >= changes;
      },
      timeout_ms);
}

}  // namespace fieldtest
