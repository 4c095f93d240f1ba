// The world of the bridge's benchmarks: tables of one device (1000 enabled
// analogue inputs), a broker on a loopback port, and the bridge started with
// the options of the dialect under test; a pass writes values as the
// scanner publishes them.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "broker_counter.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"

namespace {

constexpr int kChannels = 1000;

struct BridgePlant {
  kspbench::World base;
  int port = free_port();
  pid_t broker = -1, bridge = -1;
  void* table = nullptr;
  float next = 0;
  std::string problem;

  // `scanner_alive`: the device record names this process as a running
  // scanner (what a Sparkplug node needs for its device's birth).
  explicit BridgePlant(bool scanner_alive) {
    ksp::create_device_table({{"imp", "BENCH", 1, "BENCH_1", {"AI", "", "", "", ""}, ""}});
    ksp::create_processor_table({});
    ksp::create_error_table(4);
    ksp::create_channel_tables({"AI", kChannels, 8});
    if (scanner_alive) {
      DeviceRecord* d = dm_FindDevice("imp", 1);
      d->Running = 1;
      d->Loaded = 1;
      d->ProcessId = static_cast<int32_t>(getpid());
    }
    table = dm_ValueTable("AI");
    auto* records = reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable("AI")));
    for (int i = 0; i < kChannels; ++i) {
      records[i].a.Type = DM_CHAN_AI;
      records[i].a.Flags = DM_AF_ENABLE;
      snprintf(records[i].a.Tag1, sizeof records[i].a.Tag1, "T%d", i + 1);
    }
    std::ofstream(base.path("mosquitto.conf")) << "listener " << port
                                               << " 127.0.0.1\nallow_anonymous true\n"
                                               // Started by root, the broker would change to its own user.
                                               << "user " << getpwuid(geteuid())->pw_name << "\n";
    broker = kspbench::spawn({"/usr/sbin/mosquitto", "-c", base.path("mosquitto.conf")}, base.path("mosquitto.log"));
  }
  ~BridgePlant() {
    if (bridge > 0) kspbench::stop(bridge, 5000);
    if (broker > 0) kspbench::stop(broker, 5000);
    ksp::remove_created_tables();
  }
  BridgePlant(const BridgePlant&) = delete;
  BridgePlant& operator=(const BridgePlant&) = delete;

  // The bridge with `options` after the broker's, once `watcher` (a client
  // of the broker) is subscribed; ready when it has seen `first` messages
  // (the snapshot or the births). Otherwise `problem` says why.
  void start_bridge(const std::vector<std::string>& options, Counter& watcher, uint64_t first) {
    if (!watcher.wait_subscribed()) {
      problem = "broker: " + kspbench::tail(base.path("mosquitto.log"));
      return;
    }
    std::vector<std::string> args = {kspbench::bin_dir() + "/ksp_bridge", "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--metrics-port", "-1"};
    args.insert(args.end(), options.begin(), options.end());
    bridge = kspbench::spawn(args, base.path("bridge.log"));
    if (!watcher.wait_count(first)) problem = "bridge: " + kspbench::tail(base.path("bridge.log"));
  }

  // A pass as the scanner publishes one: values written under the lock,
  // then the subscribers told.
  void pass(int first = 0, int count = kChannels) {
    dm_LockTable(table);
    auto* values = reinterpret_cast<float*>(dm_TableData(table) + sizeof(ValueTableData) + 4 * kChannels);
    next += 1;
    for (int i = first; i < first + count; ++i) {
      float v = next + static_cast<float>(i);
      memcpy(&values[i], &v, 4);
    }
    dm_NotifyTable(table, 0);
    dm_UnlockTable(table);
  }
};

}  // namespace
