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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "bridge_plant.h"

namespace {

// The bridge with its JSON topics and a counting client of the device's
// channel topics.
struct World : BridgePlant {
  std::unique_ptr<Counter> channels;

  World() : BridgePlant(false) {
    channels = std::make_unique<Counter>(port, "kestrelpoint/BENCH_1/+");
    // Ready at the snapshot: every channel once.
    start_bridge({}, *channels, kChannels);
  }
  ~World() { channels.reset(); }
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
