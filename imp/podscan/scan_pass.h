// The scan pass: reads the attached channel kind, lets the output writers
// send changed outputs, judges every channel against its record (significant
// change, warnings, alarms, events), announces every change of state through
// one alarm batch, publishes statuses, values and path descriptors in one
// step, and drives the two summary channels.
#pragma once
#include <cstdint>

struct Scanner;

// Status bits of the pass beyond the common ones of dm/alarm_message.h.
// Bits 1, 6, 8 and 12 belong to other processes once published: before a
// channel is judged they are carried from the published word into the new
// one (the other way round for the output kinds).
constexpr uint32_t SCAN_CARRIED_BITS = (1u << 1) | (1u << 6) | (1u << 8) | (1u << 12);

// One scan pass. `first` = 1 for the pass after a programming of the
// modules: every channel is judged whether its reading changed or not,
// warnings are announced again and the output writers rewrite every output.
// 0, or -1 with errno as the failing read routine, lock or output writer
// left it (nothing of the failing kind is published then).
int scan_device(Scanner& s, int first);

// Counters of one pass (kept in the acquisition state for the summary
// channels and for tests).
struct PassCounters {
  int alarms = 0;          // channels whose new status has bit 1 set
  int unacknowledged = 0;  // ... bits 1 and 6 set
  int64_t read_ms = 0;     // total of the kinds' durations
  int last_read_result = 0;
};

// Judges channel i of `kind` in place: its private status word N against
// its published word P, its record and the scanner's options; posts the
// messages and counts into the open alarm batch and adds the channel to the
// counters. Runs under the value table's lock.
void judge_channel(Scanner& s, int kind, int i, int first, PassCounters& counters);

// Whether a pass that is not a first one has nothing to judge in `kind`:
// every channel is settled and every reading and status word is what the
// last pass published. Judging would then change nothing and send nothing.
bool nothing_to_judge(Scanner& s, int kind, int first);

// judge_channel for every channel of `kind` in order, with a short path for
// the inputs whose reading did not change.
void judge_channels(Scanner& s, int kind, int first, PassCounters& counters);

// Warning-adjust evaluation of analogue channel i: warnings become alarms
// of their side with status bit 9 set, and the record's HighAlarmLimit or
// LowAlarmLimit shows the limit crossed last.
void evaluate_adjusted_alarm(Scanner& s, int kind, int i);
