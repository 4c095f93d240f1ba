// kspd's resident memory over a long run of requests: 100 000 "RS"
// requests on one kept-alive connection, then 5000 connections of one
// request each, over SOAP https and, as the reference in the same run,
// over the local socket. Each row starts its own kspd and reports its RSS
// before, after the requests and after the connections have closed.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "ksp/request_client.h"

namespace {

// Sizes of the single pass: kRequests on one kept-alive connection, then kConnections connections
// that each carry one request.
constexpr int kRequests = 100000;
constexpr int kConnections = 5000;

// A missing file gives an empty string, so the log poll in start simply tries again.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = kspbench::spawn(argv);
  int status = -1;
  // status stays -1 when the spawn failed, so a caller testing for != 0 counts that as failure; a
  // clean exit 0 gives wait status 0.
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

struct Server {
  kspbench::World world;
  pid_t pid = -1;
  std::string url;  // "." for the local socket
  std::string log;
  // Closes this client's connection first, then sends SIGTERM to kspd, with SIGKILL after 15
  // seconds.
  ~Server() {
    ksp::close_server_connection(url.c_str());
    if (pid > 0) kspbench::stop(pid, 15000);
  }
};

// kspd with the test certificates on TLS and SOAP https; `url` is the
// server string of the transport asked.
bool start(Server* s, bool https, std::string* error) {
  std::string certs = s->world.path("certs");
  if (run({kspbench::bin_dir() + "/kspctl", "make-certs", certs}) != 0) {
    *error = "kspctl make-certs failed";
    return false;
  }
  // The client side of TLS uses the certificates just made; kspd gets its own through the command
  // line below.
  s->world.registry("\"TlsCaFile\"=\"" + certs + "/ca.pem\"\n\"TlsCertFile\"=\"" + certs + "/client.pem\"\n" +
                    "\"TlsKeyFile\"=\"" + certs + "/client.key\"\n");
  std::string config = s->world.root() + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config + "/IMP_1");
  std::ofstream(config + "/IMP_1/config") << std::string(800, '\0');
  std::ofstream(config + "/DEVCAP.TXT") << "IMP,1,Boiler pods,AI:16\n";
  s->log = s->world.path("kspd.log");
  s->pid = kspbench::spawn({kspbench::bin_dir() + "/kspd", "--tls-cert", certs + "/server.pem", "--tls-key",
                            certs + "/server.key", "--tls-ca", certs + "/ca.pem", "--tls-port", "0", "--soap-port",
                            "0", "--soap-https"},
                           s->log);
  int port = 0;
  bool up = kspbench::wait_for(
      [&] {
        std::string l = read_text(s->log);
        size_t at = l.find("SOAP requests served at https://");
        // Both the https line and the local-socket line must be in the log, so either transport is
        // ready once this returns true.
        if (at == std::string::npos || l.find("requests served on /") == std::string::npos) return false;
        port = atoi(l.c_str() + l.find(':', at + 32) + 1);
        return true;
      },
      30000, 20);
  if (!up) {
    *error = "kspd did not start: " + kspbench::tail(s->log);
    return false;
  }
  // "." selects the local socket; the https port is parsed in either case.
  s->url = https ? "https://127.0.0.1:" + std::to_string(port) : ".";
  return true;
}

// Counts threads as entries of /proc/<pid>/task; for a process that is gone, the iterator starts
// at its end and the count is 0.
int threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

bool request(const std::string& server) {
  std::string reply;
  // True only when the call returns 1; the reply text is discarded.
  return ksp::send_server_text(server, "RS", &reply, 16) == 1;
}

void memory_over_requests(benchmark::State& state, bool https) {
  // The unary + turns the captureless lambda into a plain function pointer, so client debug output
  // is dropped.
  ksp::set_client_debug_sink(+[](const char*) {});
  Server s;
  std::string error;
  if (!start(&s, https, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ksp::set_server_timeout(s.url.c_str(), 30000);
  const int base_threads = threads(s.pid);  // no connection yet
  // One request and a close before measuring, then a wait for the thread count to fall back, so
  // `before` is taken with the server idle after it has served once.
  if (!request(s.url)) {
    state.SkipWithError(("no reply: " + kspbench::tail(s.log)).c_str());
    return;
  }
  ksp::close_server_connection(s.url.c_str());
  // The result is not checked: after 30 seconds the measurement goes ahead regardless.
  kspbench::wait_for([&] { return threads(s.pid) <= base_threads; }, 30000, 20);
  long before = kspbench::status_kb(s.pid, "VmRSS"), after_requests = 0, after_close = 0;
  // Iterations(1) below makes this body run exactly once, so the three RSS values come from a
  // single pass.
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i)
      if (!request(s.url)) return state.SkipWithError("a request failed");
    after_requests = kspbench::status_kb(s.pid, "VmRSS");
    for (int i = 0; i < kConnections; ++i) {
      // Closing before each request forces a new connection and handshake for every one of the
      // kConnections requests.
      ksp::close_server_connection(s.url.c_str());
      if (!request(s.url)) return state.SkipWithError("a request on a new connection failed");
    }
    ksp::close_server_connection(s.url.c_str());
    // Every connection's thread has ended.
    kspbench::wait_for([&] { return threads(s.pid) <= base_threads; }, 30000, 20);
    after_close = kspbench::status_kb(s.pid, "VmRSS");
  }
  state.counters["rss_before_kB"] = static_cast<double>(before);
  state.counters["rss_after_requests_kB"] = static_cast<double>(after_requests);
  state.counters["rss_after_close_kB"] = static_cast<double>(after_close);
  // Memory still held once all connections have closed: 12000 kB before and 12800 kB after the
  // close gives 800.
  state.counters["kept_kB"] = static_cast<double>(after_close - before);
  std::fprintf(stderr, "%s: RSS %ld kB -> %ld kB after %d requests -> %ld kB after %d connections closed\n",
               https ? "https" : "local", before, after_requests, kRequests, after_close, kConnections);
}

void BM_ServerMemory_SoapHttps(benchmark::State& state) { memory_over_requests(state, true); }
void BM_Reference_ServerMemory_LocalSocket(benchmark::State& state) { memory_over_requests(state, false); }

// Real time in seconds, because the work is done in kspd, not in this process.
BENCHMARK(BM_ServerMemory_SoapHttps)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Reference_ServerMemory_LocalSocket)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
