// The channel dialog's rules over the module dialog's copies: which layout
// and parts a channel shows, which controls are enabled, the mode list and
// what a mode choice does to the record, the range list, hysteresis as an
// amount, the limit checks of a store with their warnings, the channel
// clipboard and stepping through the module's channels. CConfChanDlg shows
// the fields and writes them into the record; this decides the rest.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "module_list.h"
#include "module_tables.h"
#include "string_table.h"

namespace podconf {

// Lives for the program run (the module list view's owner keeps it).
struct ChannelClipboard {
  bool filled = false;
  ChanRecord record{};
  float gauge_factor = 0.0f;
};

enum class ChannelLayout { analog_input, analog_output, counter, digital_input, digital_output };

// Control ids of the dialog (object names of its widgets).
enum ChannelControlId : int {
  IDC_CH_OK = 1, IDC_CH_CANCEL = 2, IDC_CH_HELP = 57670,
  IDC_CH_ENABLE = 206, IDC_CH_TAG = 208, IDC_CH_DESC = 210, IDC_CH_MODE = 212, IDC_CH_UNITS = 214,
  IDC_CH_POLY = 216, IDC_CH_REFERENCE = 217, IDC_CH_RANGE_LABEL = 218, IDC_CH_RANGE = 219, IDC_CH_HIGH_DELAY = 220,
  IDC_CH_ALARM_DELAY = 221, IDC_CH_MINIMUM = 225, IDC_CH_SCALING = 227, IDC_CH_SLOPE = 229, IDC_CH_OFFSET = 231,
  IDC_CH_AUTO_SCALE = 232, IDC_CH_SIG_CHANGE = 234, IDC_CH_SIG_VALUE = 236, IDC_CH_EVENT = 238,
  IDC_CH_EVENT_HIGH = 240, IDC_CH_EVENT_LOW = 242, IDC_CH_LOW_ALARM = 244, IDC_CH_LOW_LIMIT = 246,
  IDC_CH_LOW_PRIORITY = 248, IDC_CH_LOW_HYST = 249, IDC_CH_LOW_HYST_VALUE = 251, IDC_CH_LOW_DRIVE = 252,
  IDC_CH_LOW_MESSAGE = 254, IDC_CH_HIGH_ALARM = 256, IDC_CH_HIGH_LIMIT = 258, IDC_CH_HIGH_PRIORITY = 260,
  IDC_CH_HIGH_HYST = 261, IDC_CH_HIGH_HYST_VALUE = 263, IDC_CH_HIGH_DRIVE = 264, IDC_CH_HIGH_MESSAGE = 266,
  IDC_CH_LOW_STATE = 268, IDC_CH_HIGH_STATE = 270, IDC_CH_EVENT_STATE = 272, IDC_CH_ALARM_STATE = 275,
  IDC_CH_ALARM_PRIORITY = 277, IDC_CH_ALARM_DRIVE = 278, IDC_CH_ALARM_MESSAGE = 280, IDC_CH_COPY = 281,
  IDC_CH_PASTE = 282, IDC_CH_PREVIOUS = 283, IDC_CH_NEXT = 284, IDC_CH_LOOP_LABEL = 286, IDC_CH_LOOP_CHANNEL = 287,
  IDC_CH_MAXIMUM = 290, IDC_CH_ERROR_ALARM = 291, IDC_CH_ERROR_DRIVE = 292, IDC_CH_ERROR_PRIORITY = 293,
  IDC_CH_ERROR_DELAY = 295, IDC_CH_LOW_CH19 = 296, IDC_CH_LOW_CH20 = 297, IDC_CH_HIGH_CH19 = 300,
  IDC_CH_HIGH_CH20 = 301, IDC_CH_LOOP_RES = 307, IDC_CH_D_ERROR_ALARM = 1010, IDC_CH_D_ERROR_DRIVE = 1012,
  IDC_CH_D_ERROR_PRIORITY = 1013, IDC_CH_D_ERROR_DELAY = 1014, IDC_CH_HIGH_WARNING = 1023,
  IDC_CH_HIGH_WARNING_LIMIT = 1024, IDC_CH_LOW_WARNING = 1025, IDC_CH_LOW_WARNING_LIMIT = 1027,
  IDC_CH_LOW_DELAY = 1029, IDC_CH_D_SAMPLE_RATE = 1032, IDC_CH_SAMPLE_RATE = 1033, IDC_CH_TIMEOUT = 1041,
  IDC_CH_GAUGE = 1051,
};

// Which controls of the layout are hidden and which disabled.
struct ChannelControls {
  std::set<int> hidden;
  std::set<int> disabled;
};

const std::vector<std::string>& sample_rate_items();  // "Default", "20 Hz" ...
const std::vector<std::string>& timeout_items();      // "200ms" ...
const std::vector<std::string>& state_items();        // "DISABLED", "LOW STATE", "HIGH STATE"

class ChannelDialogModel {
 public:
  ChannelDialogModel(ModuleEdit& edit, ChannelClipboard& clipboard, int channel, bool writable);

  int channel() const { return channel_; }
  ChanRecord& record() { return edit_.records[static_cast<size_t>(channel_)]; }
  const ChanRecord& record() const { return edit_.records[static_cast<size_t>(channel_)]; }
  float& gauge_factor() { return edit_.gauge_factors[static_cast<size_t>(channel_)]; }
  int module_code() const { return edit_.code; }
  bool writable() const { return writable_; }
  int channel_number() const;    // address index x 20 + channel + 1
  std::string channel_name() const;  // "AI21"
  std::string Title() const;     // string 37
  std::string prefix() const;    // two characters of the channel prefix

  ChannelLayout Layout() const;
  bool digital_layout() const;
  ChannelControls Controls() const;

  std::vector<ModeItem> ModeItems() const;
  int ModeSelection() const;  // -1: the mode is not in the list
  // Stores the item's code; true when the channel type changed (the record
  // was cleared and the whole channel must be shown again).
  bool SelectMode(int item);
  RangeList Ranges() const;
  // The stored range index, brought within the list (and stored) first;
  // -1 without a list.
  int RangeShown();
  void SelectRange(int range);
  // Thermocouple modes on the 35951A, C, E and Q: scaling is off.
  bool scaling_allowed() const;
  std::string thermocouple_units() const;  // "C" or "F"

  void EnableChannel(bool on);
  std::string TagShown() const;  // the tag, or "SKIPPED" when disabled

  float HighHysteresis() const;
  float LowHysteresis() const;
  void SetHighHysteresis(float amount);
  void SetLowHysteresis(float amount);
  // The maximum shown: 100 when both limits are 0.
  float MaximumShown() const;

  // Loop resistance channel text ("AI12", empty for none).
  std::string LoopChannelText() const;
  // Stores a typed reference: spaces removed, upper-cased; empty stores
  // none; other characters than letters and digits, or a text that is not
  // a reference, change nothing.
  void SetLoopChannelText(const std::string& text);

  // The limit checks of a store (analog types): switch off what conflicts
  // and return the warnings' string ids in the order shown.
  std::vector<int> CheckLimits();

  bool IsFirst() const { return channel_ == 0; }
  bool IsLast() const;
  void Previous();
  void Next();
  void Copy();
  bool CanPaste() const;
  bool Paste();

  // Bits of the flag word and the mode words.
  bool Flag(uint32_t bit) const { return (record().a.Flags & bit) != 0; }
  void SetFlag(uint32_t bit, bool on);
  bool ModeBit(uint32_t bit) const;
  void SetModeBit(uint32_t bit, bool on);
  int ModeField(uint32_t mask, int shift) const;
  void SetModeField(uint32_t mask, int shift, int value);

 private:
  int channel_count() const;
  ModuleEdit& edit_;
  ChannelClipboard& clipboard_;
  int channel_;
  bool writable_;
};

}  // namespace podconf
