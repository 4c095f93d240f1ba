// How the real processes grow with the plant: examples/plant.sh starts the
// example plant as a user starts it (impsim, kspd and the imp_scan it runs)
// on each interface with 1, 10 and 50 IMPs, every IMP read every 100 ms
// pass, once with steady signals (quiet passes) and once with every value
// changing at every pass. Over a few seconds, from two seconds after the
// first pass on (the first second after it has fewer passes), read
// from /proc: the CPU per wall second of each process (all its threads),
// its VmRSS and VmHWM, the passes made (the triggers of the IMP at address
// 1 in impsim's command log) and the pass duration the scanner publishes
// (the longest seen). The USB interface runs at the simulated line rate
// (impsim --pace). A plain `sleep` measured in the same run is the floor
// of the memory figures.
// The recovery rows (BM_Recovery_*) time the way back after the modules or
// the interface's peer went away (run_recovery below).
// One repetition of each whatever the command line asks.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "plant_root.h"

namespace {

constexpr int kScanMs = 100;
constexpr int kSettleMs = 2000;  // after the first pass: kspd's schedule finds its pace in the first second
constexpr int kWindowMs = 3000;
constexpr int kSamples = 6;  // pass durations read over the window

const std::string kPlantScript = KSP_EXAMPLES_DIR "/plant.sh";

// A plant root of this program's own.
class PlantRoot : public kspbench::PlantRoot {
 public:
  PlantRoot() : kspbench::PlantRoot(kPlantScript, "growth") {}
};

// The device IMP_1 as `kspctl --json devices` shows it; empty when none.
nlohmann::json device() {
  const std::string command = kspbench::bin_dir() + "/kspctl --json devices 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (j.is_object() && j.value("device", "") == "IMP_1") return j;
  }
  return {};
}

// Passes in impsim's command log from byte `from` on: every pass triggers
// the IMP at address 1 ("0 01 TR"). *end: where the log ends now.
int passes_logged(const std::string& log, std::streamoff from, std::streamoff* end) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(from);
  int passes = 0;
  std::string line;
  while (std::getline(in, line))
    if (line == "0 01 TR") ++passes;
  in.clear();
  in.seekg(0, std::ios::end);
  *end = in.tellg();
  return passes;
}

void count_process(benchmark::State& state, const char* name, pid_t pid, double cpu_ns, double wall_s) {
  state.counters[std::string(name) + "_cpu_ms_per_s"] = cpu_ns / 1e6 / wall_s;
  state.counters[std::string(name) + "_rss_kb"] = static_cast<double>(kspbench::status_kb(pid, "VmRSS"));
  state.counters[std::string(name) + "_hwm_kb"] = static_cast<double>(kspbench::status_kb(pid, "VmHWM"));
}

// `interface`: card, COM1 or "ethernet" (a loopback address of this process).
void run_plant(benchmark::State& state, const std::string& interface, int imps, bool changing) {
  PlantRoot root;
  if (!root.ok()) return state.SkipWithError("cannot make a plant folder");
  const std::string where = interface == "ethernet" ? kspbench::own_loopback_address() : interface;
  std::vector<std::string> args = {"--interface", where, "--imps", std::to_string(imps),
                                   "--scan-ms", std::to_string(kScanMs), "--signals", changing ? "changing" : "steady"};
  if (interface.rfind("COM", 0) == 0) args.push_back("--pace");
  root.started = true;
  if (!root.plant("start", args))
    return state.SkipWithError(("plant.sh start failed: " + kspbench::tail(root.path("plant.sh.log"), 3)).c_str());
  const pid_t server = root.pid_of("kspd"), sim = root.pid_of("impsim");
  const nlohmann::json d = device();
  const pid_t scanner = d.is_object() ? d.value("pid", -1) : -1;
  if (server <= 0 || sim <= 0 || scanner <= 0) return state.SkipWithError("no scanner, kspd or impsim process");

  poll(nullptr, 0, kSettleMs);
  double scan_cpu = 0, server_cpu = 0, sim_cpu = 0, wall = 0;
  int longest_pass = 0, passes_seen = 0, passes = 0;
  const std::string log = root.path("commands.log");
  std::streamoff log_start = 0, log_end = 0;
  passes_logged(log, 0, &log_start);
  for (auto _ : state) {
    const double scan0 = kspbench::cpu_ns(scanner), server0 = kspbench::cpu_ns(server), sim0 = kspbench::cpu_ns(sim);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < kSamples; ++i) {
      poll(nullptr, 0, kWindowMs / kSamples);
      const nlohmann::json now = device();
      if (now.is_object() && now.value("scan_ms", 0) > 0) {
        longest_pass = std::max(longest_pass, now.value("scan_ms", 0));
        ++passes_seen;
      }
    }
    scan_cpu = kspbench::cpu_ns(scanner) - scan0;
    server_cpu = kspbench::cpu_ns(server) - server0;
    sim_cpu = kspbench::cpu_ns(sim) - sim0;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    passes = passes_logged(log, log_start, &log_end);
    wall = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    state.SetIterationTime(wall);
  }
  if (kill(scanner, 0) != 0) return state.SkipWithError("the scanner ended during the measurement");
  count_process(state, "scan", scanner, scan_cpu, wall);
  count_process(state, "kspd", server, server_cpu, wall);
  count_process(state, "sim", sim, sim_cpu, wall);
  state.counters["imps"] = imps;
  state.counters["period_ms"] = kScanMs;
  state.counters["pass_ms"] = passes_seen > 0 ? longest_pass : -1;
  state.counters["passes_per_s"] = passes / wall;
  root.started = false;
  if (!root.plant("stop", {})) state.SkipWithError("plant.sh stop failed");
}

// The driver error text of IMP_1, "" when none (or no device).
std::string device_error() {
  const nlohmann::json d = device();
  return d.is_object() ? d.value("error", "") : "";
}

// Whether a look at AI1 (`kspctl --json table AI`) finds it valid.
bool ai1_valid() {
  const std::string command = kspbench::bin_dir() + "/kspctl --json table AI --first 1 --last 1 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  char buf[1024];
  std::string text;
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("valid", false);
}

// The words of /proc/<pid>/cmdline.
std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string word;
  while (std::getline(in, word, '\0')) out.push_back(word);
  return out;
}

constexpr int kRecoveryImps = 4;
constexpr int kRecoveryLookMs = 20;
// When the modules come back, after the device reported NO IMP ANSWERS: the
// way back depends on where in its retry the scanner is, so the figure is
// the mean (and the worst) over these moments.
constexpr int kModulesBackAfterMs[] = {500, 2000, 4000};

// Recovery on an interface: from the return of the modules (all of them
// silent until the device reports NO IMP ANSWERS, then answering again) or
// of the peer (impsim killed, the device failing, impsim started again
// with its command line) to the device's first good pass, the first look
// that finds AI1 valid again. Wall time: recovery is waiting, and the
// figure includes the fixed waits of opening the path and programming.
void run_recovery(benchmark::State& state, const std::string& interface, bool peer) {
  PlantRoot root;
  if (!root.ok()) return state.SkipWithError("cannot make a plant folder");
  const std::string where = interface == "ethernet" ? kspbench::own_loopback_address() : interface;
  std::vector<std::string> args = {"--interface", where, "--imps", std::to_string(kRecoveryImps),
                                   "--scan-ms", std::to_string(kScanMs), "--signals", "steady"};
  if (interface.rfind("COM", 0) == 0) args.push_back("--pace");
  root.started = true;
  if (!root.plant("start", args))
    return state.SkipWithError(("plant.sh start failed: " + kspbench::tail(root.path("plant.sh.log"), 3)).c_str());
  const std::string control = root.path("impsim.ctl");
  double recovery_ms = -1, worst_ms = -1;
  pid_t restarted = -1;  // the simulator started again here: this process ends it
  for (auto _ : state) {
    if (!peer) {
      double sum_s = 0;
      for (const int after_ms : kModulesBackAfterMs) {
        if (!kspbench::wait_for(ai1_valid, 60000, kRecoveryLookMs)) return state.SkipWithError("AI1 never valid");
        for (int a = 1; a <= kRecoveryImps; ++a)
          kspbench::impsim_control(control, "fault 0 " + std::to_string(a) + " absent");
        if (!kspbench::wait_for([] { return device_error() == "NO IMP ANSWERS"; }, 120000, 50))
          return state.SkipWithError("the device did not report NO IMP ANSWERS");
        poll(nullptr, 0, after_ms);
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (int a = 1; a <= kRecoveryImps; ++a)
          kspbench::impsim_control(control, "fault 0 " + std::to_string(a) + " present");
        if (!kspbench::wait_for(ai1_valid, 120000, kRecoveryLookMs))
          return state.SkipWithError("the device did not recover");
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const double s = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
        sum_s += s;
        worst_ms = std::max(worst_ms, s * 1000);
      }
      const double mean_s = sum_s / static_cast<double>(std::size(kModulesBackAfterMs));
      recovery_ms = mean_s * 1000;
      state.SetIterationTime(mean_s);
      continue;
    }
    // The peer: the simulator is killed and started again.
    if (!kspbench::wait_for(ai1_valid, 60000, kRecoveryLookMs)) return state.SkipWithError("AI1 never valid");
    {
      const pid_t sim = root.pid_of("impsim");
      const std::vector<std::string> again = command_line(sim);
      if (sim <= 0 || again.empty()) return state.SkipWithError("no impsim");
      kill(sim, SIGKILL);
      if (!kspbench::wait_for([&] { return kill(sim, 0) != 0; }, 10000))
        return state.SkipWithError("impsim did not end");
      if (!kspbench::wait_for([] { return !ai1_valid() && !device_error().empty(); }, 60000, 50))
        return state.SkipWithError("the device did not report the lost peer");
      const std::string log = root.path("impsim.again.log");
      restarted = kspbench::spawn(again, log);
      if (restarted <= 0 || !kspbench::wait_for([&] { return kspbench::tail(log, 50).find("impsim ready") != std::string::npos; }, 10000))
        return state.SkipWithError("impsim did not start again");
    }
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (!kspbench::wait_for(ai1_valid, 120000, kRecoveryLookMs)) return state.SkipWithError("the device did not recover");
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double s = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    recovery_ms = worst_ms = s * 1000;
    state.SetIterationTime(s);
  }
  state.counters["recovery_ms"] = recovery_ms;
  state.counters["recovery_worst_ms"] = worst_ms;
  state.counters["imps"] = kRecoveryImps;
  state.counters["period_ms"] = kScanMs;
  // The server first, so that it does not see its peer go once more.
  if (restarted > 0) {
    const pid_t server = root.pid_of("kspd");
    if (server > 0) kill(server, SIGTERM);
    kspbench::wait_for([&] { return kill(server, 0) != 0; }, 30000, 20);
    kspbench::stop(restarted, 5000);
    std::filesystem::remove(root.path("impsim.pid"));
  }
  root.started = false;
  if (!root.plant("stop", {})) state.SkipWithError("plant.sh stop failed");
}

// The floor of the memory figures: a plain `sleep` of this machine's C
// library, and its CPU over the same window (nothing to do).
void BM_Growth_Reference_Sleep(benchmark::State& state) {
  const pid_t sleeper = kspbench::spawn({"/bin/sleep", "60"});
  if (sleeper <= 0 || !kspbench::wait_for([&] { return kspbench::proc_state(sleeper) == 'S'; }, 5000))
    return state.SkipWithError("sleep did not start");
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = kspbench::cpu_ns(sleeper);
    poll(nullptr, 0, 200);
    cpu = kspbench::cpu_ns(sleeper) - cpu0;
    state.SetIterationTime(0.2);
  }
  count_process(state, "sleep", sleeper, cpu, 0.2);
  kspbench::stop(sleeper, 1000);
}
BENCHMARK(BM_Growth_Reference_Sleep)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const bool registered = [] {
  for (const char* interface : {"card", "COM1", "ethernet"})
    for (int imps : {1, 10, 50})
      for (bool changing : {false, true}) {
        const std::string name = std::string("BM_Growth_") + (interface[0] == 'C' ? "usb" : interface) + "_" +
                                 std::to_string(imps) + (changing ? "_changing" : "_quiet");
        const std::string which = interface;
        kspbench::register_once(
            name, [which, imps, changing](benchmark::State& s) { run_plant(s, which, imps, changing); },
            benchmark::kSecond);
      }
  for (const char* interface : {"card", "COM1", "ethernet"})
    for (bool peer : {false, true}) {
      const std::string name = std::string("BM_Recovery_") + (interface[0] == 'C' ? "usb" : interface) +
                               (peer ? "_peer" : "_modules");
      const std::string which = interface;
      kspbench::register_once(
          name, [which, peer](benchmark::State& s) { run_recovery(s, which, peer); }, benchmark::kMillisecond);
    }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
