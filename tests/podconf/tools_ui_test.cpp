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

#include "command_ids.h"
#include "import_export_dlg.h"
#include "imp_app.h"
#include "main_frame.h"
#include "process.h"
#include "test_env.h"

// The font library keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

class ScriptedPrompter : public Prompter {
 public:
  void show(const Message& m) override { shown.push_back(m); }
  Answer ask(const Message& m, bool) override {
    asked.push_back(m);
    return yes;
  }
  std::vector<Message> shown, asked;
};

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
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "imp_cf";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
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

}  // namespace
