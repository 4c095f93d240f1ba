/*
 * Backs the channel dialog for one channel of a module being edited. It decides which controls are
 * hidden or disabled, edits the record's flags and its layout-dependent mode word, and steps
 * between channels. The record, module code and address range come from the shared ModuleEdit.
 * Copies go through a ChannelClipboard held by reference, which keeps its contents as the dialog
 * moves between channels. Setters change the record in place, and Controls recomputes its sets
 * from the current record on each call.
 */
#include "channel_dialog_model.h"

#include <algorithm>
#include <cctype>

#include "chan_words.h"
#include "channel_limits.h"
#include "dm/text.h"
#include "imp/module_type.h"

namespace podconf {

namespace {

// The fields of each layout (everything a disabled channel greys out).
const int kAnalogFields[] = {
    IDC_CH_TAG, IDC_CH_DESC, IDC_CH_MODE, IDC_CH_POLY, IDC_CH_REFERENCE, IDC_CH_RANGE_LABEL, IDC_CH_RANGE,
    IDC_CH_SAMPLE_RATE, IDC_CH_TIMEOUT, IDC_CH_GAUGE, IDC_CH_MINIMUM, IDC_CH_MAXIMUM, IDC_CH_UNITS,
    IDC_CH_SIG_CHANGE, IDC_CH_SIG_VALUE, IDC_CH_SCALING, IDC_CH_SLOPE, IDC_CH_OFFSET, IDC_CH_AUTO_SCALE,
    IDC_CH_EVENT, IDC_CH_EVENT_HIGH, IDC_CH_EVENT_LOW, IDC_CH_ERROR_ALARM, IDC_CH_ERROR_DRIVE,
    IDC_CH_ERROR_PRIORITY, IDC_CH_ERROR_DELAY, IDC_CH_LOOP_RES, IDC_CH_LOOP_CHANNEL, IDC_CH_LOOP_LABEL,
    IDC_CH_LOW_ALARM, IDC_CH_LOW_LIMIT, IDC_CH_LOW_PRIORITY, IDC_CH_LOW_HYST, IDC_CH_LOW_HYST_VALUE,
    IDC_CH_LOW_DRIVE, IDC_CH_LOW_MESSAGE, IDC_CH_LOW_WARNING, IDC_CH_LOW_WARNING_LIMIT, IDC_CH_LOW_DELAY,
    IDC_CH_LOW_CH19, IDC_CH_LOW_CH20, IDC_CH_HIGH_ALARM, IDC_CH_HIGH_LIMIT, IDC_CH_HIGH_PRIORITY, IDC_CH_HIGH_HYST,
    IDC_CH_HIGH_HYST_VALUE, IDC_CH_HIGH_DRIVE, IDC_CH_HIGH_MESSAGE, IDC_CH_HIGH_WARNING, IDC_CH_HIGH_WARNING_LIMIT,
    IDC_CH_HIGH_DELAY, IDC_CH_HIGH_CH19, IDC_CH_HIGH_CH20};
// Together with kAnalogFields, this disables a whole layout at once when the channel is off or the
// dialog is read-only.
const int kDigitalFields[] = {IDC_CH_TAG,           IDC_CH_DESC,          IDC_CH_MODE,           IDC_CH_LOW_STATE,
                              IDC_CH_HIGH_STATE,    IDC_CH_EVENT_STATE,   IDC_CH_D_SAMPLE_RATE,  IDC_CH_D_ERROR_ALARM,
                              IDC_CH_D_ERROR_DRIVE, IDC_CH_D_ERROR_PRIORITY, IDC_CH_D_ERROR_DELAY, IDC_CH_ALARM_STATE,
                              IDC_CH_ALARM_PRIORITY, IDC_CH_ALARM_DELAY,  IDC_CH_ALARM_DRIVE,    IDC_CH_ALARM_MESSAGE};

// On these modules, thermocouple modes force the temperature units and turn scaling off.
bool thermocouple_family(int code) {
  return code == IMP_CODE_35951A || code == IMP_CODE_35951C || code == IMP_CODE_35951E || code == IMP_CODE_35951Q;
}
bool thermocouple_mode(int mode) { return mode >= IMP_MODE_LOOP_FIRST && mode <= IMP_MODE_LOOP_LAST; }

}  // namespace

const std::vector<std::string>& sample_rate_items() {
  static const std::vector<std::string> items = {"Default", "20 Hz", "1 kHz", "10 kHz", "100 kHz"};
  return items;
}
const std::vector<std::string>& timeout_items() {
  static const std::vector<std::string> items = {"200ms", "2s", "20s", "50s"};
  return items;
}
const std::vector<std::string>& state_items() {
  static const std::vector<std::string> items = {"DISABLED", "LOW STATE", "HIGH STATE"};
  return items;
}

ChannelDialogModel::ChannelDialogModel(ModuleEdit& edit, ChannelClipboard& clipboard, int channel, bool writable)
    : edit_(edit), clipboard_(clipboard), channel_(channel), writable_(writable) {}

int ChannelDialogModel::channel_count() const {
  // The channels left from this address onward, clamped to the records held. Example: 3 addresses
  // with index 1 and P channels per address give 2P.
  int available = std::clamp((edit_.address_count - edit_.address_index) * IMP_CHANNELS_PER_ADDRESS, 0,
                             static_cast<int>(edit_.records.size()));
  // The module type's channel count also caps the total, and the result is never below 1.
  return std::max(1, std::min(static_cast<int>(imp_module_type(edit_.code).channels), available));
}

int ChannelDialogModel::channel_number() const {
  // The number is 1-based across addresses: the index times the channels per address, plus the
  // channel, plus 1.
  return edit_.address_index * IMP_CHANNELS_PER_ADDRESS + channel_ + 1;
}
std::string ChannelDialogModel::prefix() const { return edit_.channel_prefix.substr(0, 2); }
std::string ChannelDialogModel::channel_name() const { return prefix() + std::to_string(channel_number()); }

std::string ChannelDialogModel::Title() const {
  // Types above DM_CHAN_CI are clamped, so the offset from IDS_ANALOG_INPUT never exceeds
  // DM_CHAN_CI.
  int type = std::min<int>(record().a.Type, DM_CHAN_CI);
  return fill_message(imp_string(IDS_CHANNEL_TITLE), {imp_string(IDS_ANALOG_INPUT + type), channel_name()});
}

ChannelLayout ChannelDialogModel::Layout() const {
  switch (record().a.Type) {
    case DM_CHAN_DI:
      return ChannelLayout::digital_input;
    case DM_CHAN_DO:
      return ChannelLayout::digital_output;
    case DM_CHAN_AO:
      return ChannelLayout::analog_output;
    case DM_CHAN_CI:
      return ChannelLayout::counter;
    // Any type not listed, including unknown values, gets the analog input layout.
    default:
      return ChannelLayout::analog_input;
  }
}

bool ChannelDialogModel::digital_layout() const {
  return Layout() == ChannelLayout::digital_input || Layout() == ChannelLayout::digital_output;
}

ChannelControls ChannelDialogModel::Controls() const {
  ChannelControls c;
  const ChanRecord& r = record();
  const bool on = dm_ChanIsEnabled(r);
  const int mode = chan_mode_code(r);
  auto disable_if = [&](bool cond, std::initializer_list<int> ids) {
    if (cond) c.disabled.insert(ids);
  };
  if (digital_layout()) {
    if (Layout() == ChannelLayout::digital_output) c.hidden.insert(IDC_CH_D_SAMPLE_RATE);
    disable_if(!(r.d.Flags & DM_DF_ALARM_ENABLE),
               {IDC_CH_ALARM_PRIORITY, IDC_CH_ALARM_MESSAGE, IDC_CH_ALARM_DELAY, IDC_CH_ALARM_DRIVE});
    disable_if(!(r.d.Flags & DM_DF_ERROR_ALARM_ENABLE),
               {IDC_CH_D_ERROR_DRIVE, IDC_CH_D_ERROR_PRIORITY, IDC_CH_D_ERROR_DELAY});
    // This comes after the per-flag rules, so an off or read-only channel greys every field
    // whatever its flags say.
    if (!on || !writable_) c.disabled.insert(std::begin(kDigitalFields), std::end(kDigitalFields));
  } else {
    switch (Layout()) {
      case ChannelLayout::analog_input:
        c.hidden.insert({IDC_CH_SAMPLE_RATE, IDC_CH_TIMEOUT});
        break;
      case ChannelLayout::analog_output:
        c.hidden.insert({IDC_CH_POLY, IDC_CH_REFERENCE, IDC_CH_RANGE, IDC_CH_RANGE_LABEL, IDC_CH_SAMPLE_RATE,
                         IDC_CH_TIMEOUT, IDC_CH_SCALING, IDC_CH_SLOPE, IDC_CH_OFFSET, IDC_CH_AUTO_SCALE});
        break;
      default:
        c.hidden.insert({IDC_CH_POLY, IDC_CH_REFERENCE, IDC_CH_SCALING, IDC_CH_SLOPE, IDC_CH_OFFSET,
                         IDC_CH_AUTO_SCALE, IDC_CH_SIG_CHANGE, IDC_CH_SIG_VALUE, IDC_CH_GAUGE});
        // Counter layouts show the timeout only in period and one-shot modes.
        if (mode != IMP_MODE_PERIOD && mode != IMP_MODE_ONE_SHOT) c.hidden.insert(IDC_CH_TIMEOUT);
        break;
    }
    // Only the first 18 channels of a 35951HJ module show the loop-resistance and channel 19/20
    // controls.
    const bool hj_analog = edit_.code == IMP_CODE_35951HJ && channel_ < 18;
    if (!hj_analog)
      c.hidden.insert({IDC_CH_LOOP_RES, IDC_CH_LOOP_CHANNEL, IDC_CH_LOOP_LABEL, IDC_CH_LOW_CH19, IDC_CH_LOW_CH20,
                       IDC_CH_HIGH_CH19, IDC_CH_HIGH_CH20});
    const uint32_t f = r.a.Flags;
    disable_if(Ranges().items.empty(), {IDC_CH_RANGE, IDC_CH_RANGE_LABEL});
    disable_if(!scaling_allowed(), {IDC_CH_SCALING});
    disable_if(!(f & DM_AF_SCALING_ENABLE) || !scaling_allowed(), {IDC_CH_SLOPE, IDC_CH_OFFSET, IDC_CH_AUTO_SCALE});
    disable_if(!(f & DM_AF_SIG_CHANGE_ENABLE), {IDC_CH_SIG_VALUE});
    disable_if(!(f & DM_AF_EVENT_ENABLE), {IDC_CH_EVENT_HIGH, IDC_CH_EVENT_LOW});
    const bool low = f & DM_AF_LOW_ALARM_ENABLE;
    disable_if(!low, {IDC_CH_LOW_LIMIT, IDC_CH_LOW_PRIORITY, IDC_CH_LOW_DRIVE, IDC_CH_LOW_HYST, IDC_CH_LOW_MESSAGE,
                      IDC_CH_LOW_WARNING, IDC_CH_LOW_DELAY, IDC_CH_LOW_CH19, IDC_CH_LOW_CH20});
    disable_if(!low || !(f & DM_AF_LOW_ALARM_DEADBAND_ENABLE), {IDC_CH_LOW_HYST_VALUE});
    disable_if(!low || !(f & DM_AF_LOW_WARNING_ENABLE), {IDC_CH_LOW_WARNING_LIMIT});
    const bool high = f & DM_AF_HIGH_ALARM_ENABLE;
    disable_if(!high, {IDC_CH_HIGH_LIMIT, IDC_CH_HIGH_PRIORITY, IDC_CH_HIGH_DRIVE, IDC_CH_HIGH_HYST,
                       IDC_CH_HIGH_MESSAGE, IDC_CH_HIGH_WARNING, IDC_CH_HIGH_DELAY, IDC_CH_HIGH_CH19,
                       IDC_CH_HIGH_CH20});
    disable_if(!high || !(f & DM_AF_HIGH_ALARM_DEADBAND_ENABLE), {IDC_CH_HIGH_HYST_VALUE});
    disable_if(!high || !(f & DM_AF_HIGH_WARNING_ENABLE), {IDC_CH_HIGH_WARNING_LIMIT});
    disable_if(!(f & DM_AF_ERROR_ALARM_ENABLE), {IDC_CH_ERROR_DRIVE, IDC_CH_ERROR_PRIORITY, IDC_CH_ERROR_DELAY});
    // The gauge field can be used only in 35951B modes 600 to 670.
    disable_if(!(edit_.code == IMP_CODE_35951B && mode >= 600 && mode <= 670), {IDC_CH_GAUGE});
    disable_if(!(hj_analog && thermocouple_mode(mode)), {IDC_CH_LOOP_RES});
    // The loop channel needs a thermocouple mode on such a channel and the loop-resistance bit set
    // in the mode word.
    disable_if(!(hj_analog && thermocouple_mode(mode) && ModeBit(IMP_MODE_LOOP_RESISTANCE)),
               {IDC_CH_LOOP_CHANNEL, IDC_CH_LOOP_LABEL});
    if (!on || !writable_) c.disabled.insert(std::begin(kAnalogFields), std::end(kAnalogFields));
  }
  // Read-only disables enable, copy and paste. Otherwise paste is disabled when the clipboard is
  // empty or holds another channel type.
  if (!writable_) c.disabled.insert({IDC_CH_ENABLE, IDC_CH_COPY, IDC_CH_PASTE});
  else if (!CanPaste()) c.disabled.insert(IDC_CH_PASTE);
  if (IsFirst()) c.disabled.insert(IDC_CH_PREVIOUS);
  if (IsLast()) c.disabled.insert(IDC_CH_NEXT);
  return c;
}

std::vector<ModeItem> ChannelDialogModel::ModeItems() const { return channel_mode_items(edit_.code, channel_); }

int ChannelDialogModel::ModeSelection() const { return mode_item_index(ModeItems(), chan_mode_code(record())); }

bool ChannelDialogModel::SelectMode(int item) {
  std::vector<ModeItem> items = ModeItems();
  // An item outside the list changes nothing and reports no change.
  if (item < 0 || item >= static_cast<int>(items.size())) return false;
  const ModeItem& m = items[static_cast<size_t>(item)];
  ChanRecord& r = record();
  const int module_class = imp_module_type(edit_.code).module_class;
  bool changed = false;
  // Only 35952-class modules and 35951HJ channels from 18 onward change channel type with the
  // mode; kModuleClass items take the module class as their type.
  if (module_class == IMP_CLASS_35952 || (edit_.code == IMP_CODE_35951HJ && channel_ >= 18)) {
    int type = m.channel_type == kModuleClass ? module_class : m.channel_type;
    if (type != r.a.Type) {
      // The channel stays enabled: it is the one being edited.
      bool on = dm_ChanIsEnabled(r);
      // Clearing wipes the record from its flags onward, enable flag included. The saved state is
      // then restored through EnableChannel, which also sets bit 0 of the mode word.
      clear_for_type(r, type);
      EnableChannel(on);
      changed = true;
    }
  }
  set_chan_mode_code(r, m.code);
  // Thermocouple modes on those modules take the dialog's temperature units and turn scaling off.
  if (thermocouple_family(edit_.code) && thermocouple_mode(m.code)) {
    dm_SetChanUnits(&r, thermocouple_units().c_str());
    r.a.Flags &= ~DM_AF_SCALING_ENABLE;
  }
  // True only when the channel type changed and the record was cleared; a plain mode change
  // returns false.
  return changed;
}

RangeList ChannelDialogModel::Ranges() const { return range_list(edit_.code, chan_mode_code(record())); }

int ChannelDialogModel::RangeShown() {
  RangeList list = Ranges();
  if (list.items.empty()) return -1;
  int last = static_cast<int>(list.items.size()) - 1;
  // A stored range past the end of the list is written back as the last item, so showing the range
  // can change the record. Example: range 5 with 3 items becomes 2.
  int range = chan_range(record());
  if (range > last) {
    SelectRange(last);
    range = last;
  }
  return range;
}

void ChannelDialogModel::SelectRange(int range) {
  // Digital types have no sub-range, so the call does nothing for them.
  if (is_analog_type(record().a.Type)) set_mode_word(record(), imp_with_sub_range(mode_word(record()), range));
}

bool ChannelDialogModel::scaling_allowed() const {
  return !(thermocouple_family(edit_.code) && thermocouple_mode(chan_mode_code(record())));
}

// A units setting of 1 gives F; every other value gives C.
std::string ChannelDialogModel::thermocouple_units() const { return edit_.temperature_units == 1 ? "F" : "C"; }

void ChannelDialogModel::EnableChannel(bool on) {
  set_chan_enabled(record(), on);
  uint32_t w = mode_word(record());
  // Bit 0 of the mode word follows the enable flag, so the two stay in step.
  set_mode_word(record(), on ? (w | 1u) : (w & ~1u));
}

std::string ChannelDialogModel::TagShown() const {
  return dm_ChanIsEnabled(record()) ? dm_GetChanTag(&record()) : "SKIPPED";
}

// The deadband fields hold absolute levels, and hysteresis is their distance from the limit.
// Example: high limit 80 with amount 5 stores 75; low limit 10 with amount 5 stores 15.
float ChannelDialogModel::HighHysteresis() const { return record().a.HighAlarmLimit - record().a.HighAlarmDeadband; }
float ChannelDialogModel::LowHysteresis() const { return record().a.LowAlarmDeadband - record().a.LowAlarmLimit; }
void ChannelDialogModel::SetHighHysteresis(float amount) {
  record().a.HighAlarmDeadband = record().a.HighAlarmLimit - amount;
}
void ChannelDialogModel::SetLowHysteresis(float amount) { record().a.LowAlarmDeadband = record().a.LowAlarmLimit + amount; }

float ChannelDialogModel::MaximumShown() const {
  const auto& a = record().a;
  // A record whose bounds are both zero shows 100 as its maximum.
  return (a.MinimumUnits == 0.0f && a.MaximumUnits == 0.0f) ? 100.0f : a.MaximumUnits;
}

std::string ChannelDialogModel::LoopChannelText() const {
  const ImpAnalogueHw* hw = imp_analogue_hw(&record());
  // Channel 0 means there is no loop channel.
  if (hw->LoopResChannel == 0) return "";
  return std::string(hw->LoopResPrefix, strnlen(hw->LoopResPrefix, 2)) + std::to_string(hw->LoopResChannel);
}

void ChannelDialogModel::SetLoopChannelText(const std::string& text) {
  std::string clean;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Spaces are dropped and letters uppercased, so " ab 12" becomes "AB12"; any other character
    // leaves the record unchanged.
    if (isspace(u)) continue;
    if (!isalnum(u)) return;  // letters and digits only
    clean += static_cast<char>(toupper(u));
  }
  ImpAnalogueHw* hw = imp_analogue_hw(&record());
  // Empty text clears the reference.
  if (clean.empty()) {
    hw->LoopResChannel = 0;
    return;
  }
  char prefix[3] = {0};
  int number = 0;
  // A reference that does not parse, or whose number is outside 1..65535, leaves the record
  // unchanged.
  if (dm_ParseChannelRef(clean.c_str(), prefix, &number) != 0 || number <= 0 || number > 0xFFFF) return;
  memcpy(hw->LoopResPrefix, prefix, 2);
  hw->LoopResChannel = static_cast<uint16_t>(number);
}

std::vector<int> ChannelDialogModel::CheckLimits() { return check_channel_limits(record()); }

bool ChannelDialogModel::IsLast() const { return channel_ >= channel_count() - 1; }
void ChannelDialogModel::Previous() {
  if (!IsFirst()) --channel_;
}
void ChannelDialogModel::Next() {
  if (!IsLast()) ++channel_;
}

// The gauge factor is kept with the record, so Paste restores both.
void ChannelDialogModel::Copy() {
  clipboard_.record = record();
  clipboard_.gauge_factor = gauge_factor();
  clipboard_.filled = true;
}

bool ChannelDialogModel::CanPaste() const {
  // Paste needs a writable dialog, a filled clipboard and the same channel type.
  return writable_ && clipboard_.filled && clipboard_.record.a.Type == record().a.Type;
}

bool ChannelDialogModel::Paste() {
  if (!CanPaste()) return false;
  record() = clipboard_.record;
  gauge_factor() = clipboard_.gauge_factor;
  return true;
}

void ChannelDialogModel::SetFlag(uint32_t bit, bool on) {
  if (on)
    record().a.Flags |= bit;
  else
    record().a.Flags &= ~bit;
}

bool ChannelDialogModel::ModeBit(uint32_t bit) const { return (mode_word(record()) & bit) != 0; }
void ChannelDialogModel::SetModeBit(uint32_t bit, bool on) {
  uint32_t w = mode_word(record());
  set_mode_word(record(), on ? (w | bit) : (w & ~bit));
}
int ChannelDialogModel::ModeField(uint32_t mask, int shift) const {
  return static_cast<int>((mode_word(record()) & mask) >> shift);
}
void ChannelDialogModel::SetModeField(uint32_t mask, int shift, int value) {
  uint32_t w = mode_word(record());
  // The value is shifted and then masked, so extra bits are dropped. Example: mask 0x30, shift 4
  // and value 5 give 0x50 & 0x30 = 0x10.
  set_mode_word(record(), (w & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask));
}

}  // namespace podconf
