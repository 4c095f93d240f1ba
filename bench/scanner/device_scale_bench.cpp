// One box, many devices: examples/plant.sh starts 1, 8 and 32 (the card: 25) devices of 50
// IMPs each (every IMP read every 100 ms pass, every value changing at
// every pass), each device on an S-Net of its own served by an impsim of its
// own, over Ethernet (impsim k on this process's loopback address, port
// 1234 + k - 1) and on the card (as many devices as plant.sh takes there;
// the others are marked "not run" with plant.sh's reason).
//
// After a settle time, over a window, read from /proc: the CPU per wall
// second of every scanner (mean and max), of kspd and of the impsims (all
// together and per impsim), their VmRSS and VmHWM. The scanners record the
// start of each pass against the period grid (KSP_PASS_TIMES): the passes
// made against those due in the window, and the lateness of their starts
// (p50, p99, max over all devices).
//
// Then, on the same plant, a Mosquitto broker on a port of its own and
// ksp_bridge against it: the messages a client of the broker receives from
// the bridge per second beside what the broker alone carries from a plain
// publisher in the same run, the bridge's CPU and memory, its counters of
// messages published and of values replaced while the connection was full,
// and the lateness of the passes meanwhile. Then the same with the bridge
// as a Sparkplug node without the JSON topics (counters "sparkplug_...").
// One repetition of each whatever the command line asks.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "broker_counter.h"
#include "pass_times.h"
#include "plant_root.h"

namespace {

constexpr int kImps = 50;
constexpr int kScanMs = 100;
constexpr int kSettleMs = 3000;  // after plant.sh's first pass of every device
constexpr int kWindowMs = 5000;
constexpr int kBrokerReferenceMessages = 20000;

const std::string kPlantScript = KSP_EXAMPLES_DIR "/plant.sh";

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double seconds_since(const timespec& t0) {
  timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// A loopback address of this process short enough that "address:port"
// fits the 15 characters of the device's host name (1 of the 127/8
// addresses 127.10.0.1 .. 127.99.9.1).
std::string short_loopback_address() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(10 + pid % 90) + "." + std::to_string(pid / 90 % 10) + ".1";
}

// The scanners' process ids, as `kspctl --json devices` shows them.
std::vector<pid_t> scanners() {
  const std::string command = kspbench::bin_dir() + "/kspctl --json devices 2>/dev/null";
  std::vector<pid_t> out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (j.is_object() && j.value("pid", -1) > 0) out.push_back(j.value("pid", -1));
  }
  return out;
}

// The simulators of devices 1..n (impsim.pid, impsim_2.pid ...).
std::vector<pid_t> simulators(const kspbench::PlantRoot& root, int n) {
  std::vector<pid_t> out;
  for (int k = 1; k <= n; ++k) out.push_back(root.pid_of(k == 1 ? "impsim" : "impsim_" + std::to_string(k)));
  return out;
}

// CPU of a set of processes over a window: per process, ms per wall second.
class CpuWindow {
 public:
  explicit CpuWindow(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) start_.push_back(kspbench::cpu_ns(p));
    clock_gettime(CLOCK_MONOTONIC, &t0_);
  }
  // Ends the window; the CPU of each process in ms per wall second.
  std::vector<double> end() {
    std::vector<double> used;
    for (size_t i = 0; i < pids_.size(); ++i) used.push_back(kspbench::cpu_ns(pids_[i]) - start_[i]);
    const double wall = seconds_since(t0_);
    for (double& u : used) u = u / 1e6 / wall;
    return used;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<double> start_;
  timespec t0_{};
};

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}
double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
long most_kb(const std::vector<pid_t>& pids, const char* key) {
  long m = -1;
  for (pid_t p : pids) m = std::max(m, kspbench::status_kb(p, key));
  return m;
}

// Every pass the scanners recorded (their files are complete once they
// ended), with the process it came from.
struct Pass {
  PassTimeRecord r;
  std::string file;
};
std::vector<Pass> recorded_passes(const std::string& folder) {
  std::vector<Pass> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".passes") continue;
    std::ifstream in(e.path(), std::ios::binary);
    PassTimeRecord r;
    while (in.read(reinterpret_cast<char*>(&r), sizeof r)) out.push_back({r, e.path().filename().string()});
  }
  return out;
}

// Passes made and due in [from, to) of CLOCK_REALTIME, and the lateness of
// those made, over every device. Each pass carries the grid point it was
// due at, so a grid point with no pass (skipped) or with two (doubled) is
// counted as such, not hidden in a total.
struct Schedule {
  long made = 0, due = 0, skipped = 0, doubled = 0;
  double p50_ms = -1, p99_ms = -1, max_ms = -1;
};
Schedule schedule_in(const std::vector<Pass>& passes, int devices, int64_t from, int64_t to) {
  Schedule s;
  const int64_t period = int64_t{kScanMs} * 1000000;
  // The grid is counted from local midnight; whole-second offsets from UTC
  // keep a 100 ms grid where UTC's is.
  const int64_t first = (from + period - 1) / period, end = (to + period - 1) / period;
  s.due = devices * (end - first);
  // A pass counts where it was due, so that a pass due just before the
  // window's end and started after it is not missing.
  std::vector<int32_t> late;
  std::map<std::string, std::map<int64_t, int>> per_scanner;  // grid point -> passes
  for (const Pass& p : passes) {
    if (p.r.due_ns < from || p.r.due_ns >= to) continue;
    late.push_back(p.r.late_us);
    ++per_scanner[p.file][p.r.due_ns / period];
  }
  s.made = static_cast<long>(late.size());
  long covered = 0;
  for (const auto& [file, points] : per_scanner)
    for (const auto& [point, n] : points) {
      ++covered;
      if (n > 1) s.doubled += n - 1;
    }
  // A device whose scanner was restarted in the window has two files: the
  // points it missed between them count as skipped too.
  s.skipped = std::max(0L, s.due - covered);
  if (late.empty()) return s;
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    const size_t i = std::min(late.size() - 1, static_cast<size_t>(std::ceil(q * static_cast<double>(late.size()))) - 1);
    return late[i] / 1000.0;
  };
  s.p50_ms = at(0.5);
  s.p99_ms = at(0.99);
  s.max_ms = late.back() / 1000.0;
  return s;
}

void count_schedule(benchmark::State& state, const std::string& prefix, const Schedule& s) {
  state.counters[prefix + "passes_made"] = static_cast<double>(s.made);
  state.counters[prefix + "passes_due"] = static_cast<double>(s.due);
  state.counters[prefix + "points_skipped"] = static_cast<double>(s.skipped);
  state.counters[prefix + "points_doubled"] = static_cast<double>(s.doubled);
  state.counters[prefix + "late_p50_ms"] = s.p50_ms;
  state.counters[prefix + "late_p99_ms"] = s.p99_ms;
  state.counters[prefix + "late_max_ms"] = s.max_ms;
}

// A value of the bridge's /metrics (the sum of its samples), -1 when it
// cannot be read.
double bridge_metric(int port, const std::string& family) {
  const std::string command = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/metrics";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  double sum = -1;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    const std::string line = buf;
    if (line.rfind(family, 0) != 0 || (line[family.size()] != ' ' && line[family.size()] != '{')) continue;
    const size_t space = line.rfind(' ');
    sum = std::max(sum, 0.0) + std::strtod(line.c_str() + space + 1, nullptr);
  }
  pclose(p);
  return sum;
}

// A broker on a loopback port of its own, stopped at the end.
struct Broker {
  int port = free_port();
  pid_t pid = -1;
  explicit Broker(const kspbench::PlantRoot& root) {
    std::ofstream(root.path("mosquitto.conf")) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                                // Started by root, the broker would change to its own user.
                                                << "user " << getpwuid(geteuid())->pw_name << "\n";
    pid = kspbench::spawn({"/usr/sbin/mosquitto", "-c", root.path("mosquitto.conf")}, root.path("mosquitto.log"));
  }
  ~Broker() {
    if (pid > 0) kspbench::stop(pid, 5000);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
};

// Messages per second the broker alone carries from one plain publisher
// to one subscriber (about 200 bytes each, on 1000 topics); -1 when the
// clients did not connect.
double broker_alone_per_s(int port) {
  Counter direct(port, "reference/many/+"), publisher(port, "reference/nothing");
  if (!direct.wait_subscribed() || !publisher.wait_subscribed()) return -1;
  const std::string payload(200, 'x');
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < kBrokerReferenceMessages; ++i) {
    const std::string topic = "reference/many/AI" + std::to_string(i % 1000 + 1);
    mosquitto_publish(publisher.mosq(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                      false);
  }
  direct.wait_count(kBrokerReferenceMessages);
  return static_cast<double>(direct.count()) / seconds_since(t0);
}

// The bridge phase on the running plant: *window is the measurement's
// span of CLOCK_REALTIME; false with the reason set when it could not run.
// `sparkplug`: the bridge as a Sparkplug node only, its counters named
// with "sparkplug_" before them.
bool run_bridge(benchmark::State& state, const kspbench::PlantRoot& root, bool sparkplug,
                std::pair<int64_t, int64_t>* window, std::string* why) {
  const std::string prefix = sparkplug ? "sparkplug_" : "";
  auto put = [&](const std::string& name, double v) { state.counters[prefix + name] = v; };
  Broker broker(root);
  Counter watcher(broker.port, sparkplug ? "spBv1.0/#" : "kestrelpoint/#");
  if (broker.pid <= 0 || !watcher.wait_subscribed()) {
    *why = "broker: " + kspbench::tail(root.path("mosquitto.log"), 3);
    return false;
  }
  const double alone = broker_alone_per_s(broker.port);
  const int metrics_port = free_port();
  std::vector<std::string> args = {kspbench::bin_dir() + "/ksp_bridge", "--host", "127.0.0.1", "--port",
                                   std::to_string(broker.port), "--metrics-port", std::to_string(metrics_port)};
  if (sparkplug) args.insert(args.end(), {"--sparkplug", "bench", "--sparkplug-node", "box1", "--no-json"});
  const pid_t bridge = kspbench::spawn(args, root.path("bridge.log"));
  if (bridge <= 0 || !watcher.wait_count(1)) {
    *why = "bridge: " + kspbench::tail(root.path("bridge.log"), 3);
    if (bridge > 0) kspbench::stop(bridge, 5000);
    return false;
  }
  poll(nullptr, 0, kSettleMs);
  const uint64_t received0 = watcher.count();
  const double published0 = bridge_metric(metrics_port, "ksp_bridge_messages_published_total");
  const double replaced0 = bridge_metric(metrics_port, "ksp_bridge_values_replaced_total");
  const double notified0 = bridge_metric(metrics_port, "ksp_bridge_table_notifications_total");
  CpuWindow cpu({bridge, broker.pid});
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const int64_t from = realtime_ns();
  poll(nullptr, 0, kWindowMs);
  const int64_t to = realtime_ns();
  const std::vector<double> used = cpu.end();
  const double wall = seconds_since(t0);
  const double received = static_cast<double>(watcher.count() - received0);
  const double published = bridge_metric(metrics_port, "ksp_bridge_messages_published_total") - published0;
  const double replaced = bridge_metric(metrics_port, "ksp_bridge_values_replaced_total") - replaced0;
  const double notified = bridge_metric(metrics_port, "ksp_bridge_table_notifications_total") - notified0;
  put("bridge_received_per_s", received / wall);
  put("bridge_published_per_s", published / wall);
  put("bridge_replaced_per_s", replaced / wall);
  put("bridge_notifications_per_s", notified / wall);
  put("bridge_value_queue", bridge_metric(metrics_port, "ksp_bridge_value_queue_length"));
  put("bridge_value_queue_limit", bridge_metric(metrics_port, "ksp_bridge_value_queue_limit"));
  put("broker_alone_per_s", alone);
  put("bridge_cpu_ms_per_s", used[0]);
  put("broker_cpu_ms_per_s", used[1]);
  put("bridge_rss_kb", static_cast<double>(kspbench::status_kb(bridge, "VmRSS")));
  put("bridge_hwm_kb", static_cast<double>(kspbench::status_kb(bridge, "VmHWM")));
  // Its own memory (anonymous: heap and stacks) apart from the pages of the
  // server's tables and of its libraries that it maps; private and shared
  // as the kernel counts them (a table page only the bridge has mapped at
  // that moment counts as private, though it is the table's).
  const long private_kb = kspbench::smaps_kb(bridge, "Private_Clean") + kspbench::smaps_kb(bridge, "Private_Dirty");
  const long shared_kb = kspbench::smaps_kb(bridge, "Shared_Clean") + kspbench::smaps_kb(bridge, "Shared_Dirty");
  put("bridge_anon_kb", static_cast<double>(kspbench::smaps_kb(bridge, "Anonymous")));
  put("bridge_private_kb", static_cast<double>(private_kb));
  put("bridge_shared_kb", static_cast<double>(shared_kb));
  if (kill(bridge, 0) != 0) {
    *why = "the bridge ended during the measurement: " + kspbench::tail(root.path("bridge.log"), 3);
    return false;
  }
  kspbench::stop(bridge, 5000);
  *window = {from, to};
  return true;
}

// `interface`: "card" or "ethernet" (this process's loopback address).
void run_devices(benchmark::State& state, const std::string& interface, int devices) {
  kspbench::PlantRoot root(kPlantScript, "devscale");
  if (!root.ok()) return state.SkipWithError("cannot make a plant folder");
  const std::string passes = root.path("passes");
  std::filesystem::create_directory(passes);
  setenv("KSP_PASS_TIMES", passes.c_str(), 1);
  const std::string where = interface == "ethernet" ? short_loopback_address() : interface;
  root.started = true;
  const bool up = root.plant("start", {"--interface", where, "--devices", std::to_string(devices), "--imps",
                                       std::to_string(kImps), "--scan-ms", std::to_string(kScanMs), "--signals",
                                       "changing"});
  unsetenv("KSP_PASS_TIMES");
  if (!up) {
    std::string said = kspbench::tail(root.path("plant.sh.log"), 1);
    if (!said.empty() && said.back() == '\n') said.pop_back();
    return state.SkipWithError(("not run: " + said).c_str());
  }
  const pid_t server = root.pid_of("kspd");
  const std::vector<pid_t> scans = scanners(), sims = simulators(root, devices);
  if (server <= 0 || static_cast<int>(scans.size()) != devices ||
      std::count(sims.begin(), sims.end(), -1) != 0)
    return state.SkipWithError("not every scanner, kspd or impsim runs");

  poll(nullptr, 0, kSettleMs);
  std::vector<pid_t> all = scans;
  all.push_back(server);
  all.insert(all.end(), sims.begin(), sims.end());
  std::vector<double> used;
  int64_t from = 0, to = 0;
  for (auto _ : state) {
    CpuWindow cpu(all);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    from = realtime_ns();
    poll(nullptr, 0, kWindowMs);
    to = realtime_ns();
    used = cpu.end();
    state.SetIterationTime(seconds_since(t0));
  }
  for (pid_t p : scans)
    if (kill(p, 0) != 0) return state.SkipWithError("a scanner ended during the measurement");
  const std::vector<double> scan_cpu(used.begin(), used.begin() + devices);
  const std::vector<double> sim_cpu(used.begin() + devices + 1, used.end());
  const double server_cpu = used[static_cast<size_t>(devices)];
  state.counters["devices"] = devices;
  state.counters["imps"] = kImps;
  state.counters["period_ms"] = kScanMs;
  state.counters["scan_cpu_ms_per_s"] = mean(scan_cpu);
  state.counters["scan_cpu_max_ms_per_s"] = most(scan_cpu);
  state.counters["kspd_cpu_ms_per_s"] = server_cpu;
  state.counters["sim_cpu_ms_per_s"] = mean(sim_cpu) * devices;
  state.counters["sim_cpu_each_ms_per_s"] = mean(sim_cpu);
  // The driver's own cost per device: its scanner and a share of the server.
  state.counters["driver_cpu_per_device_ms_per_s"] = mean(scan_cpu) + server_cpu / devices;
  state.counters["scan_rss_kb"] = static_cast<double>(most_kb(scans, "VmRSS"));
  state.counters["scan_hwm_kb"] = static_cast<double>(most_kb(scans, "VmHWM"));
  state.counters["kspd_rss_kb"] = static_cast<double>(kspbench::status_kb(server, "VmRSS"));
  state.counters["kspd_hwm_kb"] = static_cast<double>(kspbench::status_kb(server, "VmHWM"));
  state.counters["sim_rss_kb"] = static_cast<double>(most_kb(sims, "VmRSS"));
  state.counters["sim_hwm_kb"] = static_cast<double>(most_kb(sims, "VmHWM"));

  std::pair<int64_t, int64_t> bridge_window{0, 0}, sparkplug_window{0, 0};
  std::string why;
  const bool bridged = run_bridge(state, root, false, &bridge_window, &why) &&
                       run_bridge(state, root, true, &sparkplug_window, &why);
  // The scanners write what they kept when they end.
  root.started = false;
  if (!root.plant("stop", {})) return state.SkipWithError("plant.sh stop failed");
  const std::vector<Pass> recorded = recorded_passes(passes);
  count_schedule(state, "", schedule_in(recorded, devices, from, to));
  if (bridged) {
    count_schedule(state, "bridge_", schedule_in(recorded, devices, bridge_window.first, bridge_window.second));
    count_schedule(state, "sparkplug_bridge_",
                   schedule_in(recorded, devices, sparkplug_window.first, sparkplug_window.second));
  }
  if (!bridged) state.SkipWithError(("bridge: " + why).c_str());
}

const bool registered = [] {
  // The card's most is 25: the distinct addresses a scanner's card search
  // reaches (plant.sh refuses more).
  const std::pair<const char*, std::vector<int>> counts[] = {{"ethernet", {1, 8, 32}}, {"card", {1, 8, 25}}};
  for (const auto& [interface, sizes] : counts)
    for (int devices : sizes) {
      const std::string name = std::string("BM_DeviceScale_") + interface + "_" + std::to_string(devices);
      const std::string which = interface;
      kspbench::register_once(
          name, [which, devices](benchmark::State& s) { run_devices(s, which, devices); }, benchmark::kSecond);
    }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
