// Starting the project's programs from tests and waiting on conditions.
// Every child a test starts here ends with the test: its fixture's
// TearDown (Sandbox) or the end of the test ends what still runs, and a
// child whose test process dies (a crash, a sanitizer's halt) is killed by
// the kernel. The parent-death signal follows the starting thread: start
// children from the test's own thread.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ksptest {

// Starts `program` with `args`; standard error and output go to `log`
// (appended) when given. The child inherits the test's environment.
// -1 with errno when the program cannot be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log = "");
// A local account by its ids (it need not be listed in /etc/passwd).
struct Account {
  uid_t uid;
  gid_t gid;
};
// As spawn, the child running as `as` without supplementary groups (the
// test must run as root).
pid_t spawn_as(const Account& as, const std::string& program, const std::vector<std::string>& args,
               const std::string& log = "");
// As spawn, the child leading a process group of its own (its pid).
pid_t spawn_group(const std::string& program, const std::vector<std::string>& args, const std::string& log = "");
// As spawn, the child's standard output into a pipe whose reading end is
// stored in *output (the caller closes it).
pid_t spawn_piped(const std::string& program, const std::vector<std::string>& args, int* output);
// Ends every child started above that still runs: SIGTERM (to its group
// when it leads one), SIGKILL after `grace_ms`, then reaps it.
void end_children(int grace_ms = 10000);
// Waits for the child to end, at most timeout_ms; its wait status, or -1
// on time-out (the child is then killed).
int wait_exit(pid_t pid, int timeout_ms);
// A loopback TCP port free at the time of asking (bound, read, released):
// for a server a test starts on a port it must name.
int free_loopback_port();

// Polls `condition` every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000);

}  // namespace ksptest
