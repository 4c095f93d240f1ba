// The bridge as a Sparkplug B edge node: the encoding of one DDATA of 1000
// changed analogue channels (time and bytes per channel, beside the JSON
// messages of the same changes), and a pass of 1000 changes from the
// table's notification to its DDATA at a client of a real broker, beside
// the broker alone carrying one message of the DDATA's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge_plant.h"
#include "payload.h"
#include "sparkplug_node.h"

namespace {

std::vector<bridge::ChannelReading> readings(float base) {
  std::vector<bridge::ChannelReading> out(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    bridge::ChannelReading& r = out[static_cast<size_t>(i)];
    r.prefix = "AI";
    r.channel = i + 1;
    r.value = base + 0.25f * static_cast<float>(i);
    r.filetime = 134000000000000000ULL;  // one pass: one read time
    char tag[16];
    const int n = snprintf(tag, sizeof tag, "T%d", i + 1);
    bridge::ChannelInfo info;
    info.set_texts(std::string_view(tag, static_cast<size_t>(n)), "", "");
    info.enabled = true;
    r.conf = std::make_shared<const bridge::ChannelInfo>(std::move(info));
  }
  return out;
}

void BM_Sparkplug_EncodeDdataOf1000Changes(benchmark::State& state) {
  bridge::SparkplugNode node("plant", "box1", "/dev/null");
  std::vector<bridge::ChannelReading> changed = readings(10);
  const std::vector<bool> status_changed(kChannels, false);
  for (const auto& r : changed) node.alias_of(0, r.prefix, r.channel);  // named at the birth
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string payload = node.ddata(0, changed, status_changed, 0, changed.size(), 1);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // JSON: one message per change, its topic and payload.
  size_t json = 0;
  const size_t topic_head = std::string("kestrelpoint/IMP_1/").size();
  for (const auto& r : changed) json += topic_head + r.id().size() + bridge::channel_payload(r, 1).size();
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["bytes_per_channel"] = static_cast<double>(bytes) / kChannels;
  state.counters["json_bytes_per_channel"] = static_cast<double>(json) / kChannels;
}
BENCHMARK(BM_Sparkplug_EncodeDdataOf1000Changes)->Unit(benchmark::kMicrosecond);

// The JSON dialect's work for the same changes: a topic and a payload each.
void BM_Json_EncodeOf1000Changes(benchmark::State& state) {
  std::vector<bridge::ChannelReading> changed = readings(10);
  for (auto _ : state)
    for (const auto& r : changed) {
      std::string topic = "kestrelpoint/IMP_1/";
      topic += r.id();
      const std::string payload = bridge::channel_payload(r, 1);
      benchmark::DoNotOptimize(topic.data());
      benchmark::DoNotOptimize(payload.data());
    }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_Json_EncodeOf1000Changes)->Unit(benchmark::kMicrosecond);

// The bridge as a Sparkplug node without the JSON topics, its device's
// record naming a live scanner (this process), and a client of the
// device's DDATA.
struct World : BridgePlant {
  std::unique_ptr<Counter> ddata;

  World() : BridgePlant(true) {
    ddata = std::make_unique<Counter>(port, "spBv1.0/bench/+/box1/BENCH_1");
    // Ready at the DBIRTH.
    start_bridge({"--sparkplug", "bench", "--sparkplug-node", "box1", "--no-json"}, *ddata, 1);
  }
  ~World() { ddata.reset(); }
};

World& world() {
  static World w;
  return w;
}

void BM_Sparkplug_PassOf1000Changes(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  for (auto _ : state) {
    const uint64_t target = w.ddata->count() + 1;
    w.pass();
    if (!w.ddata->wait_count(target)) return state.SkipWithError("DDATA missing");
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["ddata_bytes"] = static_cast<double>(w.ddata->last_size());
}
BENCHMARK(BM_Sparkplug_PassOf1000Changes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reference_BrokerOneDdataSizedMessage(benchmark::State& state) {
  World& w = world();
  if (!w.problem.empty()) return state.SkipWithError(w.problem.c_str());
  Counter direct(w.port, "reference/one"), publisher(w.port, "reference/nothing");
  if (!direct.wait_subscribed() || !publisher.wait_subscribed()) return state.SkipWithError("clients");
  const std::string payload(w.ddata->last_size() ? w.ddata->last_size() : 12 * kChannels, 'x');
  for (auto _ : state) {
    const uint64_t target = direct.count() + 1;
    mosquitto_publish(publisher.mosq(), nullptr, "reference/one", static_cast<int>(payload.size()), payload.data(), 0,
                      false);
    if (!direct.wait_count(target)) return state.SkipWithError("message missing");
  }
}
BENCHMARK(BM_Reference_BrokerOneDdataSizedMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
