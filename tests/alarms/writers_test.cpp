// The output writers: status words, alarm and warning messages as they
// arrive on "xalarms", event counts, the forced variants and the
// statistics writer.
#include <cerrno>

#include "alarm_test_world.h"
#include "dm/alarms.h"
#include "dm/paths.h"
#include "dm/value_writers.h"

namespace alarmtest {
namespace {

// run() only tells kNone apart from the other two. Whether a message is a raise or a clear is
// checked through the expected flags, which carry DM_MSG_CLEAR for a clear.
enum Expect { kNone, kRaise, kClear };

// One write and what it must cause.
struct Step {
  // The value is written, then compared with the stored value, and for a message also with the
  // message's value bits.
  float value;
  Expect message;
  uint32_t flags;  // expected message flags
  uint32_t set;    // status bits that must be set afterwards
  uint32_t clear;  // status bits that must be clear afterwards
};

// Fixture shared by the writer tests. run() drives a list of writes on one analog output channel
// and checks the stored value, the status bits and any message after each write.
class Writers : public World {
 protected:
  // Writes each step's value to AO channel `ch` and checks the outcome.
  void run(int ch, const std::vector<Step>& steps) {
    // Steps run in order on the same channel, so each step's expectations rest on the status that
    // the earlier steps left behind.
    for (const Step& s : steps) {
      SCOPED_TRACE("value " + std::to_string(s.value));
      // A range of ch to ch writes exactly one value. A nonzero return stops this test at once,
      // since later checks would be meaningless.
      ASSERT_EQ(dm_WriteAnalogs("AO", ch, ch, &s.value), 0);
      EXPECT_EQ(value("AO", ch), s.value);
      uint32_t st = status("AO", ch);
      // Every bit in `set` must be present. The status is printed in hex on failure so the stray
      // bits can be read off.
      EXPECT_EQ(st & s.set, s.set) << std::hex << st;
      EXPECT_EQ(st & s.clear, 0u) << std::hex << st;
      // With no message expected, the alarm queue must be empty, so a message the writer sent
      // anyway fails the step.
      if (s.message == kNone) {
        EXPECT_TRUE(alarms_->next().empty());
        continue;
      }
      Message m = next_alarm();
      EXPECT_EQ(m.prefix, "AO");
      EXPECT_EQ(m.channel, static_cast<uint32_t>(ch));
      EXPECT_EQ(m.flags, s.flags);
      // Compared as bit patterns through bits(), so the message must carry exactly the float that
      // was written.
      EXPECT_EQ(m.value, bits(s.value));
      EXPECT_EQ(m.computer, dm_GetComputerName());
      EXPECT_EQ(m.user, dm_GetUserName());
    }
  }
};

// Short names for the status bits that the expectations below combine.
constexpr uint32_t kAlarm = DM_ST_ALARM, kHigh = DM_ST_ALARM_HIGH, kConfirmed = DM_ST_CONFIRMED,
                   kNoDelay = DM_ST_NODELAY, kOut = DM_ST_OUTPUT, kInvalid = DM_ST_INVALID;

// Deadband from 100 down to 95. A write of 101 raises the alarm, 97 is under the limit but above
// the deadband so the alarm holds with no message, and 94 clears it. With delay 0 the confirmed
// and no-delay bits come with the raise; with delay 10 both stay clear.
TEST_F(Writers, HighAlarmWithDeadbandRaisesHoldsAndClears) {
  struct Case {
    uint16_t delay;
    uint32_t raised;      // bits 1 and 6 with a delay of 0
    uint32_t not_raised;  // and clear otherwise
  };
  const Case cases[] = {{0, kConfirmed | kNoDelay, 0}, {10, 0, kConfirmed | kNoDelay}};
  // Each case gets its own channel (1, then 2), so the second case starts from a fresh status.
  int ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay));
    ChanRecordAnalog& r =
        analog_output("AO", ch, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_ALARM_DEADBAND_ENABLE);
    r.HighAlarmLimit = 100;
    r.HighAlarmDeadband = 95;
    r.HighAlarmPriority = 9;
    r.HighAlarmDelay = c.delay;
    // The high side, the output flag and priority 9 make up the expected raise flags. The clear
    // step below carries no priority bits.
    const uint32_t raise = DM_MSG_HIGH | DM_MSG_OUTPUT | priority_flags(9);
    run(ch, {{101, kRaise, raise, kAlarm | kHigh | kOut | c.raised, kInvalid | c.not_raised},
             {97, kNone, 0, kAlarm | kHigh | c.raised, c.not_raised},
             // Cleared: the flags keep the side of the old status; bit 6
             // tells how the last alarm was raised.
             {94, kClear, DM_MSG_CLEAR | DM_MSG_HIGH | DM_MSG_OUTPUT, kOut | (c.raised & kNoDelay),
              kAlarm | kConfirmed}});
    ++ch;
  }
}

// A low alarm at limit 0 with delay 30. The message reports the delay, has no DM_MSG_HIGH because
// it is the low side, and passes drive-common through.
TEST_F(Writers, TheRaiseMessageCarriesTheDelayAndDriveCommon) {
  ChanRecordAnalog& r = analog_output("AO", 2, DM_AF_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_LOW_ALARM_DRIVE_COMMON);
  r.LowAlarmLimit = 0;
  r.LowAlarmPriority = 255;
  r.LowAlarmDelay = 30;
  float v = -1;
  ASSERT_EQ(dm_WriteAnalogs("AO", 2, 2, &v), 0);
  Message m = next_alarm();
  EXPECT_EQ(m.delay, 30u);
  EXPECT_EQ(m.flags, DM_MSG_OUTPUT | DM_MSG_DRIVE_COMMON | priority_flags(255));
  // Because the delay is nonzero, the alarm is not confirmed, and the high-side bit stays clear.
  EXPECT_EQ(status("AO", 2) & (kAlarm | kHigh | kConfirmed), kAlarm);
}

// Going from 150 (high, priority 2) straight to -5 raises a new low alarm with priority 3 and no
// clear in between. The final clear at 50 carries the low side, so it has no DM_MSG_HIGH.
TEST_F(Writers, ASideChangeIsRaisedAgain) {
  ChanRecordAnalog& r =
      analog_output("AO", 3, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_ALARM_ENABLE);
  r.HighAlarmLimit = 100;
  r.LowAlarmLimit = 0;
  r.HighAlarmPriority = 2;
  r.LowAlarmPriority = 3;
  run(3, {{150, kRaise, DM_MSG_HIGH | DM_MSG_OUTPUT | priority_flags(2), kAlarm | kHigh, 0},
          {-5, kRaise, DM_MSG_OUTPUT | priority_flags(3), kAlarm, kHigh},
          {50, kClear, DM_MSG_CLEAR | DM_MSG_OUTPUT, 0, kAlarm}});
}

// The warnings borrow the alarm deadband width as their hysteresis. High: 100 - 95 = 5, so 91
// raises, 86 holds and 84 clears. Low: 5 - 0 = 5, so 9 raises, 14 holds and 16 clears. Each
// warning takes its side's alarm priority.
TEST_F(Writers, WarningsUseTheAlarmDeadbandWidthAsHysteresis) {
  ChanRecordAnalog& r = analog_output("AO", 4,
                                      DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE |
                                          DM_AF_HIGH_ALARM_DEADBAND_ENABLE | DM_AF_LOW_ALARM_ENABLE |
                                          DM_AF_LOW_WARNING_ENABLE | DM_AF_LOW_ALARM_DEADBAND_ENABLE);
  r.HighWarningLimit = 90;
  r.HighAlarmLimit = 100;
  r.HighAlarmDeadband = 95;  // width 5: a high warning holds down to 85
  r.HighAlarmPriority = 5;
  r.LowWarningLimit = 10;
  r.LowAlarmLimit = 0;
  r.LowAlarmDeadband = 5;  // a low warning holds up to 15
  r.LowAlarmPriority = 6;
  const uint32_t w = DM_ST_WARNING, wh = DM_ST_WARNING_HIGH;
  const uint32_t warn = DM_MSG_WARNING | DM_MSG_OUTPUT;
  // A value of 91 is above the high warning limit but below the alarm limit, so only the warning
  // bits may be set.
  run(4, {{91, kRaise, warn | DM_MSG_HIGH | priority_flags(5), w | wh, kAlarm},
          {86, kNone, 0, w | wh, 0},
          {84, kClear, DM_MSG_CLEAR | warn | DM_MSG_HIGH, 0, w},
          {9, kRaise, warn | priority_flags(6), w, wh},
          {14, kNone, 0, w, wh},
          {16, kClear, DM_MSG_CLEAR | warn, 0, w}});
}

// Only channel 5 has an alarm limit; the other fifteen are plain enabled outputs. values[4] is
// channel 5, because index = channel - 1.
TEST_F(Writers, AnUnchangedValueWritesNothingUnlessForced) {
  ChanRecordAnalog& r = analog_output("AO", 5, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE);
  r.HighAlarmLimit = 100;
  for (int ch = 1; ch <= 16; ++ch)
    if (ch != 5) analog_output("AO", ch, DM_AF_ENABLE);
  std::vector<float> values(16, 0.0f);
  values[4] = 150;
  ASSERT_EQ(dm_WriteAnalogs("AO", 1, 16, values.data()), 0);
  // The first write sees channel 5 change from 0 to 150, so it raises rather than clears.
  EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, 0u);
  // Forget the alarm: an unchanged write must not notice.
  set_status("AO", 5, 0);
  // This is a byte-for-byte copy of the whole AO table, so any status, value or bookkeeping change
  // would show up.
  std::vector<uint8_t> before = snapshot("AO");
  ASSERT_EQ(dm_WriteAnalogs("AO", 1, 16, values.data()), 0);
  EXPECT_EQ(snapshot("AO"), before);
  EXPECT_TRUE(alarms_->next().empty());
  // The forced writer judges every channel again.
  ASSERT_EQ(dm_WriteAnalogsForced("AO", 1, 16, values.data()), 0);
  // After the status was zeroed, the forced write puts the alarm back, including the output bit.
  EXPECT_EQ(status("AO", 5) & (kAlarm | kHigh | kOut), kAlarm | kHigh | kOut);
  // Channel 1 is re-judged too and ends with exactly the output bit: no alarm, warning or invalid
  // bit.
  EXPECT_EQ(status("AO", 1), kOut);
  // Only channel 5 produces a message, and it is the single one.
  EXPECT_EQ(next_alarm().channel, 5u);
  EXPECT_TRUE(alarms_->next().empty());
}

// Channel 2 is retyped as an analog input. The forced writer stores channel 1 but leaves channel
// 2's value and status at 0, and it still returns 0.
TEST_F(Writers, OnlyAnalogOutputsAreWritten) {
  analog_output("AO", 1, DM_AF_ENABLE);
  record("AO", 2).a.Type = DM_CHAN_AI;
  record("AO", 2).a.Flags = DM_AF_ENABLE;
  const float v[2] = {7, 8};
  ASSERT_EQ(dm_WriteAnalogsForced("AO", 1, 2, v), 0);
  EXPECT_EQ(value("AO", 1), 7);
  EXPECT_EQ(value("AO", 2), 0);
  EXPECT_EQ(status("AO", 2), 0u);
}

// Disabling takes effect even when the value is unchanged. The channel becomes invalid and its
// alarm is cleared with a message. After re-enabling, a plain write of a new value stores it but
// keeps the invalid mark and sends nothing. Only a forced write clears the mark and raises the
// alarm again.
TEST_F(Writers, ADisabledChannelIsMarkedInvalidAndKeptSoUntilForced) {
  ChanRecordAnalog& r = analog_output("AO", 6, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE);
  r.HighAlarmLimit = 100;
  float v = 120;
  ASSERT_EQ(dm_WriteAnalogs("AO", 6, 6, &v), 0);
  // The raise is discarded so that the next message read is the clear.
  alarms_->drain();
  r.Flags &= ~DM_AF_ENABLE;
  ASSERT_EQ(dm_WriteAnalogs("AO", 6, 6, &v), 0);  // unchanged, but disabled
  EXPECT_EQ(status("AO", 6) & (kInvalid | kAlarm), kInvalid);
  Message m = next_alarm();  // the alarm ends with the old status
  EXPECT_EQ(m.flags & DM_MSG_CLEAR, DM_MSG_CLEAR);
  EXPECT_EQ(m.channel, 6u);
  // Marked invalid: re-enabled, a plain write stores the value only.
  r.Flags |= DM_AF_ENABLE;
  v = 130;
  ASSERT_EQ(dm_WriteAnalogs("AO", 6, 6, &v), 0);
  EXPECT_EQ(value("AO", 6), 130);
  EXPECT_EQ(status("AO", 6) & (kInvalid | kAlarm), kInvalid);
  EXPECT_TRUE(alarms_->next().empty());
  ASSERT_EQ(dm_WriteAnalogsForced("AO", 6, 6, &v), 0);
  EXPECT_EQ(status("AO", 6) & (kInvalid | kAlarm), kAlarm);
  EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, 0u);
}

// Event limits are 80 and 20, with a significant-change size of 5. Each case except 92 moves at
// least 20 from the previous value and reports to logger 1 and the derived queue. 92 moves only 2,
// so nothing is sent. Logger 2 never receives anything.
TEST_F(Writers, EventsAndSignificantChangesReachTheLoggers) {
  ChanRecordAnalog& r = analog_output("AO", 9, DM_AF_ENABLE | DM_AF_EVENT_ENABLE | DM_AF_SIG_CHANGE_ENABLE);
  r.HighEventLimit = 80;
  r.LowEventLimit = 20;
  r.SigChangeValue = -5;  // the magnitude counts
  mark("AO", 0, 9);
  mark("AO", 1, 9);
  struct Case {
    float value;
    int32_t logger;  // expected code for logger 1, 0 for none
    bool derived;
    uint32_t event_bits;
  };
  const uint32_t ev = DM_ST_EVENT, evh = DM_ST_EVENT_HIGH;
  const int32_t sig = static_cast<int32_t>(DM_SIGNAL_LOGGER_SIGCHANGE);
  const Case cases[] = {
      {90, 200001 + sig, true, ev | evh},  // event on, high
      {92, 0, false, ev | evh},            // no change worth telling
      {50, 199999 + sig, true, 0},         // event off
      {10, 200001 + sig, true, ev},        // event on, low
      {30, 199999 + sig, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value " + std::to_string(c.value));
    ASSERT_EQ(dm_WriteAnalogs("AO", 9, 9, &c.value), 0);
    // The side bit means something only while the event is active.
    const uint32_t st = status("AO", 9);
    // While the event is on, both event bits are compared. When it is off, only DM_ST_EVENT is
    // compared, so a leftover side bit is ignored.
    EXPECT_EQ(st & ((st & ev) ? ev | evh : ev), c.event_bits);
    // The significant-change bit is set exactly in the cases where logger 1 receives a code.
    EXPECT_EQ(status("AO", 9) & DM_ST_SIGCHANGE, c.logger ? DM_ST_SIGCHANGE : 0u);
    if (c.logger)
      EXPECT_EQ(next_code(*logger1_), c.logger);
    else
      EXPECT_TRUE(logger1_->next().empty());
    EXPECT_EQ(!derived_->next().empty(), c.derived);
    EXPECT_TRUE(logger2_->next().empty());
  }
}

// With DM_DF_ALARM_STATE set, writing 1 raises the alarm and writing 0 clears it. The raise
// carries the state as the float 1.0, and the status holds the state in bit 0 next to the alarm
// bits.
TEST_F(Writers, DigitalAlarmStateRaisesAndClears) {
  ChanRecordDigital& r = digital_output(
      "DO", 3, DM_DF_ENABLE | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE | DM_DF_ALARM_DRIVE_COMMON);
  r.AlarmPriority = 7;
  uint32_t on = 1, off = 0;
  ASSERT_EQ(dm_WriteDigitals("DO", 3, 3, &on), 0);
  Message m = next_alarm();
  EXPECT_EQ(m.prefix, "DO");
  EXPECT_EQ(m.channel, 3u);
  EXPECT_EQ(m.flags, DM_MSG_HIGH | DM_MSG_DRIVE_COMMON | priority_flags(7));  // digital writes clear bit 7
  EXPECT_EQ(m.value, bits(1.0f));
  EXPECT_EQ(status("DO", 3), 1u | kAlarm | kHigh | kConfirmed | kNoDelay);

  // An unchanged state writes nothing and sends no message.
  ASSERT_EQ(dm_WriteDigitals("DO", 3, 3, &on), 0);  // unchanged
  EXPECT_TRUE(alarms_->next().empty());

  ASSERT_EQ(dm_WriteDigitals("DO", 3, 3, &off), 0);
  m = next_alarm();
  // The clear keeps only the side flag. Drive-common and the priority bits are gone.
  EXPECT_EQ(m.flags, DM_MSG_CLEAR | DM_MSG_HIGH);
  EXPECT_EQ(m.value, bits(0.0f));
  EXPECT_EQ(status("DO", 3) & (1u | kAlarm | kConfirmed | kNoDelay | kOut), kNoDelay);

  // Unchanged again: nothing unless forced, which judges afresh.
  set_status("DO", 3, kNoDelay | kOut);
  ASSERT_EQ(dm_WriteDigitals("DO", 3, 3, &off), 0);
  EXPECT_EQ(status("DO", 3), kNoDelay | kOut);
  // The forced write re-judges the channel: the output bit that was set by hand is removed, and
  // since no alarm is active, no message follows.
  ASSERT_EQ(dm_WriteDigitalsForced("DO", 3, 3, &off), 0);
  EXPECT_EQ(status("DO", 3), kNoDelay);
  EXPECT_TRUE(alarms_->next().empty());
}

// With the event state low, writing 1 starts nothing. Writing 0 starts an event, reported to
// logger 1 as 200001, and writing 1 again ends it as 199999.
TEST_F(Writers, DigitalEventsFollowTheEventState) {
  digital_output("DO", 9, DM_DF_ENABLE | DM_DF_EVENT_ENABLE);  // EventState Low
  mark("DO", 1, 9);
  uint32_t on = 1, off = 0;
  ASSERT_EQ(dm_WriteDigitals("DO", 9, 9, &on), 0);
  EXPECT_TRUE(logger1_->next().empty());
  EXPECT_EQ(status("DO", 9) & DM_ST_EVENT, 0u);
  ASSERT_EQ(dm_WriteDigitals("DO", 9, 9, &off), 0);
  EXPECT_EQ(status("DO", 9) & (DM_ST_EVENT | DM_ST_EVENT_HIGH | 1u), DM_ST_EVENT);
  EXPECT_EQ(next_code(*logger1_), 200001);
  ASSERT_EQ(dm_WriteDigitals("DO", 9, 9, &on), 0);
  EXPECT_EQ(next_code(*logger1_), 199999);
}

// Ten bad calls. Each must return -1 with errno set and leave both tables byte-for-byte unchanged.
// Channels 1 to 16 are set up, and the cases name channel 0, channel 17, reversed ranges, the
// wrong table kind, a missing buffer and bad prefixes.
TEST_F(Writers, BadCallsChangeNothing) {
  for (int ch = 1; ch <= 16; ++ch) {
    analog_output("AO", ch, DM_AF_ENABLE);
    digital_output("DO", ch, DM_DF_ENABLE);
  }
  // Twenty entries cover the longest range named below, 1 to 17. Only the first three are nonzero.
  const float values[20] = {1, 2, 3};
  const uint32_t states[20] = {1, 1, 1};
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    int (*call)(const float*, const uint32_t*);
  };
  const Case cases[] = {
      {"first channel 0", [](const float* v, const uint32_t*) { return dm_WriteAnalogs("AO", 0, 2, v); }},
      {"last beyond the table", [](const float* v, const uint32_t*) { return dm_WriteAnalogsForced("AO", 15, 17, v); }},
      {"last before first", [](const float* v, const uint32_t*) { return dm_WriteAnalogs("AO", 3, 2, v); }},
      {"analog writer on a 4-byte table", [](const float* v, const uint32_t*) { return dm_WriteAnalogs("DO", 1, 2, v); }},
      {"statistics writer on a 4-byte table", [](const float* v, const uint32_t*) { return dm_WriteAnalogValues("DO", 1, 2, v); }},
      {"no values", [](const float*, const uint32_t*) { return dm_WriteAnalogValues("AO", 1, 2, nullptr); }},
      {"digital first channel 0", [](const float*, const uint32_t* s) { return dm_WriteDigitals("DO", 0, 1, s); }},
      {"digital beyond the table", [](const float*, const uint32_t* s) { return dm_WriteDigitalsForced("DO", 1, 17, s); }},
      {"unknown table", [](const float*, const uint32_t* s) { return dm_WriteDigitals("ZZ", 1, 1, s); }},
      {"no prefix", [](const float*, const uint32_t* s) { return dm_WriteDigitals("", 1, 1, s); }},
  };
  std::vector<uint8_t> ao = snapshot("AO"), dout = snapshot("DO");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // errno is reset so that the check below proves the failing call itself set it.
    errno = 0;
    EXPECT_EQ(c.call(values, states), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(snapshot("AO"), ao);
    EXPECT_EQ(snapshot("DO"), dout);
  }
  // A lock count of zero shows that no failing path left the AO table locked.
  EXPECT_EQ(static_cast<const TableHeader*>(dm_ValueTable("AO"))->lock_count, 0u);
  EXPECT_TRUE(alarms_->next().empty());
}

// The batch is opened on the DO table, yet the write to AO fails with EBUSY. It changes no bytes,
// holds no lock and counts no pending change. Once the batch ends, the same write succeeds.
TEST_F(Writers, AWriteInsideAnOpenBatchIsRefused) {
  analog_output("AO", 1, DM_AF_ENABLE);
  std::vector<uint8_t> before = snapshot("AO");
  ASSERT_EQ(dm_BeginAlarmBatch(reinterpret_cast<const ValueTableData*>(dm_TableData(dm_ValueTable("DO")))), 0);
  float v = 5;
  EXPECT_EQ(dm_WriteAnalogs("AO", 1, 1, &v), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(snapshot("AO"), before);
  EXPECT_EQ(static_cast<const TableHeader*>(dm_ValueTable("AO"))->lock_count, 0u);
  EXPECT_EQ(static_cast<const TableHeader*>(dm_ValueTable("AO"))->pending_changes, 0u);
  ASSERT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_EQ(dm_WriteAnalogs("AO", 1, 1, &v), 0);
}

// On the PL table, the alarm and event flags have no effect: values and state bits are stored and
// the owner is told, but no status bits are judged and no message is sent.
TEST_F(Writers, TablesWithoutAlarmProcessingOnlyStoreAndTellTheirOwner) {
  ChanRecordAnalog& r = analog_output("PL", 1, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_EVENT_ENABLE);
  r.HighAlarmLimit = 100;
  digital_output("PL", 2, DM_DF_ENABLE | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE);
  float v = 150;
  ASSERT_EQ(dm_WriteAnalogs("PL", 1, 1, &v), 0);
  EXPECT_EQ(value("PL", 1), 150);
  EXPECT_EQ(status("PL", 1), 0u);
  EXPECT_EQ(next_code(*owner_), DM_SIGNAL_VALUES_WRITTEN);
  set_status("PL", 2, kOut);
  uint32_t on = 1;
  ASSERT_EQ(dm_WriteDigitals("PL", 2, 2, &on), 0);
  // The output bit preset by hand survives; the write adds only the state bit.
  EXPECT_EQ(status("PL", 2), kOut | 1u);  // only the state
  EXPECT_EQ(next_code(*owner_), DM_SIGNAL_VALUES_WRITTEN);
  // The statistics writer never sends 305.
  v = 151;
  ASSERT_EQ(dm_WriteAnalogValues("PL", 1, 1, &v), 0);
  EXPECT_EQ(value("PL", 1), 151);
  EXPECT_TRUE(owner_->next().empty());
  EXPECT_TRUE(alarms_->next().empty());
}

// A written channel of the DT table gets a detail entry of kind 4 holding the value. The unwritten
// channel 1 keeps kind 0, and so does channel 2 of AO, although it was written the same way.
TEST_F(Writers, TablesOfAProcessorWithTheDetailFlagGetDetailEntries) {
  for (const char* p : {"DT", "AO"}) analog_output(p, 2, DM_AF_ENABLE);
  float v = 42.5f;
  ASSERT_EQ(dm_WriteAnalogs("DT", 2, 2, &v), 0);
  ASSERT_EQ(dm_WriteAnalogs("AO", 2, 2, &v), 0);
  auto detail = [](const char* p, int ch) {
    // The detail entries follow the ValueTableData header and 8 bytes per channel. Each entry is
    // DM_VALUE_DETAIL_SIZE bytes, so channel 2 is one entry in.
    return reinterpret_cast<const ValueDetail*>(dm_TableData(dm_ValueTable(p)) + sizeof(ValueTableData) +
                                                 8u * reinterpret_cast<const ValueTableData*>(
                                                          dm_TableData(dm_ValueTable(p)))->Channels +
                                                 DM_VALUE_DETAIL_SIZE * static_cast<size_t>(ch - 1));
  };
  EXPECT_EQ(detail("DT", 2)->kind, 4u);
  EXPECT_EQ(detail("DT", 2)->value, 42.5f);
  EXPECT_EQ(detail("DT", 1)->kind, 0u);
  EXPECT_EQ(detail("AO", 2)->kind, 0u);
}

// The UN table has no owner, yet a value over its limit still raises an alarm whose message names
// that table.
TEST_F(Writers, ATableNobodyOwnsGetsAlarmProcessing) {
  ChanRecordAnalog& r = analog_output("UN", 1, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE);
  r.HighAlarmLimit = 1;
  float v = 2;
  ASSERT_EQ(dm_WriteAnalogs("UN", 1, 1, &v), 0);
  EXPECT_EQ(next_alarm().prefix, "UN");
}

TEST_F(Writers, WritersTellTheSubscribers) {
  auto* h = static_cast<TableHeader*>(dm_ValueTable("AO"));
  // The large subscriber slots begin 60 bytes past subscriber_offset. The test registers a
  // subscriber by writing the first slot directly.
  auto* subs = reinterpret_cast<SubscriberLarge*>(reinterpret_cast<uint8_t*>(h) + h->subscriber_offset + 60);
  subs[0] = {kSubscriberPid, 1, 0};
  analog_output("AO", 1, DM_AF_ENABLE);
  float v = 1;
  ASSERT_EQ(dm_WriteAnalogs("AO", 1, 1, &v), 0);
  EXPECT_EQ(next_code(*subscriber_), DM_SIGNAL_TABLE_CHANGED);
  // After the write, the subscriber has received DM_SIGNAL_TABLE_CHANGED and the pending change
  // count is back to 0.
  EXPECT_EQ(h->pending_changes, 0u);
}

// Same fixture under its own name for the tests of dm_WriteAnalogValues.
class StatisticsWriter : public Writers {};

// The stored value already equals the written one and the status is marked invalid, yet the
// statistics writer judges the channel. It raises the alarm and drops the invalid bit. After
// disabling, it clears the alarm without setting the invalid bit.
TEST_F(StatisticsWriter, EveryValueIsJudgedAndNeverMarkedInvalid) {
  ChanRecordAnalog& r = analog_output("AO", 1, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE);
  r.HighAlarmLimit = 100;
  set_value("AO", 1, 150);
  set_status("AO", 1, kInvalid);
  float v = 150;
  ASSERT_EQ(dm_WriteAnalogValues("AO", 1, 1, &v), 0);  // unchanged and invalid, still judged
  EXPECT_EQ(status("AO", 1) & (kAlarm | kInvalid | kOut), kAlarm | kOut);
  EXPECT_EQ(next_alarm().channel, 1u);
  r.Flags &= ~DM_AF_ENABLE;
  ASSERT_EQ(dm_WriteAnalogValues("AO", 1, 1, &v), 0);
  EXPECT_EQ(status("AO", 1) & (kAlarm | kInvalid), 0u);
  EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, DM_MSG_CLEAR);
}

// Both delays raise at 101. At 97 (inside the 95 deadband), the confirmed delay-0 alarm holds
// silently, while the unconfirmed delay-10 alarm clears with a message.
TEST_F(StatisticsWriter, TheDeadbandHoldsOnlyConfirmedAlarms) {
  for (uint16_t delay : {0, 10}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    const int ch = delay ? 2 : 1;
    ChanRecordAnalog& r =
        analog_output("AO", ch, DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_ALARM_DEADBAND_ENABLE);
    r.HighAlarmLimit = 100;
    r.HighAlarmDeadband = 95;
    r.HighAlarmDelay = delay;
    float v = 101;
    ASSERT_EQ(dm_WriteAnalogValues("AO", ch, ch, &v), 0);
    EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, 0u);
    v = 97;
    ASSERT_EQ(dm_WriteAnalogValues("AO", ch, ch, &v), 0);
    if (delay == 0) {
      EXPECT_EQ(status("AO", ch) & kAlarm, kAlarm);
      EXPECT_TRUE(alarms_->next().empty());
    } else {
      EXPECT_EQ(status("AO", ch) & kAlarm, 0u);
      EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, DM_MSG_CLEAR);
    }
  }
}

TEST_F(StatisticsWriter, TheOwnProcessIsNotTold) {
  auto* h = static_cast<TableHeader*>(dm_ValueTable("AO"));
  uint8_t* base = reinterpret_cast<uint8_t*>(h);
  auto* subs = reinterpret_cast<SubscriberLarge*>(base + h->subscriber_offset + 60);
  // The large pending slots start after 4 * DM_SMALL_PENDING bytes of the pending area.
  auto* pending = reinterpret_cast<PendingLarge*>(base + h->pending_offset + 4 * DM_SMALL_PENDING);
  subs[0] = {static_cast<int32_t>(getpid()), 0, 0};
  subs[1] = {kSubscriberPid, 0, 0};
  pending[0] = {static_cast<int32_t>(getpid()), 303, 0};
  pending[1] = {kSubscriberPid, 304, 0};
  analog_output("AO", 1, DM_AF_ENABLE);
  float v = 1;
  // For the statistics writer, this process's slots are left alone. The other subscriber's counter
  // rises from 0 to 1, and its pending entry is delivered as 304 and its pid zeroed.
  ASSERT_EQ(dm_WriteAnalogValues("AO", 1, 1, &v), 0);
  EXPECT_EQ(subs[0].missed, 0);
  EXPECT_EQ(subs[1].missed, 1);
  EXPECT_EQ(pending[0].pid, static_cast<int32_t>(getpid()));  // left for a later notification
  EXPECT_EQ(pending[1].pid, 0);
  EXPECT_EQ(next_code(*subscriber_), 304);
  // The plain writer tells everybody.
  ASSERT_EQ(dm_WriteAnalogsForced("AO", 1, 1, &v), 0);
  EXPECT_EQ(subs[0].missed, 1);
  EXPECT_EQ(pending[0].pid, 0);
}

}  // namespace
}  // namespace alarmtest
