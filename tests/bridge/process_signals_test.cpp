// The table signals of a bridge program: a burst that waits is taken at
// once by one drain on the main thread and counted whole, the descriptor
// then waits for new ones; a signal the process sends itself from another
// thread wakes it too.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dm/platform.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "process_signals.h"
#include "test_env.h"

namespace {

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

class TableSignals : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_EQ(signals_.start(), 0);
  }
  void TearDown() override {
    signals_.stop_table_signals();
    signals_.close_fds();
    Sandbox::TearDown();
  }
  bridge::ProcessSignals signals_;
};

TEST_F(TableSignals, ABurstIsTakenByOneDrainAndASignalOfTheOwnProcessWakes) {
  const std::string slot = "dm_" + std::to_string(getpid()) + ".slt";
  const int32_t code = DM_SIGNAL_TABLE_CHANGED;
  for (int round = 0; round < 2; ++round) {
    const uint64_t before = bridge::ProcessSignals::table_notifications();
    EXPECT_FALSE(readable(signals_.wake_fd(), 0)) << "round " << round;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(dm_MailslotWrite(slot.c_str(), &code, sizeof code), 4);
    ASSERT_TRUE(readable(signals_.wake_fd(), 5000));
    EXPECT_EQ(bridge::ProcessSignals::table_notifications(), before) << "no other thread took them, round " << round;
    signals_.drain_wakes();
    EXPECT_EQ(bridge::ProcessSignals::table_notifications() - before, 5u) << "all five at once, round " << round;
    EXPECT_FALSE(readable(signals_.wake_fd(), 0)) << "nothing left to wake for, round " << round;
  }
  // A table the process writes itself notifies it on the writing thread.
  const uint64_t before = bridge::ProcessSignals::table_notifications();
  std::thread([] { dm_SendSignal(getpid(), DM_SIGNAL_TABLE_CHANGED); }).join();
  ASSERT_TRUE(readable(signals_.wake_fd(), 5000));
  signals_.drain_wakes();
  EXPECT_EQ(bridge::ProcessSignals::table_notifications() - before, 1u);
  EXPECT_FALSE(readable(signals_.wake_fd(), 0));
}

}  // namespace
