// The scan pass: readings per pass in; status bits, alarm messages (read
// from the real "xalarms" socket and decoded byte by byte), the pass's
// alarm counts, the summary channels and the logger signals out.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "scan_pass.h"
#include "scan_pass_world.h"

namespace scantest {
namespace {

// Short names for the status bits, so that each step's expected set and clear masks stay readable;
// each stands for exactly the DM_ST_ bit in its initializer.
constexpr uint32_t S = DM_ST_SIGCHANGE, C = DM_ST_CONFIRMED, H = DM_ST_ALARM_HIGH, E = DM_ST_EVENT,
                   EH = DM_ST_EVENT_HIGH, I = DM_ST_INVALID, U = DM_ST_NODELAY, O = DM_ST_OUTPUT,
                   WH = DM_ST_WARNING_HIGH, W = DM_ST_WARNING, A = DM_ST_ALARM;
// Marks a Step's high_limit or last_reported as not given (tested with std::isnan), and also
// serves as a reading that is not a valid number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Negated in the error alarm case, to show that an infinite reading raises the error alarm just as
// NaN does.
constexpr float kInf = std::numeric_limits<float>::infinity();

// An expected alarm message.
struct Msg {
  // expected_flags derives the clear and warning flags from the kind: kRaise sets neither, kClear
  // sets only the clear flag, kWarning only the warning flag, and kWarningClear sets both.
  enum Kind { kRaise, kClear, kWarning, kWarningClear } kind;
  bool high = false;
  int priority = 0;
  // Checked only for kRaise; every other kind must arrive with a delay of 0.
  int delay = 0;
  bool common = false;
  // nullopt means that the decoded value must equal DM_ALARM_NO_VALUE; otherwise its float bits
  // are compared.
  std::optional<float> value;
  bool invalid = false;   // channel number's bit 15 (alarms only)
  bool analogue = true;   // status bit 7 -> flag bit 3
};
// Positional aggregate initialisation leaves invalid false and analogue true.
Msg raise(bool high, int priority, int delay, std::optional<float> v, bool common = false) {
  return {Msg::kRaise, high, priority, delay, common, v};
}
// Error alarms carry no value and set invalid, so the decoded channel must be 0x8001; high stays
// false, so the expected flags lack DM_MSG_HIGH.
Msg raise_error(int priority, int delay, bool common) {
  return {Msg::kRaise, false, priority, delay, common, std::nullopt, true};
}
// Clears expect priority and delay 0, and expected_flags adds no priority because it is not a
// raise.
Msg clear(bool high, float v, bool invalid = false) { return {Msg::kClear, high, 0, 0, false, v, invalid}; }
Msg warning(bool high, int priority, float v) { return {Msg::kWarning, high, priority, 0, false, v}; }
Msg warning_clear(bool high, float v) { return {Msg::kWarningClear, high, 0, 0, false, v}; }
// Clearing analogue removes DM_MSG_OUTPUT from the expected flags, as digital channels send it.
Msg digital(Msg m) {
  m.analogue = false;
  return m;
}

// A summary expectation equal to kAny is skipped for that step.
constexpr int kAny = -1;
// The logger signal that the significant change step expects; it is compared with the 4-byte
// little-endian int32 read from the logger's mailslot.
constexpr int32_t kSigChangeSignal = static_cast<int32_t>(0x80000000u + 200000u);

// One pass of channel 1.
struct Step {
  // Passed to read(0, ...) each pass; on a digital channel a nonzero value means the input is on.
  float value = 0.0f;
  bool failed = false;
  // Passed to scan_device as its second argument; the cases with 1 expect the pass to re-announce
  // or clear states with messages.
  int first = 0;
  // Applied to published_status[0] before the reading: set_before is ORed in first, then
  // clear_before is masked out.
  uint32_t set_before = 0, clear_before = 0;  // another process changes the published status
  // Every bit of bits_set must be set and every bit of bits_clear must be zero after the pass; all
  // other bits are left unchecked.
  uint32_t bits_set = 0, bits_clear = 0;      // published status after the pass
  // Expected in this order on "xalarms"; after them the receiver must hold no further messages.
  std::vector<Msg> messages;
  int alarms = 0, unacknowledged = 0;  // the pass's counts
  int summary_active = kAny, summary_unack = kAny;
  // 0 expects no datagram at all; any other value expects exactly one 4-byte datagram holding it.
  int32_t logger_signal = 0;  // 0: none
  float high_limit = kNaN;     // the record's HighAlarmLimit, when given
  float last_reported = kNaN;  // L, when given
};

// One parameterised run: setup writes channel 1's record, then the alarm work is reloaded and the
// steps run as consecutive passes.
struct Case {
  const char* name;
  void (*setup)(ChanRecord&);
  std::vector<Step> steps;
  // Copied to s_->suppress_alarms; adjust_mode and adjustment go to warning_adjustment_set and
  // warning_adjustment.
  uint8_t suppress = 0;
  bool adjust_mode = false;
  int adjustment = 0;
  // Written to both the private and the published status and value of channel 1 before the first
  // pass.
  uint32_t start_status = 0;
  float start_value = 0.0f;
  // Initial state of both summary channels (SY1 and SY2).
  uint32_t summary_start = 0;
};

// A high alarm above 100 that, with the deadband, holds until the value falls below 95: in
// DeadbandHoldsAndClears, 97 keeps the alarm and 94 clears it.
void high_alarm_100_95(ChanRecord& r) {
  r.a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_ALARM_DEADBAND_ENABLE;
  r.a.HighAlarmLimit = 100;
  r.a.HighAlarmDeadband = 95;
  r.a.HighAlarmPriority = 70;
}

// A high warning at 90 below a high alarm at 100, with no deadband, so each state clears as soon
// as the value is back under its limit.
void warning_90_alarm_100(ChanRecord& r) {
  r.a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE;
  r.a.HighAlarmLimit = 100;
  r.a.HighWarningLimit = 90;
  r.a.HighAlarmPriority = 70;
}

// The same steps serve SigChangeValue 0.5 and -0.5, so only its magnitude counts. The first
// reading, 10.0, becomes L without S or a signal. 10.4 is 0.4 from L, so S stays clear and L stays
// 10.0. 10.6 is 0.6 from L, so S is set, the logger is signalled and L becomes 10.6. Repeating
// 10.6 clears S.
std::vector<Step> sig_change_steps() {
  return {
      {.value = 10.0f, .bits_clear = S, .last_reported = 10.0f},
      {.value = 10.4f, .bits_clear = S, .last_reported = 10.0f},
      {.value = 10.6f, .bits_set = S, .logger_signal = kSigChangeSignal, .last_reported = 10.6f},
      {.value = 10.6f, .bits_clear = S, .last_reported = 10.6f},
  };
}

// A warning state raised with the adjusted priority.
std::vector<Step> adjusted_priority(int priority) {
  // In adjust mode, 92 (between the warning limit 90 and the alarm limit 100) raises a real high
  // alarm with the warning bit WH, at HighAlarmPriority plus the adjustment, clamped to 0..255.
  // Callers pass 10 - 255 clamped to 0, and 200 + 255 clamped to 255.
  return {{.value = 92, .bits_set = A | H | WH, .messages = {raise(true, priority, 0, 92)}, .alarms = 1,
           .unacknowledged = 1}};
}

// Each entry is run by ScanPass.Steps and named by its name field.
const Case kCases[] = {
    {.name = "DeadbandHoldsAndClears",
     .setup = high_alarm_100_95,
     .steps = {{.value = 101, .bits_set = A | H | C | U | O, .bits_clear = I | W,
                .messages = {raise(true, 70, 0, 101)}, .alarms = 1, .unacknowledged = 1,
                .summary_active = 1, .summary_unack = 1},
               {.value = 97, .bits_set = A | H | C | U, .alarms = 1, .unacknowledged = 1,
                .summary_active = 1, .summary_unack = 1},
               {.value = 94, .bits_clear = A | C, .messages = {clear(true, 94)}, .summary_active = 0,
                .summary_unack = 0}}},
    {.name = "SteadyAlarmIsCountedWithoutMessages",
     .setup = high_alarm_100_95,
     .steps = {{.value = 101, .bits_set = A | C | U, .messages = {raise(true, 70, 0, 101)}, .alarms = 1,
                .unacknowledged = 1},
               {.value = 101, .bits_set = A | C | U, .alarms = 1, .unacknowledged = 1, .summary_active = 1,
                .summary_unack = 1},
               {.value = 101, .bits_set = A | C | U, .alarms = 1, .unacknowledged = 1}}},
    {.name = "SuppressedAlarmsSendOnlyAlarmClears",
     .setup = warning_90_alarm_100,
     .steps = {{.value = 101, .bits_set = A | H | C | W | WH, .bits_clear = U, .summary_active = 1,
                .summary_unack = 1},
               {.value = 50, .bits_clear = A | C | W, .messages = {clear(true, 50)}, .summary_active = 1,
                .summary_unack = 1}},
     .suppress = 1,
     .summary_start = 1},
    {.name = "NotValidValuesRaiseTheErrorAlarm",
     .setup =
         [](ChanRecord& r) {
           high_alarm_100_95(r);
           // The expected raise_error(200, 30, true) carries this priority, this delay and the
           // drive common flag.
           r.a.Flags |= DM_AF_ERROR_ALARM_ENABLE | DM_AF_ERROR_ALARM_DRIVE_COMMON;
           r.a.ErrorAlarmPriority = 200;
           r.a.ErrorAlarmDelay = 30;
         },
     .steps = {{.value = kNaN, .bits_set = A | I | O, .bits_clear = H | C | U,
                .messages = {raise_error(200, 30, true)}, .summary_active = 0, .summary_unack = 0},
               // The server confirms the delayed alarm: counted from now on.
               {.value = kNaN, .set_before = C, .bits_set = A | I | C, .alarms = 1, .summary_active = 1,
                .summary_unack = 0},
               {.value = 50, .bits_clear = A | C | I, .messages = {clear(false, 50, true)}, .summary_active = 0},
               {.value = -kInf, .bits_set = A | I, .messages = {raise_error(200, 30, true)}}}},
    {.name = "DelayedHighAlarmWithDriveCommon",
     .setup =
         [](ChanRecord& r) {
           high_alarm_100_95(r);
           r.a.Flags |= DM_AF_HIGH_ALARM_DRIVE_COMMON;
           // The raise carries delay 10 and the common flag, and C stays clear until another
           // process sets it (set_before). The alarm counts only from the pass after that, and
           // since U stays clear, it counts as acknowledged.
           r.a.HighAlarmDelay = 10;
         },
     .steps = {{.value = 101, .bits_set = A | H, .bits_clear = C | U, .messages = {raise(true, 70, 10, 101, true)},
                .summary_active = 0, .summary_unack = 0},
               {.value = 101, .set_before = C, .bits_set = A | H | C, .bits_clear = U, .alarms = 1,
                .summary_active = 1, .summary_unack = 0}}},
    {.name = "FirstPassAnnouncesWarningsAgain",
     .setup = warning_90_alarm_100,
     .steps = {{.value = 101, .bits_set = A | H | C | U | W | WH,
                .messages = {warning(true, 70, 101), raise(true, 70, 0, 101)}, .alarms = 1, .unacknowledged = 1},
               {.value = 101, .first = 1, .bits_set = A | H | C | U | W | WH,
                .messages = {warning_clear(true, 101), warning(true, 70, 101)}, .alarms = 1, .unacknowledged = 1},
               {.value = 101, .bits_set = A | W, .alarms = 1, .unacknowledged = 1}}},
    {.name = "SignificantChangeOfHalf",
     .setup =
         [](ChanRecord& r) {
           r.a.Flags = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
           r.a.SigChangeValue = 0.5f;
         },
     .steps = sig_change_steps()},
    {.name = "SignificantChangeOfMinusHalf",
     .setup =
         [](ChanRecord& r) {
           r.a.Flags = DM_AF_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
           r.a.SigChangeValue = -0.5f;
         },
     .steps = sig_change_steps()},
    {.name = "DisabledChannel",
     .setup =
         [](ChanRecord& r) {
           warning_90_alarm_100(r);
           // With the enable flag cleared, a normal pass leaves the started alarm bits set and
           // counts nothing, while a first pass clears them and sends the warning clear and an
           // invalid alarm clear.
           r.a.Flags &= ~DM_AF_ENABLE;
         },
     // Not counted in a normal pass; cleared with messages in a first pass.
     .steps = {{.value = 101, .bits_set = I | A | C | U | W, .summary_active = 0, .summary_unack = 0},
               {.value = 101, .first = 1, .bits_set = I, .bits_clear = A | C | W,
                .messages = {warning_clear(true, 101), clear(true, 101, true)}}},
     .start_status = A | H | C | U | W | WH | O,
     .start_value = 101,
     .summary_start = 1},
    {.name = "WarningAdjustMode",
     .setup =
         [](ChanRecord& r) {
           warning_90_alarm_100(r);
           // In adjust mode the warning-level raise at 92 carries 50 + 10 = 60. The record's
           // HighAlarmLimit reads 90 while the channel is in that state and 100 once 101 turns it
           // into a real alarm, which is first cleared and then raised at 50.
           r.a.HighAlarmPriority = 50;
         },
     .steps = {{.value = 92, .bits_set = A | H | WH | C | U, .bits_clear = W, .messages = {raise(true, 60, 0, 92)},
                .alarms = 1, .unacknowledged = 1, .high_limit = 90},
               {.value = 101, .bits_set = A | H | C | U, .bits_clear = WH | W,
                .messages = {clear(true, 101), raise(true, 50, 0, 101)}, .alarms = 1, .unacknowledged = 1,
                .high_limit = 100}},
     .adjust_mode = true,
     .adjustment = 10},
    {.name = "WarningAdjustClampedAtZero",
     .setup =
         [](ChanRecord& r) {
           warning_90_alarm_100(r);
           // 10 + (-255) falls below zero and is clamped to 0.
           r.a.HighAlarmPriority = 10;
         },
     .steps = adjusted_priority(0),
     .adjust_mode = true,
     .adjustment = -255},
    {.name = "WarningAdjustClampedAt255",
     .setup =
         [](ChanRecord& r) {
           warning_90_alarm_100(r);
           // 200 + 255 exceeds 255 and is clamped to 255.
           r.a.HighAlarmPriority = 200;
         },
     .steps = adjusted_priority(255),
     .adjust_mode = true,
     .adjustment = 255},
    {.name = "WarningAdjustDeadbandHoldsWarningStates",
     .setup =
         [](ChanRecord& r) {
           warning_90_alarm_100(r);
           r.a.Flags |= DM_AF_HIGH_ALARM_DEADBAND_ENABLE;
           // The deadband lies 5 below the alarm limit, and in the warning state it is applied
           // below the warning limit too. 88 is above 85, so the state holds, while 84 clears it.
           r.a.HighAlarmDeadband = 95;
           r.a.HighAlarmPriority = 50;
         },
     .steps = {{.value = 92, .bits_set = A | H | WH, .messages = {raise(true, 60, 0, 92)}, .alarms = 1,
                .unacknowledged = 1, .high_limit = 90},
               // Held down to 90 - (100 - 95).
               {.value = 88, .bits_set = A | H | WH, .alarms = 1, .unacknowledged = 1, .high_limit = 90},
               // Above the alarm deadband from a warning state: a real alarm.
               {.value = 97, .bits_set = A | H, .bits_clear = WH, .messages = {clear(true, 97), raise(true, 50, 0, 97)},
                .alarms = 1, .unacknowledged = 1, .high_limit = 100},
               {.value = 94, .bits_set = A | H | WH, .messages = {clear(true, 94), raise(true, 60, 0, 94)},
                .alarms = 1, .unacknowledged = 1, .high_limit = 90},
               {.value = 84, .bits_clear = A | C, .messages = {clear(true, 84)}, .high_limit = 90}},
     .adjust_mode = true,
     .adjustment = 10},
    {.name = "NormalModeWarningsAndLowAlarmWithDeadbands",
     .setup =
         [](ChanRecord& r) {
           r.a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE |
                       DM_AF_HIGH_ALARM_DEADBAND_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_LOW_WARNING_ENABLE |
                       DM_AF_LOW_ALARM_DEADBAND_ENABLE;
           r.a.HighAlarmLimit = 100;
           r.a.HighAlarmDeadband = 95;
           r.a.HighWarningLimit = 90;
           r.a.LowAlarmLimit = 0;
           r.a.LowAlarmDeadband = 5;
           r.a.LowWarningLimit = 10;
           r.a.HighAlarmPriority = 70;
           // Both the low warning and the low alarm messages carry priority 30; the high warning
           // carries 70.
           r.a.LowAlarmPriority = 30;
         },
     .steps = {{.value = 92, .bits_set = W | WH, .bits_clear = A, .messages = {warning(true, 70, 92)}},
               {.value = 88, .bits_set = W | WH},  // held down to 85
               {.value = 84, .bits_clear = W, .messages = {warning_clear(true, 84)}},
               {.value = 9, .bits_set = W, .bits_clear = WH, .messages = {warning(false, 30, 9)}},
               {.value = 14, .bits_set = W, .bits_clear = WH},  // held up to 15
               {.value = 16, .bits_clear = W, .messages = {warning_clear(false, 16)}},
               {.value = -1, .bits_set = A | C | U | W, .bits_clear = H | WH,
                .messages = {warning(false, 30, -1), raise(false, 30, 0, -1)}, .alarms = 1, .unacknowledged = 1},
               {.value = 4, .bits_set = A | W, .alarms = 1, .unacknowledged = 1},  // held up to 5
               {.value = 6, .bits_set = W, .bits_clear = A | C, .messages = {clear(false, 6)}}}},
    {.name = "DigitalAlarm",
     .setup =
         [](ChanRecord& r) {
           r.d.Type = DM_CHAN_DI;
           // The alarm follows the input state 1. Both messages are digital, so they lack
           // DM_MSG_OUTPUT, and the read double clears the O status bit.
           r.d.Flags = DM_DF_ENABLE | DM_DF_ALARM_ENABLE | DM_DF_ALARM_STATE | DM_DF_ALARM_DRIVE_COMMON;
           r.d.AlarmPriority = 40;
           r.d.ErrorAlarmPriority = 90;
         },
     .steps = {{.value = 1, .bits_set = S | A | H | C | U, .bits_clear = O | I,
                .messages = {digital(raise(true, 40, 0, 1.0f, true))}, .alarms = 1, .unacknowledged = 1},
               {.value = 1, .bits_set = S | A | H | C | U, .alarms = 1, .unacknowledged = 1},
               {.value = 0, .bits_clear = S | A | C, .messages = {digital(clear(true, 0.0f))}}}},
    {.name = "DigitalErrorAlarm",
     .setup =
         [](ChanRecord& r) {
           r.d.Type = DM_CHAN_DI;
           r.d.Flags = DM_DF_ENABLE | DM_DF_ERROR_ALARM_ENABLE | DM_DF_ERROR_ALARM_DRIVE_COMMON;
           r.d.AlarmPriority = 40;
           r.d.ErrorAlarmPriority = 90;
           // A failed reading raises the error alarm with this priority and delay 5; the later
           // reading of 0 clears it as an invalid-channel clear.
           r.d.ErrorAlarmDelay = 5;
         },
     .steps = {{.failed = true, .bits_set = A | I, .bits_clear = H | C | U,
                .messages = {digital(raise_error(90, 5, true))}},
               {.value = 0, .bits_clear = A | I, .messages = {digital(clear(false, 0.0f, true))}}}},
    {.name = "SummaryChannelsAfterAnotherProcessClearsBit6",
     .setup = high_alarm_100_95,
     .steps = {{.value = 101, .bits_set = A | C | U, .messages = {raise(true, 70, 0, 101)}, .alarms = 1,
                .unacknowledged = 1, .summary_active = 1, .summary_unack = 1},
               {.value = 101, .clear_before = U, .bits_set = A | C, .bits_clear = U, .alarms = 1, .summary_active = 1,
                .summary_unack = 0}}},
    {.name = "EventsAreCountedForTheLogger",
     .setup =
         [](ChanRecord& r) {
           r.a.Flags = DM_AF_ENABLE | DM_AF_EVENT_ENABLE;
           // 60 crosses the high event limit and -60 the low one within one pass. The test's own
           // comment gives that swap a net change of 0, and the expected signals are 200001 for
           // the first pass and 199999 for the last.
           r.a.HighEventLimit = 50;
           r.a.LowEventLimit = -50;
         },
     .steps = {{.value = 60, .bits_set = E | EH, .logger_signal = 200001},
               {.value = -60, .bits_set = E, .bits_clear = EH},  // off and on: net 0, no signal
               {.value = 0, .bits_clear = E, .logger_signal = 199999}}},
};

// gtest prints a parameter with this function, so failure output names the case instead of dumping
// its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScanPass : public World, public ::testing::WithParamInterface<Case> {};

// For example, an analogue raise(true, 70, ...) gives DM_MSG_OUTPUT | DM_MSG_HIGH | 70 <<
// DM_MSG_PRIORITY_SHIFT, and an analogue clear(true, ...) gives DM_MSG_CLEAR | DM_MSG_OUTPUT |
// DM_MSG_HIGH, without a priority.
uint32_t expected_flags(const Msg& m) {
  const bool alarm = m.kind == Msg::kRaise || m.kind == Msg::kClear;
  const bool raise = m.kind == Msg::kRaise || m.kind == Msg::kWarning;
  uint32_t f = 0;
  if (!raise) f |= DM_MSG_CLEAR;
  if (!alarm) f |= DM_MSG_WARNING;
  if (m.analogue) f |= DM_MSG_OUTPUT;
  if (m.high) f |= DM_MSG_HIGH;
  if (m.common) f |= DM_MSG_DRIVE_COMMON;
  if (raise) f |= static_cast<uint32_t>(m.priority) << DM_MSG_PRIORITY_SHIFT;
  return f;
}

TEST_P(ScanPass, Steps) {
  const Case& c = GetParam();
  // Index 0 is channel 1: the helpers are 0-based, while the messages carry channel numbers from
  // 1.
  ChanRecord& r = record(0);
  c.setup(r);
  // setup has changed the record after SetUp loaded the configuration, so the alarm work is loaded
  // again before any pass.
  load_alarm_work(ai());
  s_->suppress_alarms = c.suppress;
  s_->warning_adjustment_set = c.adjust_mode ? 1 : 0;
  s_->warning_adjustment = c.adjustment;
  // Fills both the private and the published arrays, so the first pass starts from start_status
  // whatever it compares against.
  publish(0, c.start_status, c.start_value);
  set_summary(1, c.summary_start);
  set_summary(2, c.summary_start);

  int n = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE("pass " + std::to_string(++n));
    KindState& k = ai();
    // Stands in for another process writing the published status between passes; it is done before
    // read() and scan_device so that the pass sees it.
    k.published_status[0] = (k.published_status[0] | step.set_before) & ~step.clear_before;
    read(0, step.value, step.failed);
    // ASSERT ends the case at the first failing pass, since later steps depend on this one's
    // state.
    ASSERT_EQ(scan_device(*s_, step.first), 0);

    const uint32_t p = k.published_status[0];
    EXPECT_EQ(p & step.bits_set, step.bits_set) << std::hex << p;
    EXPECT_EQ(p & step.bits_clear, 0u) << std::hex << p;
    for (const Msg& m : step.messages) {
      // next() returns an empty vector when no datagram is waiting, hence the ASSERT before
      // decoding.
      std::vector<uint8_t> raw = alarms_->next();
      ASSERT_FALSE(raw.empty()) << "message missing";
      alarmtest::Message got = alarmtest::decode(raw);
      const bool alarm = m.kind == Msg::kRaise || m.kind == Msg::kClear;
      EXPECT_EQ(got.prefix, "AI");
      // Bit 15 is expected only on alarm kinds; a warning's channel must be plain 1 even when
      // invalid is set.
      EXPECT_EQ(got.channel, 1u | (alarm && m.invalid ? 0x8000u : 0u));
      EXPECT_EQ(got.delay, m.kind == Msg::kRaise ? static_cast<uint32_t>(m.delay) : 0u);
      EXPECT_EQ(got.flags, expected_flags(m)) << std::hex << got.flags;
      // Values are compared as raw bits through alarmtest::bits, against DM_ALARM_NO_VALUE when
      // none is expected.
      EXPECT_EQ(got.value, m.value ? alarmtest::bits(*m.value) : DM_ALARM_NO_VALUE) << std::hex << got.value;
      EXPECT_EQ(got.computer, s_->computer_name);
      EXPECT_EQ(got.user, s_->user_name);
    }
    // drain() returns how many messages were left, so any message beyond the expected ones fails
    // the step.
    EXPECT_EQ(alarms_->drain(), 0) << "unexpected messages";
    EXPECT_EQ(acquisition(*s_).last_pass.alarms, step.alarms);
    EXPECT_EQ(acquisition(*s_).last_pass.unacknowledged, step.unacknowledged);
    if (step.summary_active != kAny) {
      EXPECT_EQ(summary(1), static_cast<uint32_t>(step.summary_active));
    }
    if (step.summary_unack != kAny) {
      EXPECT_EQ(summary(2), static_cast<uint32_t>(step.summary_unack));
    }
    // One read per pass, so each pass must produce at most the one expected signal.
    std::vector<uint8_t> signal = logger_->next();
    if (step.logger_signal == 0) {
      EXPECT_TRUE(signal.empty()) << "unexpected logger signal";
    } else {
      ASSERT_EQ(signal.size(), 4u);
      // The signal's four bytes are read as little-endian and then reinterpreted as signed, so
      // values with the top bit set, such as kSigChangeSignal, compare correctly.
      EXPECT_EQ(static_cast<int32_t>(alarmtest::little_endian(signal, 0, 4)), step.logger_signal);
    }
    if (!std::isnan(step.high_limit)) {
      EXPECT_EQ(r.a.HighAlarmLimit, step.high_limit);
    }
    if (!std::isnan(step.last_reported)) {
      float l;
      // last_reported holds 32-bit words; memcpy reinterprets the stored bits as the float L
      // without violating aliasing rules.
      memcpy(&l, &k.last_reported[0], 4);
      EXPECT_EQ(l, step.last_reported);
    }
  }
}

// The name generator uses the case's name field, so each test appears as
// EdgeCases/ScanPass.Steps/<name>.
INSTANTIATE_TEST_SUITE_P(EdgeCases, ScanPass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class ScanPassRun : public World {
 protected:
  // Whether the pass left the value table and its event table unlocked.
  static bool unlocked(const char* prefix) {
    // Both the AI value table and its event table must have a zero lock count and no owner after
    // the pass, including after a failing read.
    for (void* t : {dm_ValueTable(prefix), dm_EventTable(prefix)}) {
      const auto* h = static_cast<const TableHeader*>(t);
      if (h->lock_count != 0 || h->lock_owner != 0) return false;
    }
    return true;
  }
};

// Channel 3 (index 2) is enabled and read at 12.5, while index 5's record is never enabled.
// DriverStatus and both scan durations start at values that the pass must overwrite, and the
// private path descriptor is filled with a pattern so its copy to the published paths is visible.
TEST_F(ScanPassRun, PublishesStatusesValuesAndPathsInOneStep) {
  record(2).a.Flags = DM_AF_ENABLE;
  KindState& k = ai();
  load_alarm_work(k);  // as the load of the changed record
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
  head->DriverStatus = 99;
  head->ScanDuration = -7;
  s_->device->LastScanDuration = -7;
  // Only index 2's descriptor is patterned; the memcmp below checks that exactly this descriptor
  // reached the published paths.
  memset(k.paths.get() + PATH_DESCRIPTOR_SIZE * 2, 0xA5, PATH_DESCRIPTOR_SIZE);
  read(2, 12.5f);
  ASSERT_EQ(scan_device(*s_, 0), 0);
  EXPECT_EQ(head->DriverStatus, 0);
  EXPECT_GE(head->ScanDuration, 0);
  EXPECT_GE(s_->device->LastScanDuration, 0);
  EXPECT_EQ(k.published_values[2], 12.5f);
  EXPECT_EQ(k.published_status[2] & (O | I), O);
  EXPECT_EQ(k.published_status[5] & I, I);  // disabled
  EXPECT_EQ(memcmp(k.published_paths + PATH_DESCRIPTOR_SIZE * 2, k.paths.get() + PATH_DESCRIPTOR_SIZE * 2,
                   PATH_DESCRIPTOR_SIZE),
            0);
  // The changed-record count for AI matches the one reload done by load_alarm_work above.
  EXPECT_EQ(acquisition(*s_).changed[DM_CHAN_AI], 1);
  EXPECT_TRUE(unlocked("AI"));
}

// With g_read_result 2, the read double reports nothing new without applying the readings, so none
// of the three passes may change a byte of the value table, the last scan duration or the summary
// channels, even though 150 is above the alarm limit.
TEST_F(ScanPassRun, NothingNewLeavesTheTableTheDurationAndTheSummaryChannelsAlone) {
  record(0).a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE;
  record(0).a.HighAlarmLimit = 100;
  set_summary(1, 1);
  set_summary(2, 1);
  s_->device->LastScanDuration = -7;
  g_read_result = 2;
  std::vector<uint8_t> before = snapshot();
  for (int pass = 0; pass < 3; ++pass) {
    read(0, 150);
    ASSERT_EQ(scan_device(*s_, 0), 0);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(s_->device->LastScanDuration, -7);
  EXPECT_EQ(alarms_->drain(), 0);
  // The summary channels still show the alarm of the last pass that read.
  EXPECT_EQ(summary(1), 1u);
  EXPECT_EQ(summary(2), 1u);
}

TEST_F(ScanPassRun, FailedReadPublishesNothingAndLeavesTheSummaryChannels) {
  record(0).a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE;
  record(0).a.HighAlarmLimit = 100;
  set_summary(1, 1);
  set_summary(2, 1);
  s_->device->LastScanDuration = -7;
  g_read_result = -1;
  std::vector<uint8_t> before = snapshot();
  read(0, 150);
  // Cleared first, so that the EIO checked below can only have been set during this pass.
  errno = 0;
  EXPECT_EQ(scan_device(*s_, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(s_->device->LastScanDuration, -7);
  EXPECT_EQ(summary(1), 1u);
  EXPECT_EQ(summary(2), 1u);
  EXPECT_EQ(alarms_->drain(), 0);
  EXPECT_TRUE(unlocked("AI"));
}

// With running 0, scan_device returns 0 without calling the read routine, yet it still drives
// summary channel 1 from 1 down to 0.
TEST_F(ScanPassRun, StoppedScannerReadsNothingButDrivesTheSummaryChannels) {
  set_summary(1, 1);
  s_->running = 0;
  EXPECT_EQ(scan_device(*s_, 0), 0);
  // Restored right after the call, so that the checks below and any later use of this scanner see
  // it running again.
  s_->running = 1;
  EXPECT_EQ(g_read_calls, 0);
  EXPECT_EQ(summary(1), 0u);
}

}  // namespace
}  // namespace scantest
