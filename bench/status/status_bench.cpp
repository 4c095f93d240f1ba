// The cost of one traffic count on a full driver status table (51 rows:
// the device and 50 IMP addresses, 510 channels), which every exchange on
// the S-Net pays several times: a count that changes two channels and is
// published at once, a publication with nothing changed, and one count on
// a debug counter channel (read, add, write back). Reference: the same
// count on a status table of two rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "debug_output.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "status_channels.h"

namespace {

struct World {
  kspbench::World base;  // first: made before the tables, removed after them
  World() {
    base.registry("\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugTxCount\"=\"AI1\"\n");
    ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, "ST"}});
    // The server's processors, as every real world has them: the writers
    // look their owner up by table index.
    ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0, 0}, {"DERIVED", "Derived", "", 0, 1, 0, 0}});
    ksp::create_channel_tables({"AI", 10, 8});
    ksp::create_channel_tables({"ST", 510, 8});
    ksp::create_channel_tables({"S2", 20, 8});  // a status table of two rows
    reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable("AI")))[0].a.Type = DM_CHAN_AO;
    DeviceRecord* d = dm_FindDevice("imp", 1);
    d->Running = 1;
    setup_status_channels(*d, "ST");
    debug_open("IMP_1");
  }
  ~World() {
    shutdown_status_channels();
    ksp::remove_created_tables();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CountStatus_Published(benchmark::State& state) {
  world();
  for (auto _ : state) count_status(1, STATUS_TP, 1);
}
BENCHMARK(BM_CountStatus_Published);

void BM_Publish_NothingChanged(benchmark::State& state) {
  world();
  for (auto _ : state) publish_status_channels();
}
BENCHMARK(BM_Publish_NothingChanged);

// The same count on a status table of two rows (the device and one IMP):
// a count costs the same whatever the number of rows.
void BM_Reference_CountStatusTwoRowTable(benchmark::State& state) {
  world();
  DeviceRecord* d = dm_FindDevice("imp", 1);
  setup_status_channels(*d, "S2");
  for (auto _ : state) count_status(1, STATUS_TP, 1);
  setup_status_channels(*d, "ST");
}
BENCHMARK(BM_Reference_CountStatusTwoRowTable);

void BM_DebugCounterChannel(benchmark::State& state) {
  world();
  for (auto _ : state) count_bytes_sent(12);
}
BENCHMARK(BM_DebugCounterChannel);

}  // namespace

BENCHMARK_MAIN();
