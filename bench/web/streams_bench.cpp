// The plant page under many browsers: 50 open event streams while the
// server's tables change at the 50-IMP plant's rate (50 IMPs of 20
// channels, every value changing at every 1 s pass: 1000 channel events a
// second). The browsers are a child process reading the 50 streams; the
// figures are the page server's own (this process): CPU as a share of one
// core, resident memory before and after, streams dropped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "live_state.h"
#include "web_server.h"

namespace {

// Each pass changes kImps × kChannelsPerImp = 1000 channels, and one iteration runs kSeconds = 5
// passes, so 5000 channel changes in all.
constexpr int kImps = 50, kChannelsPerImp = 20, kSeconds = 5;

// Scans /proc/self/status for the "VmRSS:" line and returns its value in kB; returns 0 when the
// file cannot be opened or has no such line.
long rss_kb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  fclose(f);
  return kb;
}

// User plus system CPU time of this process, so it covers the page server and the update loop;
// RUSAGE_SELF does not count the forked browsers.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A channel payload of the size the page sends.
std::string channel_json(int imp, int ch, double value) {
  char buf[512];
  // Channel ids run across IMPs: imp 2, channel 3 gives 2 × 20 + 3 = 43, so key "IMP_1/AI43" and
  // id "AI43".
  snprintf(buf, sizeof buf,
           "{\"value\":%.6g,\"status\":128,\"valid\":true,\"alarm\":null,\"warning\":null,\"event\":null,"
           "\"significant_change\":false,\"tag\":\"T%02d_%02d\",\"description\":\"Channel %d of IMP %d\","
           "\"units\":\"V\",\"time\":\"2026-12-14T04:00:00.000Z\",\"key\":\"IMP_1/AI%d\",\"id\":\"AI%d\","
           "\"device\":\"IMP_1\",\"digital\":false,\"ms\":1797220800000,\"limits\":{\"high_alarm\":3.2,"
           "\"low_alarm\":1.8,\"high_warning\":null,\"low_warning\":null}}",
           value, imp, ch, ch, imp, imp * kChannelsPerImp + ch, imp * kChannelsPerImp + ch);
  return buf;
}

// The browsers: `n` streams opened on `port`, read until the parent closes
// `stop`; one byte on `ready` once every stream got its snapshot, then the
// bytes read (8 bytes) at the end.
[[noreturn]] void browsers(int port, int n, int ready, int stop) {
  // Holds the n stream sockets in order, with the stop pipe added last so that fds.back() is
  // always the stop pipe.
  std::vector<pollfd> fds;
  std::vector<bool> started(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    const char* request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (write(s, request, strlen(request)) < 0) _exit(2);
    fds.push_back({s, POLLIN, 0});
  }
  fds.push_back({stop, POLLIN, 0});
  uint64_t bytes = 0;
  int waiting = n;
  char buf[65536];
  for (;;) {
    // Waits with no timeout; a failed poll, such as one cut short by a signal, simply polls again.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // The stop pipe becomes ready only when the parent closes its write end, which ends the
    // reading.
    if (fds.back().revents) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[static_cast<size_t>(i)].revents) continue;
      const ssize_t got = read(fds[static_cast<size_t>(i)].fd, buf, sizeof buf);
      if (got <= 0) {
        // A negative fd makes poll ignore this entry from now on.
        fds[static_cast<size_t>(i)].fd = -1;  // ended: counted by the server as dropped, if so
        continue;
      }
      bytes += static_cast<uint64_t>(got);
      // A stream counts as started once a read holds the 15 bytes of "event: snapshot".
      if (!started[static_cast<size_t>(i)] && memmem(buf, static_cast<size_t>(got), "event: snapshot", 15)) {
        started[static_cast<size_t>(i)] = true;
        // The single "r" goes out when the last stream gets its snapshot.
        if (--waiting == 0 && write(ready, "r", 1) < 0) _exit(2);
      }
    }
  }
  // The byte total follows the "r" on the same pipe; the parent reads it only after closing stop.
  if (write(ready, &bytes, sizeof bytes) < 0) _exit(2);
  _exit(0);
}

void BM_PlantPage_50Streams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  web::LiveLimits limits;
  // The live state is filled with all 1000 channels before the server starts, so each stream's
  // snapshot carries every channel.
  web::LiveState live(limits, 1);
  for (int imp = 0; imp < kImps; ++imp)
    for (int ch = 1; ch <= kChannelsPerImp; ++ch)
      live.channel(imp * kChannelsPerImp + ch, "IMP_1/AI" + std::to_string(imp * kChannelsPerImp + ch),
                   channel_json(imp, ch, 2.5), 0, 2.5f, true);
  web::WebServer server(live);
  web::ServerSettings s;
  // Port 0 lets the system pick a free port; server.port() passes the bound port to the child.
  s.port = 0;
  s.address = "127.0.0.1";
  std::string error;
  if (server.start(s, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  // browsers never returns, so the child never runs the parent code below.
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    browsers(server.port(), streams, ready[1], stop[0]);
  }
  // Closing the unused ends matters: the child then sees end of file on stop when the parent
  // closes stop[1], and this read returns 0 instead of blocking if the child dies.
  close(ready[1]);
  close(stop[0]);
  char r;
  if (read(ready[0], &r, 1) != 1) {
    state.SkipWithError("the browsers did not all get their stream");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return;
  }
  const long rss_before = rss_kb();
  double cpu = 0, wall = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int second = 0; second < kSeconds; ++second) {
      // A pass: every channel changed.
      for (int imp = 0; imp < kImps; ++imp)
        for (int ch = 1; ch <= kChannelsPerImp; ++ch) {
          // Every channel's value differs from the previous pass: imp 0, channel 1 gives 2.501 in
          // second 0 and 2.502 in second 1.
          const double v = 2.5 + 0.001 * (second + ch + imp);
          live.channel(imp * kChannelsPerImp + ch, "IMP_1/AI" + std::to_string(imp * kChannelsPerImp + ch),
                       channel_json(imp, ch, v), 1000 * second, static_cast<float>(v), true);
        }
      ++passes;
      // The deadline is absolute, start + (second + 1) s, so passes stay 1 s apart without drift;
      // a pass that overruns makes clock_nanosleep return at once.
      timespec next = start;
      next.tv_sec += second + 1;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    cpu += cpu_seconds() - cpu0;
    wall += static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    // Because of UseManualTime, the reported time is this wall time, about 5 s, and not the
    // benchmark library's own measurement.
    state.SetIterationTime(static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
  }
  const long rss_after = rss_kb();
  close(stop[1]);
  uint64_t bytes = 0;
  // Blocks until the child writes its 8-byte total; any shorter read reports 0 bytes.
  if (read(ready[0], &bytes, sizeof bytes) != sizeof bytes) bytes = 0;
  waitpid(child, nullptr, 0);
  close(ready[0]);
  const web::LiveFigures f = live.figures();
  server.stop();
  state.counters["streams"] = streams;
  // For example, 5 passes × 1000 / 5.0 s gives 1000 events a second.
  state.counters["events_per_s"] = static_cast<double>(passes) * kImps * kChannelsPerImp / wall;
  // For example, 0.5 s of CPU over 5 s of wall time gives 10% of one core.
  state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  state.counters["rss_before_kb"] = static_cast<double>(rss_before);
  state.counters["rss_after_kb"] = static_cast<double>(rss_after);
  state.counters["streams_dropped"] = static_cast<double>(f.streams_dropped);
  state.counters["mb_per_s_sent"] = static_cast<double>(bytes) / 1e6 / wall;
}
// A single iteration, so the figures describe one run of 5 passes with 50 streams open.
BENCHMARK(BM_PlantPage_50Streams)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
