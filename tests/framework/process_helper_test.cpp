// The tests' process helper (tests/support/process.h): children never
// outlive their test, however the test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "process.h"
#include "test_env.h"

namespace {

using ksptest::eventually;

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  const std::string stat = ksptest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return stat.empty() || (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
}

class ProcessHelper : public ksptest::Sandbox {};

// A test process that dies (a crash, a sanitizer's halt) takes its
// children with it.
TEST_F(ProcessHelper, ChildrenDieWithTheirTestProcess) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t test_process = fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    pid_t child = ksptest::spawn("/bin/sleep", {"1000"});
    (void)!write(report[1], &child, sizeof child);
    kill(getpid(), SIGKILL);
  }
  close(report[1]);
  pid_t child = 0;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(test_process, &status, 0), test_process);
  EXPECT_TRUE(eventually([&] { return ended(child); })) << "sleep " << child << " outlived its test process";
  kill(child, SIGKILL);  // only if the check failed
}

// What a test leaves running ends with it, a group with all its members.
TEST_F(ProcessHelper, LeftChildrenAndTheirGroupsEndWithTheTest) {
  pid_t alone = ksptest::spawn("/bin/sleep", {"1000"});
  ASSERT_GT(alone, 0);
  const std::string marker = path("member");
  pid_t leader = ksptest::spawn_group("/bin/sh", {"-c", "sleep 1000 & echo $! > " + marker + "; wait"});
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(eventually([&] { return !ksptest::read_file(marker).empty(); }));
  const pid_t member = std::stoi(ksptest::read_file(marker));
  pid_t waited = ksptest::spawn("/bin/true", {});
  ASSERT_EQ(ksptest::wait_exit(waited, 10000), 0);  // reaped by the test: left alone
  ksptest::end_children();
  for (pid_t pid : {alone, leader}) {
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << pid << " not reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_TRUE(eventually([&] { return ended(member); })) << "group member " << member << " left running";
  kill(member, SIGKILL);  // only if the check failed
}

TEST_F(ProcessHelper, AProgramThatCannotStartIsAnError) {
  errno = 0;
  EXPECT_EQ(ksptest::spawn(path("missing"), {}), -1);
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::create_directories(path("folder"));
  EXPECT_EQ(ksptest::spawn(path("folder"), {}), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
