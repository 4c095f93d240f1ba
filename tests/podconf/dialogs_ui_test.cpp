// The module, channel and law dialogs headless (offscreen platform), driven
// through their controls by id, checking the records they leave. With
// PODCONF_SCREENSHOTS=<folder> the layout test also saves pictures of the
// dialogs there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <filesystem>

#include "offscreen_app.h"
#include "chan_words.h"
#include "command_ids.h"
#include "conf_chan_dlg.h"
#include "conv_law_dlg.h"
#include "dmods_dlg.h"
#include "help.h"
#include "imp/module_type.h"
#include "module_dialog.h"
#include "test_env.h"

// LeakSanitizer ignores leaks reported inside fontconfig, which the offscreen Qt platform loads.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

// Keeps every message it is given, in order; each question is answered no.
class RecordingPrompter : public Prompter {
 public:
  void show(const Message& m) override { shown.push_back(m.text); }
  Answer ask(const Message& m, bool) override {
    shown.push_back(m.text);
    return no;
  }
  std::vector<std::string> shown;
};

// A module at address 2 of a 100-channel device, its channels analog
// inputs in Volts, enabled, tagged.
ModuleEdit module(int code, int mode = IMP_MODE_VOLTS, int type = DM_CHAN_AI) {
  ModuleEdit e;
  // Index 1 numbers the channels from 21: position 1 is channel 22, position 2 AI23, position 3
  // AI24.
  e.address_index = 1;
  e.address_count = 5;
  e.code = code;
  e.channel_prefix = "AI";
  e.fast_rate = 1000;
  e.slow_rate = 5000;
  for (size_t k = 0; k < e.records.size(); ++k) {
    ChanRecord& r = e.records[k];
    r.a.Type = static_cast<uint8_t>(type);
    set_chan_enabled(r, true);
    set_chan_mode_code(r, mode);
    // Tags run TI-121 upward, so record 1 holds TI-122 and record 3 holds TI-124.
    dm_SetChanTag(&r, ("TI-" + std::to_string(121 + k)).c_str());
    dm_SetChanDescription(&r, "Kiln zone temperature");
  }
  e.gauge_factors.fill(2.0f);
  return e;
}

class Dialogs : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Starts Qt on the offscreen platform, so the dialogs run without a display.
    podconf_test::start_offscreen_app();
    // The device folder with two laws: the channel dialog lists them.
    folder_ = root_ + "/IMP_1";
    std::filesystem::create_directories(folder_);
    ksptest::write_file(folder_ + "/CALIB.TXT",
                        "PT1 -2.4e+02 2.3e+00 0 0 0 0\nKTC 0 1.0e+00 0 0 0 0\n");
    // The dialogs run with the device folder, which holds CALIB.TXT, as the working directory.
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  void TearDown() override {
    (void)!chdir("/");
    Sandbox::TearDown();
  }
  template <typename W>
  static W* control(QWidget* dlg, int id) {
    // Controls are found by the object name built from their id; a missing id gives a null
    // pointer.
    return dlg->findChild<W*>(widget_id(id));
  }
  std::string folder_;
  RecordingPrompter prompter_;
  ChannelClipboard clipboard_;
};

TEST_F(Dialogs, ModuleTypeChangeClearsThermocouplesAndClampsRanges) {
  ModuleEdit e = module(IMP_CODE_35951A);
  for (int k = 0; k < 5; ++k) set_chan_mode_code(e.records[k], 330);
  for (int k = 5; k < 20; ++k) set_mode_word(e.records[k], imp_with_sub_range(mode_word(e.records[k]), 4));
  CModuleDialog dlg(e, clipboard_, true);
  // 501 is the type list, 1000 the channel tree, 212 the mode list, which shows the first
  // channel's mode.
  auto* types = control<QComboBox>(&dlg, 501);
  EXPECT_EQ(types->currentText(), "35951A");
  EXPECT_EQ(control<QTreeWidget>(&dlg, 1000)->topLevelItemCount(), 20);
  EXPECT_EQ(control<QLineEdit>(&dlg, 508)->text(), "1");
  EXPECT_EQ(control<QComboBox>(&dlg, 212)->currentText(), "Thermocouple type K");

  // Changing the list's index runs the type change at once, with no OK.
  types->setCurrentIndex(types->findText("35951C"));
  const ModuleEdit& c = dlg.moduleEdit();
  EXPECT_EQ(c.code, IMP_CODE_35951C);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(chan_mode_code(c.records[k]), k < 5 ? 0 : IMP_MODE_VOLTS) << k;
    EXPECT_TRUE(dm_ChanIsEnabled(c.records[k])) << k;
  }
  types->setCurrentIndex(types->findText("35951B"));
  // The B shows 10 rows, and its ranges are clamped as in the core test.
  EXPECT_EQ(control<QTreeWidget>(&dlg, 1000)->topLevelItemCount(), 10);
  for (int k = 5; k < 20; ++k) EXPECT_EQ(chan_range(dlg.moduleEdit().records[k]), 3) << k;
  // The 35951B has no temperature reference and no thermocouple check.
  EXPECT_FALSE(control<QComboBox>(&dlg, 503)->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(&dlg, 1044)->isEnabled());
  // Its first channel was a thermocouple, now OFF: no range until a mode.
  EXPECT_EQ(control<QComboBox>(&dlg, 219)->count(), 0);
  auto* modes = control<QComboBox>(&dlg, 212);
  modes->setCurrentIndex(modes->findText("Volts"));
  EXPECT_EQ(control<QComboBox>(&dlg, 219)->count(), 4);  // no 10V
  // Channels 0..4 at AUTORANGE, 5..9 at 2V: no range shown until one is chosen.
  EXPECT_EQ(control<QComboBox>(&dlg, 219)->currentIndex(), -1);
  control<QComboBox>(&dlg, 219)->setCurrentIndex(2);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(chan_range(dlg.moduleEdit().records[k]), 2) << k;
  // OK keeps the changed type.
  dlg.accept();
  EXPECT_EQ(dlg.moduleEdit().code, IMP_CODE_35951B);
}

TEST_F(Dialogs, HjModeReachesTheFirstEighteenChannels) {
  ModuleEdit e = module(IMP_CODE_35951HJ);
  for (int k = 18; k < 20; ++k) {
    clear_for_type(e.records[k], DM_CHAN_DI);
    set_chan_mode_code(e.records[k], IMP_MODE_DIGITAL_INPUT);
  }
  CModuleDialog dlg(e, clipboard_, true);
  auto* modes = control<QComboBox>(&dlg, 212);
  modes->setCurrentIndex(modes->findText("Resistance, 2-Term, 800/80uA drive"));
  // Only the 18 analog channels take mode 220; the two digital channels keep theirs.
  for (int k = 0; k < 18; ++k) EXPECT_EQ(chan_mode_code(dlg.moduleEdit().records[k]), 220) << k;
  EXPECT_EQ(chan_mode_code(dlg.moduleEdit().records[18]), IMP_MODE_DIGITAL_INPUT);
  EXPECT_EQ(chan_mode_code(dlg.moduleEdit().records[19]), IMP_MODE_DIGITAL_INPUT);
  auto* ranges = control<QComboBox>(&dlg, 219);
  EXPECT_EQ(ranges->count(), 3);
  ranges->setCurrentIndex(2);
  EXPECT_EQ(chan_range(dlg.moduleEdit().records[17]), 2);
}

TEST_F(Dialogs, AutomaticIntegrationFollowsThePeriod) {
  ModuleEdit e = module(IMP_CODE_35951A);
  e.continuous = true;
  e.auto_integration = 1;
  e.rate_selection = 2;
  e.user_rate = 100;
  CModuleDialog dlg(e, clipboard_, true);
  auto* integration = control<QComboBox>(&dlg, 1045);
  // The integration list (1045) shows the time chosen for the 100 period, and is disabled while
  // automatic integration is on (1070).
  EXPECT_EQ(integration->currentText(), "1.25 ms");
  EXPECT_FALSE(integration->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(&dlg, 1070)->isHidden());
  auto* ms = control<QLineEdit>(&dlg, 1058);
  ms->setText("50");
  // editingFinished is emitted by hand, as setText alone does not emit it.
  emit ms->editingFinished();
  // 50 fits no time, so the period is raised to 80, the rate list (504) moves to USER DEFINED, and
  // the module takes user_rate 80.
  EXPECT_EQ(integration->currentText(), "1.04 ms");
  EXPECT_EQ(ms->text(), "80");
  EXPECT_EQ(control<QComboBox>(&dlg, 504)->currentText(), "USER DEFINED");
  EXPECT_EQ(dlg.moduleEdit().user_rate, 80u);
  // Off: the list is the user's again.
  control<QCheckBox>(&dlg, 1070)->click();
  EXPECT_TRUE(integration->isEnabled());
  // With automatic integration off, the chosen index is kept as the integration time on OK.
  integration->setCurrentIndex(2);
  dlg.accept();
  EXPECT_EQ(dlg.moduleEdit().integration_time, 2);
  EXPECT_EQ(dlg.moduleEdit().auto_integration, 0);

  // An out-of-range period is refused and keeps the dialog open.
  CModuleDialog bad(e, clipboard_, true);
  bad.setPrompter(&prompter_);
  // Field 1056 accepts only 0 to 59, so 75 keeps the dialog open with that message.
  control<QLineEdit>(&bad, 1056)->setText("75");
  bad.accept();
  EXPECT_EQ(bad.result(), QDialog::Rejected);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0], "Please enter an integer between 0 and 59.");
}

// A period is taken as typed or refused: never a prefix of what was typed
// (1000 ms was stored as 100 on the way to 1000).
TEST_F(Dialogs, ModulePeriodAndReferenceTemperatureAreTakenWholeOrRefused) {
  ModuleEdit e = module(IMP_CODE_35951A);
  e.continuous = true;
  e.auto_integration = 1;
  e.rate_selection = 2;
  e.user_rate = 5000;
  CModuleDialog dlg(e, clipboard_, true);
  dlg.setPrompter(&prompter_);
  auto* ms = control<QLineEdit>(&dlg, 1058);
  // Setting each prefix stands for typing; only the final editingFinished counts, and 1000 is
  // beyond 999, so user_rate keeps 5000.
  for (const char* typed : {"1", "10", "100", "1000"}) ms->setText(typed);
  emit ms->editingFinished();
  EXPECT_EQ(ms->text(), "1000");
  EXPECT_EQ(dlg.moduleEdit().user_rate, 5000u);
  dlg.accept();
  // The refused text stays in the field, and OK gives the same range message once.
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0], "Please enter an integer between 0 and 999.");
  EXPECT_EQ(dlg.moduleEdit().user_rate, 5000u);
  ms->setText("250");
  emit ms->editingFinished();
  // The field holds the part of user_rate below 1000: with 5000 stored, 250 gives 5250.
  EXPECT_EQ(dlg.moduleEdit().user_rate, 5250u);

  // The external reference temperature: a number, or the number message.
  control<QComboBox>(&dlg, 503)->setCurrentIndex(1);
  auto* temperature = control<QLineEdit>(&dlg, 506);
  ASSERT_TRUE(temperature->isVisibleTo(&dlg));
  // Each bad text gives one message on leaving the field and one more on OK, never both at once.
  for (const char* bad : {"abc", "nan", "inf", "1e39"}) {
    SCOPED_TRACE(bad);
    prompter_.shown.clear();
    temperature->setText(bad);
    emit temperature->editingFinished();
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0], "Please enter a number.");
    prompter_.shown.clear();
    dlg.accept();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(prompter_.shown.size(), 1u);
  }
  temperature->setText("21.5");
  dlg.accept();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The accepted temperature reaches the analog hardware part of every record, here record 3.
  EXPECT_EQ(imp_analogue_hw(&dlg.moduleEdit().records[3])->ExternalReference, 21.5f);
}

// "nan" and "inf" are no numbers of a channel: refused with the field's
// message on OK, and never stored when an edit is left.
TEST_F(Dialogs, ChannelNumbersRefuseNanAndInfinity) {
  struct Case {
    int id;
    const char* text;
    const char* message;
  } cases[] = {
      {IDC_CH_MINIMUM, "nan", "Please enter a number."},
      {IDC_CH_MAXIMUM, "inf", "Please enter a number."},
      {IDC_CH_LOW_WARNING_LIMIT, "-inf", "Please enter a number."},
      {IDC_CH_HIGH_WARNING_LIMIT, "NaN", "Please enter a number."},
      {IDC_CH_SLOPE, "1e39", "Please enter a number."},
      {IDC_CH_LOW_HYST_VALUE, "nan", "Please enter a number."},
      {IDC_CH_ERROR_PRIORITY, "nan", "Please enter an integer."},
      {IDC_CH_LOW_DELAY, "inf", "Please enter an integer."},
      {IDC_CH_HIGH_PRIORITY, "256", "Please enter an integer between 0 and 255."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModuleEdit e = module(IMP_CODE_35951A);
    // A byte copy of the record lets memcmp show that nothing at all was written.
    const ChanRecord before = e.records[0];
    CConfChanDlg dlg(e, clipboard_, 0, true, {});
    dlg.setPrompter(&prompter_);
    prompter_.shown.clear();
    auto* field = control<QLineEdit>(&dlg, c.id);
    field->setText(c.text);
    emit field->editingFinished();
    // Leaving a refused field must not touch the dialog's own record either.
    EXPECT_EQ(memcmp(&dlg.model().record(), &before, sizeof before), 0) << "stored on leaving";
    control<QPushButton>(&dlg, IDC_CH_OK)->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(prompter_.shown[0], c.message);
    // After the refused OK the module record keeps every byte.
    EXPECT_EQ(memcmp(&e.records[0], &before, sizeof before), 0);
  }
}

// Texts keep their bytes through OK without edits, bytes of an older file
// that are not UTF-8 included; an edited text is written in UTF-8.
TEST_F(Dialogs, ChannelTextsKeepTheirBytesUnlessEdited) {
  ModuleEdit e = module(IMP_CODE_35951A);
  // Single bytes that are not UTF-8 go into three texts, so a pass through OK must keep their
  // bytes.
  dm_SetChanDescription(&e.records[0], "Ofen \xe4u\xdf\xe8re zone");
  memset(e.records[0].a.HighAlarmText, 0, sizeof e.records[0].a.HighAlarmText);
  strcpy(e.records[0].a.HighAlarmText, "zu hei\xdf");
  dm_SetChanUnits(&e.records[0], "\xb0" "C");
  const ChanRecord before = e.records[0];
  {
    // The first dialog closes with OK and no edits, before a second one opens.
    CConfChanDlg dlg(e, clipboard_, 0, true, {});
    dlg.setPrompter(&prompter_);
    control<QPushButton>(&dlg, IDC_CH_OK)->click();
    ASSERT_EQ(dlg.result(), QDialog::Accepted) << (prompter_.shown.empty() ? "" : prompter_.shown[0]);
  }
  EXPECT_STREQ(dm_GetChanDescription(&e.records[0]), dm_GetChanDescription(&before));
  EXPECT_EQ(memcmp(e.records[0].a.HighAlarmText, before.a.HighAlarmText, sizeof before.a.HighAlarmText), 0);
  EXPECT_STREQ(dm_GetChanUnits(&e.records[0]), "\xb0" "C");

  CConfChanDlg dlg(e, clipboard_, 0, true, {});
  dlg.setPrompter(&prompter_);
  // The edited description is written back as UTF-8, replacing the old single bytes.
  control<QLineEdit>(&dlg, IDC_CH_DESC)->setText(QString::fromUtf8("Ofen \xc3\xa4u\xc3\x9f"));
  control<QPushButton>(&dlg, IDC_CH_OK)->click();
  EXPECT_STREQ(dm_GetChanDescription(&e.records[0]), "Ofen \xc3\xa4u\xc3\x9f");
}

// Each dialog's Help button opens its own page.
TEST_F(Dialogs, HelpButtonsOpenTheDialogsPage) {
  std::vector<std::string> opened;
  // The help opener is replaced to record the opened page's file name instead of opening it.
  set_help_opener([&](const QUrl& url) {
    opened.push_back(QFileInfo(url.toLocalFile()).fileName().toStdString());
    return true;
  });
  ModuleEdit e = module(IMP_CODE_35951A);
  CConfChanDlg channel(e, clipboard_, 0, true, {});
  CModuleDialog module_dlg(e, clipboard_, true);
  CConvLaw law;
  CImpDoc doc{DocumentContext{}};
  CDModsDlg network(nullptr, doc, prompter_, {});
  for (QWidget* dlg : std::initializer_list<QWidget*>{&channel, &module_dlg, &law, &network}) {
    // 57670 is the Help button in all four dialogs.
    auto* help = control<QPushButton>(dlg, 57670);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isEnabled());
    help->click();
  }
  // A harmless opener is left behind, so this lambda's reference to opened does not outlive it.
  set_help_opener([](const QUrl&) { return true; });
  EXPECT_EQ(opened, (std::vector<std::string>{"channel_dialog.html", "module_dialog.html", "conversion_law.html",
                                              "network_modules.html"}));
}

TEST_F(Dialogs, ModuleConfiguresAChannelAndKeepsItOnOk) {
  ModuleEdit inactive = module(IMP_CODE_NONE);
  CModuleDialog none(inactive, clipboard_, true);
  none.setPrompter(&prompter_);
  // A channel of an inactive module cannot be configured; the message is compared on its first 56
  // characters only.
  none.OnConfigureChannel();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].substr(0, 56), "Error - Can Not Configure A Channel For An Inactive Modu");

  ModuleEdit e = module(IMP_CODE_35951A);
  set_chan_enabled(e.records[3], false);
  CModuleDialog dlg(e, clipboard_, true);
  dlg.SelectChannel(3);
  // on_channel_dialog gets the channel dialog before it runs; the zero-delay timer fires inside
  // the dialog's own event loop, so accept or reject ends it.
  dlg.on_channel_dialog = [](CConfChanDlg& chan) {
    EXPECT_EQ(chan.windowTitle(), "CONFIGURE ANALOG INPUT CHANNEL - AI24");
    // Opened enabled in the copy: the stored tag shows.
    EXPECT_EQ(control<QLineEdit>(&chan, 208)->text(), "TI-124");
    control<QLineEdit>(&chan, 208)->setText("TI-999");
    control<QLineEdit>(&chan, 1051)->setText("2.5");
    QTimer::singleShot(0, &chan, [&chan] { chan.accept(); });
  };
  dlg.OnConfigureChannel();
  // OK writes the copy back: the new tag, the channel enabled, the tree's tag column and the
  // selection all follow.
  EXPECT_STREQ(dm_GetChanTag(&dlg.moduleEdit().records[3]), "TI-999");
  EXPECT_TRUE(dm_ChanIsEnabled(dlg.moduleEdit().records[3]));
  EXPECT_EQ(control<QTreeWidget>(&dlg, 1000)->topLevelItem(3)->text(1), "TI-999");
  EXPECT_EQ(dlg.SelectedChannel(), 3);
  // Cancel keeps nothing.
  dlg.on_channel_dialog = [](CConfChanDlg& chan) {
    control<QLineEdit>(&chan, 208)->setText("LOST");
    QTimer::singleShot(0, &chan, [&chan] { chan.reject(); });
  };
  // Reject drops the copy, so "LOST" never reaches the record.
  dlg.OnConfigureChannel();
  EXPECT_STREQ(dm_GetChanTag(&dlg.moduleEdit().records[3]), "TI-999");
}

TEST_F(Dialogs, ChannelLimitWarningsAndShownMaximum) {
  ModuleEdit e = module(IMP_CODE_35951A);
  // With the two laws given, the list (216) holds three items.
  CConfChanDlg dlg(e, clipboard_, 0, true, {"PT1", "KTC"});
  dlg.setPrompter(&prompter_);
  EXPECT_EQ(control<QLineEdit>(&dlg, 290)->text(), "100");
  EXPECT_EQ(control<QComboBox>(&dlg, 216)->count(), 3);
  EXPECT_FALSE(control<QLineEdit>(&dlg, 246)->isEnabled());
  // 244 and 256 enable the alarm limits, and 1025 and 1023 the warnings; the limit fields are
  // disabled until their boxes are checked.
  control<QCheckBox>(&dlg, 244)->click();
  control<QCheckBox>(&dlg, 256)->click();
  EXPECT_TRUE(control<QLineEdit>(&dlg, 246)->isEnabled());
  EXPECT_FALSE(control<QLineEdit>(&dlg, 1027)->isEnabled());
  control<QCheckBox>(&dlg, 1025)->click();
  control<QCheckBox>(&dlg, 1023)->click();
  // Low alarm 10 over high 5 are crossed, so both alarms are switched off and the warning checks
  // are skipped, which gives one message.
  control<QLineEdit>(&dlg, 246)->setText("10");
  control<QLineEdit>(&dlg, 258)->setText("5");
  control<QLineEdit>(&dlg, 1027)->setText("20");  // would give warning 49
  control<QLineEdit>(&dlg, 1024)->setText("1");
  control<QLineEdit>(&dlg, 251)->setText("1.5");
  // Leaving a delay or a hysteresis amount stores it at once.
  control<QLineEdit>(&dlg, 1029)->setText("12");
  // A delay is stored in the record as soon as its field is left.
  emit control<QLineEdit>(&dlg, 1029)->editingFinished();
  EXPECT_EQ(e.records[0].a.LowAlarmDelay, 12);
  emit control<QLineEdit>(&dlg, 251)->editingFinished();
  // A low hysteresis of 1.5 is stored as the deadband 10 + 1.5 = 11.5.
  EXPECT_FLOAT_EQ(e.records[0].a.LowAlarmDeadband, e.records[0].a.LowAlarmLimit + 1.5f);
  // Id 1 is OK; the limit warning is shown but still accepts the dialog.
  control<QPushButton>(&dlg, 1)->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0], "Warning - Low Alarm Limit >= High Alarm Limit");
  const ChanRecordAnalog& a = e.records[0].a;
  EXPECT_FALSE(a.Flags & (DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE));
  EXPECT_TRUE(a.Flags & DM_AF_LOW_WARNING_ENABLE);
  EXPECT_FLOAT_EQ(a.LowAlarmLimit, 10);
  EXPECT_FLOAT_EQ(a.LowAlarmDeadband, 11.5f);
  EXPECT_FLOAT_EQ(a.MaximumUnits, 100);
  // The box follows the flag that the check turned off.
  EXPECT_FALSE(control<QCheckBox>(&dlg, 244)->isChecked());

  // Viewing only: the fields are off and OK changes nothing.
  ModuleEdit v = module(IMP_CODE_35951A);
  v.records[0].a.Flags |= DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE;
  v.records[0].a.LowAlarmLimit = 10;
  const ChanRecord before = v.records[0];
  // Opened for viewing: the tag, the enable box and Copy (281) are off, and OK leaves every byte
  // as it was.
  CConfChanDlg view(v, clipboard_, 0, false, {});
  EXPECT_FALSE(control<QLineEdit>(&view, 208)->isEnabled());
  EXPECT_FALSE(control<QCheckBox>(&view, 206)->isEnabled());
  EXPECT_FALSE(control<QPushButton>(&view, 281)->isEnabled());
  control<QPushButton>(&view, 1)->click();
  EXPECT_EQ(view.result(), QDialog::Accepted);
  EXPECT_EQ(memcmp(&before, &v.records[0], sizeof before), 0);
}

TEST_F(Dialogs, ChannelModesTypesAndPaste) {
  // A 35952B offers Digital Output on channel 30 only.
  ModuleEdit b = module(IMP_CODE_35952B, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  CConfChanDlg ch30(b, clipboard_, 29, true, {});
  EXPECT_GE(control<QComboBox>(&ch30, 212)->findText("Digital Output"), 0);
  CConfChanDlg ch10(b, clipboard_, 9, true, {});
  EXPECT_EQ(control<QComboBox>(&ch10, 212)->findText("Digital Output"), -1);
  // A digital channel copied is not offered to an analog one.
  control<QPushButton>(&ch10, 281)->click();
  EXPECT_TRUE(clipboard_.filled);
  ModuleEdit a = module(IMP_CODE_35951A);
  CConfChanDlg analog(a, clipboard_, 0, true, {});
  EXPECT_FALSE(control<QPushButton>(&analog, 282)->isEnabled());

  // Event capture on a 35952A digital input: cleared, counter layout.
  ModuleEdit d = module(IMP_CODE_35952A, IMP_MODE_DIGITAL_INPUT, DM_CHAN_DI);
  d.records[2].d.AlarmPriority = 9;
  CConfChanDlg dlg(d, clipboard_, 2, true, {});
  // Shown first, so isVisible reports the layout and not just a hidden window.
  dlg.show();
  EXPECT_TRUE(control<QLineEdit>(&dlg, 268)->isVisible());
  auto* modes = control<QComboBox>(&dlg, 212);
  modes->setCurrentIndex(modes->findText("Event capture"));
  EXPECT_EQ(d.records[2].a.Type, DM_CHAN_CI);
  EXPECT_EQ(d.records[2].d.AlarmPriority, 0);
  EXPECT_EQ(chan_mode_code(d.records[2]), IMP_MODE_EVENT_CAPTURE);
  // Event capture hides 268, shows the range list as the edge choice, hides 227 and makes the
  // title a counter input.
  EXPECT_FALSE(control<QLineEdit>(&dlg, 268)->isVisible());
  EXPECT_TRUE(control<QComboBox>(&dlg, 219)->isVisible());
  EXPECT_EQ(control<QLabel>(&dlg, 218)->text(), "Edge:");
  EXPECT_FALSE(control<QCheckBox>(&dlg, 227)->isVisible());
  EXPECT_EQ(dlg.windowTitle(), "CONFIGURE COUNTER INPUT CHANNEL - AI23");
}

TEST_F(Dialogs, ChannelFieldsRefusedAndStepping) {
  ModuleEdit e = module(IMP_CODE_35951A);
  set_chan_enabled(e.records[1], false);
  CConfChanDlg dlg(e, clipboard_, 0, true, {});
  dlg.setPrompter(&prompter_);
  // 15 letters fill the tag, which holds 15 bytes.
  control<QLineEdit>(&dlg, 208)->setText("ABCDEFGHIJKLMNO");
  control<QLineEdit>(&dlg, 248)->setText("256");
  // A priority of 256 is beyond 0 to 255, so Next refuses to leave channel 0.
  control<QPushButton>(&dlg, 284)->click();  // Next: refused priority
  EXPECT_EQ(dlg.model().channel(), 0);
  control<QLineEdit>(&dlg, 248)->setText("255");
  control<QPushButton>(&dlg, 284)->click();
  EXPECT_EQ(dlg.model().channel(), 1);
  // Leaving by Next stores channel 0's fields.
  EXPECT_STREQ(dm_GetChanTag(&e.records[0]), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(e.records[0].a.LowAlarmPriority, 255);
  // The disabled channel shows SKIPPED and keeps its tag.
  EXPECT_EQ(control<QLineEdit>(&dlg, 208)->text(), "SKIPPED");
  EXPECT_FALSE(control<QLineEdit>(&dlg, 208)->isEnabled());
  // Stepping off the disabled channel keeps its stored tag; Previous (283) comes back and Enable
  // (206) shows the tag again.
  control<QPushButton>(&dlg, 284)->click();
  EXPECT_STREQ(dm_GetChanTag(&e.records[1]), "TI-122");
  control<QPushButton>(&dlg, 283)->click();
  control<QCheckBox>(&dlg, 206)->click();
  EXPECT_EQ(control<QLineEdit>(&dlg, 208)->text(), "TI-122");
  EXPECT_TRUE(dm_ChanIsEnabled(e.records[1]));

  // Auto Scale: without the scaling dialog it says so; with it the new
  // slope and offset reach the record and the fields.
  prompter_.shown.clear();
  // 227 enables scaling and 232 is Auto Scale; with no auto_scale set, the button only shows the
  // message.
  control<QCheckBox>(&dlg, 227)->click();
  control<QPushButton>(&dlg, 232)->click();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0], "Automatic scaling is not available in this version of the program.");
  int given = 0;
  dlg.auto_scale = [&](QWidget*, const std::string& prefix, float* gain, float* offset, int channel) {
    given = channel;
    EXPECT_EQ(prefix, "AI");
    *gain = 2.5f;
    *offset = -4.0f;
    return true;
  };
  control<QPushButton>(&dlg, 232)->click();
  // The callback gets the prefix and the channel number 22 of position 1, and its gain and offset
  // reach the record and the offset field (231).
  EXPECT_EQ(given, 22);
  EXPECT_FLOAT_EQ(e.records[1].a.Gain, 2.5f);
  EXPECT_EQ(control<QLineEdit>(&dlg, 231)->text(), "-4");
}

// The texts' edits stop at the bytes their fields hold, never inside a
// letter: typed text beyond the limit is left out where it was put in.
TEST_F(Dialogs, ChannelTextsStopAtTheirBytesOnACharacterBoundary) {
  struct Case {
    int id;
    QString typed;
    QString kept;
  } cases[] = {
      {208, QString(8, QChar(0xC4)), QString(7, QChar(0xC4))},               // 8 x Ä = 16 bytes into 15
      {210, QString(40, 'a'), QString(32, 'a')},                            // description, 32
      {214, QString::fromUtf8("°C°C°C"), QString::fromUtf8("°C°C°")},       // units, 8
      {254, QString::fromUtf8("😀").repeated(9), QString::fromUtf8("😀").repeated(8)},  // 4-byte letters, 32
  };
  ModuleEdit e = module(IMP_CODE_35951A);
  CConfChanDlg dlg(e, clipboard_, 0, true, {});
  dlg.setPrompter(&prompter_);
  // Checking the low alarm enables its message field (254), so it can take text.
  control<QCheckBox>(&dlg, 244)->setChecked(true);  // the low alarm's message is editable
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto* edit = control<QLineEdit>(&dlg, c.id);
    edit->clear();
    // insert stands for typing, so the byte limit applies as it would to keys.
    edit->insert(c.typed);
    EXPECT_EQ(edit->text(), c.kept);
  }
  // A letter typed into the middle of a full tag is left out; the tail stays.
  auto* tag = control<QLineEdit>(&dlg, 208);
  // Seven Ä take 14 bytes and the B one more, which fills 15; a two-byte Ö typed in the middle
  // would make 17 and is left out whole.
  tag->setText(QString(7, QChar(0xC4)) + "B");  // 15 bytes
  tag->setCursorPosition(2);
  tag->insert(QString(QChar(0xD6)));
  EXPECT_EQ(tag->text(), QString(7, QChar(0xC4)) + "B");
  control<QPushButton>(&dlg, 1)->click();
  // OK with the cut texts gives no message, and the stored tag is the UTF-8 of what is shown.
  EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0];
  EXPECT_EQ(std::string(dm_GetChanTag(&e.records[0])), (QString(7, QChar(0xC4)) + "B").toUtf8().toStdString());
  EXPECT_EQ(std::string(dm_GetChanUnits(&e.records[0])), "°C°C°");
}

// A description from an older file in single bytes (not UTF-8) is shown
// whole and kept byte for byte when it is not edited.
TEST_F(Dialogs, AnOlderFilesTextPassesWholeUntilEdited) {
  ModuleEdit e = module(IMP_CODE_35951A);
  // Thirty-two bytes 0xC4 that are not UTF-8 show as 32 Ä and come back as the same 32 bytes.
  dm_SetChanDescription(&e.records[0], std::string(32, '\xC4').c_str());
  CConfChanDlg dlg(e, clipboard_, 0, true, {});
  dlg.setPrompter(&prompter_);
  EXPECT_EQ(control<QLineEdit>(&dlg, 210)->text(), QString(32, QChar(0xC4)));
  control<QPushButton>(&dlg, 1)->click();
  EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0];
  EXPECT_EQ(std::string(dm_GetChanDescription(&e.records[0])), std::string(32, '\xC4'));
}

TEST_F(Dialogs, LawDialogRefusesEmptyNamesAndNonNumbers) {
  CConvLaw dlg;
  dlg.setPrompter(&prompter_);
  // The title is checked as the dialog spells it.
  EXPECT_EQ(dlg.windowTitle(), "Callibration Law");
  dlg.accept();
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0], "The calibration polynomial must have a valid name.");
  control<QLineEdit>(&dlg, 1009)->setText("PT100");
  dlg.accept();
  // "PT100" is 5 bytes, beyond the name's 4.
  EXPECT_EQ(prompter_.shown.back(), "Please enter no more than 4 bytes (a letter outside ASCII takes two or more).");
  // A name the law store cannot read back.
  control<QLineEdit>(&dlg, 1009)->setText("P T");
  dlg.accept();
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(prompter_.shown.back(), "A law name is made of letters, digits and signs, without spaces.");
  control<QLineEdit>(&dlg, 1009)->setText("PT10");
  // 1008 and 1010 hold the coefficients e and f; each must be a finite number before OK is
  // accepted.
  control<QLineEdit>(&dlg, 1008)->setText("nan");
  dlg.accept();
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(prompter_.shown.back(), "Please enter a number.");
  control<QLineEdit>(&dlg, 1008)->setText("abc");
  dlg.accept();
  EXPECT_EQ(prompter_.shown.back(), "Please enter a number.");
  control<QLineEdit>(&dlg, 1008)->setText("0.00385");
  control<QLineEdit>(&dlg, 1010)->setText("-1.5e2");
  dlg.accept();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_STREQ(dlg.law().name, "PT10");
  EXPECT_DOUBLE_EQ(dlg.law().e, 0.00385);
  EXPECT_DOUBLE_EQ(dlg.law().f, -150);
}

TEST_F(Dialogs, LayoutsAndScreenshots) {
  // A 35951H/1J channel: the loop resistance group and the drive boxes
  // show for its first 18 channels only; the digital 19th has its layout.
  ModuleEdit hj = module(IMP_CODE_35951HJ, 330);
  clear_for_type(hj.records[18], DM_CHAN_DI);
  set_chan_enabled(hj.records[18], true);
  set_chan_mode_code(hj.records[18], IMP_MODE_DIGITAL_INPUT);
  dm_SetChanTag(&hj.records[18], "ZS-139");
  dm_SetChanDescription(&hj.records[18], "Kiln door closed");
  strcpy(hj.records[18].d.LowStateText, "OPEN");
  strcpy(hj.records[18].d.HighStateText, "CLOSED");
  hj.records[2].a.Flags |= DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_ALARM_DEADBAND_ENABLE | DM_AF_EVENT_ENABLE;
  hj.records[2].a.HighAlarmLimit = 850;
  hj.records[2].a.HighAlarmDeadband = 845;
  strcpy(hj.records[2].a.HighAlarmText, "KILN ZONE 3 OVER TEMPERATURE");
  hj.records[2].a.MaximumUnits = 1200;
  dm_SetChanUnits(&hj.records[2], "C");
  hj.address_index = 5;
  CConfChanDlg analog(hj, clipboard_, 2, true, {"PT1", "KTC"});
  analog.show();
  QApplication::processEvents();
  // Channel 2 is one of the first 18, so 307 and 300 show, 1033 stays hidden and 1051 is disabled.
  EXPECT_TRUE(control<QCheckBox>(&analog, 307)->isVisible());
  EXPECT_TRUE(control<QCheckBox>(&analog, 307)->isEnabled());
  EXPECT_TRUE(control<QCheckBox>(&analog, 300)->isVisible());
  EXPECT_FALSE(control<QComboBox>(&analog, 1033)->isVisible());
  EXPECT_FALSE(control<QLineEdit>(&analog, 1051)->isEnabled());
  CConfChanDlg digital(hj, clipboard_, 18, true, {});
  digital.show();
  QApplication::processEvents();
  // The digital channel shows 1032 and not 307, and 277 stays off while its alarm state is
  // DISABLED.
  EXPECT_TRUE(control<QComboBox>(&digital, 1032)->isVisible());
  EXPECT_FALSE(control<QCheckBox>(&digital, 307)->isVisible());
  EXPECT_FALSE(control<QLineEdit>(&digital, 277)->isEnabled());  // alarm state DISABLED

  ModuleEdit m = module(IMP_CODE_35951HJ, 330);
  m.continuous = true;
  m.rate_selection = 1;
  m.integration_time = 3;
  CModuleDialog module_dlg(m, clipboard_, true);
  module_dlg.show();
  CConvLaw law;
  ConversionLaw pt{};
  strcpy(pt.name, "PT1");
  pt.e = 2.3;
  pt.f = -240;
  law.setLaw(pt);
  law.show();
  QApplication::processEvents();
  // Nothing clipped: every dialog is at least as large as its layout asks.
  for (QWidget* w : std::initializer_list<QWidget*>{&analog, &digital, &module_dlg, &law}) {
    EXPECT_GE(w->width(), w->sizeHint().width());
    EXPECT_GE(w->height(), w->sizeHint().height());
  }
  // Pictures are saved only when the variable names a folder.
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    analog.grab().save(QString(out) + "/imp_cf_channel_analog.png");
    digital.grab().save(QString(out) + "/imp_cf_channel_digital.png");
    module_dlg.grab().save(QString(out) + "/imp_cf_module.png");
    law.grab().save(QString(out) + "/imp_cf_law.png");
  }
}

// The pictures are drawn with the DejaVu core fonts alone, whatever else
// is installed: the font set holds nothing else, and the program's text and
// fixed-pitch fonts resolve to them.
TEST_F(Dialogs, TheTestsDrawWithThePinnedFonts) {
  // Besides the fonts, Qt lists the generic names the set answers to.
  QStringList fonts;
  for (const QString& family : QFontDatabase::families())
    if (!QStringList{"Monospace", "Sans Serif", "Serif"}.contains(family)) fonts << family;
  fonts.sort();
  EXPECT_EQ(fonts.join(", ").toStdString(), "DejaVu Sans, DejaVu Sans Mono, DejaVu Serif");
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), "DejaVu Sans");
  EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family(), "DejaVu Sans Mono");
}

}  // namespace
