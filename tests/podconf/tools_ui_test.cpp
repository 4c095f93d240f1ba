// The S-Net tools, calibration, automatic scaling, import, export and
// printing in the program's windows, headless (offscreen platform), on the
// example plant's device folder with no server host answering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <cstring>
#include <filesystem>

#include "offscreen_app.h"
#include "recording_prompter.h"
#include "command_ids.h"
#include "conf_print_dlg.h"
#include "import_export_dlg.h"
#include "imp_app.h"
#include "main_frame.h"
#include "process.h"
#include "test_env.h"

// The font library keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

using ScriptedPrompter = podconf_test::RecordingPrompter;

// Runs `act` on the next modal dialog that opens (once).
void on_next_dialog(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    timer->stop();
    timer->deleteLater();
    act(modal);
  });
  timer->start();
}

class ToolsWindow : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    podconf_test::start_offscreen_app();
    // The print library is found in KSP_BIN.
    setenv("KSP_BIN", KSP_BIN_DIR, 1);
    setlocale(LC_NUMERIC, "C");
    config_ = root_ + "/CURRENT_CONFIG";
    std::filesystem::create_directories(config_);
    std::filesystem::copy_file(std::string(KSP_SOURCE_DIR) + "/examples/config/DEVCAP.TXT", config_ + "/DEVCAP.TXT");
    pid_t p = ksptest::spawn(std::string(KSP_BIN_DIR) + "/make_example_config", {config_ + "/IMP_1"});
    ASSERT_EQ(ksptest::wait_exit(p, 30000), 0);
    app_ = std::make_unique<CImpApp>(make_request_client_link());
    ASSERT_EQ(app_->InitInstance("/opt/imp_cf", {"1"}, false), CImpApp::started) << app_->failure_message().text;
    frame().setPrompter(&prompter_);
  }
  void TearDown() override {
    app_.reset();
    (void)!chdir("/");
    Sandbox::TearDown();
  }
  CMainFrame& frame() { return *app_->frame(); }
  CImpDoc& doc() { return *frame().document(); }
  std::string config_;
  std::unique_ptr<CImpApp> app_;
  ScriptedPrompter prompter_;
};

TEST_F(ToolsWindow, ExportThenImportThroughTheOptionsDialog) {
  ASSERT_TRUE(frame().action(ID_EXPORT)->isEnabled());
  ASSERT_TRUE(frame().action(ID_IMPORT)->isEnabled());
  doc().records[4].a.Gain = 1.5f;
  dm_SetChanTag(&doc().records[4], "FLOW5");
  std::string file = path("export.csv");
  on_next_dialog([&](QWidget* dlg) {
    dlg->findChild<QLineEdit*>(widget_id(IDC_IE_FILE))->setText(QString::fromStdString(file));
    dlg->findChild<QComboBox*>(widget_id(IDC_IE_SEPARATOR))->setCurrentIndex(1);  // semicolon
    static_cast<QDialog*>(dlg)->accept();
  });
  frame().OnCommand(ID_EXPORT);
  EXPECT_FALSE(doc().busy);
  std::string text = ksptest::read_file(file);
  ASSERT_EQ(text.rfind("CHANNEL;TYPE;ENABLE;", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\r\nAI5;0;"), std::string::npos);
  EXPECT_NE(text.find(";     1.500;"), std::string::npos);
  ImportExportOptions& kept = frame().tabs()->moduleList()->exchangeOptions();
  EXPECT_STREQ(kept.separator, ";");
  EXPECT_STREQ(kept.line_end, "\r\n");
  EXPECT_EQ(kept.width, 10);

  std::vector<ChanRecord> exported = doc().records;
  doc().records[4].a.Gain = 7;
  dm_SetChanTag(&doc().records[4], "OTHER");
  doc().modified = false;
  on_next_dialog([&](QWidget* dlg) {
    // The options of the last use are shown again.
    EXPECT_EQ(dlg->findChild<QLineEdit*>(widget_id(IDC_IE_FILE))->text().toStdString(), file);
    static_cast<QDialog*>(dlg)->accept();
  });
  frame().OnCommand(ID_IMPORT);
  EXPECT_TRUE(doc().modified);
  EXPECT_TRUE(frame().action(ID_FILE_SAVE)->isEnabled());
  EXPECT_EQ(doc().records[4].a.Gain, 1.5f);
  EXPECT_STREQ(dm_GetChanTag(&doc().records[4]), "FLOW5");
  for (int i = 0; i < doc().channel_count; ++i)
    ASSERT_EQ(memcmp(&doc().records[static_cast<size_t>(i)], &exported[static_cast<size_t>(i)], sizeof(ChanRecord)), 0)
        << "channel " << i + 1;

  // Cancel runs nothing and leaves the document as it was.
  doc().modified = false;
  on_next_dialog([](QWidget* dlg) { static_cast<QDialog*>(dlg)->reject(); });
  frame().OnCommand(ID_IMPORT);
  EXPECT_FALSE(doc().modified);
}

// The text of a PDF (pdftotext), "" when it cannot be read.
std::string pdf_text(const std::string& pdf) {
  std::string txt = pdf + ".txt";
  pid_t p = ksptest::spawn("/usr/bin/pdftotext", {"-layout", pdf, txt});
  if (ksptest::wait_exit(p, 30000) != 0) return "";
  return ksptest::read_file(txt);
}

// Prints through the Print command's dialog to a PDF file.
void print_to_pdf(CMainFrame& frame, const std::string& pdf, bool channels_only, int from = 0, int to = 0) {
  on_next_dialog([&](QWidget* dlg) {
    auto* printers = dlg->findChild<QComboBox*>(widget_id(IDC_PRINT_PRINTER));
    printers->setCurrentIndex(printers->count() - 1);  // the PDF file
    dlg->findChild<QLineEdit*>(widget_id(IDC_PRINT_FILE))->setText(QString::fromStdString(pdf));
    dlg->findChild<QCheckBox*>(widget_id(IDC_PRINT_CHANNELS_ONLY))->setChecked(channels_only);
    if (from) {
      dlg->findChild<QSpinBox*>(widget_id(IDC_PRINT_FROM))->setValue(from);
      dlg->findChild<QSpinBox*>(widget_id(IDC_PRINT_TO))->setValue(to);
    }
    static_cast<QDialog*>(dlg)->accept();
  });
  frame.OnCommand(ID_PRINT);
}

TEST_F(ToolsWindow, PrintsTheWholeConfigurationToPdf) {
  ASSERT_TRUE(frame().printLibrary().loaded());
  ASSERT_TRUE(frame().action(ID_PRINT)->isEnabled());
  dm_SetChanTag(&doc().records[0], "TT-101");
  dm_SetChanDescription(&doc().records[0], "Reactor inlet temperature");
  std::string pdf = path("configuration.pdf");
  print_to_pdf(frame(), pdf, false);
  EXPECT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
  ASSERT_EQ(ksptest::read_file(pdf).substr(0, 5), "%PDF-");
  std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("IMP DEVICE CONFIGURATION"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("EXAMPLE PLANT"), std::string::npos);
  EXPECT_NE(text.find("MODULES"), std::string::npos);
  EXPECT_NE(text.find("TT-101"), std::string::npos);
  EXPECT_NE(text.find("Reactor inlet temperature"), std::string::npos);
  EXPECT_NE(text.find("AI1000"), std::string::npos);
  EXPECT_NE(text.find("Page 1 of "), std::string::npos);
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) std::filesystem::copy_file(pdf, std::string(out) + "/imp_cf_print.pdf",
                                                                                  std::filesystem::copy_options::overwrite_existing);

  // Channels only, channels 5 to 8.
  std::string part = path("channels.pdf");
  print_to_pdf(frame(), part, true, 5, 8);
  text = pdf_text(part);
  EXPECT_NE(text.find("CHANNELS 5 TO 8"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("AI8 "), std::string::npos);
  EXPECT_EQ(text.find("AI9 "), std::string::npos);
  EXPECT_EQ(text.find("MODULES"), std::string::npos);
}

TEST_F(ToolsWindow, PrintWithoutLibraryOrRoutineIsDisabled) {
  // A library without the print routines: message 44, Print disabled.
  ASSERT_TRUE(frame().printLibrary().LoadFrom(std::string(KSP_BIN_DIR) + "/imp_ex.so"));
  print_to_pdf(frame(), path("x.pdf"), false);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, "Could not find print routine in the DLL.\nCheck your device DLL version.");
  EXPECT_FALSE(frame().printFlag());
  frame().UpdateCommandStates();
  EXPECT_FALSE(frame().action(ID_PRINT)->isEnabled());
}

TEST_F(ToolsWindow, PrintWithoutTheLibraryNamesIt) {
  app_.reset();
  setenv("KSP_BIN", path("empty").c_str(), 1);
  app_ = std::make_unique<CImpApp>(make_request_client_link());
  ASSERT_EQ(app_->InitInstance("/opt/imp_cf", {"1"}, false), CImpApp::started);
  frame().setPrompter(&prompter_);
  EXPECT_FALSE(frame().printLibrary().loaded());
  frame().OnPrint();
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_EQ(prompter_.shown[0].text, "Cannot print, podconf.so not found.");
  frame().UpdateCommandStates();
  EXPECT_FALSE(frame().action(ID_PRINT)->isEnabled());
}

}  // namespace
