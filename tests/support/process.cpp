#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dm/timestamp.h"

extern char** environ;

namespace ksptest {

namespace {

pid_t spawn_with(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                 bool own_group) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  return spawn_with(program, args, log, false);
}

pid_t spawn_group(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  return spawn_with(program, args, log, true);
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
