// imp_scan on 50 IMPs over the simulator's USB interface, every IMP read
// ten times a second: five copies of the example S-Net
// (make_example_config --copies 5 on COM1, its fast and slow periods set to
// 100 ms), impsim with its plant file, kspd scheduling the scanner, all in a
// private temporary folder. Over a stretch of passes: the scanner's CPU per
// second and its context switches per pass (from /proc), the request lines
// and bytes of a pass (from the simulator).
//
// Reference, measured after it in the same run: the tightest loop for the
// same bytes on this machine. A process writes as many request lines of the
// pass's mean length to a pty (raw, blocking) and reads replies of the
// pass's mean length with blocking reads; a forked peer on the master side
// only reads each request whole and writes its reply. Its CPU per pass
// times the scanner's passes per second is the floor of the scanner's CPU
// per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "dm/config.h"
#include "dm/signals.h"
#include "dm/table_subscription.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "imp/device_settings.h"

namespace {

constexpr int kCopies = 5;      // 50 IMPs
constexpr int kPeriodMs = 100;  // 10 Hz
constexpr int kWarmUpMs = 2000;  // passes on kspd's grid
constexpr int kMeasureMs = 10000;

// What a pass exchanged, for the reference.
struct PassShape {
  double passes_per_s = 0, requests = 0, bytes_out = 0, bytes_in = 0;
} g_pass;

// Passes, counted by the AI value table's change signal, which the scanner
// sends its subscribers once per pass.
std::atomic<int> g_passes{0};
void on_signal(int32_t code) {
  if (code == DM_SIGNAL_TABLE_CHANGED) ++g_passes;
}

struct Processes {
  pid_t sim = -1, server = -1;
  ~Processes() {
    if (server > 0) kspbench::stop(server, 15000);
    if (sim > 0) kspbench::stop(sim, 5000);
  }
};

bool run_to_end(const std::vector<std::string>& argv, const std::string& log) {
  pid_t p = kspbench::spawn(argv, log);
  int status = -1;
  return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every IMP on every pass: fast and slow periods alike.
bool set_periods(const std::string& folder, int period_ms) {
  ImpDeviceSettings s{};
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 0;
  if (dm_ReadConfig(folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, &auto_enable, &save_outputs, &save_by_tag,
                    &save_rate) < 0)
    return false;
  s.FastScanRate = period_ms;
  s.SlowScanRate = period_ms;
  return dm_WriteConfig(nullptr, folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, &auto_enable, &save_outputs,
                        &save_by_tag, &save_rate) == 0;
}

void BM_UsbPlantOf50ImpsAt10Hz(benchmark::State& state) {
  kspbench::World w;
  const std::string bin = kspbench::bin_dir(), config = getenv("KSP_CURRENT_CONFIG");
  setenv("KSP_BIN", bin.c_str(), 1);
  std::filesystem::create_directories(config);
  std::filesystem::copy(KSP_EXAMPLES_DIR "/config", config, std::filesystem::copy_options::recursive);
  Processes p;
  auto fail = [&](const std::string& what) {
    state.SkipWithError((what + "\n" + kspbench::tail(w.path("kspd.log"))).c_str());
  };
  const std::string device = config + "/IMP_1";
  if (!run_to_end({bin + "/make_example_config", device, "COM1", "--copies", std::to_string(kCopies), "--plant-in",
                   KSP_EXAMPLES_DIR "/plant.json", "--plant-out", w.path("plant.json")},
                  w.path("make.log")))
    return fail("make_example_config failed: " + kspbench::tail(w.path("make.log")));
  if (!set_periods(device, kPeriodMs)) return fail("cannot set the scan periods");
  p.sim = kspbench::spawn_until({bin + "/impsim", "--plant", w.path("plant.json"), "--control", w.path("impsim.ctl"),
                                 "--card-socket", w.path("impsim.card")},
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
          120000, 20))
    return fail("the scanner did not load its configuration");
  const pid_t scanner = d.ProcessId;
  void* ai = dm_ValueTable("AI");
  errno = 0;
  if ((!dm_SignalInit(on_signal) && errno != 0) || !ai || dm_SubscribeTable(ai, getpid()) < 0)
    return fail("cannot subscribe to the AI table");
  // The modules are programmed before the first pass.
  if (!kspbench::wait_for([] { return g_passes > 0; }, 120000, 20)) return fail("no first pass");
  poll(nullptr, 0, kWarmUpMs);

  double cpu_ms_per_s = 0, passes = 0, wall_s = 0, switches = 0;
  // Context switches of the main thread, which makes the exchanges.
  auto switches_now = [&] {
    return static_cast<double>(kspbench::status_kb(scanner, "voluntary_ctxt_switches") +
                               kspbench::status_kb(scanner, "nonvoluntary_ctxt_switches"));
  };
  std::map<std::string, double> before, after;
  for (auto _ : state) {
    before = kspbench::impsim_stats(w.path("impsim.ctl"));
    const int passes0 = g_passes;
    const double switches0 = switches_now();
    const double cpu0 = kspbench::cpu_ns(scanner);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (const char* note = getenv("KSP_BENCH_SHOW_PID")) std::fprintf(stderr, "%s %d\n", note, scanner);
    poll(nullptr, 0, kMeasureMs);
    const double cpu1 = kspbench::cpu_ns(scanner);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const int passes1 = g_passes;
    switches = switches_now() - switches0;
    after = kspbench::impsim_stats(w.path("impsim.ctl"));
    wall_s = static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    state.SetIterationTime(wall_s);
    cpu_ms_per_s = (cpu1 - cpu0) / 1e6 / wall_s;
    passes = passes1 - passes0;
  }
  dm_UnsubscribeTable(ai, getpid());
  dm_SignalClose();
  if (passes < 1 || !after.count("usb_requests"))
    return fail("no passes counted: " + std::to_string(passes) + " " + std::to_string(after.size()));
  g_pass.passes_per_s = passes / wall_s;
  g_pass.requests = (after["usb_requests"] - before["usb_requests"]) / passes;
  g_pass.bytes_out = (after["usb_in"] - before["usb_in"]) / passes;
  g_pass.bytes_in = (after["usb_out"] - before["usb_out"]) / passes;
  state.counters["cpu_ms_per_s"] = cpu_ms_per_s;
  state.counters["passes_per_s"] = g_pass.passes_per_s;
  state.counters["requests_per_pass"] = g_pass.requests;
  state.counters["bytes_out_per_pass"] = g_pass.bytes_out;
  state.counters["bytes_in_per_pass"] = g_pass.bytes_in;
  state.counters["switches_per_pass"] = switches / passes;
  state.counters["scan_ms"] = kspbench::imp_device().LastScanDuration;
}
BENCHMARK(BM_UsbPlantOf50ImpsAt10Hz)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

double thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// One iteration: one pass's requests and replies over a pty, blocking both
// ends, nothing else in the loop.
void BM_Reference_PtyPassBytes(benchmark::State& state) {
  if (g_pass.requests < 1) return state.SkipWithError("the plant's pass was not measured");
  const int requests = static_cast<int>(std::lround(g_pass.requests));
  const size_t out = std::max<size_t>(2, static_cast<size_t>(std::lround(g_pass.bytes_out / g_pass.requests)));
  const size_t in = std::max<size_t>(2, static_cast<size_t>(std::lround(g_pass.bytes_in / g_pass.requests)));
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return state.SkipWithError("no pty");
  int port = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (port < 0 || tcgetattr(port, &t) != 0) {
    close(master);
    return state.SkipWithError("cannot open the pty's port");
  }
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(port, TCSANOW, &t);
  const pid_t peer = fork();
  if (peer == 0) {
    close(port);
    std::vector<char> request(out), reply(in, 'A');
    reply.back() = '\r';
    while (read_all(master, request.data(), out) && write_all(master, reply.data(), in)) {
    }
    _exit(0);
  }
  std::vector<char> request(out, 'I'), reply(in);
  request.back() = '\r';
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_ns();
    for (int i = 0; i < requests; ++i)
      if (!write_all(port, request.data(), out) || !read_all(port, reply.data(), in)) {
        state.SkipWithError("pty exchange failed");
        break;
      }
    cpu += thread_cpu_ns() - c0;
  }
  close(port);
  close(master);  // the peer reads end of file or an error and exits
  if (peer > 0) kspbench::stop(peer, 5000);
  const double cpu_ms_per_pass = cpu / 1e6 / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_pass"] = cpu_ms_per_pass;
  state.counters["cpu_ms_per_s"] = cpu_ms_per_pass * g_pass.passes_per_s;
  state.counters["requests"] = requests;
  state.counters["bytes_out"] = static_cast<double>(out) * requests;
  state.counters["bytes_in"] = static_cast<double>(in) * requests;
}
BENCHMARK(BM_Reference_PtyPassBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
