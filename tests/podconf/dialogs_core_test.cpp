// The module, channel and law dialogs' rules without a display: type
// change with its clearing and clamping, modes and ranges over a module,
// automatic integration, the channel dialog's layouts, enables, limit
// checks and clipboard, the law list's short texts and its commands on a
// real CALIB.TXT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "advanced_settings.h"
#include "chan_words.h"
#include "channel_dialog_model.h"
#include "imp/module_type.h"
#include "law_commands.h"
#include "module_dialog_model.h"
#include "test_env.h"

namespace {

using namespace podconf;

// A module at address 3 of a 100-channel device, all channels analog
// inputs in `mode`, enabled.
ModuleEdit module(int code, int mode = IMP_MODE_VOLTS, int type = DM_CHAN_AI) {
  // Index 2 of 5 addresses: with the 20 channel numbers an address takes in the checks below,
  // position 0 shows as AI41 and position 3 as ai44.
  ModuleEdit e;
  e.address_index = 2;
  e.address_count = 5;
  e.code = code;
  // The lowercase prefix shows as given in the channel title ("ai44") but uppercased in the
  // module's rows ("AI41").
  e.channel_prefix = "ai";
  e.fast_rate = 1000;
  e.slow_rate = 5000;
  // Every record is filled, whatever the module type uses, so a type change has full channels to
  // clear or clamp.
  for (auto& r : e.records) {
    r.a.Type = static_cast<uint8_t>(type);
    set_chan_enabled(r, true);
    set_chan_mode_code(r, mode);
    dm_SetChanTag(&r, "TAG");
  }
  e.gauge_factors.fill(2.0f);
  return e;
}

// The position of a mode in the type's mode list; a negative value means the type does not offer
// the mode.
int item_of(int code, int mode) { return mode_item_index(module_mode_items(code), mode); }

TEST(ModuleDialogTypeChange, ClearsAndClampsAsTheNewTypeNeeds) {
  // 35951A with thermocouples on 0..9 and Volts at range 10V on 10..19.
  ModuleEdit e = module(IMP_CODE_35951A);
  for (int k = 0; k < 10; ++k) set_chan_mode_code(e.records[k], 330);
  for (int k = 10; k < 20; ++k) set_mode_word(e.records[k], imp_with_sub_range(mode_word(e.records[k]), 4));
  // Each change works on its own copy, so every type starts from the same mixed module.
  ModuleEdit to_c = e;
  ModuleDialogModel(to_c).ChangeType(IMP_CODE_35951C);
  EXPECT_EQ(to_c.code, IMP_CODE_35951C);
  for (int k = 0; k < 20; ++k) {
    // On the C the thermocouple channels drop to mode 0 but stay enabled, and the Volts channels
    // keep range 4.
    EXPECT_EQ(chan_mode_code(to_c.records[k]), k < 10 ? 0 : IMP_MODE_VOLTS) << k;
    EXPECT_TRUE(dm_ChanIsEnabled(to_c.records[k])) << k;
    EXPECT_EQ(chan_range(to_c.records[k]), k < 10 ? 0 : 4) << k;
  }
  ModuleEdit to_b = e;
  ModuleDialogModel(to_b).ChangeType(IMP_CODE_35951B);
  // The B has one range fewer, so the stored 4 is clamped to 3, its last range.
  for (int k = 10; k < 20; ++k) EXPECT_EQ(chan_range(to_b.records[k]), 3) << k;
  EXPECT_EQ(chan_mode_code(to_b.records[0]), 0);

  ModuleEdit to_none = e;
  ModuleDialogModel(to_none).ChangeType(IMP_CODE_NONE);
  // INACTIVE disables every channel rather than clearing modes one by one.
  for (int k = 0; k < 20; ++k) EXPECT_FALSE(dm_ChanIsEnabled(to_none.records[k])) << k;

  // The 19th and 20th channels of a 35951H/1J become digital inputs, the
  // rest of their record cleared.
  ModuleEdit to_hj = e;
  ModuleDialogModel(to_hj).ChangeType(IMP_CODE_35951HJ);
  // Only records 18 and 19 change type; record 17 stays an analog input.
  EXPECT_EQ(to_hj.records[17].a.Type, DM_CHAN_AI);
  EXPECT_EQ(to_hj.records[18].a.Type, DM_CHAN_DI);
  EXPECT_EQ(to_hj.records[19].a.Flags, 0u);
  EXPECT_STREQ(dm_GetChanTag(&to_hj.records[19]), "TAG");

  // A 35952B keeps digital inputs in 700 and zeroes the others.
  ModuleEdit b52 = module(IMP_CODE_35952A, 740, DM_CHAN_DI);
  set_chan_mode_code(b52.records[1], IMP_MODE_DIGITAL_INPUT);
  // From 740 only the digital-input mode survives the change to a 35952B.
  ModuleDialogModel(b52).ChangeType(IMP_CODE_35952B);
  EXPECT_EQ(chan_mode_code(b52.records[0]), 0);
  EXPECT_EQ(chan_mode_code(b52.records[1]), IMP_MODE_DIGITAL_INPUT);
}

TEST(ModuleDialogModes, ModeAndRangeReachTheModuleChannels) {
  ModuleEdit e = module(IMP_CODE_35951HJ);
  for (int k = 18; k < 20; ++k) {
    // The last two channels are made digital first, so a module-wide mode has to pass over them.
    clear_for_type(e.records[k], DM_CHAN_DI);
    set_chan_mode_code(e.records[k], IMP_MODE_DIGITAL_INPUT);
  }
  ModuleDialogModel m(e);
  int two_term = item_of(IMP_CODE_35951HJ, 220);
  ASSERT_GE(two_term, 0);
  EXPECT_STREQ(module_mode_items(IMP_CODE_35951HJ)[two_term].text, "Resistance, 2-Term, 800/80uA drive");
  m.SelectMode(two_term);
  for (int k = 0; k < 18; ++k) EXPECT_EQ(chan_mode_code(e.records[k]), 220) << k;
  EXPECT_EQ(chan_mode_code(e.records[18]), IMP_MODE_DIGITAL_INPUT);
  EXPECT_EQ(chan_mode_code(e.records[19]), IMP_MODE_DIGITAL_INPUT);
  EXPECT_EQ(m.ModeSelection(), two_term);
  // Mode 220 offers three ranges, and the selection index writes straight into each analog
  // channel's range.
  EXPECT_EQ(m.Ranges().items.size(), 3u);
  m.SelectRange(2);
  EXPECT_EQ(m.RangeSelection(), 2);
  for (int k = 0; k < 18; ++k) EXPECT_EQ(chan_range(e.records[k]), 2) << k;
  // The digital channel's range bits (11 to 13 of DigitalMode) stay 0 after a range is chosen for
  // the module.
  EXPECT_EQ(imp_digital_hw(&e.records[18])->DigitalMode >> 11 & 7, 0u);
  set_mode_word(e.records[5], imp_with_sub_range(mode_word(e.records[5]), 1));
  // Once one channel differs, no single range stands for the module, and the selection reads -1.
  EXPECT_EQ(m.RangeSelection(), -1);

  // OFF disables the channels.
  m.SelectMode(0);
  EXPECT_FALSE(dm_ChanIsEnabled(e.records[0]));
  EXPECT_TRUE(m.Ranges().items.empty());

  // A 35952A mode gives every channel its channel type.
  ModuleEdit d = module(IMP_CODE_35952A, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  // Event capture turns every channel of the 35952A into a counter input, and the range list then
  // becomes the edge choice.
  ModuleDialogModel(d).SelectMode(item_of(IMP_CODE_35952A, IMP_MODE_EVENT_CAPTURE));
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(d.records[k].a.Type, DM_CHAN_CI) << k;
    EXPECT_EQ(chan_mode_code(d.records[k]), IMP_MODE_EVENT_CAPTURE) << k;
  }
  EXPECT_EQ(ModuleDialogModel(d).Ranges().label, "Edge:");
}

TEST(ModuleDialogReference, CopiedToAnalogChannelsOnly) {
  ModuleEdit e = module(IMP_CODE_35951HJ);
  ModuleDialogModel m(e);
  // Choosing the same type clears nothing and only copies the reference settings.
  m.ChangeType(IMP_CODE_35951HJ);  // same type: only the reference copy
  clear_for_type(e.records[18], DM_CHAN_DI);
  set_chan_mode_code(e.records[18], IMP_MODE_DIGITAL_INPUT);
  m.SetExternalReference(true);
  m.SetReferenceTemperature(21.5f);
  EXPECT_TRUE(m.ExternalReference());
  // The reference temperature and the external-reference mode bit reach the analog channel 17.
  EXPECT_FLOAT_EQ(imp_analogue_hw(&e.records[17])->ExternalReference, 21.5f);
  EXPECT_TRUE(imp_analogue_hw(&e.records[17])->Mode & IMP_MODE_EXTERNAL_REF);
  // The digital channel's mode word (where the reference would sit) stays.
  EXPECT_EQ(chan_mode_code(e.records[18]), IMP_MODE_DIGITAL_INPUT);
}

TEST(ModuleDialogIntegration, ChoosesTheFirstFittingTimeOrRaisesThePeriod) {
  struct Case {
    int period, mode;
    bool tc_check;
    int setting;  // integration index + 1
    uint32_t user_rate;
  } cases[] = {
      {100, IMP_MODE_VOLTS, false, 5, 100},  // rounded 90 fits
      {50, IMP_MODE_VOLTS, false, 6, 80},    // none fits: index 5, period 80
      {700, IMP_MODE_VOLTS, false, 1, 700},  // the first, 650
      {300, 330, false, 4, 300},             // thermocouple row: 300 at index 3
      // With check the first channel raises the period to 340; the next
      // ones then fit index 4 (340), and the last channel's choice stands.
      {300, 330, true, 5, 340},
  };
  for (const Case& c : cases) {
    ModuleEdit e = module(IMP_CODE_35951A, c.mode);
    // AutoIntegrate acts only with continuous scanning, automatic integration on and, here, rate
    // selection 2 (USER DEFINED), whose period is user_rate.
    e.continuous = true;
    e.auto_integration = 1;
    e.tc_check = c.tc_check;
    e.rate_selection = 2;
    e.user_rate = static_cast<uint32_t>(c.period);
    // The thermocouple rows differ from the Volts rows, so the mode chooses the table that the
    // period is matched against.
    ModuleDialogModel(e).AutoIntegrate();
    EXPECT_EQ(e.integration_time, c.setting) << c.period << " " << c.mode;
    EXPECT_EQ(e.user_rate, c.user_rate) << c.period << " " << c.mode;
    EXPECT_EQ(e.rate_selection, 2);
  }
  // A raise from a fast period switches to USER DEFINED.
  ModuleEdit fast = module(IMP_CODE_35951A);
  fast.continuous = true;
  fast.auto_integration = 1;
  fast.rate_selection = 1;
  // A fast rate of 50 is too short for any time, so the period is raised to 80, as in the second
  // case, and the selection moves to USER DEFINED to hold it.
  fast.fast_rate = 50;
  ModuleDialogModel(fast).AutoIntegrate();
  EXPECT_EQ(fast.rate_selection, 2);
  EXPECT_EQ(fast.user_rate, 80u);
  // Off, or without continuous scanning: nothing changes.
  ModuleEdit off = module(IMP_CODE_35951A);
  off.continuous = true;
  off.rate_selection = 2;
  off.user_rate = 50;
  // With automatic integration left at its default nothing is chosen: the call returns false and
  // the integration time stays 0.
  EXPECT_FALSE(ModuleDialogModel(off).AutoIntegrate());
  EXPECT_EQ(off.integration_time, 0);
}

TEST(ModuleDialogRows, ChannelNamesTagsAndSkipped) {
  ModuleEdit e = module(IMP_CODE_35951B);
  // A disabled channel keeps its tag, but its row shows SKIPPED.
  set_chan_enabled(e.records[1], false);
  auto rows = ModuleDialogModel(e).ChannelRows();
  // A 35951B shows 10 rows, although records are kept for 20.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].channel, "AI41");
  EXPECT_EQ(rows[0].tag, "TAG");
  EXPECT_EQ(rows[1].tag, "SKIPPED");
  // The last address of the device cuts a 35952B's second half.
  ModuleEdit last = module(IMP_CODE_35952B, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  // Index 4 is the last of the 5 addresses, so only the first 20 rows of the 35952B are listed.
  last.address_index = 4;
  EXPECT_EQ(ModuleDialogModel(last).ChannelRows().size(), 20u);
  const auto& types = module_type_items();
  // The type list has 10 items, INACTIVE first; the seventh is spelled "35951H/1J".
  ASSERT_EQ(types.size(), 10u);
  EXPECT_EQ(types[0].text, "INACTIVE");
  EXPECT_EQ(types[6].text, "35951H/1J");
  EXPECT_EQ(types[9].text, "35952B");
}

TEST(ChannelDialog, MaximumAndHysteresisAsShown) {
  ModuleEdit e = module(IMP_CODE_35951A);
  ChannelClipboard clip;
  // Position 3, editable; the dialog edits its own record, reached through record().
  ChannelDialogModel m(e, clip, 3, true);
  EXPECT_FLOAT_EQ(m.MaximumShown(), 100.0f);
  m.record().a.MinimumUnits = -5;
  EXPECT_FLOAT_EQ(m.MaximumShown(), 0.0f);
  m.record().a.HighAlarmLimit = 80;
  // A high hysteresis is stored as a deadband below the limit: 80 - 2 = 78; a low one above it: 10
  // + 3 = 13. Reading it back gives 2 again.
  m.SetHighHysteresis(2);
  EXPECT_FLOAT_EQ(m.record().a.HighAlarmDeadband, 78);
  EXPECT_FLOAT_EQ(m.HighHysteresis(), 2);
  m.record().a.LowAlarmLimit = 10;
  m.SetLowHysteresis(3);
  EXPECT_FLOAT_EQ(m.record().a.LowAlarmDeadband, 13);
  EXPECT_EQ(m.Title(), "CONFIGURE ANALOG INPUT CHANNEL - ai44");
}

TEST(ChannelDialog, LimitChecksSwitchOffAndWarn) {
  struct Case {
    const char* what;
    float ev_low, ev_high, low, high, low_warn, high_warn;
    std::vector<int> warnings;
    uint32_t flags_off;
  } cases[] = {
      {"events", 5, 5, 0, 10, 1, 9, {IDS_WARN_EVENT_LIMITS}, DM_AF_EVENT_ENABLE},
      {"alarms crossed, warning checks skipped", 0, 1, 10, 5, 5, 10, {IDS_WARN_ALARM_LIMITS},
       DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE},
      {"low warning", 0, 1, 2, 10, 2, 9, {IDS_WARN_LOW_WARNING}, DM_AF_LOW_WARNING_ENABLE},
      {"high warning", 0, 1, 2, 10, 3, 10, {IDS_WARN_HIGH_WARNING}, DM_AF_HIGH_WARNING_ENABLE},
      {"both warnings", 0, 1, 2, 10, 1, 11, {IDS_WARN_LOW_WARNING, IDS_WARN_HIGH_WARNING},
       DM_AF_LOW_WARNING_ENABLE | DM_AF_HIGH_WARNING_ENABLE},
      {"all fine", 0, 1, 2, 10, 3, 9, {}, 0},
  };
  const uint32_t all = DM_AF_ENABLE | DM_AF_EVENT_ENABLE | DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE |
                       DM_AF_LOW_WARNING_ENABLE | DM_AF_HIGH_WARNING_ENABLE;
  for (const Case& c : cases) {
    ModuleEdit e = module(IMP_CODE_35951A);
    ChannelClipboard clip;
    ChannelDialogModel m(e, clip, 0, true);
    auto& a = m.record().a;
    // Starting with every flag set shows exactly which checks CheckLimits turns off.
    a.Flags = all;
    a.LowEventLimit = c.ev_low;
    a.HighEventLimit = c.ev_high;
    a.LowAlarmLimit = c.low;
    a.HighAlarmLimit = c.high;
    a.LowWarningLimit = c.low_warn;
    a.HighWarningLimit = c.high_warn;
    // From the cases: low event 5 against high event 5 fails; crossed alarms (10 over 5) skip the
    // warning checks; with alarms at 2 and 10 only warnings strictly inside pass, so 3 and 9 pass
    // while 2, 1, 10 and 11 fail.
    EXPECT_EQ(m.CheckLimits(), c.warnings) << c.what;
    EXPECT_EQ(a.Flags, all & ~c.flags_off) << c.what;
  }
  EXPECT_EQ(imp_string(IDS_WARN_ALARM_LIMITS), "Warning - Low Alarm Limit >= High Alarm Limit");
}

TEST(ChannelDialog, ModeListsAndTypeChanges) {
  ModuleEdit b = module(IMP_CODE_35952B, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  ChannelClipboard clip;
  // Builds a dialog on the given position each time; the list decides whether Digital Output is
  // offered there.
  auto has_output = [&](int position) {
    return mode_item_index(ChannelDialogModel(b, clip, position, true).ModeItems(), IMP_MODE_DIGITAL_OUTPUT) >= 0;
  };
  EXPECT_TRUE(has_output(29));  // channel 30
  EXPECT_FALSE(has_output(9));  // channel 10

  // Event capture on a 35952A digital input: cleared, counter layout, Edge.
  ModuleEdit a = module(IMP_CODE_35952A, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  ChannelDialogModel m(a, clip, 4, true);
  // Description, alarm enable and priority are set first, so the clearing on event capture can be
  // seen.
  dm_SetChanDescription(&m.record(), "Pump running");
  m.record().d.Flags |= DM_DF_ALARM_ENABLE;
  m.record().d.AlarmPriority = 7;
  EXPECT_TRUE(m.digital_layout());
  ASSERT_TRUE(m.SelectMode(mode_item_index(m.ModeItems(), IMP_MODE_EVENT_CAPTURE)));
  EXPECT_EQ(m.Layout(), ChannelLayout::counter);
  EXPECT_EQ(m.record().a.Type, DM_CHAN_CI);
  // Only DM_AF_ENABLE is left of the flags, and the alarm priority is zeroed.
  EXPECT_EQ(m.record().a.Flags, DM_AF_ENABLE);
  EXPECT_EQ(m.record().d.AlarmPriority, 0);
  EXPECT_EQ(chan_mode_code(m.record()), IMP_MODE_EVENT_CAPTURE);
  EXPECT_EQ(m.Ranges().label, "Edge:");
  // The counter layout hides the timeout and scaling controls.
  EXPECT_TRUE(m.Controls().hidden.count(IDC_CH_TIMEOUT));
  EXPECT_TRUE(m.Controls().hidden.count(IDC_CH_SCALING));

  // A thermocouple mode on a 35951A: units from the temperature units,
  // scaling off and its box disabled.
  ModuleEdit t = module(IMP_CODE_35951A);
  // Temperature units 1 gives the units text "F" for the thermocouple mode.
  t.temperature_units = 1;
  ChannelDialogModel tc(t, clip, 0, true);
  tc.record().a.Flags |= DM_AF_SCALING_ENABLE;
  EXPECT_FALSE(tc.SelectMode(mode_item_index(tc.ModeItems(), 320)));
  EXPECT_STREQ(dm_GetChanUnits(&tc.record()), "F");
  EXPECT_FALSE(tc.Flag(DM_AF_SCALING_ENABLE));
  EXPECT_TRUE(tc.Controls().disabled.count(IDC_CH_SCALING));

  // A stored range beyond the list is brought to its last item.
  ModuleEdit br = module(IMP_CODE_35951B);
  // A stored range 4 is beyond the B's four ranges; building the dialog already writes the clamped
  // 3 into the module record.
  set_mode_word(br.records[0], imp_with_sub_range(mode_word(br.records[0]), 4));
  ChannelDialogModel bm(br, clip, 0, true);
  EXPECT_EQ(bm.RangeShown(), 3);
  EXPECT_EQ(chan_range(br.records[0]), 3);
}

TEST(ChannelDialog, ClipboardSteppingAndDisabledChannels) {
  ModuleEdit e = module(IMP_CODE_35951HJ);
  clear_for_type(e.records[18], DM_CHAN_DI);
  ChannelClipboard clip;
  ChannelDialogModel digital(e, clip, 18, true);
  // The digital channel's copy is refused by an analog one, so Paste stays disabled there.
  digital.Copy();
  ChannelDialogModel analog(e, clip, 0, true);
  EXPECT_FALSE(analog.CanPaste());
  EXPECT_TRUE(analog.Controls().disabled.count(IDC_CH_PASTE));
  EXPECT_TRUE(analog.Controls().disabled.count(IDC_CH_PREVIOUS));
  // Channel 0 copies itself, then Next moves to channel 1, whose changed tag Paste puts back to
  // "TAG".
  analog.Copy();
  analog.Next();
  EXPECT_EQ(analog.channel(), 1);
  dm_SetChanTag(&analog.record(), "OTHER");
  ASSERT_TRUE(analog.Paste());
  EXPECT_STREQ(dm_GetChanTag(&analog.record()), "TAG");
  // Stepping stops at 19, the last of 20 channels, and Next is disabled there.
  for (int k = 0; k < 30; ++k) analog.Next();
  EXPECT_EQ(analog.channel(), 19);
  EXPECT_TRUE(analog.Controls().disabled.count(IDC_CH_NEXT));

  // A disabled channel keeps its tag but shows SKIPPED; its fields are off.
  ChannelDialogModel off(e, clip, 2, true);
  // Disabling keeps the stored tag but clears bit 0 of the mode word; only the enable box stays
  // usable.
  off.EnableChannel(false);
  EXPECT_EQ(off.TagShown(), "SKIPPED");
  EXPECT_STREQ(dm_GetChanTag(&off.record()), "TAG");
  EXPECT_EQ(mode_word(off.record()) & 1u, 0u);
  EXPECT_TRUE(off.Controls().disabled.count(IDC_CH_TAG));
  EXPECT_FALSE(off.Controls().disabled.count(IDC_CH_ENABLE));
  // The loop resistance channel: cleaned, parsed; invalid text keeps it.
  off.SetLoopChannelText(" ai 12 ");
  EXPECT_EQ(off.LoopChannelText(), "AI12");
  off.SetLoopChannelText("AI-7");
  EXPECT_EQ(off.LoopChannelText(), "AI12");
  off.SetLoopChannelText("");
  EXPECT_EQ(off.LoopChannelText(), "");
  // Viewing only: nothing can be changed.
  ChannelDialogModel view(e, clip, 0, false);
  EXPECT_TRUE(view.Controls().disabled.count(IDC_CH_ENABLE));
  EXPECT_TRUE(view.Controls().disabled.count(IDC_CH_COPY));
}

TEST(LawList, ShortTextsFollowTheLocale) {
  struct Case {
    double value;
    NumberFormat format;
    const char* text;
  } cases[] = {
      {0.00385, {'.', true}, "0.00385 "},   {0.00385, {'.', false}, ".00385  "},
      {0.00385, {',', true}, "0,00385 "},   {0.00385, {',', false}, ",00385  "},
      {123456.0, {'.', true}, "1.23E+05"},  {123456.0, {',', false}, "1,23E+05"},
      {-1.5, {'.', false}, "-1.50000"},     {1.5, {'.', false}, "1.50000 "},
      {1e30, {'.', true}, "1.00E+30"}, {-1e30, {'.', true}, "-1.0E+30"},
  };
  // Each text is 8 characters: 0.00385 with a leading zero fills 7 and gets one pad, without it 6
  // and two; 123456 becomes "1.23E+05"; the minus of -1e30 costs a digit, giving "-1.0E+30".
  for (const Case& c : cases)
    EXPECT_EQ(coefficient_short_text(c.value, c.format), c.text) << c.value << " " << c.format.decimal;
  ConversionLaw law{};
  strcpy(law.name, "PT1");
  law.e = 0.00385;
  // A law line is the name padded to 8, three tabs, then six short coefficient texts separated by
  // tabs; e is the fifth.
  EXPECT_EQ(law_line(law, {',', false}), "PT1     \t\t\t,00000  \t,00000  \t,00000  \t,00000  \t,00385  \t,00000  ");
}

class LawCommands : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    folder_ = root_ + "/laws";
    // Each test gets its own laws folder inside the sandbox, so CALIB.TXT starts absent.
    std::filesystem::create_directories(folder_);
  }
  ConversionLaw law(const char* name, double e) {
    ConversionLaw l{};
    strcpy(l.name, name);
    l.e = e;
    return l;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Reads the names back through the store's own lines, in file order.
    for (const auto& line : law_lines(folder_)) out.push_back(law_name_of_line(line));
    return out;
  }
  std::string folder_;
};

TEST_F(LawCommands, AddEditRenameAndDelete) {
  Message failure;
  const OverwriteQuestion no = [](const std::string&) { return false; };
  const OverwriteQuestion yes = [](const std::string&) { return true; };
  EXPECT_TRUE(add_law(folder_, law("PT1", 1), no, &failure));
  EXPECT_TRUE(add_law(folder_, law("PT2", 2), no, &failure));
  // A duplicate answered No is refused without a failure text, as the user chose it.
  EXPECT_FALSE(add_law(folder_, law("PT1", 9), no, &failure));
  EXPECT_TRUE(failure.text.empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"PT1", "PT2"}));

  // Renaming PT1 onto PT2, answered No: both laws stay as they were.
  int asked = 0;
  // Renaming onto an existing name asks once; No leaves both laws' coefficients as they were.
  EXPECT_FALSE(edit_law(folder_, "PT1", law("PT2", 5), [&](const std::string&) { return ++asked, false; }, &failure));
  EXPECT_EQ(asked, 1);
  ConversionLaw found{};
  ASSERT_EQ(find_conversion_law(folder_, "PT1", &found), 0);
  EXPECT_EQ(found.e, 1);
  ASSERT_EQ(find_conversion_law(folder_, "PT2", &found), 0);
  EXPECT_EQ(found.e, 2);
  // Answered Yes: PT2 takes the new coefficients and PT1 goes.
  EXPECT_TRUE(edit_law(folder_, "PT1", law("PT2", 5), yes, &failure));
  EXPECT_EQ(names(), (std::vector<std::string>{"PT2"}));
  ASSERT_EQ(find_conversion_law(folder_, "PT2", &found), 0);
  EXPECT_EQ(found.e, 5);
  // A plain rename.
  EXPECT_TRUE(edit_law(folder_, "PT2", law("RTD", 5), no, &failure));
  EXPECT_EQ(names(), (std::vector<std::string>{"RTD"}));

  // Deleting an unknown name fails with a message.
  EXPECT_FALSE(delete_law(folder_, "NONE", &failure));
  EXPECT_EQ(failure.text, "Unable to delete calibration law");
  EXPECT_TRUE(delete_law(folder_, "RTD", &failure));
  EXPECT_TRUE(names().empty());

  // A folder that does not exist cannot take the file, so adding fails whatever the answer.
  EXPECT_FALSE(add_law(root_ + "/missing/folder", law("X", 1), yes, &failure));
  EXPECT_EQ(failure.text, "Unable to add Calibration law");
  EXPECT_FALSE(check_law_name("", &failure));
  EXPECT_EQ(failure.text, "The calibration polynomial must have a valid name.");
}

// A name the store cannot read back (its lines begin with the name up to
// the first space) is refused before the file is touched, and the laws
// stored after it stay listed.
TEST_F(LawCommands, NamesTheStoreCannotKeepAreRefused) {
  Message failure;
  const OverwriteQuestion no = [](const std::string&) { return false; };
  ASSERT_TRUE(add_law(folder_, law("PT1", 1), no, &failure));
  // Names with a space, a tab, a leading space, a non-ASCII letter or a control byte are all
  // refused by every path.
  for (const char* bad : {"A B", "A\tB", " AB", "\xc3\xa4x", "A\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_law_name(bad, &failure));
    EXPECT_EQ(failure.text, "A law name is made of letters, digits and signs, without spaces.");
    EXPECT_FALSE(add_law(folder_, law(bad, 2), no, &failure));
    EXPECT_FALSE(failure.text.empty());
    EXPECT_FALSE(edit_law(folder_, "PT1", law(bad, 2), no, &failure));
  }
  EXPECT_TRUE(add_law(folder_, law("P-2", 3), no, &failure));
  EXPECT_TRUE(add_law(folder_, law("Z9", 4), no, &failure));
  // Laws added after the refusals are kept in the order they were added, "P-2" with its sign
  // included.
  EXPECT_EQ(names(), (std::vector<std::string>{"PT1", "P-2", "Z9"}));
}

}  // namespace
