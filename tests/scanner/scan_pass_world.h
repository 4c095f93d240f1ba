// A loaded scanner for the scan pass tests: an "AI" table of 16 channels
// (or channels_) with its event table (derived + one logger), the alarm processor's
// "xalarms" and the logger's signal mailslot bound as real datagram
// sockets, a digital "SY" table for the two summary channels, and a double
// of the read routine that writes scripted readings into the pass's
// private arrays.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acquisition.h"
#include "alarm_test_world.h"  // Receiver, decode
#include "scanner.h"
#include "test_env.h"

namespace scantest {

constexpr int kChannels = 16;
constexpr int kLoggerPid = 4100001;

// One channel's reading for the next pass: the value (digital channels:
// its state, 0 or 1) or a failed reading (status bit 5).
struct Reading {
  bool apply = false;
  float value = 0.0f;
  bool failed = false;
};

// What the read double does in the next pass (per channel, 0-based), and
// what it returns: -1 (errno EIO), 2 nothing new, else new readings.
extern Reading g_readings[kChannels];
extern int g_read_result;
extern int g_read_calls;

// What judging the "AI" channels reads and writes: the arrays of the kind,
// its event table's data and (when taken) the channel records, so that a
// test can judge twice from the same start.
struct JudgingState {
  std::vector<uint32_t> status, published_status, last_reported, unsettled;
  std::vector<float> values, published_values;
  std::vector<uint8_t> events, records;  // records empty when not taken
  int unsettled_count = 0;
  bool off_settled = false;
};

class World : public ksptest::Sandbox {
 protected:
  void SetUp() override;

  KindState& ai() { return acquisition(*s_).kinds[KIND_AI]; }
  ChanRecord& record(int i) { return ai().records[i]; }
  // Sets a channel's reading for the next pass.
  void read(int i, float value, bool failed = false) { g_readings[i] = {true, value, failed}; }
  // Published and private state of a channel (0-based).
  void publish(int i, uint32_t status, float value);
  // State (bit 0) of summary channel 1 (active) or 2 (unacknowledged).
  uint32_t summary(int channel);
  void set_summary(int channel, uint32_t state);
  // The value table's data, for comparisons before and after a pass.
  std::vector<uint8_t> snapshot();
  // The judging state of the "AI" kind now, and putting it back.
  JudgingState save_judging(bool with_records = false);
  void restore_judging(const JudgingState& st);

  Scanner* s_ = nullptr;
  std::optional<alarmtest::Receiver> alarms_, logger_;
  // The "AI" table's channel count; a fixture may set another before SetUp
  // (the read double scripts only the first kChannels).
  int channels_ = kChannels;
};

}  // namespace scantest
