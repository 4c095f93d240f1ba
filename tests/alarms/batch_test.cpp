// The alarm batch, the message layout of the four post functions, the
// logger signals and the derived notice.
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "alarm_test_world.h"
#include "dm/alarms.h"
#include "ksp/table_builder.h"

namespace alarmtest {
namespace {

class Batch : public World {
 protected:
  // Begin calls take the value table's data, looked up by prefix.
  const ValueTableData* table(const char* prefix) {
    return reinterpret_cast<const ValueTableData*>(dm_TableData(dm_ValueTable(prefix)));
  }
};

enum class Post { kAlarm, kAlarmClear, kWarning, kWarningClear };

struct PostCase {
  const char* name;
  Post post;
  uint32_t status;
  bool with_value;
  uint32_t channel;  // expected channel field for channel index 4
  uint32_t delay;
  uint32_t flags;
};

TEST_F(Batch, MessagesCarryTheFieldsOfTheirKind) {
  const uint32_t high = DM_ST_ALARM | DM_ST_ALARM_HIGH, invalid = DM_ST_INVALID, out = DM_ST_OUTPUT;
  const uint32_t whigh = DM_ST_WARNING | DM_ST_WARNING_HIGH;
  // For index 4 the channel field is 5, plus 0x8000 when an alarm post's status has DM_ST_INVALID;
  // delay 12 shows only on an alarm raise; DM_MSG_DRIVE_COMMON and priority 200 show on alarm
  // raises, priority alone on warning raises, and clears carry neither; DM_MSG_HIGH follows the
  // status's high bit.
  const PostCase cases[] = {
      {"alarm raise high", Post::kAlarm, high | out, true, 5, 12, DM_MSG_HIGH | DM_MSG_OUTPUT | DM_MSG_DRIVE_COMMON | priority_flags(200)},
      {"alarm raise low, invalid", Post::kAlarm, DM_ST_ALARM | invalid, false, 5 | 0x8000, 12, DM_MSG_DRIVE_COMMON | priority_flags(200)},
      {"alarm clear", Post::kAlarmClear, high | invalid, true, 5 | 0x8000, 0, DM_MSG_CLEAR | DM_MSG_HIGH},
      // Warnings take their side from bit 9 and never mark the channel invalid.
      {"warning raise", Post::kWarning, whigh | invalid | out, true, 5, 0, DM_MSG_WARNING | DM_MSG_HIGH | DM_MSG_OUTPUT | priority_flags(200)},
      {"warning on alarm bits", Post::kWarning, DM_ST_WARNING | DM_ST_ALARM_HIGH, true, 5, 0, DM_MSG_WARNING | priority_flags(200)},
      {"warning clear", Post::kWarningClear, whigh, false, 5, 0, DM_MSG_CLEAR | DM_MSG_WARNING | DM_MSG_HIGH},
  };
  const float v = -12.5f;
  // An unqueued batch sends each post at once, so each message is read right after its call.
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a value the message's value field must hold DM_ALARM_NO_VALUE.
    const float* value = c.with_value ? &v : nullptr;
    int r = -1;
    switch (c.post) {
      case Post::kAlarm: r = dm_PostAlarm(4, c.status, 1, 200, 12, "HOST", "operator", value); break;
      case Post::kAlarmClear: r = dm_PostAlarmClear(4, c.status, "HOST", "operator", value); break;
      case Post::kWarning: r = dm_PostWarning(4, c.status, 200, "HOST", "operator", value); break;
      case Post::kWarningClear: r = dm_PostWarningClear(4, c.status, "HOST", "operator", value); break;
    }
    ASSERT_EQ(r, 0);
    Message m = next_alarm();
    EXPECT_EQ(m.prefix, "AO");
    EXPECT_EQ(m.channel, c.channel);
    EXPECT_EQ(m.delay, c.delay);
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.value, c.with_value ? bits(v) : DM_ALARM_NO_VALUE);
    EXPECT_EQ(m.computer, "HOST");
    EXPECT_EQ(m.user, "operator");
  }
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
}

TEST_F(Batch, LongNamesAreCutAndTerminated) {
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  std::string computer(40, 'c'), user(400, 'u');
  ASSERT_EQ(dm_PostAlarmClear(0, 0, computer.c_str(), user.c_str(), nullptr), 0);
  Message m = next_alarm();
  // The fields are 16 and 260 bytes and keep a terminator: 40 characters become 15, 400 become
  // 259.
  EXPECT_EQ(m.computer, std::string(15, 'c'));
  EXPECT_EQ(m.user, std::string(259, 'u'));
  dm_EndAlarmBatch();
}

TEST_F(Batch, PostsAndCountsNeedABatchAndAChannelOfTheTable) {
  float v = 1;
  // With no batch open, posts, counts and the end call all fail, with EINVAL.
  EXPECT_EQ(dm_PostAlarm(0, 0, 0, 0, 0, "h", "u", &v), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dm_CountEventOn(0), -1);
  EXPECT_EQ(dm_EndAlarmBatch(), -1);
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  EXPECT_EQ(dm_BeginAlarmBatch(table("DO")), -1);  // one batch at a time
  EXPECT_EQ(errno, EBUSY);
  // AO has 16 channels, so only indexes 0 to 15 are accepted, as index 15 is at 625.
  for (int bad : {-1, 16}) {
    EXPECT_EQ(dm_PostAlarm(bad, 0, 0, 0, 0, "h", "u", &v), -1);
    EXPECT_EQ(dm_PostWarningClear(bad, 0, "h", "u", &v), -1);
    EXPECT_EQ(dm_CountEventOff(bad), -1);
    EXPECT_EQ(dm_CountSigChange(bad), -1);
  }
  EXPECT_EQ(dm_CountEventOn(15), 0);
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  // The rejected posts sent nothing.
  EXPECT_TRUE(alarms_->next().empty());
  // The event table is unlocked again.
  EXPECT_EQ(static_cast<const TableHeader*>(dm_EventTable("AO"))->lock_count, 0u);
}

TEST_F(Batch, ATableWithoutEventTableHasNoBatch) {
  // The event table is removed after creation; the begin call fails, and so does the post with no
  // batch open.
  ASSERT_EQ(ksp::create_channel_tables({"NE", 8, 8, 1}), 0);
  ksp::remove_table("dm_NE_event");
  EXPECT_EQ(dm_BeginAlarmBatch(table("NE")), -1);
  float v = 0;
  EXPECT_EQ(dm_PostAlarm(0, 0, 0, 0, 0, "h", "u", &v), -1);
}

TEST_F(Batch, LoggersGetTheirNetEventCountAndSignificantChanges) {
  // Logger 1 records channels 1, 2 and 9; logger 2 channel 3; the derived
  // processor channel 9 (the first channel of the second bitmap byte).
  for (int ch : {1, 2, 9}) mark("AO", 1, ch);
  mark("AO", 2, 3);
  mark("AO", 0, 9);
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  dm_CountEventOn(0);
  dm_CountEventOn(1);
  dm_CountEventOff(0);
  dm_CountEventOn(8);
  dm_CountSigChange(1);
  dm_CountEventOff(2);
  dm_CountEventOn(5);  // nobody records channel 6
  ASSERT_EQ(dm_EndAlarmBatch(), 0);
  // Logger 1 records indexes 0, 1 and 8: on, on, off, on nets +2 over 200000, and index 1's
  // significant change adds the flag.
  EXPECT_EQ(static_cast<uint32_t>(next_code(*logger1_)), 200002u + DM_SIGNAL_LOGGER_SIGCHANGE);
  // Logger 2 records index 2 only: one off gives 200000 - 1; index 5 is recorded by nobody.
  EXPECT_EQ(next_code(*logger2_), 199999);
  std::vector<uint8_t> notice = derived_->next();
  EXPECT_EQ(std::string(notice.begin(), notice.end()), "AO");
  EXPECT_TRUE(logger1_->next().empty());
  EXPECT_TRUE(derived_->next().empty());

  // A batch with nothing to tell signals nobody; the counts start afresh.
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  // On and off of the same index cancel, so the net is 0 and no logger is signalled.
  dm_CountEventOn(1);
  dm_CountEventOff(1);
  dm_CountEventOn(5);
  ASSERT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(logger1_->next().empty());
  EXPECT_TRUE(logger2_->next().empty());
  EXPECT_TRUE(derived_->next().empty());

  // An inactive logger is not told; significant changes alone are.
  logger(2)->Active = 0;
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  // Logger 2 is inactive, so its +1 is dropped; logger 1 has net 0 but a significant change, so it
  // is signalled.
  dm_CountEventOn(2);
  dm_CountSigChange(0);
  ASSERT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(logger2_->next().empty());
  EXPECT_EQ(static_cast<uint32_t>(next_code(*logger1_)), 200000u + DM_SIGNAL_LOGGER_SIGCHANGE);
}

// Marks of many channels count as dm_CountSigChange of each: per logger,
// only the channels it records, and only channels below the count given.
TEST_F(Batch, SignificantChangesCountedFromMarks) {
  // Logger 1 records index 8, logger 2 indexes 2 and 15.
  mark("AO", 1, 9);   // logger 1: channel 9 (index 8)
  mark("AO", 2, 3);   // logger 2: channel 3 (index 2)
  mark("AO", 2, 16);  // ... and channel 16 (index 15)
  struct Case {
    const char* name;
    std::vector<int> changed;  // channel indexes marked
    int channels;
    bool logger1, logger2;
  };
  const Case cases[] = {
      {"recorded by both", {2, 8}, 16, true, true},
      {"recorded by neither", {0, 1, 3, 9}, 16, false, false},
      {"the last channel", {15}, 16, false, true},
      {"past the count given", {15}, 15, false, false},
      {"within a part byte", {8}, 9, true, false},
      {"nothing", {}, 16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t marks[2] = {0, 0};
    // Marks use the same high-bit-first order as mark().
    for (int i : c.changed) marks[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
    EXPECT_EQ(dm_CountSigChanges(marks, c.channels), 0);
    ASSERT_EQ(dm_EndAlarmBatch(), 0);
    // Each logger either gets the significant-change code with net count 0 or nothing.
    for (auto [receiver, expected] : {std::pair{&*logger1_, c.logger1}, std::pair{&*logger2_, c.logger2}}) {
      if (expected) {
        EXPECT_EQ(static_cast<uint32_t>(next_code(*receiver)), 200000u + DM_SIGNAL_LOGGER_SIGCHANGE);
      } else {
        EXPECT_TRUE(receiver->next().empty());
      }
    }
  }
  // A table of 100 channels: 12 whole bytes per bitmap, the first 8 taken
  // as one word.
  ASSERT_EQ(ksp::create_channel_tables({"BG", 100, 8, 3}), 0);
  mark("BG", 2, 6);   // logger 2: index 5, inside the word
  mark("BG", 1, 91);  // logger 1: index 90, in the bytes after it
  for (auto [index, logger1, logger2] : {std::tuple{5, false, true}, std::tuple{90, true, false},
                                         std::tuple{40, false, false}}) {
    SCOPED_TRACE(index);
    // 13 bytes cover indexes 0 to 99; index 90 falls in byte 11.
    uint8_t many[13] = {};
    many[index / 8] = static_cast<uint8_t>(0x80u >> (index % 8));
    ASSERT_EQ(dm_BeginAlarmBatch(table("BG")), 0);
    EXPECT_EQ(dm_CountSigChanges(many, 100), 0);
    ASSERT_EQ(dm_EndAlarmBatch(), 0);
    EXPECT_EQ(!logger1_->next().empty(), logger1);
    EXPECT_EQ(!logger2_->next().empty(), logger2);
  }

  const uint8_t marks[2] = {0xFF, 0xFF};
  // Outside a batch the call fails with EINVAL.
  EXPECT_EQ(dm_CountSigChanges(marks, 16), -1) << "outside a batch";
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  // 17 is more than AO's 16 channels; a negative count fails too.
  EXPECT_EQ(dm_CountSigChanges(marks, 17), -1) << "more channels than the table";
  EXPECT_EQ(dm_CountSigChanges(marks, -1), -1);
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  // The failed calls counted nothing, so the end signalled nobody.
  EXPECT_TRUE(logger1_->next().empty());
}

TEST_F(Batch, AlarmRaiseAndClearOfADerivedChannelSendTheNotice) {
  mark("AO", 0, 2);
  float v = 3;
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  // Only alarm raises and clears count for the notice; index 0 is not marked derived.
  dm_PostWarning(1, DM_ST_WARNING, 1, "h", "u", &v);  // warnings do not count
  dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v);  // channel 1 is not derived
  ASSERT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(derived_->next().empty());
  // Index 1 is channel 2, marked in the derived bitmap; raise and clear each send "AO".
  for (bool raise : {true, false}) {
    ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
    if (raise)
      dm_PostAlarm(1, DM_ST_ALARM, 0, 1, 0, "h", "u", &v);
    else
      dm_PostAlarmClear(1, DM_ST_ALARM, "h", "u", &v);
    ASSERT_EQ(dm_EndAlarmBatch(), 0);
    std::vector<uint8_t> notice = derived_->next();
    EXPECT_EQ(std::string(notice.begin(), notice.end()), "AO");
  }
  // The warning, the alarm on index 0, and the raise and clear.
  EXPECT_EQ(alarms_->drain(), 4);
}

TEST_F(Batch, WithoutARunningDerivedProcessorNoNoticeIsSent) {
  // The derived processor is disabled before its first lookup in this process.
  dm_FindProcessor("DERIVED")->Enabled = 0;
  mark("AO", 0, 1);
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  dm_CountEventOn(0);
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(derived_->next().empty());
  // Looked for once per process: enabling it later changes nothing.
  dm_FindProcessor("DERIVED")->Enabled = 1;
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  dm_CountEventOn(0);
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(derived_->next().empty());
}

TEST_F(Batch, MessagesAreDroppedWhileAlarmIsMissingOrStopped) {
  float v = 1;
  ProcessorRecord* alarm = dm_FindProcessor("ALARM");
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  // ALARM is checked at each post of an unqueued batch: disabled or renamed, the post returns 0
  // and sends nothing.
  alarm->Enabled = 0;
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), 0);
  memcpy(alarm->Name, "NOALARM", 8);
  EXPECT_EQ(dm_PostWarning(0, DM_ST_WARNING, 1, "h", "u", &v), 0);
  EXPECT_TRUE(alarms_->next().empty());
  // Restores the name's terminator so the record matches "ALARM" again.
  memcpy(alarm->Name, "ALARM\0\0", 8);
  alarm->Enabled = 1;
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), 0);
  EXPECT_FALSE(alarms_->next().empty());
  dm_EndAlarmBatch();
}

TEST_F(Batch, AMailslotThatCannotBeOpenedStaysClosedForTheProcess) {
  float v = 1;
  // The alarms mailslot is closed before the process first opens it, so the post fails.
  alarms_->close();
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), -1);
  alarms_.emplace("xalarms");
  ASSERT_TRUE(alarms_->ok());
  // A receiver bound later still gets nothing from this process.
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), -1);
  EXPECT_TRUE(alarms_->next().empty());
  dm_EndAlarmBatch();
}

TEST_F(Batch, AReceiverThatIsCreatedAgainStillGetsTheMessages) {
  float v = 1;
  ASSERT_EQ(dm_BeginAlarmBatch(table("AO")), 0);
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), 0);
  EXPECT_FALSE(alarms_->next().empty());
  alarms_.reset();
  alarms_.emplace("xalarms");  // the alarm processor restarted
  // The new receiver under the same name still gets the clear.
  EXPECT_EQ(dm_PostAlarmClear(0, DM_ST_ALARM, "h", "u", &v), 0);
  EXPECT_EQ(next_alarm().flags & DM_MSG_CLEAR, DM_MSG_CLEAR);
  alarms_.reset();  // and is gone: the failure is reported
  // With no receiver the post reports -1.
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), -1);
  dm_EndAlarmBatch();
}

TEST_F(Batch, AQueuedBatchSendsItsMessagesAtItsEndInTheOrderPosted) {
  float v = 1;
  ASSERT_EQ(dm_BeginAlarmBatchQueued(table("AO")), 0);
  // Even indexes post warnings, odd ones clears; all return 0 but nothing is sent until the end.
  for (int channel = 0; channel < 6; ++channel)
    ASSERT_EQ(channel % 2 ? dm_PostAlarmClear(channel, DM_ST_ALARM, "h", "u", &v)
                          : dm_PostWarning(channel, DM_ST_WARNING, 1, "h", "u", &v),
              0);
  EXPECT_TRUE(alarms_->next().empty());
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  for (uint32_t channel = 1; channel <= 6; ++channel) {
    Message m = next_alarm();
    EXPECT_EQ(m.channel, channel);
    // Channel field is index + 1, so odd channels are warnings.
    EXPECT_EQ(m.flags & DM_MSG_WARNING, channel % 2 ? DM_MSG_WARNING : 0u);
  }
  EXPECT_TRUE(alarms_->next().empty());

  // Whether ALARM runs is decided when the batch begins.
  ProcessorRecord* alarm = dm_FindProcessor("ALARM");
  // ALARM is disabled at the begin call, so this batch's posts are dropped even after it is
  // enabled.
  alarm->Enabled = 0;
  ASSERT_EQ(dm_BeginAlarmBatchQueued(table("AO")), 0);
  alarm->Enabled = 1;
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), 0);
  EXPECT_EQ(dm_EndAlarmBatch(), 0);
  EXPECT_TRUE(alarms_->next().empty());

  // A receiver that is gone when the batch ends: the failure is reported.
  ASSERT_EQ(dm_BeginAlarmBatchQueued(table("AO")), 0);
  EXPECT_EQ(dm_PostAlarm(0, DM_ST_ALARM, 0, 1, 0, "h", "u", &v), 0);
  alarms_.reset();
  // The end reports the send failure, yet the event table's lock is released, as the next line
  // checks.
  EXPECT_EQ(dm_EndAlarmBatch(), -1);
  EXPECT_EQ(static_cast<const TableHeader*>(dm_EventTable("AO"))->lock_count, 0u);
}

}  // namespace
}  // namespace alarmtest
