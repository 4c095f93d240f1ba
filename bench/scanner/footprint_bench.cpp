// The scanner's footprint on the example plant: impsim serving
// examples/plant.json, kspd with the example configuration and the imp_scan
// it starts for IMP_1 (through the simulated card, and again through the
// simulator's USB interface), all in a private temporary folder. Read from /proc while kspd schedules the passes:
// - the scanner's resident memory after its first pass and after kPasses
//   more (VmRSS, VmHWM), and a plain `sleep`'s for comparison;
// - the CPU time its threads use in the idle stretches between passes
//   (expected near zero: it waits on its signal channel), over the whole
//   run per scan period, and kspd's per wall second.
// One repetition whatever the command line asks: it takes half a minute.
// The passes are counted by subscribing to the AI value table, which the
// scanner notifies once per pass.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "dm/signals.h"
#include "dm/table_subscription.h"
#include "dm/tables.h"
#include "dm/timestamp.h"

namespace {

constexpr int kPasses = 20;
constexpr int kStartMs = 60000;  // the scanner programs the plant's pods first

std::atomic<int> g_passes{0};
void on_signal(int32_t code) {
  if (code == DM_SIGNAL_TABLE_CHANGED) ++g_passes;
}

double now_s() { return static_cast<double>(dm_GetTickCount64()) / 1000.0; }

// Waits for the pass counter to reach `passes` and the pass's command to end.
bool await_pass(int passes, int timeout_ms) {
  const uint64_t end = dm_GetTickCount64() + static_cast<uint64_t>(timeout_ms);
  while (g_passes < passes) {
    uint64_t now = dm_GetTickCount64();
    if (now >= end) return false;
    dm_SignalWait(static_cast<uint32_t>(end - now));
  }
  return kspbench::wait_for([] { return !kspbench::imp_device().CommandInProgress; }, timeout_ms, 2);
}

struct Processes {
  pid_t sim = -1, server = -1, sleeper = -1;
  ~Processes() {
    if (sleeper > 0) kspbench::stop(sleeper, 1000);
    if (server > 0) kspbench::stop(server, 15000);
    if (sim > 0) kspbench::stop(sim, 5000);
  }
};

// `interface`: "card" or the USB port name, as make_example_config takes it.
void run_on_the_example_plant(benchmark::State& state, const char* interface) {
  kspbench::World w;
  const std::string bin = kspbench::bin_dir(), config = getenv("KSP_CURRENT_CONFIG");
  setenv("KSP_BIN", bin.c_str(), 1);
  setenv("KSP_IMPSIM_CARD", w.path("impsim.card").c_str(), 1);
  std::filesystem::create_directories(config);
  std::filesystem::copy(KSP_EXAMPLES_DIR "/config", config, std::filesystem::copy_options::recursive);
  Processes p;
  // The report shows the first line: the driver's last error goes on it,
  // since it is usually why ("no first pass (the driver's last error: CAN'T
  // SCAN DEVICE -3001)").
  auto fail = [&](const std::string& what) {
    const std::string log = kspbench::tail(w.path("kspd.log"), 200);
    const size_t error = log.rfind(" ERROR ");
    const std::string why =
        error == std::string::npos
            ? ""
            : " (the driver's last error:" + log.substr(error + 6, log.find('\n', error) - error - 6) + ")";
    state.SkipWithError((what + why + "\n" + kspbench::tail(w.path("kspd.log"))).c_str());
  };
  pid_t maker = kspbench::spawn({bin + "/make_example_config", config + "/IMP_1", interface}, w.path("make.log"));
  int status = -1;
  if (maker <= 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("make_example_config failed: " + kspbench::tail(w.path("make.log")));
  p.sim = kspbench::spawn_until({bin + "/impsim", "--plant", KSP_EXAMPLES_DIR "/plant.json", "--control",
                                 w.path("impsim.ctl"), "--card-socket", w.path("impsim.card")},
                                "impsim ready\n", 20000);
  if (p.sim <= 0) return fail("impsim did not start");
  p.server = kspbench::spawn({bin + "/kspd", "--grace-ms", "5000"}, w.path("kspd.log"));
  if (p.server <= 0) return fail("kspd did not start");

  DeviceRecord d{};
  if (!kspbench::wait_for(
          [&] {
            d = kspbench::imp_device();
            return d.Running && d.Loaded && d.ProcessId > 0;
          },
          kStartMs, 20))
    return fail("the scanner did not load its configuration");
  const pid_t scanner = d.ProcessId;
  int32_t period_ms;
  std::memcpy(&period_ms, d.Settings, sizeof period_ms);
  const long rss_loaded = kspbench::status_kb(scanner, "VmRSS");
  void* ai = dm_ValueTable("AI");
  errno = 0;
  if ((!dm_SignalInit(on_signal) && errno != 0) || !ai || dm_SubscribeTable(ai, getpid()) < 0)
    return fail("cannot subscribe to the AI table");

  double idle_cpu = 0, idle_wall = 0, run_cpu = 0, run_wall = 0, server_cpu = 0;
  long rss_first = -1, rss_after = -1, hwm = -1;
  int32_t scan_ms = 0;
  for (auto _ : state) {
    if (!await_pass(1, 10 * period_ms + 10000)) return fail("no first pass");
    rss_first = kspbench::status_kb(scanner, "VmRSS");
    const double cpu0 = kspbench::cpu_ns(scanner), server0 = kspbench::cpu_ns(p.server), t0 = now_s();
    for (int pass = 1; pass <= kPasses; ++pass) {
      // The idle stretch: from the end of this pass to 200 ms before the
      // next is due on kspd's grid (one period after this one).
      const int seen = g_passes;
      const double a_cpu = kspbench::cpu_ns(scanner), a_t = now_s();
      const int until_next = period_ms - 200;
      if (until_next > 0) poll(nullptr, 0, until_next);
      const double b_cpu = kspbench::cpu_ns(scanner), b_t = now_s();
      if (g_passes == seen && b_t > a_t) {  // no pass came in between
        idle_cpu += b_cpu - a_cpu;
        idle_wall += b_t - a_t;
      }
      if (!await_pass(seen + 1, 10 * period_ms + 10000)) return fail("a pass did not come");
    }
    run_cpu = kspbench::cpu_ns(scanner) - cpu0;
    server_cpu = kspbench::cpu_ns(p.server) - server0;
    run_wall = now_s() - t0;
    state.SetIterationTime(run_wall);
    rss_after = kspbench::status_kb(scanner, "VmRSS");
    hwm = kspbench::status_kb(scanner, "VmHWM");
    scan_ms = kspbench::imp_device().LastScanDuration;
  }

  // A process that does nothing, for scale.
  p.sleeper = kspbench::spawn({"/bin/sleep", "60"});
  long sleep_rss = -1;
  if (p.sleeper > 0 && kspbench::wait_for([&] { return kspbench::proc_state(p.sleeper) == 'S'; }, 5000))
    sleep_rss = kspbench::status_kb(p.sleeper, "VmRSS");

  // A clean stop: kspd ends the scanner and exits 0.
  dm_UnsubscribeTable(ai, getpid());
  dm_SignalClose();
  status = kspbench::stop(p.server, 15000);
  p.server = -1;
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || kill(scanner, 0) == 0)
    return fail("kspd did not stop cleanly");

  state.counters["passes"] = kPasses;
  state.counters["period_ms"] = period_ms;
  state.counters["scan_ms"] = scan_ms;
  state.counters["rss_loaded_kb"] = static_cast<double>(rss_loaded);
  state.counters["rss_first_kb"] = static_cast<double>(rss_first);
  state.counters["rss_after_kb"] = static_cast<double>(rss_after);
  state.counters["hwm_kb"] = static_cast<double>(hwm);
  state.counters["sleep_rss_kb"] = static_cast<double>(sleep_rss);
  state.counters["idle_wall_s"] = idle_wall;
  state.counters["idle_cpu_ms_per_s"] = idle_wall > 0 ? idle_cpu / 1e6 / idle_wall : -1;
  state.counters["cpu_ms_per_period"] = run_cpu / 1e6 / kPasses;
  state.counters["kspd_cpu_ms_per_s"] = run_wall > 0 ? server_cpu / 1e6 / run_wall : -1;
}
// One interface per program: a process keeps the shared tables it opened,
// so a second world in the same process would read the first one's.
#ifndef KSP_FOOTPRINT_USB
void BM_ScannerOnTheExamplePlant(benchmark::State& state) { run_on_the_example_plant(state, "card"); }
BENCHMARK(BM_ScannerOnTheExamplePlant)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
#else
// The same plant over the simulator's USB interface (its pty as COM1).
void BM_ScannerOnTheExamplePlantUsb(benchmark::State& state) { run_on_the_example_plant(state, "COM1"); }
BENCHMARK(BM_ScannerOnTheExamplePlantUsb)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK_MAIN();
