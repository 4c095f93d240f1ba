// The S-Net tools against the simulator: the "IMP Modules" dialog lists
// what impsim's plant holds (through the program's own link layer while the
// device is disabled, through the server's "SE" while it is enabled), Read
// adopts a module, Calibrate sends "CA%d" and shows the module's answer,
// and the interface identifier check reads impsim's identifier.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstring>

#include "offscreen_app.h"
#include "recording_prompter.h"
#include "advanced_form_view.h"
#include "auto_cal_dlg.h"
#include "calibrate_dlg.h"
#include "check_interface_dlg.h"
#include "command_ids.h"
#include "dm/config.h"
#include "dmods_dlg.h"
#include "field_world.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp_app.h"
#include "main_frame.h"
#include "process.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

constexpr const char* kDevcap = "IMP,1,Field pods,AI:200,,,,,ST:30\n";
constexpr const char* kModules =
    R"([{"address":1,"type":"35951A"},{"address":3,"type":"35952B"},)"
    R"({"address":7,"type":"35951B","calibration_result":"D"}])";

using ScriptedPrompter = podconf_test::RecordingPrompter;

// Runs `act` on the next modal dialog that opens (once).
void on_next_dialog(std::function<void(QDialog*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!modal) return;
    timer->stop();
    timer->deleteLater();
    act(modal);
  });
  timer->start();
}

std::vector<std::string> lines_of(CDModsDlg& dlg) {
  std::vector<std::string> out;
  for (int i = 0; i < dlg.list()->topLevelItemCount(); ++i)
    out.push_back(dlg.list()->topLevelItem(i)->data(1, Qt::UserRole).toString().toStdString());
  return out;
}

class SnetTools : public fieldtest::FieldWorld {
 protected:
  void SetUp() override {
    FieldWorld::SetUp();
    podconf_test::start_offscreen_app();
    start_sim(linktest::plant_with(kModules));
    fieldtest::DeviceSpec d("IMP_1", 200);
    d.settings = settings_for(0, 0, 500);  // USB interface, COM1
    d.module(1, IMP_CODE_35951A);
    d.module(3, IMP_CODE_35952B);
    ChanRecord& scaled = d.volts(1, 1);
    scaled.a.Flags |= DM_AF_SCALING_ENABLE;
    scaled.a.Gain = 2;
    scaled.a.Offset = 1;
    write_device(d);
    uint8_t save_outputs = 0, save_by_tag = 0;
    uint32_t save_rate = 10000;
    ASSERT_EQ(dm_WriteConfig(nullptr, (config_ + "/IMP_1").c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                             &save_outputs, &save_by_tag, &save_rate),
              0);
  }
  void TearDown() override {
    app_.reset();
    (void)!chdir("/");
    FieldWorld::TearDown();
  }
  // The program on the device, found through DEVCAP.TXT (no server runs).
  void start_program() {
    app_ = std::make_unique<CImpApp>(make_request_client_link());
    ASSERT_EQ(app_->InitInstance("/opt/imp_cf", {"1"}, false), CImpApp::started) << app_->failure_message().text;
    frame().setPrompter(&prompter_);
  }
  CMainFrame& frame() { return *app_->frame(); }
  CImpDoc& doc() { return *frame().document(); }
  std::unique_ptr<CImpApp> app_;
  ScriptedPrompter prompter_;
};

TEST_F(SnetTools, ModulesDialogListsReadsAndCalibratesOverTheLinkLayer) {
  ksptest::write_file(config_ + "/DEVCAP.TXT", kDevcap);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_FALSE(frame().status().enabled());
  CDModsDlg dlg(&frame(), doc(), prompter_, [this] { return frame().status(); });
  control("log clear");
  ASSERT_TRUE(dlg.Interrogate()) << (prompter_.shown.empty() ? "" : prompter_.shown[0].text);
  EXPECT_EQ(lines_of(dlg), (std::vector<std::string>{"35951A  NODE 001\t\t35951A  NODE 001",
                                                      "35952B  NODE 003\t\t35952B  NODE 003",
                                                      "35951B  NODE 007\t\tNODE 7   INACTIVE"}));
  EXPECT_TRUE(prompter_.shown.empty());
  bool asked_status = false;
  for (const auto& l : log_lines()) asked_status |= l == "0 7 ST";
  EXPECT_TRUE(asked_status);
  EXPECT_TRUE(dlg.findChild<QPushButton*>(widget_id(IDC_READ))->isEnabled());

  // Read: address 7 becomes a 35951B with its channels disabled.
  dlg.OnRead();
  EXPECT_TRUE(doc().modified);
  EXPECT_EQ(imp_module_word_code(doc().settings.ModuleWord[6]), IMP_CODE_35951B);
  EXPECT_EQ(doc().records[120].a.Type, DM_CHAN_AI);
  EXPECT_FALSE(dm_ChanIsEnabled(doc().records[120]));
  EXPECT_EQ(lines_of(dlg)[2], "35951B  NODE 007\t\t35951B  NODE 007");

  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    dlg.show();
    dlg.list()->setCurrentItem(dlg.list()->topLevelItem(2));
    QApplication::processEvents();
    dlg.grab().save(QString(out) + "/imp_cf_network_modules.png");
  }

  // Calibrate the 35951B at 7, range 6: "CA6" to address 7; impsim's
  // module answers 'D'.
  dlg.list()->setCurrentItem(dlg.list()->topLevelItem(2));
  control("log clear");
  on_next_dialog([&](QDialog* cal) {
    EXPECT_EQ(cal->findChild<QLineEdit*>(widget_id(IDC_CAL_TYPE))->text(), "35951B");
    EXPECT_EQ(cal->findChild<QLineEdit*>(widget_id(IDC_CAL_ADDRESS))->text(), "7");
    auto* range = cal->findChild<QComboBox*>(widget_id(IDC_CAL_RANGE));
    EXPECT_EQ(range->count(), 8);
    range->setCurrentIndex(5);
    static_cast<CCalibrate*>(cal)->OnCalibrate();
    cal->reject();
  });
  dlg.OnCalibrate();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, "Invalid range");
  std::vector<std::string> log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "0 7 CA6"), log.end());

  // A module that does not answer: the calibration is reported incomplete
  // with the link's error code.
  prompter_.shown.clear();
  control("fault 0 7 noreply 1");
  on_next_dialog([&](QDialog* cal) {
    static_cast<CCalibrate*>(cal)->OnCalibrate();
    cal->reject();
  });
  dlg.OnCalibrate();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text.rfind("Calibration incomplete\n ERROR : ", 0), 0u) << prompter_.shown[0].text;
  EXPECT_NE(prompter_.shown[0].text, "Calibration incomplete\n ERROR : 0");

  // The 35952B at 3 may not be calibrated.
  prompter_.shown.clear();
  dlg.list()->setCurrentItem(dlg.list()->topLevelItem(1));
  dlg.OnCalibrate();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, "IMP must be of type 35951A,\n35951C, 35952A");
}

TEST_F(SnetTools, InterfaceIdentifierCheckAndMismatchWarning) {
  ksptest::write_file(config_ + "/DEVCAP.TXT", kDevcap);
  ASSERT_NO_FATAL_FAILURE(start_program());
  frame().tabs()->setCurrentIndex(1);
  CAdvancedFormView* form = frame().tabs()->advanced();
  ASSERT_NE(form, nullptr);
  doc().modified = false;
  std::string shown;
  on_next_dialog([&](QDialog* check) {
    shown = check->findChild<QLabel*>(widget_id(IDC_CURRENT_ID))->text().toStdString();
    check->findChild<QPushButton*>(widget_id(IDC_USE_CURRENT_ID))->click();
    check->findChild<QCheckBox*>(widget_id(IDC_CHECK_IDS))->setChecked(true);
    check->accept();
  });
  form->OnCheckInterfaceId();
  EXPECT_EQ(shown, "SIM00001");
  EXPECT_STREQ(doc().settings.InterfaceId, "SIM00001");
  EXPECT_EQ(doc().settings.CheckInterfaceId, 1);
  EXPECT_TRUE(doc().modified);
  frame().tabs()->setCurrentIndex(0);

  // A configured identifier that differs: a warning, and the list still comes.
  strcpy(doc().settings.InterfaceId, "OTHER1");
  CDModsDlg dlg(&frame(), doc(), prompter_, [this] { return frame().status(); });
  ASSERT_TRUE(dlg.Interrogate());
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, "Connected Interface Id SIM00001 does not match Configured Interface Id OTHER1");
  EXPECT_EQ(lines_of(dlg).size(), 3u);
}

TEST_F(SnetTools, EnabledDeviceIsInterrogatedThroughTheServer) {
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    return frame().status().enabled();
  })) << server_log();
  // The S-Net belongs to the scanner: a port that is not there proves the
  // program does not open it.
  strcpy(doc().settings.PortName, "COM77");
  CDModsDlg dlg(&frame(), doc(), prompter_, [this] { return frame().status(); });
  ASSERT_TRUE(dlg.Interrogate()) << (prompter_.shown.empty() ? "" : prompter_.shown[0].text) << server_log();
  EXPECT_EQ(lines_of(dlg), (std::vector<std::string>{"35951A  NODE 001\t\t35951A  NODE 001",
                                                      "35952B  NODE 003\t\t35952B  NODE 003"}));
  EXPECT_FALSE(dlg.findChild<QPushButton*>(widget_id(IDC_READ))->isEnabled());
  // Read and Calibrate are refused while the device is enabled.
  dlg.OnRead();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text.rfind("Error - The Device Is Currently Enabled.\nError No : ", 0), 0u);
  EXPECT_EQ(imp_module_word_code(doc().settings.ModuleWord[6]), 0);
}

// The channel dialog's Auto Scale hook on a running device: channel 1 of
// the 35951A reads 4 V and is configured with gain 2 and offset 1, so the
// server publishes 9; the preview shows 4.00 and what 4/20 -> 0/100 makes
// of it.
TEST_F(SnetTools, AutomaticScalingPreviewAndResult) {
  control("signal 0 1 1 4");
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(watch("AI", [](const fieldtest::TableLook& t) { return t.valid(0) && t.values[0] > 8.9f; }))
      << server_log();
  float gain = 1, offset = 0;
  std::string measured, engineering;
  on_next_dialog([&](QDialog* dlg) {
    auto* cal = static_cast<CAutoCalDlg*>(dlg);
    cal->setPrompter(&prompter_);
    auto text = [&](int id) { return dlg->findChild<QLabel*>(widget_id(id))->text().toStdString(); };
    EXPECT_EQ(text(IDC_CURRENT_MEASURED), "    4.00");
    EXPECT_EQ(text(IDC_CURRENT_ENGINEERING), "    9.00");  // the configured scaling
    // Equal measured values: message 26 and nothing changes.
    dlg->findChild<QLineEdit*>(widget_id(IDC_MEASURED_LOW))->setText("4");
    dlg->findChild<QLineEdit*>(widget_id(IDC_MEASURED_HIGH))->setText("4");
    cal->OnApply();
    EXPECT_EQ(prompter_.shown.size(), 1u);
    EXPECT_EQ(text(IDC_CURRENT_ENGINEERING), "    9.00");
    dlg->findChild<QLineEdit*>(widget_id(IDC_MEASURED_HIGH))->setText("20");
    dlg->findChild<QLineEdit*>(widget_id(IDC_ENGINEERING_HIGH))->setText("100");
    cal->OnApply();
    measured = text(IDC_CURRENT_MEASURED);
    engineering = text(IDC_CURRENT_ENGINEERING);
    if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
      dlg->show();
      QApplication::processEvents();
      dlg->grab().save(QString(out) + "/imp_cf_auto_scaling.png");
    }
    cal->accept();
  });
  EXPECT_TRUE(auto_scale_channel(&frame(), "AI", &gain, &offset, 1));
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, imp_string(IDS_HIGH_MEASURED));
  EXPECT_EQ(measured, "    4.00");
  EXPECT_EQ(engineering, "    0.00");
  EXPECT_FLOAT_EQ(gain, 6.25f);
  EXPECT_FLOAT_EQ(offset, -25.0f);

  // A channel the server does not have: "Can't Get Channel", OK still
  // takes the entered points; Cancel changes nothing.
  on_next_dialog([&](QDialog* dlg) {
    EXPECT_EQ(dlg->findChild<QLabel*>(widget_id(IDC_CURRENT_MEASURED))->text(), "Can't Get Channel");
    dlg->findChild<QLineEdit*>(widget_id(IDC_MEASURED_HIGH))->setText("10");
    dlg->findChild<QLineEdit*>(widget_id(IDC_ENGINEERING_HIGH))->setText("5");
    dlg->accept();
  });
  EXPECT_TRUE(auto_scale_channel(&frame(), "ZZ", &gain, &offset, 1));
  EXPECT_FLOAT_EQ(gain, 0.5f);
  EXPECT_FLOAT_EQ(offset, 0.0f);
  on_next_dialog([](QDialog* dlg) { dlg->reject(); });
  EXPECT_FALSE(auto_scale_channel(&frame(), "AI", &gain, &offset, 1));
  EXPECT_FLOAT_EQ(gain, 0.5f);
}

}  // namespace
