// The module dialog's and channel dialog's fixed tables: the measurement
// modes of each module family, the range lists of a mode, the integration
// time items and the minimum scan periods of automatic integration. Data
// only; module_tables.cpp holds them, one table per module family.
#pragma once
#include <string>
#include <vector>

namespace podconf {

// The channel type an item gives a channel: a type number, or kModuleClass
// for "the module's class".
constexpr int kModuleClass = -1;

struct ModeItem {
  const char* text;
  int code;
  int channel_type;
};

// The mode list of a module type (empty for INACTIVE and unknown codes).
const std::vector<ModeItem>& module_mode_items(int module_code);
// The channel dialog's list for channel `position` (0-based) of a module:
// the module's list, except the digital 19th and 20th channels of a
// 35951H/1J and the output-capable channels 29 to 32 of a 35952B.
std::vector<ModeItem> channel_mode_items(int module_code, int position);
// The position of a mode code in a list; -1 when absent.
int mode_item_index(const std::vector<ModeItem>& items, int code);

struct RangeList {
  std::string label;  // "Range:", "Edge:", "Gate Time:", "Period:", "Pulse:"
  std::vector<std::string> items;  // empty: no range for this mode
};
RangeList range_list(int module_code, int mode_code);

// List 1045 of the module dialog: "Default" then the six integration times.
const std::vector<std::string>& module_integration_items();

// Rows of the minimum scan period table, by the channel class of a mode.
enum PeriodRow { kRowOther = 0, kRowThermocouple, kRowThermocoupleCheck, kRowBridge, kRowResistance, kRowRtd };
PeriodRow period_row(int mode_code, bool thermocouple_check);
// The six minimum periods (ms, 0 = none) of a family's row; nullptr when
// the module type has no automatic integration.
const int* minimum_periods(int module_code, PeriodRow row);

}  // namespace podconf
