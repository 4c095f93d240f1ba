/*
 * Backs the module dialog: it edits the module type code, the rate and integration settings, and
 * the channel records of one address slot held in e_, keeping the records consistent with the
 * type. ChangeType rewrites or disables records when the type changes and then copies the
 * temperature reference. Mode and range are read from and written into the records themselves.
 * AutoIntegrate runs again after type, mode, thermocouple-check and rate changes; it picks the
 * integration time from the minimum-period tables and may raise the user period. Channel counts
 * are bounded by the addresses left from address_index and by the records present.
 */
#include "module_dialog_model.h"

#include <algorithm>
#include <cctype>

#include "chan_words.h"
#include "imp/module_type.h"
#include "string_table.h"

namespace podconf {

namespace {

constexpr int kPerAddress = IMP_CHANNELS_PER_ADDRESS;

bool auto_integration_family(int code) {
  return code == IMP_CODE_35951A || code == IMP_CODE_35951B || code == IMP_CODE_35951C || code == IMP_CODE_35951E;
}

}  // namespace

const std::vector<ModuleTypeItem>& module_type_items() {
  // Built once on first call: codes 1 to 50 with a model name, sorted by model text, with the
  // inactive entry put first.
  static const std::vector<ModuleTypeItem> items = [] {
    std::vector<ModuleTypeItem> models;
    int count = 0;
    const ImpModuleType* types = imp_module_types(&count);
    for (int i = 0; i < count; ++i)
      if (types[i].code >= 1 && types[i].code <= 50 && types[i].model[0]) models.push_back({types[i].model, types[i].code});
    std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
    models.insert(models.begin(), {imp_string(IDS_INACTIVE), IMP_CODE_NONE});
    return models;
  }();
  return items;
}

// A type whose model name is empty counts as inactive.
bool ModuleDialogModel::active() const { return imp_module_type(e_.code).model[0] != '\0'; }
bool ModuleDialogModel::analog_input() const {
  return active() && imp_module_type(e_.code).module_class == IMP_CLASS_ANALOGUE;
}
// Every analog-input type except 35951B has the temperature reference.
bool ModuleDialogModel::has_temperature_reference() const { return analog_input() && e_.code != IMP_CODE_35951B; }
// Shown only in continuous mode for the four 35951 codes of auto_integration_family.
bool ModuleDialogModel::auto_integration_shown() const { return e_.continuous && auto_integration_family(e_.code); }
bool ModuleDialogModel::auto_integration_in_force() const { return auto_integration_shown() && e_.auto_integration; }

int ModuleDialogModel::channel_count() const {
  // Addresses left times kPerAddress, clamped to 0..records size, then capped by the type's
  // channel count. An address_index at or past address_count gives 0.
  int available = std::clamp((e_.address_count - e_.address_index) * kPerAddress, 0,
                             static_cast<int>(e_.records.size()));
  return std::min(static_cast<int>(imp_module_type(e_.code).channels), available);
}

int ModuleDialogModel::mode_channel_count() const {
  int n = channel_count();
  // For 35951HJ only the first 18 channels take the mode; ChangeType makes the channels from 18 on
  // digital inputs.
  return e_.code == IMP_CODE_35951HJ ? std::min(n, 18) : n;
}

void ModuleDialogModel::ChangeType(int code) {
  int old = e_.code;
  // The same code leaves the records untouched; only the reference is copied again below.
  if (code != old) {
    const ImpModuleType& type = imp_module_type(code);
    auto& rec = e_.records;
    const int available = std::clamp((e_.address_count - e_.address_index) * kPerAddress, 0,
                                     static_cast<int>(rec.size()));
    const bool inactive = type.model[0] == '\0';
    // Each record whose channel type differs from the wanted one is cleared for it, while records
    // already of that type keep their settings.
    if (!inactive) {
      int n = std::min(static_cast<int>(type.channels), available);
      for (int k = 0; k < n; ++k) {
        int want = (code == IMP_CODE_35951HJ && k >= 18) ? static_cast<int>(DM_CHAN_DI) : static_cast<int>(type.module_class);
        if (rec[static_cast<size_t>(k)].a.Type != want) clear_for_type(rec[static_cast<size_t>(k)], want);
      }
    } else {
      // Going inactive disables the old type's channels without clearing them.
      int n = std::min(static_cast<int>(imp_module_type(old).channels), available);
      for (int k = 0; k < n; ++k) set_chan_enabled(rec[static_cast<size_t>(k)], false);
    }
    if (inactive || type.module_class == IMP_CLASS_ANALOGUE) {
      auto clear_high_modes = [&](int n) {
        for (int k = 0; k < std::min(n, available); ++k)
          if (chan_mode_code(rec[static_cast<size_t>(k)]) >= 200) set_chan_mode_code(rec[static_cast<size_t>(k)], 0);
      };
      // Switching to or from 35951B clears mode codes of 200 and above across a whole address
      // slot. The next line clears them up to the new type's channel count.
      if ((old == IMP_CODE_35951B) != (code == IMP_CODE_35951B)) clear_high_modes(kPerAddress);
      clear_high_modes(inactive ? kPerAddress : type.channels);
      // For 35951B, analog sub-ranges above 3 become 3; for example, 5 becomes 3.
      if (code == IMP_CODE_35951B)
        for (int k = 0; k < std::min(kPerAddress, available); ++k) {
          ChanRecord& r = rec[static_cast<size_t>(k)];
          if (is_analog_type(r.a.Type) && imp_sub_range(mode_word(r)) > 3)
            set_mode_word(r, imp_with_sub_range(mode_word(r), 3));
        }
    }
    if (code == IMP_CODE_35952B) {
      for (int k = 0; k < std::min(static_cast<int>(type.channels), available); ++k) {
        ChanRecord& r = rec[static_cast<size_t>(k)];
        // For 35952B, digital-input records with any other mode, and CI records, get mode code 0.
        if ((r.a.Type == DM_CHAN_DI && chan_mode_code(r) != IMP_MODE_DIGITAL_INPUT) || r.a.Type == DM_CHAN_CI)
          set_chan_mode_code(r, 0);
      }
    }
    // Set before AutoIntegrate, which reads e_.code.
    e_.code = code;
    AutoIntegrate();
  }
  CopyTemperatureReference();
}

void ModuleDialogModel::CopyTemperatureReference() {
  // Records 1 up to one address slot take the first record's external-reference bit and
  // temperature. This happens only for an analog-input module whose first record is AI.
  const ChanRecord& first = e_.records[0];
  if (!analog_input() || first.a.Type != DM_CHAN_AI) return;
  const ImpAnalogueHw* hw = imp_analogue_hw(&first);
  const uint32_t external = hw->Mode & IMP_MODE_EXTERNAL_REF;
  const float temperature = hw->ExternalReference;
  // Only analog-type records: a digital record keeps its mode word where
  // the analog area has the reference temperature.
  for (int k = 1; k < std::min(kPerAddress, channel_count()); ++k) {
    ChanRecord& r = e_.records[static_cast<size_t>(k)];
    if (!is_analog_type(r.a.Type)) continue;
    ImpAnalogueHw* h = imp_analogue_hw(&r);
    h->Mode = (h->Mode & ~IMP_MODE_EXTERNAL_REF) | external;
    h->ExternalReference = temperature;
  }
}

int ModuleDialogModel::ModeSelection() const {
  const ChanRecord& first = e_.records[0];
  // A disabled first record reads as mode code 0.
  int code = dm_ChanIsEnabled(first) ? chan_mode_code(first) : 0;
  return mode_item_index(module_mode_items(e_.code), code);
}

void ModuleDialogModel::SelectMode(int item) {
  const auto& items = module_mode_items(e_.code);
  if (item < 0 || item >= static_cast<int>(items.size())) return;
  const int m = items[static_cast<size_t>(item)].code;
  // For the 35952 class, each record not of the item's channel type is cleared for it across all
  // channels, where kModuleClass stands for the module's own class.
  if (imp_module_type(e_.code).module_class == IMP_CLASS_35952) {
    int type = items[static_cast<size_t>(item)].channel_type;
    if (type == kModuleClass) type = imp_module_type(e_.code).module_class;
    for (int k = 0; k < channel_count(); ++k)
      if (e_.records[static_cast<size_t>(k)].a.Type != type) clear_for_type(e_.records[static_cast<size_t>(k)], type);
  }
  for (int k = 0; k < mode_channel_count(); ++k) {
    ChanRecord& r = e_.records[static_cast<size_t>(k)];
    // Mode code 0 disables the channels; any other code enables them.
    set_chan_enabled(r, m != 0);
    set_chan_mode_code(r, m);
  }
  AutoIntegrate();
}

RangeList ModuleDialogModel::Ranges() const {
  int item = ModeSelection();
  const auto& items = module_mode_items(e_.code);
  // When the first record's mode matches no item (-1), its own mode code picks the range list.
  return range_list(e_.code, item >= 0 ? items[static_cast<size_t>(item)].code : chan_mode_code(e_.records[0]));
}

int ModuleDialogModel::RangeSelection() const {
  RangeList list = Ranges();
  if (list.items.empty() || mode_channel_count() == 0) return -1;
  int range = -1;
  // -1 when the mode channels hold a non-analog record or differing sub-ranges. A shared sub-range
  // is capped to the last item: all at 5 with 4 items gives 3.
  for (int k = 0; k < mode_channel_count(); ++k) {
    const ChanRecord& r = e_.records[static_cast<size_t>(k)];
    if (!is_analog_type(r.a.Type)) return -1;
    int here = imp_sub_range(mode_word(r));
    if (range >= 0 && here != range) return -1;
    range = here;
  }
  return std::min(range, static_cast<int>(list.items.size()) - 1);
}

void ModuleDialogModel::SelectRange(int range) {
  int item = ModeSelection();
  // Enabled when the item is above 0, or when no item matched and the first record's mode code is
  // nonzero.
  bool on = item > 0 || (item < 0 && chan_mode_code(e_.records[0]) != 0);
  for (int k = 0; k < mode_channel_count(); ++k) {
    ChanRecord& r = e_.records[static_cast<size_t>(k)];
    set_chan_enabled(r, on);
    if (is_analog_type(r.a.Type)) set_mode_word(r, imp_with_sub_range(mode_word(r), range));
  }
}

bool ModuleDialogModel::ExternalReference() const {
  const ChanRecord& first = e_.records[0];
  return is_analog_type(first.a.Type) && (imp_analogue_hw(&first)->Mode & IMP_MODE_EXTERNAL_REF) != 0;
}

float ModuleDialogModel::ReferenceTemperature() const {
  const ChanRecord& first = e_.records[0];
  return is_analog_type(first.a.Type) ? imp_analogue_hw(&first)->ExternalReference : 0.0f;
}

void ModuleDialogModel::SetExternalReference(bool external) {
  for (int k = 0; k < std::min(kPerAddress, channel_count()); ++k) {
    ChanRecord& r = e_.records[static_cast<size_t>(k)];
    if (!is_analog_type(r.a.Type)) continue;
    ImpAnalogueHw* h = imp_analogue_hw(&r);
    h->Mode = external ? (h->Mode | IMP_MODE_EXTERNAL_REF) : (h->Mode & ~IMP_MODE_EXTERNAL_REF);
  }
}

void ModuleDialogModel::SetReferenceTemperature(float value) {
  // An unchanged value writes nothing.
  if (value == ReferenceTemperature()) return;
  for (int k = 0; k < std::min(kPerAddress, channel_count()); ++k) {
    ChanRecord& r = e_.records[static_cast<size_t>(k)];
    if (is_analog_type(r.a.Type)) imp_analogue_hw(&r)->ExternalReference = value;
  }
}

void ModuleDialogModel::SetThermocoupleCheck(bool on) {
  e_.tc_check = on;
  AutoIntegrate();
}

int64_t ModuleDialogModel::ShownPeriod() const {
  // 2 is the user period, 1 the fast rate, and any other value the slow rate.
  switch (e_.rate_selection) {
    case 2:
      return e_.user_rate;
    case 1:
      return e_.fast_rate;
    default:
      return e_.slow_rate;
  }
}

void ModuleDialogModel::SelectRate(int selection) {
  e_.rate_selection = selection;
  AutoIntegrate();
}

void ModuleDialogModel::SetUserPeriod(PeriodEntry entry) {
  // AutoIntegrate is not run here, unlike with SelectRate.
  e_.user_rate = static_cast<uint32_t>(period_entered(entry));
}

bool ModuleDialogModel::AutoIntegrate() {
  // Returns whether the integration time or the rate changed.
  if (!auto_integration_in_force()) return false;
  int64_t period = ShownPeriod();
  bool raised = false;
  // The first index whose rounded requirement fits the period; index 5
  // with the period raised to it when none does; -1 for a row of zeros.
  auto choose = [&](const int* row) {
    if (!row) return -1;
    // Cut down to a multiple of 10, then 10 added: 47 gives 50, 40 gives 50, and 3 gives 10.
    auto rounded = [](int t) { return t - t % 10 + 10; };
    bool any = false;
    for (int i = 0; i < 6; ++i) {
      if (row[i] == 0) continue;
      any = true;
      // Row {0, 120, 250, ...} with period 200: index 0 is skipped and 120 rounds to 130, which
      // fits, so the result is 1.
      if (rounded(row[i]) <= period) return i;
    }
    if (!any) return -1;
    // `period` is captured by reference, so the raised value is what later channels' rows are
    // compared against.
    period = rounded(row[5]);
    raised = true;
    return 5;
  };
  int chosen = choose(minimum_periods(e_.code, kRowOther));
  for (int k = 0; k < channel_count(); ++k) {
    const ChanRecord& r = e_.records[static_cast<size_t>(k)];
    if (!dm_ChanIsEnabled(r)) continue;
    int c = choose(minimum_periods(e_.code, period_row(chan_mode_code(r), e_.tc_check)));
    // The kRowOther result is the default; each enabled channel with a nonzero row overrides it,
    // so the last such channel decides.
    if (c >= 0) chosen = c;
  }
  bool changed = false;
  // integration_time is stored one above the index: index 2 gives 3.
  if (chosen >= 0 && chosen != e_.integration_time - 1) {
    e_.integration_time = static_cast<uint8_t>(chosen + 1);
    changed = true;
  }
  if (raised) {
    // A raised period switches to the user rate and carries the new period.
    e_.rate_selection = 2;
    e_.user_rate = static_cast<uint32_t>(period);
    changed = true;
  }
  return changed;
}

std::vector<ChannelRow> ModuleDialogModel::ChannelRows() const {
  std::vector<ChannelRow> rows;
  // The first two prefix characters, upper-cased, followed by the channel number counted across
  // addresses: "ai" with address_index 1 and k 0 gives "AI" followed by kPerAddress + 1.
  const std::string prefix = e_.channel_prefix.substr(0, 2);
  const bool on = active();
  for (int k = 0; k < channel_count(); ++k) {
    const ChanRecord& r = e_.records[static_cast<size_t>(k)];
    ChannelRow row;
    row.channel = prefix + std::to_string(e_.address_index * kPerAddress + k + 1);
    for (char& c : row.channel) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    bool shown = on && dm_ChanIsEnabled(r);
    // An inactive module or a disabled channel shows "SKIPPED" with an empty description.
    row.tag = shown ? dm_GetChanTag(&r) : "SKIPPED";
    row.description = shown ? dm_GetChanDescription(&r) : "";
    rows.push_back(row);
  }
  return rows;
}

}  // namespace podconf
