// A scan pass allocates nothing once the scanner is loaded and the first
// pass has opened the mailslots and tables: operator new is counted around
// passes that raise and clear alarms and warnings, count events and
// significant changes, and switch the summary channels.
#include <stdlib.h>

#include "allocation_count.h"
#include "pass_times.h"
#include "scan_pass.h"
#include "scan_pass_world.h"

using ksptest::g_allocations;

namespace scantest {
namespace {

class ScanPassAllocations : public World {};

TEST_F(ScanPassAllocations, PassesAllocateNothing) {
  // Channels 1-4: warning and alarm with events and significant change
  // (channel 1 is recorded by the logger); 5: digital alarm. A receiver
  // queue holds ten datagrams, so the receivers are emptied after each pass.
  for (int i = 0; i < 4; ++i) {
    ChanRecordAnalog& r = record(i).a;
    r.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE | DM_AF_EVENT_ENABLE |
              DM_AF_SIG_CHANGE_ENABLE;
    r.HighAlarmLimit = 100;
    r.HighWarningLimit = 90;
    r.HighEventLimit = 50;
    r.LowEventLimit = -50;
    r.SigChangeValue = 1;
  }
  ChanRecordDigital& d = record(4).d;
  d.Type = DM_CHAN_DI;
  d.Flags = DM_DF_ENABLE | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE;
  load_alarm_work(ai());

  long made = 0;
  int messages = 0, signals = 0;
  auto pass = [&](float value, int first, bool counted) {
    for (int i = 0; i < 4; ++i) read(i, value);
    read(4, value > 0 ? 1.0f : 0.0f);
    long before = g_allocations;
    int result = scan_device(*s_, first);
    if (counted) made += g_allocations - before;
    EXPECT_EQ(result, 0);
    messages += alarms_->drain();
    signals += logger_->drain();
  };
  // The first passes open the mailslots, the summary table and the names.
  pass(150, 1, false);
  pass(0, 0, false);

  {  // the count sees allocations of this program
    long before = g_allocations;
    int* volatile p = new int(1);
    delete p;
    ASSERT_EQ(g_allocations - before, 1);
  }
  for (int round = 0; round < 3; ++round) {
    pass(150, 0, true);  // warnings, alarms, events and summaries on
    pass(150, 0, true);  // quiet
    pass(0, 0, true);    // all off
    pass(0, 1, true);    // first pass
  }
  EXPECT_EQ(made, 0);
  // The passes did publish: 4 warnings + 4 alarms + 1 digital alarm raised
  // and cleared per round, and the logger heard of every change.
  EXPECT_GE(messages, 3 * 2 * 9);
  EXPECT_GE(signals, 3 * 2);
  EXPECT_EQ(summary(1), 0u);
}

// The quiet pass (every channel settled, nothing to judge) and the passes
// that leave it and come back allocate nothing either.
TEST_F(ScanPassAllocations, QuietPassesAllocateNothing) {
  for (int i = 0; i < kChannels; ++i) {
    ChanRecordAnalog& r = record(i).a;
    r.Type = DM_CHAN_AI;
    r.Flags = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
    r.SigChangeValue = 1;
  }
  load_alarm_work(ai());
  long made = 0;  // by the passes only: draining the receivers allocates
  auto pass = [&](float value, int first) {
    for (int i = 0; i < kChannels; ++i) read(i, value);
    const long before = g_allocations;
    EXPECT_EQ(scan_device(*s_, first), 0);
    made += g_allocations - before;
    alarms_->drain();
    logger_->drain();
  };
  // The first passes open the logger's mailslot (a significant change) and
  // the summary table.
  pass(5, 1);
  pass(9, 0);
  pass(9, 0);
  pass(9, 0);
  ASSERT_TRUE(nothing_to_judge(*s_, KIND_AI, 0)) << "the passes below are quiet ones";
  made = 0;
  for (int round = 0; round < 3; ++round) {
    pass(5, 0);  // every value changed
    pass(9, 0);  // and back
    pass(9, 0);  // settles (the significant change bits clear)
    pass(9, 0);  // quiet
  }
  EXPECT_EQ(made, 0);
}

// Recording the start of each pass (KSP_PASS_TIMES) allocates nothing
// either, its batch writes included.
TEST_F(ScanPassAllocations, RecordingPassStartsAllocatesNothing) {
  setenv("KSP_PASS_TIMES", dir_.c_str(), 1);
  ASSERT_EQ(pass_times_open("IMP_1"), 0);
  const long before = g_allocations;
  for (int i = 0; i < 300; ++i) pass_times_note(100, TimeStamp{});  // more than two batches
  EXPECT_EQ(g_allocations - before, 0);
  pass_times_close();
  unsetenv("KSP_PASS_TIMES");
}

}  // namespace
}  // namespace scantest
