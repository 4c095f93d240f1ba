// Every limit of the judging pinned by literal rows: a reading exactly at
// the limit, one float step inside and one outside, on both sides, for the
// warnings, alarms, their deadband holds, events and the significant change
// (normal and warning-adjust mode), and the digital alarm and event states.
// The expected status bits are written down here, not worked out by the
// judging. Each row is judged by a normal pass (the quiet test, the short
// path of the inputs and the full judging, as the pass picks them) and by a
// first pass (the full judging for every channel). A state that ends keeps
// its side bit (2, 4 or 9): only the active bit is cleared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "scan_pass.h"
#include "scan_pass_world.h"

namespace scantest {
namespace {

constexpr uint32_t S = DM_ST_SIGCHANGE, H = DM_ST_ALARM_HIGH, E = DM_ST_EVENT, EH = DM_ST_EVENT_HIGH,
                   O = DM_ST_OUTPUT, WH = DM_ST_WARNING_HIGH, W = DM_ST_WARNING, A = DM_ST_ALARM;
// The state bits a row is checked on.
constexpr uint32_t kStateBits = S | H | E | EH | WH | W | A;
constexpr float kInf = std::numeric_limits<float>::infinity();

float up(float x) { return std::nextafter(x, kInf); }
float down(float x) { return std::nextafter(x, -kInf); }

// The one record every analogue row uses; the flags pick the limits in play.
// High warning held down to 90 - (100 - 95) = 85, low warning held up to
// 10 + (5 - 2) = 13.
constexpr float kHighAlarm = 100, kHighDeadband = 95, kHighWarning = 90;
constexpr float kLowWarning = 10, kLowDeadband = 5, kLowAlarm = 2;
constexpr float kHighWarningHeld = 85, kLowWarningHeld = 13;
constexpr float kHighEvent = 60, kLowEvent = -40;
constexpr float kLast = 10;  // L of the significant change rows

constexpr uint32_t kOn = DM_AF_ENABLE;
constexpr uint32_t kHighWarn = kOn | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE;
constexpr uint32_t kLowWarn = kOn | DM_AF_LOW_ALARM_ENABLE | DM_AF_LOW_WARNING_ENABLE;
constexpr uint32_t kHighHold = DM_AF_HIGH_ALARM_DEADBAND_ENABLE, kLowHold = DM_AF_LOW_ALARM_DEADBAND_ENABLE;
constexpr uint32_t kHighAlarmOnly = kOn | DM_AF_HIGH_ALARM_ENABLE, kLowAlarmOnly = kOn | DM_AF_LOW_ALARM_ENABLE;
constexpr uint32_t kEvents = kOn | DM_AF_EVENT_ENABLE, kSig = kOn | DM_AF_SIG_CHANGE_ENABLE;
constexpr uint32_t kDigital = DM_DF_ENABLE;

struct Row {
  const char* name;
  uint32_t flags;
  uint32_t published;  // P before the pass (its value is never the reading)
  float reading;       // digital: the state, 0 or 1
  uint32_t expected;   // the state bits of the new published status
  bool adjust_mode = false;
  uint8_t type = DM_CHAN_AI;
  float sig_change = 0.5f;
};

const Row kRows[] = {
    // High warning: V >= 90.
    {"HighWarningBelow", kHighWarn, O, down(kHighWarning), 0},
    {"HighWarningAt", kHighWarn, O, kHighWarning, W | WH},
    {"HighWarningAbove", kHighWarn, O, up(kHighWarning), W | WH},
    // Held while P shows it: V >= 85.
    {"HighWarningHeldBelow", kHighWarn | kHighHold, O | W | WH, down(kHighWarningHeld), WH},
    {"HighWarningHeldAt", kHighWarn | kHighHold, O | W | WH, kHighWarningHeld, W | WH},
    {"HighWarningHeldAbove", kHighWarn | kHighHold, O | W | WH, up(kHighWarningHeld), W | WH},
    {"HighWarningNotHeldWithoutDeadband", kHighWarn, O | W | WH, kHighWarningHeld, WH},
    // Low warning: V <= 10.
    {"LowWarningAbove", kLowWarn, O, up(kLowWarning), 0},
    {"LowWarningAt", kLowWarn, O, kLowWarning, W},
    {"LowWarningBelow", kLowWarn, O, down(kLowWarning), W},
    // Held while P shows it: V <= 13.
    {"LowWarningHeldAbove", kLowWarn | kLowHold, O | W, up(kLowWarningHeld), 0},
    {"LowWarningHeldAt", kLowWarn | kLowHold, O | W, kLowWarningHeld, W},
    {"LowWarningHeldBelow", kLowWarn | kLowHold, O | W, down(kLowWarningHeld), W},
    {"LowWarningNotHeldWithoutDeadband", kLowWarn, O | W, kLowWarningHeld, 0},
    // High alarm: V >= 100.
    {"HighAlarmBelow", kHighAlarmOnly, O, down(kHighAlarm), 0},
    {"HighAlarmAt", kHighAlarmOnly, O, kHighAlarm, A | H},
    {"HighAlarmAbove", kHighAlarmOnly, O, up(kHighAlarm), A | H},
    // Held while P shows it: V >= 95.
    {"HighAlarmHeldBelow", kHighAlarmOnly | kHighHold, O | A | H, down(kHighDeadband), H},
    {"HighAlarmHeldAt", kHighAlarmOnly | kHighHold, O | A | H, kHighDeadband, A | H},
    {"HighAlarmHeldAbove", kHighAlarmOnly | kHighHold, O | A | H, up(kHighDeadband), A | H},
    {"HighAlarmNotHeldFromLowAlarm", kHighAlarmOnly | kHighHold, O | A, kHighDeadband, 0},
    // Low alarm: V <= 2.
    {"LowAlarmAbove", kLowAlarmOnly, O, up(kLowAlarm), 0},
    {"LowAlarmAt", kLowAlarmOnly, O, kLowAlarm, A},
    {"LowAlarmBelow", kLowAlarmOnly, O, down(kLowAlarm), A},
    // Held while P shows it: V <= 5.
    {"LowAlarmHeldAbove", kLowAlarmOnly | kLowHold, O | A, up(kLowDeadband), 0},
    {"LowAlarmHeldAt", kLowAlarmOnly | kLowHold, O | A, kLowDeadband, A},
    {"LowAlarmHeldBelow", kLowAlarmOnly | kLowHold, O | A, down(kLowDeadband), A},
    {"LowAlarmNotHeldFromHighAlarm", kLowAlarmOnly | kLowHold, O | A | H, kLowDeadband, H},
    // Both warning and alarm at the alarm limit.
    {"HighWarningAndAlarmAt", kHighWarn, O, kHighAlarm, W | WH | A | H},
    {"LowWarningAndAlarmAt", kLowWarn, O, kLowAlarm, W | A},
    // Events: V >= 60 high, V <= -40 low.
    {"HighEventBelow", kEvents, O, down(kHighEvent), 0},
    {"HighEventAt", kEvents, O, kHighEvent, E | EH},
    {"HighEventAbove", kEvents, O, up(kHighEvent), E | EH},
    {"LowEventAbove", kEvents, O, up(kLowEvent), 0},
    {"LowEventAt", kEvents, O, kLowEvent, E},
    {"LowEventBelow", kEvents, O, down(kLowEvent), E},
    {"HighEventEndsBelow", kEvents, O | E | EH, down(kHighEvent), EH},
    {"LowEventEndsAbove", kEvents, O | E, up(kLowEvent), 0},
    // Significant change from L = 10: |L - V| >= 0.5 on either side.
    {"SigChangeUpBelow", kSig, O, down(kLast + 0.5f), 0},
    {"SigChangeUpAt", kSig, O, kLast + 0.5f, S},
    {"SigChangeUpAbove", kSig, O, up(kLast + 0.5f), S},
    {"SigChangeDownAbove", kSig, O, up(kLast - 0.5f), 0},
    {"SigChangeDownAt", kSig, O, kLast - 0.5f, S},
    {"SigChangeDownBelow", kSig, O, down(kLast - 0.5f), S},
    {"NegativeSigChangeBelow", kSig, O, down(kLast + 0.5f), 0, false, DM_CHAN_AI, -0.5f},
    {"NegativeSigChangeAt", kSig, O, kLast + 0.5f, S, false, DM_CHAN_AI, -0.5f},
    {"CounterSigChangeAt", kSig, O, kLast - 0.5f, S, false, DM_CHAN_CI},
    {"CounterSigChangeBelow", kSig, O, up(kLast - 0.5f), 0, false, DM_CHAN_CI},
    // Warning-adjust mode: warnings are alarm states (bits 11, 2 and 9).
    {"AdjustedHighWarningBelow", kHighWarn, O, down(kHighWarning), 0, true},
    {"AdjustedHighWarningAt", kHighWarn, O, kHighWarning, A | H | WH, true},
    {"AdjustedHighAlarmBelow", kHighWarn, O, down(kHighAlarm), A | H | WH, true},
    {"AdjustedHighAlarmAt", kHighWarn, O, kHighAlarm, A | H, true},
    {"AdjustedLowWarningAbove", kLowWarn, O, up(kLowWarning), 0, true},
    {"AdjustedLowWarningAt", kLowWarn, O, kLowWarning, A | WH, true},
    {"AdjustedLowAlarmAbove", kLowWarn, O, up(kLowAlarm), A | WH, true},
    {"AdjustedLowAlarmAt", kLowWarn, O, kLowAlarm, A, true},
    {"AdjustedHighAlarmHeldAt", kHighAlarmOnly | kHighHold, O | A | H, kHighDeadband, A | H, true},
    {"AdjustedHighAlarmHeldBelow", kHighAlarmOnly | kHighHold, O | A | H, down(kHighDeadband), H, true},
    {"AdjustedLowAlarmHeldAt", kLowAlarmOnly | kLowHold, O | A, kLowDeadband, A, true},
    {"AdjustedLowAlarmHeldAbove", kLowAlarmOnly | kLowHold, O | A, up(kLowDeadband), 0, true},
    {"AdjustedHighWarningHeldAt", kHighWarn | kHighHold, O | A | H | WH, kHighWarningHeld, A | H | WH, true},
    {"AdjustedHighWarningHeldBelow", kHighWarn | kHighHold, O | A | H | WH, down(kHighWarningHeld), H | WH, true},
    {"AdjustedLowWarningHeldAt", kLowWarn | kLowHold, O | A | WH, kLowWarningHeld, A | WH, true},
    {"AdjustedLowWarningHeldAbove", kLowWarn | kLowHold, O | A | WH, up(kLowWarningHeld), WH, true},
    // Digital inputs: the state against AlarmState and EventState (bit 0 is
    // the state, bit 2 the side that raised the alarm).
    {"DigitalAlarmHighOnHigh", kDigital | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE, 0, 1, S | A | H, false, DM_CHAN_DI},
    {"DigitalAlarmHighOnLow", kDigital | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE, S, 0, 0, false, DM_CHAN_DI},
    {"DigitalAlarmLowOnLow", kDigital | DM_DF_ALARM_ENABLE, S, 0, A, false, DM_CHAN_DI},
    {"DigitalAlarmLowOnHigh", kDigital | DM_DF_ALARM_ENABLE, 0, 1, S, false, DM_CHAN_DI},
    {"DigitalAlarmEndsOnHigh", kDigital | DM_DF_ALARM_ENABLE, A, 1, S, false, DM_CHAN_DI},
    {"DigitalEventHighOnHigh", kDigital | DM_DF_EVENT_ENABLE | DM_DF_EVENT_STATE, 0, 1, S | E | EH, false, DM_CHAN_DI},
    {"DigitalEventHighOnLow", kDigital | DM_DF_EVENT_ENABLE | DM_DF_EVENT_STATE, S, 0, 0, false, DM_CHAN_DI},
    {"DigitalEventLowOnLow", kDigital | DM_DF_EVENT_ENABLE, S, 0, E, false, DM_CHAN_DI},
    {"DigitalEventLowOnHigh", kDigital | DM_DF_EVENT_ENABLE, 0, 1, S, false, DM_CHAN_DI},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class JudgingLimits : public World, public ::testing::WithParamInterface<Row> {
 protected:
  // Channel 0 set to the row, the rest of the table left as loaded; then one
  // pass. Returns the published state bits.
  uint32_t judge(const Row& row, int first) {
    ChanRecord& r = record(0);
    memset(&r, 0, sizeof r);
    if (row.type == DM_CHAN_DI) {
      r.d.Type = DM_CHAN_DI;
      r.d.Flags = row.flags;
    } else {
      r.a.Type = row.type;
      r.a.Flags = row.flags;
      r.a.HighAlarmLimit = kHighAlarm;
      r.a.HighAlarmDeadband = kHighDeadband;
      r.a.HighWarningLimit = kHighWarning;
      r.a.LowWarningLimit = kLowWarning;
      r.a.LowAlarmDeadband = kLowDeadband;
      r.a.LowAlarmLimit = kLowAlarm;
      r.a.HighEventLimit = kHighEvent;
      r.a.LowEventLimit = kLowEvent;
      r.a.SigChangeValue = row.sig_change;
    }
    KindState& k = ai();
    load_alarm_work(k);  // as the load of the changed record
    s_->warning_adjustment_set = row.adjust_mode ? 1 : 0;
    publish(0, row.published, -1000.0f);
    const float last = kLast;
    memcpy(&k.last_reported[0], &last, 4);
    read(0, row.reading);
    EXPECT_EQ(scan_device(*s_, first), 0);
    alarms_->drain();
    logger_->drain();
    return k.published_status[0] & kStateBits;
  }
};

TEST_P(JudgingLimits, NormalPass) {
  const Row& row = GetParam();
  EXPECT_EQ(judge(row, 0), row.expected) << std::hex << "reading " << row.reading;
  // L moves to the reading on a significant change only.
  if (row.flags == kSig) {
    float l;
    memcpy(&l, &ai().last_reported[0], 4);
    EXPECT_EQ(l, (row.expected & S) ? row.reading : kLast);
  }
}

TEST_P(JudgingLimits, FirstPass) {
  const Row& row = GetParam();
  EXPECT_EQ(judge(row, 1), row.expected) << std::hex << "reading " << row.reading;
}

INSTANTIATE_TEST_SUITE_P(Rows, JudgingLimits, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scantest
