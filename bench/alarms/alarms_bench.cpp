// dm_WriteAnalogs over 1000 analog outputs of a table with alarm
// processing: nothing changed, every value changed (judged, no alarm), and
// every channel's alarm raised or cleared on each call (1000 messages to a
// draining "xalarms" receiver). References: a plain memcpy of the same
// status and value bytes, and the alarm call's 1000 messages as plain
// datagram sends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "dm/value_writers.h"
#include "ksp/table_builder.h"

namespace {

constexpr int kChannels = 1000;

struct World {
  kspbench::World base;  // first: made before the tables, removed after them
  World() {
    ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0, 0}, {"CALC", "Outputs", "AO", 0, 1, 0, 0}});
    ksp::create_channel_tables({"AO", kChannels, 8, 1});
    uint8_t* records = dm_TableData(dm_ConfTable("AO"));
    for (int i = 0; i < kChannels; ++i) {
      auto* r = reinterpret_cast<ChanRecordAnalog*>(records + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i));
      r->Type = DM_CHAN_AO;
      r->Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_EVENT_ENABLE |
                 DM_AF_SIG_CHANGE_ENABLE;
      r->HighAlarmLimit = 100;
      r->LowAlarmLimit = -100;
      r->HighEventLimit = 1e9f;
      r->LowEventLimit = -1e9f;
      r->SigChangeValue = 1e9f;
    }
    fd = dm_MailslotCreate("xalarms");
    drain = std::thread([this] {
      AlarmMessage m;
      while (!stop) dm_MailslotRead(fd, &m, sizeof m, 100);
    });
  }
  ~World() {
    stop = true;
    drain.join();
    dm_MailslotClose(fd, "xalarms");
    ksp::remove_created_tables();
  }
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
};

World& world() {
  static World w;
  return w;
}

void BM_WriteAnalogs_Quiet(benchmark::State& state) {
  world();
  std::vector<float> v(kChannels, 1.0f);
  dm_WriteAnalogsForced("AO", 1, kChannels, v.data());
  for (auto _ : state) dm_WriteAnalogs("AO", 1, kChannels, v.data());
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_WriteAnalogs_Quiet);

void BM_WriteAnalogs_EveryValueChanged(benchmark::State& state) {
  world();
  std::vector<float> a(kChannels, 1.0f), b(kChannels, 2.0f);
  bool flip = false;
  for (auto _ : state) {
    dm_WriteAnalogs("AO", 1, kChannels, (flip ? a : b).data());
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_WriteAnalogs_EveryValueChanged);

void BM_WriteAnalogs_AlarmsToggling(benchmark::State& state) {
  world();
  std::vector<float> quiet(kChannels, 1.0f), high(kChannels, 150.0f);
  bool flip = false;
  for (auto _ : state) {
    dm_WriteAnalogs("AO", 1, kChannels, (flip ? quiet : high).data());
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  dm_WriteAnalogs("AO", 1, kChannels, quiet.data());
}
BENCHMARK(BM_WriteAnalogs_AlarmsToggling)->UseRealTime();

// The floor of a writer call: the tightest loop for the same bytes, one
// memcpy of the 8000 bytes of status words and values between two 64-byte
// aligned buffers in the cache.
void BM_Reference_MemcpyStatusAndValues(benchmark::State& state) {
  kspbench::copy_between_aligned_buffers(state, 8 * kChannels);
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_Reference_MemcpyStatusAndValues);

// The sends of the alarm call: its 1000 messages as plain datagram sends of
// their bytes on a connected socket to the same draining receiver, so the
// ratio is what the writer adds to the sends it makes.
void BM_Reference_1000AlarmSends(benchmark::State& state) {
  world();
  kspbench::send_datagrams(state, "xalarms", sizeof(AlarmMessage), kChannels);
}
BENCHMARK(BM_Reference_1000AlarmSends)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
