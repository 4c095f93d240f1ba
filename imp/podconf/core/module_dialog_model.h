// The module dialog's rules over the copies it is given (ModuleEdit): the
// type list, type change with its clearing and clamping, the mode and range
// applied to all the module's channels, the temperature reference, the
// channel list and automatic integration. No widgets: CModuleDialog shows
// what this says and hands it what the user chose.
#pragma once
#include <string>
#include <vector>

#include "module_list.h"
#include "module_tables.h"
#include "period.h"

namespace podconf {

struct ModuleTypeItem {
  std::string text;  // "INACTIVE", "35951A" ...
  int code;
};
// "INACTIVE", then the modules of codes 1 to 50 sorted by model.
const std::vector<ModuleTypeItem>& module_type_items();

struct ChannelRow {
  std::string channel, tag, description;
};

class ModuleDialogModel {
 public:
  explicit ModuleDialogModel(ModuleEdit& edit) : e_(edit) {}
  ModuleEdit& edit() { return e_; }

  bool active() const;              // a module type other than INACTIVE
  bool analog_input() const;        // an analog input module type
  bool has_temperature_reference() const;  // analog input, not the 35951B
  bool auto_integration_shown() const;     // continuous, 35951A/B/C/E
  bool auto_integration_in_force() const;  // ... and the flag set
  // Channels of the module within the device's addresses.
  int channel_count() const;
  // The channels a mode or range choice applies to (the first 18 of a
  // 35951H/1J).
  int mode_channel_count() const;

  void ChangeType(int code);
  // Index in module_mode_items of the first channel's mode (0 when it is
  // not enabled); -1 when not in the list.
  int ModeSelection() const;
  void SelectMode(int item);
  RangeList Ranges() const;
  // The range index shown; -1 when the channels differ or a digital one is
  // among them.
  int RangeSelection() const;
  void SelectRange(int range);

  bool ExternalReference() const;
  float ReferenceTemperature() const;
  void SetExternalReference(bool external);
  void SetReferenceTemperature(float value);
  void SetThermocoupleCheck(bool on);

  // The period the dialog shows for the scan-rate selection.
  int64_t ShownPeriod() const;
  void SelectRate(int selection);
  // The user-defined period from the three edits (seconds carry).
  void SetUserPeriod(PeriodEntry entry);

  // Runs when in force; true when it changed the integration setting or
  // the period.
  bool AutoIntegrate();

  std::vector<ChannelRow> ChannelRows() const;

 private:
  void CopyTemperatureReference();
  ModuleEdit& e_;
};

}  // namespace podconf
