/*
 * Implements the helpers the benchmark programs share. World makes a temporary folder and registry
 * file and points the KSP_ environment variables at them; spawn and spawn_until then pass that
 * environment on to every program they start. A started program is watched with wait_for, which
 * polls a log or /proc, and ended with stop. The /proc readers (status_kb, smaps_kb, cpu_ns,
 * proc_state) and the impsim control-socket client report on running processes. The floor
 * benchmarks and OneCpu measure or pin the calling process itself.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "dm/platform.h"

// Passed to posix_spawn, so children inherit the KSP_ variables that World's constructor sets.
extern char** environ;

namespace kspbench {

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds on the monotonic clock, so deadlines are not moved by changes to the wall clock:
  // 12 s and 345678901 ns gives 12345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The pointers point into `args`, so `args` must outlive the result; the callers pass a local copy
// because a const string gives no writable data().
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string bin_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

World::World() {
  char tmpl[] = "/tmp/kspbench.XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the folder; failure throws rather than
  // leaving dir_ empty.
  if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  root_ = dir_ + "/root";
  std::filesystem::create_directories(root_);
  // Writes the registry file before the environment points at it, so a program started right after
  // finds the root line.
  registry();
  setenv("KSP_REGISTRY", path("registry.reg").c_str(), 1);
  setenv("KSP_USER_REGISTRY", path("user.reg").c_str(), 1);
  setenv("KSP_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
  // The folders below the root, named outright: a process takes its root
  // from the registry only once, and a benchmark may make several worlds.
  for (const char* name : {"RUN", "CURRENT_CONFIG", "SAVED_VALUES", "DEV"})
    setenv((std::string("KSP_") + name).c_str(), (root_ + "/" + name).c_str(), 1);
}

World::~World() {
  std::error_code ec;
  // Errors are ignored so that a destructor never throws.
  std::filesystem::remove_all(dir_, ec);
}

void World::registry(const std::string& values) const {
  // Each call replaces the whole file, so `values` must hold every setting wanted besides the
  // root.
  std::ofstream(path("registry.reg")) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
                                      << "\"Root:\"=\"" << root_ << "\"\n"
                                      << values;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv = c_argv(copy);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty()) {
    // The log is opened in append mode and stderr is duplicated onto it; with no log, the child
    // shares this process's stdout and stderr.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: argv[0] must be a path, as bin_dir() + "/..." gives.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t spawn_until(const std::vector<std::string>& args, const std::string& ready, int timeout_ms, std::string* output) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv = c_argv(copy);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end, so a read returns 0 once the child exits instead of blocking
  // until the deadline.
  close(out[1]);
  std::string text;
  const int64_t end = now_ms() + timeout_ms;
  char buf[256];
  // Text accumulates across reads, so a `ready` string split over two reads is still found. The
  // loop ends on the deadline, on EOF or on a read error.
  while (rc == 0 && text.find(ready) == std::string::npos) {
    int64_t left = end - now_ms();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  // A child that never printed `ready` is stopped with a one-second grace period before -1 is
  // returned.
  if (text.find(ready) == std::string::npos) {
    stop(pid, 1000);
    return -1;
  }
  return pid;
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms, int step_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a timeout of 0.
    if (condition()) return true;
    if (now_ms() >= end) return false;
    // A poll on no descriptors is only a sleep of step_ms.
    poll(nullptr, 0, step_ms);
  }
}

int stop(pid_t pid, int timeout_ms) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  // The WNOHANG reap inside the wait both detects the exit and collects the zombie; the status is
  // returned only when the process ended within timeout_ms.
  if (wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string own_loopback_address() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

std::string impsim_control(const std::string& control_socket, const std::string& request) {
  std::string text;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return text;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overflowing it.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control_socket.c_str());
  const std::string line = request + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[512];
    ssize_t n;
    // Reads until "END\n" has arrived or the peer closes; the answer keeps its "END" line.
    while (text.find("END\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::map<std::string, double> impsim_stats(const std::string& control_socket) {
  std::map<std::string, double> out;
  std::istringstream in(impsim_control(control_socket, "stats"));
  std::string line, key;
  double value;
  std::getline(in, line);  // "OK"
  while (std::getline(in, line) && std::istringstream(line) >> key >> value) out[key] = value;
  return out;
}

namespace {

long proc_kb(const std::string& file, const char* key) {
  std::ifstream in(file);
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

}  // namespace

long status_kb(pid_t pid, const char* key) { return proc_kb("/proc/" + std::to_string(pid) + "/status", key); }

long smaps_kb(pid_t pid, const char* key) { return proc_kb("/proc/" + std::to_string(pid) + "/smaps_rollup", key); }

// CPU time of all the process's threads in ns: the run times of
// /proc/<pid>/task/*/schedstat, or utime + stime of /proc/<pid>/stat (in
// clock ticks) where the kernel keeps no scheduler statistics.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // RUSAGE_SELF covers every thread of the calling process, not of another pid.
  return u.ru_nvcsw;
}

void copy_between_aligned_buffers(benchmark::State& state, size_t bytes) {
  auto* from = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  auto* to = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  memset(from, 1, bytes);
  benchmark::DoNotOptimize(from);  // both escape: the copy cannot be left out
  benchmark::DoNotOptimize(to);
  for (auto _ : state) {
    memcpy(to, from, bytes);
    // Makes the stores of each memcpy count as observed, so the copies of later iterations cannot
    // be merged or dropped.
    benchmark::ClobberMemory();
  }
  std::free(from);
  std::free(to);
}

void compare_two_aligned_arrays(benchmark::State& state, size_t bytes) {
  uint8_t* buffers[4];
  for (uint8_t*& b : buffers) {
    b = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
    // All four buffers hold the same bytes, so each memcmp runs to the end.
    memset(b, 1, bytes);
    benchmark::DoNotOptimize(b);
  }
  for (auto _ : state) {
    int status = memcmp(buffers[0], buffers[1], bytes);
    int values = memcmp(buffers[2], buffers[3], bytes);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(values);
    benchmark::ClobberMemory();
  }
  for (uint8_t* b : buffers) std::free(b);
}

void send_datagrams(benchmark::State& state, const char* receiver, size_t size, int count) {
  const int fd = dm_MailslotOpen(receiver);
  if (fd < 0) {
    state.SkipWithError("no receiver");
    return;
  }
  std::vector<uint8_t> message(size);
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < count && !failed; ++i)
      failed = send(fd, message.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size);
    if (failed) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Reached both after all iterations and after a skip, so the socket is closed either way.
  close(fd);
}

DeviceRecord imp_device() {
  DeviceRecord copy{};
  void* table = dm_OpenSharedTable("dm_device");
  // A missing shared table or device leaves `copy` all zero.
  DeviceRecord* d = table ? dm_FindDevice("imp", 1) : nullptr;
  if (!d) return copy;
  dm_LockTable(table);
  // The lock is held only for the copy; the caller keeps no pointer into the shared table.
  copy = *d;
  dm_UnlockTable(table);
  return copy;
}

OneCpu::OneCpu(pid_t peer) {
  sched_getaffinity(0, sizeof before_, &before_);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Pins the calling thread to whichever CPU it is on at this moment.
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  if (peer <= 0) return;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(peer) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    cpu_set_t was;
    if (tid <= 0 || sched_getaffinity(tid, sizeof was, &was) != 0) continue;
    // A thread's old mask is recorded only when pinning it succeeded, so the destructor restores
    // only the threads it changed.
    if (sched_setaffinity(tid, sizeof one, &one) == 0) peer_before_.emplace_back(tid, was);
  }
}

OneCpu::~OneCpu() {
  sched_setaffinity(0, sizeof before_, &before_);
  // Restores this thread first, then each pinned peer thread; a peer thread that has since ended
  // makes that call fail harmlessly.
  for (const auto& [tid, was] : peer_before_) sched_setaffinity(tid, sizeof was, &was);
}

double cpu_ns(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  double total = 0;
  bool any = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    // The first field of schedstat is the thread's run time in ns; these are summed over threads.
    if (in >> run) {
      total += run;
      any = true;
    }
  }
  if (any) return total;
  std::ifstream in(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields are read after the last ')', because the command name in parentheses may itself
  // hold spaces or ')'.
  size_t p = text.rfind(')');
  if (p == std::string::npos) return -1;
  std::istringstream fields(text.substr(p + 2));
  std::string f;
  double utime = 0, stime = 0;
  // p + 2 skips ") ", so the first field read is field 3 (the state); fields 14 and 15 are utime
  // and stime.
  for (int i = 3; fields >> f && i <= 15; ++i) {
    if (i == 14) utime = std::strtod(f.c_str(), nullptr);
    if (i == 15) stime = std::strtod(f.c_str(), nullptr);
  }
  // Clock ticks to ns: utime 150 and stime 50 at 100 ticks a second give 200 * 1e9 / 100 = 2e9 ns.
  return (utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = text.rfind(')');
  // The state letter is the first character after ") "; '?' when the file is unreadable.
  return p != std::string::npos && p + 2 < text.size() ? text[p + 2] : '?';
}

std::string tail(const std::string& file, size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string out;
  // With 25 lines and `lines` 10, output starts at index 15; a shorter file is returned whole.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

void register_once(const std::string& name, std::function<void(benchmark::State&)> run, benchmark::TimeUnit unit) {
  // UseManualTime means `run` must call SetIterationTime, or the row reports no time.
  benchmark::RegisterBenchmark(name.c_str(), std::move(run))->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(unit);
}

}  // namespace kspbench
