// One channel table of the server as the channel monitor reads it: the
// status words and values of the value table, and from its configuration
// table each channel's tag, units and alarm limits. Both are copied under
// their table's lock, never together.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chanview {

struct ChannelConfig {
  std::string tag, units;
  bool digital = false;
  bool enabled = true;                          // a disabled channel's limits are not drawn
  std::optional<float> low_alarm, high_alarm;  // when that alarm is checked
};

struct TableLook {
  bool present = false;
  int driver_status = 0;
  std::vector<uint32_t> status;
  std::vector<float> values;            // empty for a digital table
  std::vector<ChannelConfig> channels;  // empty when there is no configuration table
};

// The table of `prefix` ("AI"); present is false when the server has none.
TableLook read_channel_table(const std::string& prefix);

// What a status word says, for the table: "ALARM HIGH", "ALARM LOW",
// "WARNING HIGH", "WARNING LOW", "INVALID" or "OK".
std::string status_text(uint32_t status);

}  // namespace chanview
