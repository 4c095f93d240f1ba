// Starting the project's programs from tests and waiting on conditions.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ksptest {

// Starts `program` with `args`; standard error and output go to `log`
// (appended) when given. The child inherits the test's environment.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log = "");
// As spawn, the child leading a process group of its own (its pid).
pid_t spawn_group(const std::string& program, const std::vector<std::string>& args, const std::string& log = "");
// Waits for the child to end, at most timeout_ms; its wait status, or -1
// on time-out (the child is then killed).
// A loopback TCP port free at the time of asking (bound, read, released):
// for a server a test starts on a port it must name.
int free_loopback_port();

int wait_exit(pid_t pid, int timeout_ms);
// Polls `condition` every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000);

}  // namespace ksptest
