// Table lock and signal costs. References measured in the same run: a bare
// process-private pthread mutex pair, and a plain datagram round trip
// between two processes over a socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "dm/platform.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"

namespace {

struct World {
  kspbench::World base;  // first: made before the tables, removed after them
  World() {
    ksp::create_channel_tables({"AI", 64, 8});
  }
  ~World() {
    ksp::remove_created_tables();
  }
};

World& world() {
  static World w;
  return w;
}

void BM_TableLockUnlock(benchmark::State& state) {
  world();
  void* t = dm_ValueTable("AI");
  for (auto _ : state) {
    dm_LockTable(t);
    dm_UnlockTable(t);
  }
}
BENCHMARK(BM_TableLockUnlock);

void BM_Reference_PrivateMutexPair(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reference_PrivateMutexPair);

std::atomic<int> g_received{0};
void on_signal(int32_t) { ++g_received; }

// A child echoes every signal back to the parent: one iteration is a round
// trip through two mailslots and two reader threads.
void BM_SignalRoundTrip(benchmark::State& state) {
  world();
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    static pid_t back;
    back = parent;
    dm_SignalInit([](int32_t code) { dm_SendSignal(back, code); });
    ssize_t n = write(ready[1], "r", 1);
    (void)n;
    for (;;) pause();
  }
  // The parent's channel is made after the fork: a child gets none of it.
  dm_SignalInit(on_signal);
  char c;
  if (read(ready[0], &c, 1) != 1) return;
  for (auto _ : state) {
    int before = g_received;
    dm_SendSignal(child, 7);
    while (g_received == before) dm_SignalWait(100);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  dm_SignalClose();
}
BENCHMARK(BM_SignalRoundTrip)->UseRealTime();

void BM_Reference_DatagramRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    int32_t code;
    while (read(sv[1], &code, 4) == 4)
      if (write(sv[1], &code, 4) != 4) break;
    _exit(0);
  }
  for (auto _ : state) {
    int32_t code = 7;
    if (write(sv[0], &code, 4) != 4 || read(sv[0], &code, 4) != 4) break;
  }
  close(sv[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_Reference_DatagramRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
