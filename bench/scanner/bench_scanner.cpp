// One periodic scan pass of 50 IMPs over the Ethernet interface against
// impsim with a measurement time of 0, as imp_scan runs it (scan_device with
// the shared tables, the driver status table and the link sink): the group
// trigger, 50 result blocks, their decoding, the traffic counts, judging and
// publication. What remains is the scanner's and the link layer's own cost
// per pass (the simulator answers at once). Reference: the bytes
// of one pass, as impsim counted them, over plain TCP on loopback: the
// trigger out, 50 result frames back, each sent at once (TCP_NODELAY: the
// floor of the transport, with no Nagle wait for the small frames). Also
// the CPU the open path costs while the scanner waits between passes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "acquisition.h"
#include "bench_support.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/tables.h"
#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/link.h"
#include "imp/module_type.h"
#include "imp/link_sink.h"
#include "imp_device.h"
#include "ksp/table_builder.h"
#include "scan_pass.h"
#include "scanner.h"
#include "status_channels.h"

namespace {

constexpr int kImps = 50;
constexpr int kChannels = kImps * 20;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bytes of one pass; the reference exchanges as many.
double g_pass_bytes_out = 0, g_pass_bytes_in = 0;

void BM_PeriodicPassOf50ImpsOverEthernet(benchmark::State& state) {
  kspbench::World w;
  std::string plant = R"({"snets":[{"number":0,"modules":[)";
  for (int a = 1; a <= kImps; ++a) {
    char module[160];
    snprintf(module, sizeof module,
             R"(%s{"address":%d,"type":"35951A","channels":{"1":{"signal":"ramp","value":0,"rate":1}}})",
             a > 1 ? "," : "", a);
    plant += module;
  }
  plant += "]}]}";
  std::ofstream(w.path("plant.json")) << plant;
  const std::string address = kspbench::own_loopback_address();
  struct Sim {
    pid_t pid;
    ~Sim() { kspbench::stop(pid, 5000); }
  } sim{kspbench::spawn_until({kspbench::bin_dir() + "/impsim", "--plant", w.path("plant.json"), "--ethernet", address,
                               "--control", w.path("ctl"), "--measure-ms", "0"},
                              "impsim ready\n", 20000)};
  if (sim.pid <= 0 || chdir(w.dir().c_str()) != 0) {
    state.SkipWithError("impsim did not start");
    return;
  }
  // The scanner as imp_scan runs it: loaded from its files against the
  // shared tables (device, processors with ALARM, a logger, the AI table
  // with its event table, the driver status table "ST"), the link sink
  // feeding the status rows, and every pass through scan_device: the
  // reading cycle, judging and publication.
  ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, "ST"}});
  ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0}});
  ksp::create_channel_tables({"AI", kChannels, 8, 2});
  ksp::create_channel_tables({"ST", 510, 8});
  ksp::create_logger_table(1);
  struct Tables {
    ~Tables() { ksp::remove_created_tables(); }
  } tables;
  std::vector<ChanRecord> records(kChannels);
  std::memset(records.data(), 0, sizeof(ChanRecord) * kChannels);
  ImpDeviceSettings set{};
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
  const std::string folder = w.root() + "/CURRENT_CONFIG/IMP_1";
  std::filesystem::create_directories(folder);
  std::vector<uint8_t> enabled(kChannels, 1);
  if (dm_WriteConfig(nullptr, folder.c_str(), &set, sizeof set, nullptr, 0, nullptr, enabled.data(), nullptr, nullptr,
                     nullptr) != 0 ||
      dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, records.data(), 0, kChannels, nullptr, 0, nullptr) != 0 ||
      chdir(folder.c_str()) != 0) {
    state.SkipWithError("cannot write the device's configuration");
    return;
  }
  Scanner& s = the_scanner();
  s.device = dm_FindDevice("imp", 1);
  acquisition(s).routines = kKindRoutines;
  if (!s.device || load_configuration(s) != 0) {
    state.SkipWithError("the configuration did not load");
    return;
  }
  s.device->Running = 1;
  setup_status_channels(*s.device, "ST");
  imp_set_link_sink(&scanner_link_sink());
  if (open_device_path(s) == -1 || configure_imp(s, KIND_AI) != 0 || compute_fastest_rate(s) != 0 ||
      scan_device(s, 1) != 0) {
    state.SkipWithError("the device could not be programmed");
    return;
  }
  auto before = kspbench::impsim_stats(w.path("ctl"));
  const long switches = kspbench::context_switches();
  for (auto _ : state)
    if (scan_device(s, 0) != 0) {
      state.SkipWithError("a pass failed");
      break;
    }
  auto after = kspbench::impsim_stats(w.path("ctl"));
  const double passes = static_cast<double>(state.iterations());
  g_pass_bytes_out = (after["tcp_in"] - before["tcp_in"]) / passes;
  g_pass_bytes_in = (after["tcp_out"] - before["tcp_out"]) / passes;
  state.counters["bytes_out"] = g_pass_bytes_out;
  state.counters["bytes_in"] = g_pass_bytes_in;
  state.counters["sleeps"] = static_cast<double>(kspbench::context_switches() - switches) / passes;
  state.counters["imps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kImps), benchmark::Counter::kIsRate);
  // The open path between passes: this process's threads (the main one
  // asleep in poll) over one idle second, the Ethernet receiver among them.
  const double idle0 = kspbench::cpu_ns(getpid()), t0 = now_s();
  poll(nullptr, 0, 1000);
  state.counters["idle_cpu_ms_per_s"] = (kspbench::cpu_ns(getpid()) - idle0) / 1e6 / (now_s() - t0);
  close_device_path(s);
  shutdown_status_channels();
  imp_set_link_sink(nullptr);
}
BENCHMARK(BM_PeriodicPassOf50ImpsOverEthernet)->Unit(benchmark::kMillisecond)->UseRealTime();

bool transfer(int fd, char* data, size_t n, bool out) {
  for (size_t done = 0; done < n;) {
    ssize_t r = out ? write(fd, data + done, n - done) : read(fd, data + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void no_delay(int fd) {
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void BM_Reference_PlainTcpPassBytes(benchmark::State& state) {
  const size_t out_bytes = static_cast<size_t>(g_pass_bytes_out + 0.5);
  const size_t reply_bytes = static_cast<size_t>(g_pass_bytes_in / kImps + 0.5);
  if (out_bytes == 0 || reply_bytes == 0) {
    state.SkipWithError("needs the byte counts of BM_PeriodicPassOf50ImpsOverEthernet, run before it");
    return;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback listener");
    if (listener >= 0) close(listener);
    return;
  }
  // The peer answers the trigger with 50 result frames, one write each; it
  // and this thread share one CPU, the least the same work can cost.
  const kspbench::OneCpu one_cpu;
  std::thread peer([&] {
    int c = accept(listener, nullptr, nullptr);
    no_delay(c);
    std::vector<char> trigger(out_bytes), reply(reply_bytes, 'r');
    bool open = c >= 0;
    while (open && transfer(c, trigger.data(), out_bytes, false))
      for (int i = 0; open && i < kImps; ++i) open = transfer(c, reply.data(), reply_bytes, true);
    if (c >= 0) close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  no_delay(c);
  std::vector<char> trigger(out_bytes, 't'), results(reply_bytes * kImps);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("cannot connect");
    shutdown(listener, SHUT_RDWR);  // ends the peer's accept
  }
  for (auto _ : state)
    if (!transfer(c, trigger.data(), out_bytes, true) || !transfer(c, results.data(), results.size(), false)) {
      state.SkipWithError("exchange failed");
      break;
    }
  close(c);
  peer.join();
  close(listener);
  state.counters["bytes_out"] = static_cast<double>(out_bytes);
  state.counters["bytes_in"] = static_cast<double>(results.size());
}
BENCHMARK(BM_Reference_PlainTcpPassBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
