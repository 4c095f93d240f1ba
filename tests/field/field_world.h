// The whole system in a sandbox: impsim serving a plant, kspd with a
// device list, and the imp_scan processes that kspd starts. Tests read the
// published tables afresh from the shared memory (so they also see tables
// that a restarted server made anew) and drive faults through impsim's
// control socket.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../link/sim_fixture.h"
#include "dm/chanrecord.h"
#include "imp/device_settings.h"

namespace fieldtest {

// One look at a value table: driver status, status words and values.
struct TableLook {
  bool present = false;
  int16_t driver_status = 0;
  std::vector<uint32_t> status;
  std::vector<float> values;
  bool valid(int g) const { return present && g < static_cast<int>(status.size()) && !(status[g] & (1u << 5)); }
};

// A device folder's content: settings and channel records.
struct DeviceSpec {
  std::string folder;  // "IMP_1"
  ImpDeviceSettings settings{};
  std::vector<ChanRecord> records;
  // Output saving: on with this period when not 0.
  uint32_t save_rate_ms = 0;

  DeviceSpec(const std::string& name, int channels);
  void module(int address, int code, bool fast = true);
  // An enabled voltage input.
  ChanRecord& volts(int address, int ch);
};

class FieldWorld : public linktest::SimTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings of a device on an interface (0 USB, 1 card, 2 Ethernet) and
  // S-Net, scanning every `period_ms`.
  ImpDeviceSettings settings_for(int interface, int snet, int period_ms);
  void write_device(const DeviceSpec& d);
  // Writes DEVCAP.TXT and starts kspd (extra options after the defaults).
  void start_server(const std::string& devcap, const std::vector<std::string>& extra = {});
  void stop_server(int sig = SIGTERM);

  // The value table with prefix `prefix` as it is now.
  TableLook look(const std::string& prefix);
  // Process id of device i's scanner when it runs and has loaded, else 0.
  pid_t scanner(int i);
  std::string server_log() const;
  std::string kspctl(const std::string& args);

  // Looks at `prefix` every few milliseconds until `until` holds (true) or
  // timeout_ms passes (false). Every look is checked against expected_: a
  // channel that is marked valid must hold its expected value, so nothing
  // the scanner publishes while faults come and go is garbage.
  bool watch(const std::string& prefix, const std::function<bool(const TableLook&)>& until, int timeout_ms = 30000);
  // Whether channel g of `prefix` shows `changes` new values, each marked
  // valid, within timeout_ms: the scanner publishes passes afresh.
  bool fresh(const std::string& prefix, int g, int changes, int timeout_ms = 30000);
  // Channels whose signal is constant: index and value.
  std::vector<std::pair<int, float>> expected_;
  int looks_ = 0, garbage_ = 0;

  std::string config_;
  pid_t server_ = -1;
};

}  // namespace fieldtest
