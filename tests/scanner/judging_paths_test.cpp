// The short paths of input judging against the full judging: a channel in a
// block of settled channels is brought to a state by earlier passes, given
// a new reading or a change of its published status, and judged once by
// judge_channels (the quiet test and the short path of unchanged and
// changed readings, which works from the limits made at load) and once,
// from the very same state, by judge_channel channel by channel (the full
// judging, which reads the record). Status words, last reported values,
// change marks, counts, alarm messages and logger signals must be the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dm/alarm_message.h"
#include "dm/alarms.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "scan_pass.h"
#include "scan_pass_world.h"

namespace scantest {
namespace {

constexpr int kSubject = 5;  // the channel of the case; the others stay settled
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PathCase {
  const char* name;
  uint32_t flags;          // the subject's record
  uint8_t type = DM_CHAN_AI;
  float sig_change = 0.5f;
  float before = 1.0f;     // the reading of the earlier passes
  float reading = 1.0f;    // the reading of the judged pass
  uint32_t read_bits = 0;  // status bits the read sets (e.g. a failed reading)
  uint32_t other_process = 0;  // bits another process sets in the published status
  bool suppress = false;
  bool adjust_mode = false;
  bool no_last_reported = false;  // as after a start: L unknown
};

constexpr uint32_t kSig = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
constexpr uint32_t kAlarms = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE |
                             DM_AF_LOW_ALARM_ENABLE | DM_AF_EVENT_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
constexpr uint32_t kHolds = kAlarms | DM_AF_HIGH_ALARM_DEADBAND_ENABLE | DM_AF_LOW_ALARM_DEADBAND_ENABLE |
                            DM_AF_LOW_WARNING_ENABLE;

const PathCase kCases[] = {
    {"quiet", kSig},
    {"quiet with alarms configured", kAlarms},
    {"significant change", kSig, DM_CHAN_AI, 0.5f, 1.0f, 1.6f},
    {"change below the significant change", kSig, DM_CHAN_AI, 0.5f, 1.0f, 1.2f},
    {"negative significant change", kSig, DM_CHAN_AI, -0.5f, 1.0f, 1.6f},
    {"significant change of 0 counts every pass", kSig, DM_CHAN_AI, 0.0f},
    {"without significant change", DM_AF_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 7.0f},
    {"same reading, now failed", kSig, DM_CHAN_AI, 0.5f, 1.0f, 1.0f, DM_ST_INVALID},
    {"reading becomes infinite", kSig, DM_CHAN_AI, 0.5f, 1.0f, kInf},
    {"infinite reading stays", kSig, DM_CHAN_AI, 0.5f, kInf, kInf},
    {"zero turns negative zero", kSig, DM_CHAN_AI, 0.5f, 0.0f, -0.0f},
    {"another process confirms", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 150.0f, 0, DM_ST_CONFIRMED},
    {"another process sets bit 12", kSig, DM_CHAN_AI, 0.5f, 1.0f, 1.0f, 0, 1u << 12},
    {"alarm held, counted", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 150.0f},
    {"alarm held, suppressed", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 150.0f, 0, 0, true},
    {"alarm raised", kAlarms, DM_CHAN_AI, 0.5f, 1.0f, 150.0f},
    {"alarm cleared", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 1.0f},
    {"warning raised", kAlarms, DM_CHAN_AI, 0.5f, 1.0f, 95.0f},
    {"counter input", kSig, DM_CHAN_CI, 0.5f, 1.0f, 1.0f},
    {"counter input changes", kSig, DM_CHAN_CI, 0.5f, 1.0f, 9.0f},
    {"analogue output, same value", kSig, DM_CHAN_AO},
    {"disabled", DM_AF_SIG_CHANGE_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 1.0f},
    {"digital input", DM_DF_ENABLE, DM_CHAN_DI, 0.5f, 1.0f, 1.0f},
    // Changed readings that send nothing, and their neighbours that do.
    {"changed below the limits", kHolds, DM_CHAN_AI, 0.5f, 1.0f, 2.0f},
    {"changed without significant change or limits", DM_AF_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 2.0f},
    {"alarm, warning and event held, reading changes", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 160.0f},
    {"alarm held, confirmed elsewhere, reading changes", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 151.0f, 0,
     DM_ST_CONFIRMED},
    {"alarm held, suppressed, reading changes", kAlarms, DM_CHAN_AI, 0.5f, 150.0f, 160.0f, 0, 0, true},
    {"alarm held by the deadband", kHolds, DM_CHAN_AI, 0.5f, 150.0f, 97.0f},
    {"alarm leaves the deadband", kHolds, DM_CHAN_AI, 0.5f, 150.0f, 94.0f},
    {"warning held by the deadband", kHolds, DM_CHAN_AI, 0.5f, 92.0f, 87.0f},
    {"warning leaves the deadband", kHolds, DM_CHAN_AI, 0.5f, 92.0f, 84.0f},
    {"warning turns into the alarm", kHolds, DM_CHAN_AI, 0.5f, 92.0f, 101.0f},
    {"low alarm held, reading changes", kHolds, DM_CHAN_AI, 0.5f, -150.0f, -140.0f},
    {"low alarm held by the deadband", kHolds, DM_CHAN_AI, 0.5f, -150.0f, -97.0f},
    {"low warning held by the deadband", kHolds, DM_CHAN_AI, 0.5f, -92.0f, -87.0f},
    {"low warning leaves the deadband", kHolds, DM_CHAN_AI, 0.5f, -92.0f, -84.0f},
    {"low warning raised", kHolds, DM_CHAN_AI, 0.5f, 1.0f, -91.0f},
    {"high alarm to low alarm", kHolds, DM_CHAN_AI, 0.5f, 150.0f, -150.0f},
    {"event held, reading changes", kAlarms, DM_CHAN_AI, 0.5f, 60.0f, 70.0f},
    {"event ends", kAlarms, DM_CHAN_AI, 0.5f, 60.0f, 10.0f},
    {"low event held, reading changes", kAlarms, DM_CHAN_AI, 0.5f, -60.0f, -70.0f},
    {"low event ends", kAlarms, DM_CHAN_AI, 0.5f, -60.0f, -40.0f},
    {"event changes side", kAlarms, DM_CHAN_AI, 0.5f, 60.0f, -60.0f},
    {"events disabled, reading crosses the event limit", kAlarms & ~DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 60.0f},
    // Each limit in turn the first one a changed reading reaches.
    {"event raised", kSig | DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 60.0f},
    {"low event raised", kSig | DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, -60.0f},
    {"reading reaches the low event limit", kSig | DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, -50.0f},
    {"warning raised, events off", kHolds & ~DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 91.0f},
    {"reading reaches the warning limit", kHolds & ~DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 90.0f},
    {"low warning raised, events off", kHolds & ~DM_AF_EVENT_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, -91.0f},
    {"alarm raised, nothing else", kSig | DM_AF_HIGH_ALARM_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, 101.0f},
    {"low alarm raised, nothing else", kSig | DM_AF_LOW_ALARM_ENABLE, DM_CHAN_AI, 0.5f, 1.0f, -101.0f},
    {"warning limits without their alarm", kSig | DM_AF_HIGH_WARNING_ENABLE | DM_AF_LOW_WARNING_ENABLE, DM_CHAN_AI,
     0.5f, 1.0f, 95.0f},
    {"confirmed elsewhere without an alarm, reading changes", kAlarms, DM_CHAN_AI, 0.5f, 1.0f, 2.0f, 0,
     DM_ST_CONFIRMED},
    {"changed reading, now failed", kAlarms, DM_CHAN_AI, 0.5f, 1.0f, 2.0f, DM_ST_INVALID},
    {"changed reading becomes NaN", kAlarms, DM_CHAN_AI, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN()},
    {"analogue output changes", kHolds, DM_CHAN_AO, 0.5f, 1.0f, 2.0f},
    {"changed reading, no last reported value", kSig, DM_CHAN_AI, 0.5f, 1.0f, 9.0f, 0, 0, false, false, true},
    {"same reading, no last reported value", kSig, DM_CHAN_AI, 0.5f, 1.0f, 1.0f, 0, 0, false, false, true},
    {"warning-adjust mode, reading changes", kHolds, DM_CHAN_AI, 0.5f, 1.0f, 2.0f, 0, 0, false, true},
    {"warning-adjust mode, warning held", kHolds, DM_CHAN_AI, 0.5f, 92.0f, 93.0f, 0, 0, false, true},
};

// What one judging left behind.
struct Outcome {
  std::vector<uint32_t> status, last_reported, published_status;
  std::vector<uint8_t> changed;  // Acquisition::changed, per channel type
  std::vector<uint8_t> events;  // the event table: bitmaps and counts
  int alarms = 0, unacknowledged = 0;
  std::vector<std::vector<uint8_t>> messages, signals;
};

class JudgingPaths : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    head_ = reinterpret_cast<ValueTableData*>(dm_TableData(ai().value_table));
    // The logger records every channel, so each significant change signals.
    memset(dm_TableData(dm_EventTable("AI")) + kChannels / 8, 0xFF, kChannels / 8);
  }

  // One judging under the table's lock inside an alarm batch, then the
  // publication the pass makes.
  Outcome judge(bool short_paths, int first = 0) {
    KindState& k = ai();
    PassCounters counters;
    uint8_t* changed = acquisition(*s_).changed;
    memset(changed, 0, KIND_COUNT);
    EXPECT_EQ(dm_LockTable(k.value_table), 0);
    EXPECT_EQ(dm_BeginAlarmBatchQueued(head_), 0);
    if (short_paths)
      judge_channels(*s_, KIND_AI, first, counters);
    else
      for (int i = 0; i < k.count; ++i) judge_channel(*s_, KIND_AI, i, first, counters);
    Outcome o;
    o.changed.assign(changed, changed + KIND_COUNT);
    o.status.assign(k.status, k.status + k.count);
    o.last_reported.assign(k.last_reported, k.last_reported + k.count);
    o.published_status.assign(k.published_status, k.published_status + k.count);
    memcpy(k.published_status, k.status, 4u * static_cast<size_t>(k.count));
    memcpy(k.published_values, k.values, 4u * static_cast<size_t>(k.count));
    dm_EndAlarmBatch();
    dm_UnlockTable(k.value_table);
    auto* event = static_cast<TableHeader*>(dm_EventTable("AI"));
    o.events.assign(dm_TableData(event), dm_TableData(event) + event->data_size);
    o.alarms = counters.alarms;
    o.unacknowledged = counters.unacknowledged;
    for (auto m = alarms_->next(); !m.empty(); m = alarms_->next()) o.messages.push_back(m);
    for (auto m = logger_->next(); !m.empty(); m = logger_->next()) o.signals.push_back(m);
    return o;
  }

  // Everything a judging reads or changes, to judge twice from one state.

  ValueTableData* head_ = nullptr;
};

TEST_F(JudgingPaths, ShortPathsJudgeAsTheFullJudging) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    KindState& k = ai();
    for (int i = 0; i < kChannels; ++i) {
      ChanRecordAnalog& r = record(i).a;
      r.Type = DM_CHAN_AI;
      r.Flags = kSig;
      r.SigChangeValue = 0.5f;
      r.HighAlarmLimit = 100;
      r.HighAlarmDeadband = 95;
      r.HighWarningLimit = 90;
      r.LowAlarmLimit = -100;
      r.LowAlarmDeadband = -95;
      r.LowWarningLimit = -90;
      r.HighEventLimit = 50;
      r.LowEventLimit = -50;
      // Each case starts from a valid reading and nothing published: no
      // status bit of an earlier case is carried into it.
      k.values[i] = 1.0f;
      k.status[i] = k.published_status[i] = 0;
      k.published_values[i] = 0.0f;
      k.last_reported[i] = LAST_REPORTED_NONE;
    }
    ChanRecordAnalog& r = record(kSubject).a;
    r.Type = c.type;
    r.Flags = c.flags;
    r.SigChangeValue = c.sig_change;
    k.values[kSubject] = c.type == DM_CHAN_DI ? 1.0f : c.before;
    s_->suppress_alarms = c.suppress ? 1 : 0;
    s_->warning_adjustment_set = c.adjust_mode ? 1 : 0;
    load_alarm_work(k);
    // Earlier passes: a first one, then two that settle every channel.
    judge(true, 1);
    judge(true);
    judge(true);
    EXPECT_EQ(k.unsettled[0], 0u) << "a quiet neighbour is settled";

    // The pass to judge.
    k.values[kSubject] = c.reading;
    k.status[kSubject] |= c.read_bits;
    k.published_status[kSubject] |= c.other_process;
    if (c.no_last_reported) {  // as a load leaves it: unknown and unsettled
      k.last_reported[kSubject] = LAST_REPORTED_NONE;
      k.unsettled_count += k.unsettled[kSubject] == 0;
      k.unsettled[kSubject] = 1;
    }
    const JudgingState start = save_judging();
    const Outcome fast = judge(true);
    restore_judging(start);
    const Outcome full = judge(false);

    EXPECT_EQ(fast.status, full.status);
    EXPECT_EQ(fast.last_reported, full.last_reported);
    EXPECT_EQ(fast.published_status, full.published_status);
    EXPECT_EQ(fast.changed, full.changed);
    EXPECT_EQ(fast.alarms, full.alarms);
    EXPECT_EQ(fast.unacknowledged, full.unacknowledged);
    EXPECT_EQ(fast.messages, full.messages);
    EXPECT_EQ(fast.signals, full.signals);
    EXPECT_EQ(fast.events, full.events);
    s_->suppress_alarms = 0;
    s_->warning_adjustment_set = 0;
  }
}

// After quiet passes the statuses are reset to "not valid" behind the
// pass's back (reset_channel_states); the next reading of the same values
// makes every channel valid again, as the full judging does.
TEST_F(JudgingPaths, ResetStatusesAreJudgedAgainAfterQuietPasses) {
  KindState& k = ai();
  for (int i = 0; i < kChannels; ++i) {
    record(i).a.Type = DM_CHAN_AI;
    record(i).a.Flags = kSig;
    record(i).a.SigChangeValue = 0.5f;
    k.values[i] = 2.0f;
  }
  load_alarm_work(k);
  judge(true, 1);
  judge(true);
  judge(true);
  EXPECT_EQ(k.unsettled_count, 0);

  reset_channel_states(*s_, 0);
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_NE(k.published_status[i] & DM_ST_INVALID, 0u);
    k.status[i] &= ~DM_ST_INVALID;  // the read of the same values
  }
  const JudgingState start = save_judging();
  const Outcome fast = judge(true);
  restore_judging(start);
  const Outcome full = judge(false);
  EXPECT_EQ(fast.status, full.status);
  EXPECT_EQ(fast.last_reported, full.last_reported);
  for (uint32_t st : fast.status) EXPECT_EQ(st & DM_ST_INVALID, 0u);
}

// Whole passes: once every channel is settled a pass of the same readings
// has nothing to judge and leaves the published words alone and the
// logger unsignalled; the next changed reading is judged and published.
TEST_F(JudgingPaths, QuietPassesChangeNothingAndTheNextChangeIsJudged) {
  KindState& k = ai();
  for (int i = 0; i < kChannels; ++i) {
    record(i).a.Type = DM_CHAN_AI;
    record(i).a.Flags = kSig;
    record(i).a.SigChangeValue = 0.5f;
  }
  load_alarm_work(k);
  auto pass = [&](int first, int changed = -1, float value = 0) {
    for (int i = 0; i < kChannels; ++i) read(i, i == changed ? value : 2.0f);
    EXPECT_EQ(scan_device(*s_, first), 0);
  };
  pass(1);
  pass(0);
  pass(0);
  EXPECT_TRUE(nothing_to_judge(*s_, KIND_AI, 0));
  EXPECT_FALSE(nothing_to_judge(*s_, KIND_AI, 1)) << "a first pass judges everything";
  alarms_->drain();
  logger_->drain();
  const std::vector<uint32_t> status(k.published_status, k.published_status + kChannels);
  pass(0);
  EXPECT_EQ(std::vector<uint32_t>(k.published_status, k.published_status + kChannels), status);
  EXPECT_EQ(logger_->drain(), 0);

  pass(0, 3, 3.0f);
  EXPECT_EQ(k.published_values[3], 3.0f);
  EXPECT_NE(k.published_status[3] & DM_ST_SIGCHANGE, 0u);
  EXPECT_EQ(k.published_status[2], status[2]);
  EXPECT_GT(logger_->drain(), 0) << "the significant change is signalled";
  EXPECT_FALSE(nothing_to_judge(*s_, KIND_AI, 0)) << "bit 0 must be cleared by the next pass";
  pass(0, 3, 3.0f);
  EXPECT_EQ(k.published_status[3] & DM_ST_SIGCHANGE, 0u);
}

// A plant as it is configured: a few enabled inputs among channels that
// were never configured, one disabled, one of an unknown type, a digital
// input and an input whose reading keeps failing. Once judged, none of
// them needs judging again: a pass of the same readings is quiet. What
// another process sets in a published word of a channel that is off is
// still carried into it.
TEST_F(JudgingPaths, ChannelsThatAreNotEnabledLeaveThePassQuiet) {
  KindState& k = ai();
  for (int i = 0; i < 4; ++i) {
    record(i).a.Type = DM_CHAN_AI;
    record(i).a.Flags = kSig | DM_AF_HIGH_ALARM_ENABLE;
    record(i).a.SigChangeValue = 0.5f;
    record(i).a.HighAlarmLimit = 100;
  }
  record(4).d.Type = DM_CHAN_DI;
  record(4).d.Flags = DM_DF_ENABLE;
  record(5).a.Flags = kSig;                     // its reading fails every pass
  record(6).a.Flags = DM_AF_SIG_CHANGE_ENABLE;  // disabled
  record(7).a.Type = 9;                         // unknown type
  record(7).a.Flags = kSig;
  load_alarm_work(k);
  auto pass = [&](int first) {
    for (int i = 0; i < 4; ++i) read(i, 2.0f);
    read(4, 1.0f);
    read(5, 0.0f, true);
    EXPECT_EQ(scan_device(*s_, first), 0);
  };
  pass(1);
  pass(0);
  pass(0);
  EXPECT_EQ(k.unsettled_count, 0);
  EXPECT_TRUE(nothing_to_judge(*s_, KIND_AI, 0));
  for (int i = 5; i < kChannels; ++i) EXPECT_NE(k.published_status[i] & DM_ST_INVALID, 0u) << i;

  // Bit 12 of a channel that was never configured, set by another process.
  k.published_status[12] |= 1u << 12;
  EXPECT_FALSE(nothing_to_judge(*s_, KIND_AI, 0));
  const JudgingState start = save_judging();
  const Outcome full = judge(false);
  restore_judging(start);
  const Outcome fast = judge(true);
  EXPECT_EQ(fast.status, full.status);
  EXPECT_NE(fast.status[12] & (1u << 12), 0u);
  EXPECT_EQ(k.unsettled_count, 0);
  EXPECT_TRUE(nothing_to_judge(*s_, KIND_AI, 0));
}


// A plant of few channels in a large table: runs of channels that are off
// are left alone by a pass while their rows are what it would publish. Each
// step's pass publishes what judging every channel and publishing every
// row publishes from the same start: when nothing touched the runs, when
// another process changed a row inside one, when the read routine wrote a
// reading of a channel that is off, and when a configuration change
// switches a channel inside a run on and off again. The readings are
// written into the private values as the read routine leaves them, so that
// both judgings start from them.
class OffChannels : public World {
 protected:
  OffChannels() { channels_ = 256; }
  void SetUp() override {
    World::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < channels_; ++i) {
      record(i).a.Type = DM_CHAN_AI;
      record(i).a.Flags = 0;
    }
    for (int i : {0, 1, 2, 3, 200}) switch_on(i);
    ASSERT_EQ(scan_device(*s_, 1), 0);
    ASSERT_EQ(scan_device(*s_, 0), 0);
    alarms_->drain();
  }
  void switch_on(int i) {
    record(i).a.Flags = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE | DM_AF_HIGH_ALARM_ENABLE;
    record(i).a.SigChangeValue = 0.5f;
    record(i).a.HighAlarmLimit = 100;
    load_alarm_work(ai());
  }

  struct Rows {
    std::vector<uint32_t> status, values;
    int messages = 0;
  };
  Rows rows() {
    const KindState& k = ai();
    Rows r;
    r.status.assign(k.published_status, k.published_status + k.count);
    r.values.resize(static_cast<size_t>(k.count));
    memcpy(r.values.data(), k.published_values, 4u * static_cast<size_t>(k.count));
    r.messages = alarms_->drain();
    return r;
  }
  // Every channel judged and every row published, as the pass without runs.
  Rows every_row() {
    KindState& k = ai();
    PassCounters counters;
    EXPECT_EQ(dm_LockTable(k.value_table), 0);
    EXPECT_EQ(dm_BeginAlarmBatchQueued(reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table))), 0);
    for (int i = 0; i < k.count; ++i) judge_channel(*s_, KIND_AI, i, 0, counters);
    memcpy(k.published_status, k.status, 4u * static_cast<size_t>(k.count));
    memcpy(k.published_values, k.values, 4u * static_cast<size_t>(k.count));
    dm_EndAlarmBatch();
    dm_UnlockTable(k.value_table);
    return rows();
  }
  // The pass against every_row from the same state; whether it left the
  // first run alone.
  bool pass_as_every_row(const char* step) {
    SCOPED_TRACE(step);
    const JudgingState start = save_judging();
    const Rows expected = every_row();
    restore_judging(start);
    EXPECT_EQ(scan_device(*s_, 0), 0);
    const Rows got = rows();
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.values, expected.values);
    EXPECT_EQ(got.messages, expected.messages);
    return ai().off_run_count > 0 && ai().off_runs[0].skipped;
  }
};

TEST_F(OffChannels, RunsLeftAlonePublishWhatJudgingEveryChannelPublishes) {
  KindState& k = ai();
  ASSERT_EQ(k.off_run_count, 1);  // 208..255 is too short to be a run
  EXPECT_EQ(k.off_runs[0].begin, 8);
  EXPECT_EQ(k.off_runs[0].end, 200);
  for (int i = 8; i < 200; ++i) ASSERT_NE(k.published_status[i] & DM_ST_INVALID, 0u) << i;

  k.values[0] = 5.0f;
  EXPECT_TRUE(pass_as_every_row("an enabled channel changes"));

  // Bit 5 is the pass's, bit 12 the other process's; a value written into
  // the row of a channel that is off is put back.
  k.published_status[100] = (k.published_status[100] & ~DM_ST_INVALID) | (1u << 12);
  k.published_values[150] = 42.0f;
  k.values[0] = 6.0f;
  EXPECT_FALSE(pass_as_every_row("another process changed rows inside the run"));
  EXPECT_NE(k.published_status[100] & DM_ST_INVALID, 0u);
  EXPECT_NE(k.published_status[100] & (1u << 12), 0u);
  EXPECT_NE(k.published_values[150], 42.0f);

  k.values[120] = 7.0f;
  EXPECT_FALSE(pass_as_every_row("a reading of a channel that is off"));
  EXPECT_EQ(k.published_values[120], 7.0f);
  k.values[0] = 7.0f;
  EXPECT_TRUE(pass_as_every_row("the run is left alone again"));

  // Switched on: judged from the next pass on (its reading raises its alarm).
  switch_on(100);
  ASSERT_EQ(k.off_run_count, 2);
  k.status[100] &= ~DM_ST_INVALID;  // as the read routine leaves a reading
  k.values[100] = 150.0f;
  pass_as_every_row("a channel switched on");
  EXPECT_EQ(k.published_status[100] & (DM_ST_INVALID | DM_ST_ALARM), DM_ST_ALARM);
  EXPECT_EQ(k.published_values[100], 150.0f);

  // Switched off again: marked not valid by the next pass, and its group
  // joins the run again.
  record(100).a.Flags = 0;
  load_alarm_work(k);
  ASSERT_EQ(k.off_run_count, 1);
  pass_as_every_row("the channel switched off");
  EXPECT_NE(k.published_status[100] & DM_ST_INVALID, 0u);
  k.values[0] = 8.0f;
  EXPECT_TRUE(pass_as_every_row("the run is left alone once settled"));
}

}  // namespace
}  // namespace scantest
