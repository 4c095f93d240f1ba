// A certified client's attempts served while another local account storms
// kspd's TLS or https port (ksp_storm_peer, a process of its own; as root
// it runs as account 65534): silent connections or half-open handshakes,
// each opened again as soon as the server closes it, from the client's own
// address or from many others; and an account with a certificate of its
// own holding busy connections from four addresses. Each attempt is a new
// connection and handshake and one "RS" request; the row reports the share
// served and the mean time of an attempt. The reference row is the same
// client with no storm.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ksp/request_client.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = kspbench::spawn(argv);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

struct Storm {
  const char* mode;  // ksp_storm_peer's: silent, hello, certified (another certificate); nullptr none
  int count;
  int addresses;  // 0: the client's own address, 127.0.0.1; else that many others
  bool https;
  int attempts;
};

// `n` loopback addresses other than the client's: 127.0.0.2 and on.
std::vector<std::string> other_addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256));
  return out;
}

struct Plant {
  kspbench::World world;
  pid_t kspd = -1, storm = -1;
  std::string url;
  ~Plant() {
    if (storm > 0) kspbench::stop(storm, 15000);
    ksp::close_server_connection(url.c_str());
    if (kspd > 0) kspbench::stop(kspd, 15000);
  }
};

bool start(Plant* p, const Storm& s, std::string* error) {
  std::string certs = p->world.path("certs"), other = p->world.path("other");
  if (run({kspbench::bin_dir() + "/kspctl", "make-certs", certs}) != 0 ||
      run({kspbench::bin_dir() + "/kspctl", "make-certs", other}) != 0) {
    *error = "kspctl make-certs failed";
    return false;
  }
  // The other account's certificate, signed by the plant's CA.
  std::string sign = "cd '" + other + "' && openssl x509 -req -in <(openssl x509 -x509toreq -in client.pem -signkey "
                     "client.key 2>/dev/null) -CA '" + certs + "/ca.pem' -CAkey '" + certs +
                     "/ca.key' -CAcreateserial -days 2 -out client.pem 2>/dev/null";
  if (run({"/bin/bash", "-c", sign}) != 0) {
    *error = "cannot sign the other account's certificate";
    return false;
  }
  p->world.registry("\"TlsCaFile\"=\"" + certs + "/ca.pem\"\n\"TlsCertFile\"=\"" + certs + "/client.pem\"\n" +
                    "\"TlsKeyFile\"=\"" + certs + "/client.key\"\n");
  std::string config = p->world.root() + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config + "/IMP_1");
  std::ofstream(config + "/IMP_1/config") << std::string(800, '\0');
  std::ofstream(config + "/DEVCAP.TXT") << "IMP,1,Boiler pods,AI:16\n";
  std::string log = p->world.path("kspd.log");
  p->kspd = kspbench::spawn({kspbench::bin_dir() + "/kspd", "--no-local-socket", "--tls-cert", certs + "/server.pem",
                             "--tls-key", certs + "/server.key", "--tls-ca", certs + "/ca.pem", "--tls-port", "0",
                             "--soap-port", "0", "--soap-https"},
                            log);
  int tls = 0, soap = 0;
  bool up = kspbench::wait_for(
      [&] {
        std::string l = read_text(log);
        size_t t = l.find("TLS requests served on "), h = l.find("SOAP requests served at https://");
        if (t == std::string::npos || h == std::string::npos) return false;
        tls = atoi(l.c_str() + l.find(" port ", t) + 6);
        soap = atoi(l.c_str() + l.find(':', h + 32) + 1);
        return true;
      },
      30000, 20);
  if (!up) {
    *error = "kspd did not start: " + kspbench::tail(log);
    return false;
  }
  int port = s.https ? soap : tls;
  p->url = (s.https ? "https://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port);
  if (!s.mode) return true;
  std::vector<std::string> argv{kspbench::bin_dir() + "/ksp_storm_peer", std::to_string(port),
                                std::string(s.mode) == "certified" ? "certified:" + other : s.mode,
                                std::to_string(s.count)};
  std::vector<std::string> sources = s.addresses ? other_addresses(s.addresses) : std::vector<std::string>{"127.0.0.1"};
  argv.insert(argv.end(), sources.begin(), sources.end());
  std::string storm_log = p->world.path("storm.log");
  p->storm = kspbench::spawn(argv, storm_log);
  if (!kspbench::wait_for([&] { return read_text(storm_log).find("storming") != std::string::npos; }, 30000, 20)) {
    *error = "the storm did not start: " + kspbench::tail(storm_log);
    return false;
  }
  return true;
}

void served_under_storm(benchmark::State& state, Storm s) {
  ksp::set_client_debug_sink(+[](const char*) {});
  Plant p;
  std::string error;
  if (!start(&p, s, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ksp::set_server_timeout(p.url.c_str(), 20000);
  int served = 0;
  double seconds = 0;
  for (auto _ : state) {
    served = 0;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < s.attempts; ++i) {
      ksp::close_server_connection(p.url.c_str());  // a new connection and handshake each time
      if (ksp::server_running(p.url) == 1) ++served;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.counters["served_pct"] = 100.0 * served / s.attempts;
  state.counters["served"] = served;
  state.counters["attempts"] = s.attempts;
  state.counters["ms_per_attempt"] = 1000.0 * seconds / s.attempts;
  std::fprintf(stderr, "%s: %d of %d served, %.0f ms an attempt\n", p.url.c_str(), served, s.attempts,
               1000.0 * seconds / s.attempts);
}

void BM_Reference_StormNone(benchmark::State& state) { served_under_storm(state, {nullptr, 0, 0, false, 40}); }
void BM_Storm_SilentFromTheClientsAddress(benchmark::State& state) {
  served_under_storm(state, {"silent", 80, 0, false, 40});
}
void BM_Storm_HalfOpenFromTheClientsAddress(benchmark::State& state) {
  served_under_storm(state, {"hello", 16, 0, false, 40});
}
void BM_Storm_HalfOpen16Addresses(benchmark::State& state) { served_under_storm(state, {"hello", 16, 16, false, 40}); }
void BM_Storm_HalfOpen128Addresses(benchmark::State& state) {
  served_under_storm(state, {"hello", 128, 128, false, 20});
}
void BM_Storm_HalfOpen16AddressesHttps(benchmark::State& state) {
  served_under_storm(state, {"hello", 16, 16, true, 40});
}
void BM_Storm_HalfOpen128AddressesHttps(benchmark::State& state) {
  served_under_storm(state, {"hello", 128, 128, true, 20});
}
void BM_Storm_CertifiedBusy4Addresses(benchmark::State& state) {
  served_under_storm(state, {"certified", 64, 4, false, 40});
}

#define STORM(name) BENCHMARK(name)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseRealTime()
STORM(BM_Reference_StormNone);
STORM(BM_Storm_SilentFromTheClientsAddress);
STORM(BM_Storm_HalfOpenFromTheClientsAddress);
STORM(BM_Storm_HalfOpen16Addresses);
STORM(BM_Storm_HalfOpen128Addresses);
STORM(BM_Storm_HalfOpen16AddressesHttps);
STORM(BM_Storm_HalfOpen128AddressesHttps);
STORM(BM_Storm_CertifiedBusy4Addresses);

}  // namespace

BENCHMARK_MAIN();
