// A bounded soak: three devices, one on each interface, with changing
// signals, alarms and faults injected at a steady rate (every fifth fault
// kills the server host with SIGKILL and starts it again; another of every
// five disables and enables a device, or reconfigures it, through kspctl,
// after which the device must scan again). SOAK_SECONDS sets
// its length (20 by default, for the test run; ./run soak runs longer).
// At the end every device must read all its channels again, nothing
// published may have been garbage, and every scanner must end cleanly
// (under the sanitizers a leak makes its exit code non-zero).
#include <gtest/gtest.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "dm/timestamp.h"
#include "field_world.h"
#include "imp/module_type.h"
#include "process.h"

namespace {

using fieldtest::DeviceSpec;
using fieldtest::TableLook;

struct SoakDevice {
  const char* folder;
  const char* prefix;
  int interface;
  int snet;
  const std::vector<std::string> faults;  // what impsim can do to this interface
  // Counters for the summary.
  long looks = 0, valid_looks = 0, changes = 0, invalid_looks = 0, garbage = 0;
  float last_sine = 0;
};

class Soak : public fieldtest::FieldWorld {};

// Counts lines of a file.
long lines_in(const std::string& path) {
  const std::string text = ksptest::read_file(path);
  long n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST_F(Soak, ThreeInterfacesUnderFaults) {
  const int seconds = getenv("SOAK_SECONDS") ? atoi(getenv("SOAK_SECONDS")) : 20;
  // S-Net 0 on USB, S-Net 1 on the card, S-Net 2 over Ethernet; each with
  // two 35951A: channel 1 constant (checked), channel 2 a sine through its
  // alarm limits.
  auto modules = [](int snet) {
    const std::string k = std::to_string(snet + 1);
    return R"([{"address":1,"type":"35951A","channels":{"1":)" + k +
           R"(,"2":{"signal":"sine","value":0,"amplitude":10,"period_s":4}}},
               {"address":2,"type":"35951A","channels":{"1":)" + k + R"(.5}}])";
  };
  start_sim(R"({"snets":[{"number":0,"usb":{"port":"COM1","id":"SIM00001"},"modules":)" + modules(0) +
            R"(},{"number":1,"card":{"address":"0xD400"},"modules":)" + modules(1) +
            R"(},{"number":2,"modules":)" + modules(2) + "}]}");
  std::vector<SoakDevice> devices = {
      {"IMP_1", "AI", 0, 0, {"badsum", "stray 5", "partial", "extraline", "s63", "noreply 1", "absent"}},
      {"IMP_2", "BI", 1, 1, {"s63", "noreply 1", "absent"}},
      {"IMP_3", "CI", 2, 2, {"s63", "noreply 1", "absent", "drop"}},
  };
  std::string devcap;
  for (size_t i = 0; i < devices.size(); ++i) {
    const SoakDevice& sd = devices[i];
    DeviceSpec d(sd.folder, 40);
    d.settings = settings_for(sd.interface, sd.snet, 250);
    d.module(1, IMP_CODE_35951A);
    d.module(2, IMP_CODE_35951A);
    d.volts(1, 1);
    ChanRecord& sine = d.volts(1, 2);
    sine.a.Flags |= DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE;
    sine.a.HighAlarmLimit = 5.0f;
    sine.a.LowAlarmLimit = -5.0f;
    sine.a.HighAlarmPriority = sine.a.LowAlarmPriority = 2;
    d.volts(2, 1);
    write_device(d);
    const std::string n = std::to_string(i + 1), st = std::string(1, sd.prefix[0]) + "T";
    devcap += "IMP," + n + ",Soak " + n + "," + sd.prefix + ":40,,,,," + st + ":30\n";
  }
  start_server(devcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) && scanner(1) && scanner(2); }, 60000)) << server_log();

  auto expected = [](int snet, int g) { return g == 0 ? static_cast<float>(snet + 1) : snet + 1.5f; };
  auto all_valid = [&](const SoakDevice& sd) {
    const TableLook l = look(sd.prefix);
    return l.valid(0) && l.valid(1) && l.valid(20);
  };
  for (auto& sd : devices) ASSERT_TRUE(ksptest::eventually([&] { return all_valid(sd); }, 60000)) << sd.folder;

  std::mt19937 random(static_cast<unsigned>(seconds));
  int faults = 0, server_restarts = 0, device_commands = 0;
  std::vector<std::pair<int, int>> absent;  // snet, address to bring back
  const uint64_t end = dm_GetTickCount64() + 1000ull * static_cast<unsigned>(seconds);
  uint64_t next_fault = dm_GetTickCount64() + 1000;
  while (dm_GetTickCount64() < end) {
    for (auto& sd : devices) {
      const TableLook l = look(sd.prefix);
      ++sd.looks;
      for (int g : {0, 20}) {
        if (!l.valid(g)) {
          ++sd.invalid_looks;
          continue;
        }
        ++sd.valid_looks;
        if (l.values[g] != expected(sd.snet, g) && sd.garbage++ < 3)
          ADD_FAILURE() << sd.prefix << (g + 1) << " shows " << l.values[g];
      }
      if (l.valid(1) && l.values[1] != sd.last_sine) {
        ++sd.changes;
        sd.last_sine = l.values[1];
      }
    }
    if (dm_GetTickCount64() >= next_fault) {
      for (const auto& [snet, address] : absent) control("fault " + std::to_string(snet) + " " + std::to_string(address) + " present");
      absent.clear();
      if (faults % 5 == 4) {
        // The server host crashes and is started again: its scanners stop,
        // and the new server's scanners take over with tables of its own.
        stop_server(SIGKILL);
        start_server(devcap);
        ++server_restarts;
        ++faults;
        next_fault = dm_GetTickCount64() + 2000;
        continue;
      }
      if (faults % 5 == 2) {
        // An operator's command through the server: a device disabled and
        // enabled again (a new scanner), or reconfigured (the same one
        // reads its configuration again). Either way it must scan again.
        SoakDevice& sd = devices[random() % devices.size()];
        const bool reconfigure = (faults / 5) % 2 == 1;
        std::string said;
        if (reconfigure) {
          said = kspctl(std::string("reconfigure ") + sd.folder);
        } else {
          said = kspctl(std::string("disable ") + sd.folder);
          said += kspctl(std::string("enable ") + sd.folder);
        }
        EXPECT_TRUE(fresh(sd.prefix, 1, 3, 60000))
            << sd.folder << (reconfigure ? " after a reconfigure\n" : " after disable and enable\n") << said
            << server_log();
        ++device_commands;
        ++faults;
        next_fault = dm_GetTickCount64() + 2000;
        continue;
      }
      SoakDevice& sd = devices[random() % devices.size()];
      const std::string fault = sd.faults[random() % sd.faults.size()];
      const int address = 1 + static_cast<int>(random() % 2);
      if (fault == "drop") {
        control("fault " + std::to_string(sd.snet) + " 0 drop 3");
      } else {
        control("fault " + std::to_string(sd.snet) + " " + std::to_string(address) + " " + fault);
        if (fault == "absent") absent.emplace_back(sd.snet, address);
      }
      ++faults;
      next_fault = dm_GetTickCount64() + 2000;
    }
    poll(nullptr, 0, 20);
  }
  for (const auto& [snet, address] : absent) control("fault " + std::to_string(snet) + " " + std::to_string(address) + " present");

  // Every device reads all its channels again once the faults are gone.
  for (auto& sd : devices)
    EXPECT_TRUE(ksptest::eventually([&] { return all_valid(sd); }, 60000)) << sd.folder << "\n" << server_log();
  const long alarms = lines_in(root_ + "/ALARMS/journal.log");
  const std::string log_before_stop = server_log();
  stop_server();
  const std::string log = ksptest::read_file(path("kspd.log"));

  std::printf("soak: %d s, %d faults injected (%d server restarts, %d disable/enable or reconfigure), %ld alarm "
              "messages journalled\n",
              seconds, faults, server_restarts, device_commands, alarms);
  for (const auto& sd : devices)
    std::printf("  %s (%s): %ld looks, %ld valid and %ld invalid channel looks, %ld published changes, %ld garbage\n",
                sd.folder, sd.interface == 0 ? "USB" : sd.interface == 1 ? "card" : "Ethernet", sd.looks,
                sd.valid_looks, sd.invalid_looks, sd.changes, sd.garbage);
  for (const auto& sd : devices) {
    EXPECT_EQ(sd.garbage, 0) << sd.folder;
    EXPECT_GT(sd.changes, 0) << sd.folder;
  }
  EXPECT_GT(alarms, 0);
  // No scanner died or ended with an error (a sanitizer report ends it with
  // a non-zero exit code).
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("ended (") != std::string::npos) {
      EXPECT_NE(line.find("ended (exit code 0)"), std::string::npos) << line;
    }
}

}  // namespace
