#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "dm/timestamp.h"

extern char** environ;

namespace ksptest {

namespace {

struct Child {
  pid_t pid;
  bool group;
};
std::mutex g_children_lock;
std::vector<Child> g_children;

// Ends what the test left running after each test, also for fixtures that
// are no Sandbox.
class ChildReaper : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { end_children(); }
};
[[maybe_unused]] const bool g_reaper_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReaper);
  return true;
}();

// Only async-signal-safe calls between fork and exec: the test process has
// threads. An exec failure is reported through `report` (close-on-exec).
[[noreturn]] void exec_child(pid_t parent, const char* program, char* const* argv, int log_fd, int out_fd,
                             bool own_group, const Account* as, int report) {
  if (own_group) setpgid(0, 0);
  // Another account: the parent-death signal is set after the change,
  // which would clear it.
  if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  // Killed with its test process, however that one ends.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  if (log_fd >= 0 && (dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)) _exit(127);
  if (out_fd >= 0 && dup2(out_fd, 1) < 0) _exit(127);
  execve(program, argv, environ);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

pid_t spawn_with(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                 bool own_group, int* output, const Account* as = nullptr) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log_fd = -1, out[2] = {-1, -1}, report[2];
  if (!log.empty() && (log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) return -1;
  if (output && pipe2(out, O_CLOEXEC) != 0) {
    if (log_fd >= 0) close(log_fd);
    return -1;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : {log_fd, out[0], out[1]})
      if (fd >= 0) close(fd);
    return -1;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_child(parent, program.c_str(), argv.data(), log_fd, out[1], own_group, as, report[1]);
  int e = errno;
  close(report[1]);
  for (int fd : {log_fd, out[1]})
    if (fd >= 0) close(fd);
  if (pid > 0) {
    // The child's own setpgid may not have run yet: set it here too, so
    // that signals to the group reach it at once.
    if (own_group) setpgid(pid, pid);
    int exec_error = 0;
    ssize_t n;
    while ((n = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      waitpid(pid, nullptr, 0);
      pid = -1;
      e = exec_error;
    }
  }
  close(report[0]);
  if (pid < 0) {
    if (out[0] >= 0) close(out[0]);
    errno = e;
    return -1;
  }
  if (output) *output = out[0];
  std::lock_guard<std::mutex> l(g_children_lock);
  g_children.push_back({pid, own_group});
  return pid;
}

// Whether `pid` is a child of ours not reaped yet (running or ended).
bool unreaped(pid_t pid, bool* ended) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  *ended = info.si_pid == pid;
  return true;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  return spawn_with(program, args, log, false, nullptr);
}

pid_t spawn_as(const Account& as, const std::string& program, const std::vector<std::string>& args,
               const std::string& log) {
  return spawn_with(program, args, log, false, nullptr, &as);
}

pid_t spawn_group(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  return spawn_with(program, args, log, true, nullptr);
}

pid_t spawn_piped(const std::string& program, const std::vector<std::string>& args, int* output) {
  return spawn_with(program, args, "", false, output);
}

void end_children(int grace_ms) {
  std::vector<Child> children;
  {
    std::lock_guard<std::mutex> l(g_children_lock);
    children.swap(g_children);
  }
  for (const Child& c : children) {
    bool ended = false;
    if (!unreaped(c.pid, &ended)) continue;  // the test waited for it
    // An ended group leader still holds its group's id until reaped: what
    // is left of the group goes first.
    if (c.group) kill(-c.pid, ended ? SIGKILL : SIGTERM);
    if (!ended) {
      kill(c.pid, SIGTERM);
      if (wait_exit(c.pid, grace_ms) == -1 && c.group) kill(-c.pid, SIGKILL);
      continue;
    }
    waitpid(c.pid, nullptr, 0);
  }
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int wait_exit(pid_t pid, int timeout_ms) {
  int status = 0;
  bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  if (done) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
  uint64_t end = dm_GetTickCount64() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    if (condition()) return true;
    if (dm_GetTickCount64() >= end) return false;
    poll(nullptr, 0, 5);
  }
}

}  // namespace ksptest
