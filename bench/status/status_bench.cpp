// The cost of one traffic count on a full driver status table (51 rows:
// the device and 50 IMP addresses, 510 channels), which every exchange on
// the S-Net pays several times: a count that changes two channels and is
// published at once, a publication with nothing changed, and one count on
// a debug counter channel (read, add, write back).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "debug_output.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "status_channels.h"

namespace {

struct World {
  World() {
    char tmpl[] = "/tmp/kspbench.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("KSP_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir + "/user.reg").c_str(), 1);
    setenv("KSP_RUN", (dir + "/run").c_str(), 1);
    setenv("KSP_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
    std::string reg = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
                      "\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugTxCount\"=\"AI1\"\n";
    FILE* f = fopen((dir + "/registry.reg").c_str(), "w");
    fputs(reg.c_str(), f);
    fclose(f);
    ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, "ST"}});
    ksp::create_channel_tables({"AI", 10, 8});
    ksp::create_channel_tables({"ST", 510, 8});
    reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable("AI")))[0].a.Type = DM_CHAN_AO;
    DeviceRecord* d = dm_FindDevice("imp", 1);
    d->Running = 1;
    setup_status_channels(*d, "ST");
    debug_open("IMP_1");
  }
  ~World() {
    shutdown_status_channels();
    ksp::remove_created_tables();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
};

World& world() {
  static World w;
  return w;
}

void BM_CountStatus_Published(benchmark::State& state) {
  world();
  for (auto _ : state) count_status(7, STATUS_TP, 1);
}
BENCHMARK(BM_CountStatus_Published);

void BM_Publish_NothingChanged(benchmark::State& state) {
  world();
  for (auto _ : state) publish_status_channels();
}
BENCHMARK(BM_Publish_NothingChanged);

void BM_DebugCounterChannel(benchmark::State& state) {
  world();
  for (auto _ : state) count_bytes_sent(12);
}
BENCHMARK(BM_DebugCounterChannel);

}  // namespace

BENCHMARK_MAIN();
