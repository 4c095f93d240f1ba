// One periodic scan pass of 50 IMPs over the Ethernet interface against
// impsim with a measurement time of 0: the group trigger, 50 result blocks
// and their decoding. What remains is the scanner's and the link layer's
// own cost per pass (the simulator answers at once).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp/module_type.h"
#include "imp_device.h"
#include "scanner.h"

extern char** environ;

namespace {

constexpr int kImps = 50;
constexpr int kChannels = kImps * 20;

struct World {
  std::string dir;
  pid_t sim = -1;
  World() {
    char tmpl[] = "/tmp/kspbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
                                          << "\"Root:\"=\"" << dir << "/root\"\n";
    setenv("KSP_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir + "/user.reg").c_str(), 1);
    setenv("KSP_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
  }
  ~World() {
    if (sim > 0) {
      kill(sim, SIGTERM);
      waitpid(sim, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool start(const std::string& plant, const std::string& address) {
    std::ofstream(dir + "/plant.json") << plant;
    std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    std::vector<std::string> args = {bin + "/impsim", "--plant", dir + "/plant.json", "--ethernet", address,
                                     "--measure-ms", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawn(&sim, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    while (rc == 0 && text.find("impsim ready\n") == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    return text.find("impsim ready\n") != std::string::npos;
  }
};

std::string own_address() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

void BM_PeriodicPassOf50ImpsOverEthernet(benchmark::State& state) {
  World w;
  std::string plant = R"({"snets":[{"number":0,"modules":[)";
  for (int a = 1; a <= kImps; ++a) {
    char module[160];
    snprintf(module, sizeof module,
             R"(%s{"address":%d,"type":"35951A","channels":{"1":{"signal":"ramp","value":0,"rate":1}}})",
             a > 1 ? "," : "", a);
    plant += module;
  }
  plant += "]}]}";
  const std::string address = own_address();
  if (!w.start(plant, address) || chdir(w.dir.c_str()) != 0) {
    state.SkipWithError("impsim did not start");
    return;
  }
  // The scanner's working set as loading leaves it, without the shared tables.
  static DeviceRecord device{};
  std::vector<ChanRecord> records(kChannels);
  std::vector<uint32_t> status(kChannels);
  std::vector<float> values(kChannels);
  std::memset(records.data(), 0, sizeof(ChanRecord) * kChannels);
  Scanner& s = the_scanner();
  s.device = &device;
  s.device_number = 1;
  memcpy(device.TablePrefixes, "AI", 2);
  Acquisition& a = acquisition(s);
  ImpDeviceSettings& set = a.settings;
  set.FastScanRate = set.SlowScanRate = 1000;
  set.InterfaceType = 2;
  snprintf(set.HostName, sizeof set.HostName, "%s", address.c_str());
  for (int i = 0; i < kImps; ++i) {
    set.ModuleWord[i] = (IMP_CODE_35951A << 1) | 1u;
    for (int ch = 0; ch < 20; ++ch) {
      ChanRecord& r = records[static_cast<size_t>(i * 20 + ch)];
      r.a.Type = DM_CHAN_AI;
      r.a.Flags = DM_AF_ENABLE;
      imp_analogue_hw(&r)->Mode = imp_with_mode_code(0, IMP_MODE_VOLTS);
    }
  }
  memcpy(device.Settings, &set, sizeof set);
  KindState& k = a.kinds[KIND_AI];
  k.count = kChannels;
  k.attached = true;
  k.records = records.data();
  k.status = status.data();
  k.values = values.data();
  k.paths.reset(new uint8_t[PATH_DESCRIPTOR_SIZE * kChannels]());
  if (open_device_path(s) == -1 || configure_imp(s, KIND_AI) != 0 || compute_fastest_rate(s) != 0) {
    state.SkipWithError("the device could not be programmed");
    return;
  }
  for (auto _ : state)
    if (read_imp_cycle(s, KIND_AI) != 0) {
      state.SkipWithError("a pass failed");
      break;
    }
  state.counters["imps_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kImps),
                                                    benchmark::Counter::kIsRate);
  close_device_path(s);
}
BENCHMARK(BM_PeriodicPassOf50ImpsOverEthernet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
