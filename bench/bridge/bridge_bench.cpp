// The bridge's cost between the tables and a real broker: a pass in which
// every one of 1000 channels changed, from the table's notification to the
// last of its 1000 messages at a client of the broker (channel changes per
// second), and one changed channel from the table to its message (the
// latency), each beside what the broker alone takes in the same run: 1000
// messages that one client publishes straight to the same broker for
// another, and one message's way from one client through the broker to
// another.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "broker_counter.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"

namespace {

constexpr int kChannels = 1000;

// Tables of one device (1000 enabled analogue inputs), a broker, the bridge
// and a counting client of the device's channel topics.
struct World {
  kspbench::World base;
  int port = free_port();
  pid_t broker = -1, bridge = -1;
  void* table = nullptr;
  std::unique_ptr<Counter> channels;
  float next = 0;
  std::string problem;

  World() {
    ksp::create_device_table({{"imp", "BENCH", 1, "BENCH_1", {"AI", "", "", "", ""}, ""}});
    ksp::create_processor_table({});
    ksp::create_error_table(4);
    ksp::create_channel_tables({"AI", kChannels, 8});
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
    channels = std::make_unique<Counter>(port, "kestrelpoint/BENCH_1/+");
    if (!channels->wait_subscribed()) {
      problem = "broker: " + kspbench::tail(base.path("mosquitto.log"));
      return;
    }
    bridge = kspbench::spawn({kspbench::bin_dir() + "/ksp_bridge", "--host", "127.0.0.1", "--port",
                              std::to_string(port), "--metrics-port", "-1"},
                             base.path("bridge.log"));
    // The snapshot: every channel once.
    if (!channels->wait_count(kChannels)) problem = "bridge: " + kspbench::tail(base.path("bridge.log"));
  }
  ~World() {
    channels.reset();
    if (bridge > 0) kspbench::stop(bridge, 5000);
    if (broker > 0) kspbench::stop(broker, 5000);
    ksp::remove_created_tables();
  }
  // A pass as the scanner publishes one: values written under the lock,
  // then the subscribers told.
  void pass(int first, int count) {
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

World& world() {
  static World w;
  return w;
}

void BM_Bridge_PassOf1000Changes(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  for (auto _ : state) {
    const uint64_t target = w.channels->count() + kChannels;
    w.pass(0, kChannels);
    if (!w.channels->wait_count(target)) return state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_Bridge_PassOf1000Changes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_Broker1000Messages(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  // Publisher and subscriber are two clients, as the bridge and its reader.
  Counter direct(w.port, "reference/many/+"), publisher(w.port, "reference/nothing");
  if (!direct.wait_subscribed() || !publisher.wait_subscribed()) return state.SkipWithError("clients");
  const std::string payload(200, 'x');  // about the size of a channel message
  for (auto _ : state) {
    const uint64_t target = direct.count() + kChannels;
    for (int i = 0; i < kChannels; ++i) {
      const std::string topic = "reference/many/AI" + std::to_string(i + 1);
      mosquitto_publish(publisher.mosq(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                        true);
    }
    if (!direct.wait_count(target)) return state.SkipWithError("messages missing");
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_Reference_Broker1000Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bridge_ChangeToMessage(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  for (auto _ : state) {
    const uint64_t target = w.channels->count() + 1;
    w.pass(0, 1);
    if (!w.channels->wait_count(target)) return state.SkipWithError("message missing");
  }
}
BENCHMARK(BM_Bridge_ChangeToMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Reference_BrokerRoundTrip(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  Counter direct(w.port, "reference/one"), publisher(w.port, "reference/nothing");
  if (!direct.wait_subscribed() || !publisher.wait_subscribed()) return state.SkipWithError("clients");
  const std::string payload(200, 'x');
  for (auto _ : state) {
    const uint64_t target = direct.count() + 1;
    mosquitto_publish(publisher.mosq(), nullptr, "reference/one", static_cast<int>(payload.size()), payload.data(), 0,
                      false);
    if (!direct.wait_count(target)) return state.SkipWithError("message missing");
  }
}
BENCHMARK(BM_Reference_BrokerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
