// Exchange times of the link layer against impsim:
// - one 20-channel results block over the USB interface with the simulator
//   pacing its bytes at the line rate (230400 baud 8E1), against the wire
//   time of the bytes exchanged;
// - one results exchange over the Ethernet interface, against a plain TCP
//   round trip of the same bytes on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imp/link.h"

extern char** environ;

namespace {

// A private world for the simulator: temporary folder, registry file, root.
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
    unsetenv("KSP_DEV");
  }
  ~World() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string bin() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

  bool start(const std::string& plant, std::vector<std::string> extra) {
    std::ofstream(dir + "/plant.json") << plant;
    std::vector<std::string> args = {bin() + "/impsim", "--plant", dir + "/plant.json", "--control", dir + "/ctl",
                                     "--measure-ms", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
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
  void stop() {
    if (sim > 0) {
      kill(sim, SIGTERM);
      waitpid(sim, nullptr, 0);
      sim = -1;
    }
  }
  std::map<std::string, double> stats() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/ctl", dir.c_str());
    std::map<std::string, double> out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write(fd, "stats\n", 6) == 6) {
      std::string text;
      char buf[512];
      ssize_t n;
      while (text.find("END\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
      std::istringstream in(text);
      std::string line, key;
      double value;
      std::getline(in, line);  // "OK"
      while (std::getline(in, line) && std::istringstream(line) >> key >> value) out[key] = value;
    }
    close(fd);
    return out;
  }
};

const char* kPlant = R"({"snets":[{"number":0,"usb":{"port":"COM1"},"modules":[
  {"address":1,"type":"35951A","channels":{"1":{"signal":"sine","value":1,"amplitude":0.5,"period_s":5}}}]}]})";

void program(int address) {
  imp_send_command(address, "RE");
  for (int ch = 1; ch <= 20; ++ch) imp_send_command(address, "CH%02dMO%03d", ch, 100);
  imp_send_command(address, "AR");
}

void BM_UsbResultsBlockAtLineRate(benchmark::State& state) {
  World w;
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
  imp_close_path(path);
}
BENCHMARK(BM_UsbResultsBlockAtLineRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

std::string own_address() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

void BM_EthernetResultsExchange(benchmark::State& state) {
  World w;
  if (!w.start(R"({"snets":[{"number":0,"modules":[{"address":1,"type":"35951A"}]}]})", {"--ethernet", own_address()})) {
    state.SkipWithError("impsim did not start");
    return;
  }
  imp_set_imp_count(1);
  int path = imp_open_path(IMP_INTERFACE_ETHERNET, "", own_address().c_str(), 0);
  if (path < 0) {
    state.SkipWithError("cannot open the Ethernet path");
    return;
  }
  program(1);
  uint8_t present[50] = {1};
  auto before = w.stats();
  unsigned char block[80];
  for (auto _ : state) {
    if (imp_send_to_present(present, "TR", IMP_NO_BLOCK) != 0 || imp_read_reply(path, 1, 2000, 0, block, 80) != 1) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  auto after = w.stats();
  state.counters["bytes_out"] = (after["tcp_in"] - before["tcp_in"]) / static_cast<double>(state.iterations());
  state.counters["bytes_in"] = (after["tcp_out"] - before["tcp_out"]) / static_cast<double>(state.iterations());
  imp_close_path(path);
}
BENCHMARK(BM_EthernetResultsExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// The same bytes as one Ethernet results exchange (a 14-byte "I_IA001;TR"
// frame out, a 93-byte results frame back), as a plain TCP round trip.
void BM_PlainTcpRoundTrip(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const size_t out_bytes = 14, in_bytes = 4 + 9 + 80;
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    std::vector<char> buf(out_bytes), reply(in_bytes, 'r');
    for (;;) {
      size_t got = 0;
      while (got < out_bytes) {
        ssize_t n = read(c, buf.data() + got, out_bytes - got);
        if (n <= 0) {
          close(c);
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> frame(out_bytes, 'f'), reply(in_bytes);
  for (auto _ : state) {
    if (write(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
    size_t got = 0;
    while (got < in_bytes) {
      ssize_t n = read(s, reply.data() + got, in_bytes - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(s);
  server.join();
  close(listener);
}
BENCHMARK(BM_PlainTcpRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
