// The writers' hot path allocates nothing once a process has made its first
// write: operator new is counted around the calls.
#include "allocation_count.h"
#include "alarm_test_world.h"
#include "dm/value_writers.h"

using ksptest::g_allocations;

namespace alarmtest {
namespace {

class WriterAllocations : public World {};

TEST_F(WriterAllocations, RepeatedWritesAllocateNothing) {
  // Four channels of each table raise and clear: a receiver queue holds
  // only ten datagrams by default, and the test reads after each call.
  for (int ch = 1; ch <= 16; ++ch) {
    analog_output("AO", ch, DM_AF_ENABLE);
    digital_output("DO", ch, DM_DF_ENABLE);
  }
  for (int ch = 1; ch <= 4; ++ch) {
    ChanRecordAnalog& a = analog_output("AO", ch, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_EVENT_ENABLE |
                                                      DM_AF_HIGH_WARNING_ENABLE | DM_AF_SIG_CHANGE_ENABLE);
    a.HighAlarmLimit = 100;
    a.HighWarningLimit = 90;
    a.HighEventLimit = 50;
    a.LowEventLimit = -50;
    a.SigChangeValue = 1;
    digital_output("DO", ch, DM_DF_ENABLE | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE | DM_DF_EVENT_ENABLE);
  }
  mark("AO", 0, 1);  // the derived notice is sent too
  std::vector<float> low(16, 0.0f), high(16, 150.0f);
  std::vector<uint32_t> off(16, 0), on(16, 1);
  // The first calls open the tables, the mailslots and learn the names.
  ASSERT_EQ(dm_WriteAnalogs("AO", 1, 16, high.data()), 0);
  ASSERT_EQ(dm_WriteDigitals("DO", 1, 16, on.data()), 0);
  ASSERT_EQ(dm_WriteAnalogValues("AO", 1, 16, low.data()), 0);
  alarms_->drain();
  derived_->drain();

  {  // the count sees allocations of this program
    long before = g_allocations;
    int* volatile p = new int(1);
    delete p;
    ASSERT_EQ(g_allocations - before, 1);
  }
  // Each call is counted on its own; the receivers are emptied between
  // calls (outside the count) so that no sender waits for room.
  long made = 0;
  int messages = 0;
  auto counted = [&](auto call) {
    long before = g_allocations;
    int result = call();
    made += g_allocations - before;
    EXPECT_EQ(result, 0);
    messages += alarms_->drain();
    derived_->drain();
  };
  for (int round = 0; round < 3; ++round) {
    counted([&] { return dm_WriteAnalogs("AO", 1, 16, high.data()); });
    counted([&] { return dm_WriteAnalogs("AO", 1, 16, high.data()); });  // quiet
    counted([&] { return dm_WriteAnalogs("AO", 1, 16, low.data()); });
    counted([&] { return dm_WriteAnalogsForced("AO", 1, 16, low.data()); });
    counted([&] { return dm_WriteAnalogValues("AO", 1, 16, high.data()); });
    counted([&] { return dm_WriteAnalogValues("AO", 1, 16, low.data()); });
    counted([&] { return dm_WriteDigitals("DO", 1, 16, off.data()); });
    counted([&] { return dm_WriteDigitalsForced("DO", 1, 16, on.data()); });
  }
  EXPECT_EQ(made, 0);
  // The writes did publish: raise and clear messages arrived.
  EXPECT_GE(messages, 3 * 6 * 4);
}

}  // namespace
}  // namespace alarmtest
