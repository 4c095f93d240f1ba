/*
 * Checks the crash safety of a file writer. A forked child calls `write` with 1, 2, 3 ... and
 * reports each finished call over a pipe. The parent waits for some of these reports, kills the
 * child with SIGKILL, and asks `whole` what is wrong with the file.
 */
#include "killed_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ksptest {

void kill_while_writing(int rounds, const std::function<void(int)>& write, const std::function<std::string()>& whole) {
  for (int round = 0; round < rounds; ++round) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      for (int i = 1;; ++i) {
        write(i);
        // A failed pipe write means the parent has closed its end, so the child ends instead of
        // writing forever.
        if (::write(done[1], "w", 1) != 1) _exit(1);
      }
    }
    close(done[1]);
    char c;
    // round % 4 moves the kill point: rounds 0 to 3 wait for 1 to 4 writes, and round 4 waits for
    // 1 again.
    for (int i = 0; i < 1 + round % 4; ++i) ASSERT_EQ(read(done[0], &c, 1), 1) << "the writer ended on its own";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(done[0]);
    // Any other kind of exit means the writer failed by itself, not by the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
    ASSERT_EQ(whole(), "") << "round " << round;
  }
}

}  // namespace ksptest
