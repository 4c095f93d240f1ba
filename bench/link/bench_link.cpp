// Exchange times of the link layer against impsim:
// - one 20-channel results block over the USB interface with the simulator
//   pacing its bytes at the line rate (230400 baud 8E1), against the wire
//   time of the bytes exchanged;
// - one results exchange over the Ethernet interface, against a plain
//   client of the same simulator process writing the same trigger frame
//   and reading the reply frame, both against the tightest loopback TCP
//   round trip of the same bytes (the floor of the exchange).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "imp/link.h"
#include "imp/wire.h"

namespace {

// impsim in a private world, with its control socket for the traffic counts.
struct Sim {
  kspbench::World world;
  pid_t pid = -1;
  ~Sim() { kspbench::stop(pid, 5000); }
  bool start(const std::string& plant, std::vector<std::string> extra) {
    std::ofstream(world.path("plant.json")) << plant;
    std::vector<std::string> args = {kspbench::bin_dir() + "/impsim",
                                     "--plant",
                                     world.path("plant.json"),
                                     "--control",
                                     world.path("ctl"),
                                     "--measure-ms",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = kspbench::spawn_until(args, "impsim ready\n", 20000);
    return pid > 0;
  }
  std::map<std::string, double> stats() { return kspbench::impsim_stats(world.path("ctl")); }
};

const char* kPlant = R"({"snets":[{"number":0,"usb":{"port":"COM1"},"modules":[
  {"address":1,"type":"35951A","channels":{"1":{"signal":"sine","value":1,"amplitude":0.5,"period_s":5}}}]}]})";

void program(int address) {
  imp_send_command(address, "RE");
  for (int ch = 1; ch <= 20; ++ch) imp_send_command(address, "CH%02dMO%03d", ch, 100);
  imp_send_command(address, "AR");
}

void BM_UsbResultsBlockAtLineRate(benchmark::State& state) {
  Sim w;
  if (!w.start(kPlant, {"--pace"})) {
    state.SkipWithError("impsim did not start");
    return;
  }
  imp_set_imp_count(1);
  int path = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
  if (path < 0) {
    state.SkipWithError("cannot open the USB path");
    return;
  }
  program(1);
  auto before = w.stats();
  const ImpUsbCallCounts calls_before = imp_usb_call_counts();
  unsigned char block[80];
  for (auto _ : state) {
    if (imp_send_command(1, "TR") != 0 || imp_read_reply(path, 1, 2000, 0, block, 80) != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  auto after = w.stats();
  double bytes = (after["usb_in"] - before["usb_in"] + after["usb_out"] - before["usb_out"]) /
                 static_cast<double>(state.iterations());
  state.counters["wire_bytes"] = bytes;
  state.counters["wire_ms"] = bytes * 11.0 * 1000.0 / 230400.0;
  // What each exchange (trigger, test, block) asked of the system: a count
  // that does not depend on how busy the machine is.
  const ImpUsbCallCounts calls_after = imp_usb_call_counts();
  if (calls_after.exchanges > calls_before.exchanges)
    state.counters["syscalls_per_exchange"] =
        static_cast<double>(calls_after.system_calls - calls_before.system_calls) /
        static_cast<double>(calls_after.exchanges - calls_before.exchanges);
  imp_close_path(path);
}
BENCHMARK(BM_UsbResultsBlockAtLineRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// One simulator for the Ethernet exchange and its reference, so both talk
// to the same process over the same loopback address.
Sim* ethernet_sim() {
  static Sim sim;  // stopped at exit
  static const bool started = sim.start(R"({"snets":[{"number":0,"modules":[{"address":1,"type":"35951A"}]}]})",
                                        {"--ethernet", kspbench::own_loopback_address()});
  return started ? &sim : nullptr;
}

// Pinned as its floor (BM_Reference_LoopbackRoundTrip) is: this process,
// its receiver thread (made while pinned) and impsim on one CPU.
void BM_EthernetResultsExchange(benchmark::State& state) {
  Sim* w = ethernet_sim();
  if (!w) {
    state.SkipWithError("impsim did not start");
    return;
  }
  const kspbench::OneCpu one_cpu(w->pid);
  imp_set_imp_count(1);
  int path = imp_open_path(IMP_INTERFACE_ETHERNET, "", kspbench::own_loopback_address().c_str(), 0);
  if (path < 0) {
    state.SkipWithError("cannot open the Ethernet path");
    return;
  }
  program(1);
  uint8_t present[50] = {1};
  auto before = w->stats();
  const long switches = kspbench::context_switches();
  unsigned char block[80];
  for (auto _ : state) {
    if (imp_send_to_present(present, "TR", IMP_NO_BLOCK) != 0 || imp_read_reply(path, 1, 2000, 0, block, 80) != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  auto after = w->stats();
  state.counters["bytes_out"] = (after["tcp_in"] - before["tcp_in"]) / static_cast<double>(state.iterations());
  state.counters["bytes_in"] = (after["tcp_out"] - before["tcp_out"]) / static_cast<double>(state.iterations());
  // Threads of this process put to sleep per exchange: one when the waiting
  // thread alone owns the socket, more when the receiver wakes too.
  state.counters["sleeps"] =
      static_cast<double>(kspbench::context_switches() - switches) / static_cast<double>(state.iterations());
  imp_close_path(path);
}
BENCHMARK(BM_EthernetResultsExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

bool send_frame(int fd, const std::string& text) {
  const std::string f = impwire::frame(text);
  return write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

bool read_exact(int fd, uint8_t* out, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The reference of the exchange above: a plain client of the same simulator
// process on the same loopback address that programs the module the same
// way, then writes the same trigger frame and reads the reply frame; on one
// CPU with impsim, as the exchange.
void BM_Reference_RawEthernetExchange(benchmark::State& state) {
  Sim* w = ethernet_sim();
  if (!w) {
    state.SkipWithError("impsim did not start");
    return;
  }
  const kspbench::OneCpu one_cpu(w->pid);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1234);
  inet_pton(AF_INET, kspbench::own_loopback_address().c_str(), &a.sin_addr);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string program_text = "I_IA001;RE";
  for (int ch = 1; ch <= 20; ++ch) {
    char command[16];
    std::snprintf(command, sizeof command, ";CH%02dMO100", ch);
    program_text += command;
  }
  program_text += ";AR;I_FB;I_RC0010";
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_frame(s, "I_SP01") ||
      !send_frame(s, "I_IR0") || !send_frame(s, program_text)) {
    state.SkipWithError("cannot reach impsim");
    if (s >= 0) close(s);
    return;
  }
  uint8_t reply[impwire::kHeaderSize + impwire::kLongBody];
  for (auto _ : state) {
    if (!send_frame(s, "I_IA001;TR") || !read_exact(s, reply, impwire::kHeaderSize) ||
        !read_exact(s, reply + impwire::kHeaderSize, impwire::body_length(reply))) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  close(s);
}
BENCHMARK(BM_Reference_RawEthernetExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of one Ethernet results exchange: the same bytes (a 14-byte
// "I_IA001;TR" frame out, a 93-byte results frame back) as the tightest
// round trip this machine can make over loopback TCP. The peer is a forked
// process, as impsim is, doing nothing but a blocking read of the request
// and one write of the reply; both ends set TCP_NODELAY, and each side
// takes its bytes with one recv(MSG_WAITALL). Nothing else runs in the loop.
// Both ends run on one CPU: on this machine a wake-up that crosses CPUs
// costs about four times the whole round trip on one (measured 55-65 us
// against 14-16 us), so one CPU is the least the same work can cost.
void BM_Reference_LoopbackRoundTrip(benchmark::State& state) {
  const kspbench::OneCpu one_cpu;  // the forked peer inherits it
  // 20 channels of 4 bytes behind the reply's header and body prefix.
  constexpr size_t kOut = 14, kIn = impwire::kHeaderSize + impwire::kBodyPrefix + 80;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return state.SkipWithError("no loopback listener");
  }
  const int one = 1;
  const pid_t peer = fork();
  if (peer == 0) {
    const int c = accept(listener, nullptr, nullptr);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char request[kOut], reply[kIn] = {};
    while (recv(c, request, kOut, MSG_WAITALL) == static_cast<ssize_t>(kOut))
      if (write(c, reply, kIn) != static_cast<ssize_t>(kIn)) break;
    _exit(0);
  }
  close(listener);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (peer < 0 || s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    state.SkipWithError("cannot connect");
  else {
    char request[kOut] = {}, reply[kIn];
    for (auto _ : state)
      if (write(s, request, kOut) != static_cast<ssize_t>(kOut) ||
          recv(s, reply, kIn, MSG_WAITALL) != static_cast<ssize_t>(kIn)) {
        state.SkipWithError("round trip failed");
        break;
      }
  }
  if (s >= 0) close(s);  // the peer reads end of file and exits
  if (peer > 0) kspbench::stop(peer, 5000);
  state.counters["bytes_out"] = kOut;
  state.counters["bytes_in"] = kIn;
}
BENCHMARK(BM_Reference_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
