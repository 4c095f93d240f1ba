// What the benchmark programs share: a private temporary world (folder,
// registry file, shared-object instance), starting the project's programs
// and reading the simulator's traffic counts.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dm/tables.h"

namespace kspbench {

// The folder of the running program: every built program lands there.
std::string bin_dir();

// A temporary folder with a registry file whose root is <dir>/root, and the
// environment that points the framework at them (the folders below the root
// included) under an instance name of its own. The folder is removed at
// the end.
class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // Rewrites the registry file: the root plus `values` ("name"="value" lines).
  void registry(const std::string& values = "") const;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }

 private:
  std::string dir_, root_;
};

// Starts argv[0] with `argv`; standard output and error go to `log` when
// given. The process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "");
// Starts argv[0] with its standard output on a pipe and waits until `ready`
// has been printed (at most timeout_ms). The process id, or -1 (the child is
// then stopped); what was read goes to *output when given.
pid_t spawn_until(const std::vector<std::string>& argv, const std::string& ready, int timeout_ms,
                  std::string* output = nullptr);
// SIGTERM, then SIGKILL when the process has not ended within timeout_ms.
// Its wait status, or -1 when it had to be killed.
int stop(pid_t pid, int timeout_ms);
// Polls `condition` every `step_ms` until it holds or timeout_ms has passed.
bool wait_for(const std::function<bool()>& condition, int timeout_ms, int step_ms = 5);

// impsim --ethernet address of this process: a loopback address of its own,
// so programs running side by side do not share port 1234.
std::string own_loopback_address();
// One request to impsim's control socket; its answer up to "END" (empty when
// unreachable).
std::string impsim_control(const std::string& control_socket, const std::string& request);
// The counters of impsim's control socket ("stats"); empty when unreachable.
std::map<std::string, double> impsim_stats(const std::string& control_socket);

// From /proc: a "VmRSS"-like value of /proc/<pid>/status in kB (-1 when
// missing); the CPU time of all the process's threads in ns; the state
// letter of /proc/<pid>/stat ('S' sleeping ...).
long status_kb(pid_t pid, const char* key);
// A field of /proc/<pid>/smaps_rollup in kB ("Anonymous", "Private_Dirty"),
// -1 when there is none.
long smaps_kb(pid_t pid, const char* key);
double cpu_ns(pid_t pid);
// Voluntary context switches of this process's threads so far (each is a
// thread that went to sleep waiting for something).
long context_switches();

// The floor of copying `bytes` of published arrays: one memcpy per
// iteration between two 64-byte aligned buffers that stay in the cache.
void copy_between_aligned_buffers(benchmark::State& state, size_t bytes);

// The floor of a quiet pass that compares its arrays with the published
// ones: two memcmp of `bytes` each (status words, values) between 64-byte
// aligned buffers of equal contents, so each compares every byte.
void compare_two_aligned_arrays(benchmark::State& state, size_t bytes);

// The floor of a call that posts `count` alarm messages: as many datagrams
// of `size` bytes sent one by one on a socket connected to the mailslot
// `receiver` (which something drains). Skips the benchmark with an error
// when the mailslot cannot be opened or a send fails.
void send_datagrams(benchmark::State& state, const char* receiver, size_t size, int count);

// A copy of the device record of IMP device 1, taken under the table's
// lock (all zero when there is none).
DeviceRecord imp_device();

// While it lives, the calling thread (and the threads and processes it
// starts meanwhile) runs on the CPU it was on: a floor's two ends then wake
// each other without crossing CPUs, which on a virtual machine costs more
// than the work measured.
class OneCpu {
 public:
  // `peer` > 0: every thread of that process is put on the same CPU too
  // (and back where it was), for an exchange with a process started
  // earlier.
  explicit OneCpu(pid_t peer = -1);
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t before_{};
  std::vector<std::pair<pid_t, cpu_set_t>> peer_before_;
};
char proc_state(pid_t pid);

// Registers `run` as a benchmark of real processes that runs once (one
// iteration and one repetition whatever the command line asks), timed by
// the benchmark itself (SetIterationTime).
void register_once(const std::string& name, std::function<void(benchmark::State&)> run, benchmark::TimeUnit unit);

// The last `lines` lines of a text file (for error reports).
std::string tail(const std::string& file, size_t lines = 10);

}  // namespace kspbench
