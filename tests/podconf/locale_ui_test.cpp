// One decimal separator in the whole program: a session started under
// LC_ALL=de_DE.UTF-8 shows and takes the comma in the law dialog and the
// law list, the channel and module dialogs, and in the export and import
// of the same session; a point is refused, never read as thousands. The
// locale is set before the application starts, as a user's session has it
// (Qt reads it once), so this is a program of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <cstring>
#include <filesystem>

#include "offscreen_app.h"
#include "recording_prompter.h"
#include "advanced_form_view.h"
#include "chan_words.h"
#include "channel_dialog_model.h"
#include "command_ids.h"
#include "conf_chan_dlg.h"
#include "conf_print_dlg.h"
#include "conv_law_dlg.h"
#include "imp/conversion_law.h"
#include "imp/module_type.h"
#include "imp_app.h"
#include "imp_tabbed_view.h"
#include "import_export_dlg.h"
#include "main_frame.h"
#include "module_dialog.h"
#include "process.h"
#include "test_env.h"

// The font library keeps caches for the life of the process; the C
// library keeps what a locale from LOCPATH loaded.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:__argz_add_sep\n"; }

namespace {

using namespace podconf;

// The German locale for the C library too (localedef into a private
// folder, LOCPATH), for machines that have none installed; Qt's numbers
// follow LC_ALL whether or not the C library has it.
class GermanSession : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string root = "/tmp/ksp-test-locales-" + std::to_string(getuid());
    const std::string made = root + "/de_DE.UTF-8";
    if (!std::filesystem::exists(made + "/LC_NUMERIC")) {
      std::error_code ignored;
      std::filesystem::create_directories(root, ignored);
      // Made under a name of this process, then renamed into place; a test
      // that made it first keeps its copy.
      const std::string temp = made + "." + std::to_string(getpid());
      if (system(("localedef -i de_DE -c -f UTF-8 " + temp + " >/dev/null 2>&1").c_str()) == 0)
        std::filesystem::rename(temp, made, ignored);
      std::filesystem::remove_all(temp, ignored);
    }
    setenv("LOCPATH", root.c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    podconf_test::start_offscreen_app();
  }
};
const auto* const kGerman = ::testing::AddGlobalTestEnvironment(new GermanSession);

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

template <typename W>
W* control(QWidget* in, int id) {
  return in->findChild<W*>(widget_id(id));
}

class CommaSession : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    setenv("KSP_BIN", KSP_BIN_DIR, 1);  // the print library
    ASSERT_EQ(QLocale().decimalPoint(), ",") << "the session's locale is " << QLocale().name().toStdString();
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
  podconf_test::RecordingPrompter prompter_;
};

// The law dialog takes "2,5" and refuses "2.5"; the law list shows the
// comma; the law dialog opened on a law shows it with the comma too.
TEST_F(CommaSession, LawDialogAndLawListUseTheComma) {
  frame().tabs()->setCurrentIndex(1);
  CAdvancedFormView* view = frame().tabs()->advanced();
  podconf_test::RecordingPrompter prompter;
  view->setPrompter(&prompter);
  auto* laws = control<QListWidget>(view, IDC_LAWS);
  const int before = laws->count();

  // A point: refused with the number message, the dialog stays open.
  on_next_dialog([&](QWidget* w) {
    auto* dlg = static_cast<CConvLaw*>(w);
    dlg->setPrompter(&prompter);
    control<QLineEdit>(dlg, 1009)->setText("PT9");
    control<QLineEdit>(dlg, 1010)->setText("2.5");
    dlg->accept();
    EXPECT_TRUE(dlg->isVisible());
    control<QLineEdit>(dlg, 1010)->setText("2,5");
    control<QLineEdit>(dlg, 1008)->setText("-0,00385");
    dlg->accept();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
  });
  control<QPushButton>(view, IDC_LAW_ADD)->click();
  ASSERT_FALSE(prompter.shown.empty());
  EXPECT_EQ(prompter.shown[0].text, "Please enter a number.");
  ASSERT_EQ(laws->count(), before + 1);
  ConversionLaw law{};
  ASSERT_EQ(find_conversion_law(".", "PT9", &law), 0);
  EXPECT_DOUBLE_EQ(law.f, 2.5);
  EXPECT_DOUBLE_EQ(law.e, -0.00385);
  const std::string line = laws->item(before)->data(Qt::UserRole).toString().toStdString();
  EXPECT_NE(line.find("\t2,50000"), std::string::npos) << line;
  EXPECT_NE(line.find("\t-0,00385"), std::string::npos) << line;
  EXPECT_EQ(line.find('.'), std::string::npos) << line;

  laws->setCurrentRow(before);
  QString shown;
  on_next_dialog([&](QWidget* w) {
    shown = control<QLineEdit>(w, 1010)->text();
    static_cast<QDialog*>(w)->reject();
  });
  view->OnLawEdit();
  EXPECT_EQ(shown, "2,5");
}

// The channel dialog shows the comma and takes "-100,5"; leaving the
// Minimum field stores it at once. A point is refused, in the module
// dialog's reference temperature too.
TEST_F(CommaSession, ChannelAndModuleDialogsUseTheComma) {
  ModuleEdit e;
  e.address_index = 1;
  e.address_count = 5;
  e.code = IMP_CODE_35951A;
  e.channel_prefix = "AI";
  e.fast_rate = 1000;
  e.slow_rate = 5000;
  for (ChanRecord& r : e.records) {
    r.a.Type = DM_CHAN_AI;
    set_chan_enabled(r, true);
    set_chan_mode_code(r, IMP_MODE_VOLTS);
    dm_SetChanTag(&r, "TI-1");
  }
  e.records[0].a.MaximumUnits = 1.5f;
  ChannelClipboard clipboard;
  {
    CConfChanDlg dlg(e, clipboard, 0, true, {});
    podconf_test::RecordingPrompter prompter;
    dlg.setPrompter(&prompter);
    EXPECT_EQ(control<QLineEdit>(&dlg, IDC_CH_MAXIMUM)->text(), "1,5");
    auto* minimum = control<QLineEdit>(&dlg, IDC_CH_MINIMUM);
    minimum->setText("-100,5");
    emit minimum->editingFinished();
    EXPECT_FLOAT_EQ(dlg.model().record().a.MinimumUnits, -100.5f) << "stored on leaving the field";
    EXPECT_TRUE(prompter.shown.empty());
    // "1.000" is neither one nor a thousand here.
    control<QLineEdit>(&dlg, IDC_CH_MAXIMUM)->setText("1.000");
    control<QPushButton>(&dlg, IDC_CH_OK)->click();
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0].text, "Please enter a number.");
    control<QLineEdit>(&dlg, IDC_CH_MAXIMUM)->setText("1000,25");
    control<QPushButton>(&dlg, IDC_CH_OK)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
  EXPECT_FLOAT_EQ(e.records[0].a.MinimumUnits, -100.5f);
  EXPECT_FLOAT_EQ(e.records[0].a.MaximumUnits, 1000.25f);

  // The module dialog's external reference temperature likewise.
  CModuleDialog module(e, clipboard, true);
  podconf_test::RecordingPrompter prompter;
  module.setPrompter(&prompter);
  control<QComboBox>(&module, 503)->setCurrentIndex(1);
  auto* temperature = control<QLineEdit>(&module, 506);
  temperature->setText("21.5");
  module.accept();
  EXPECT_NE(module.result(), QDialog::Accepted);
  ASSERT_FALSE(prompter.shown.empty());
  EXPECT_EQ(prompter.shown.back().text, "Please enter a number.");
  temperature->setText("21,5");
  module.accept();
  EXPECT_EQ(module.result(), QDialog::Accepted);
  EXPECT_EQ(imp_analogue_hw(&module.moduleEdit().records[3])->ExternalReference, 21.5f);
}

// Export and import in the same session write and read the comma that the
// dialogs take.
TEST_F(CommaSession, ExportAndImportUseTheSameComma) {
  doc().records[4].a.Gain = 1.5f;
  const std::string file = path("export.csv");
  on_next_dialog([&](QWidget* w) {
    control<QLineEdit>(w, IDC_IE_FILE)->setText(QString::fromStdString(file));
    static_cast<QDialog*>(w)->accept();
  });
  frame().OnCommand(ID_EXPORT);
  const std::string text = ksptest::read_file(file);
  EXPECT_NE(text.find(";     1,500;"), std::string::npos) << text.substr(0, 400);
  doc().records[4].a.Gain = 7;
  on_next_dialog([&](QWidget* w) { static_cast<QDialog*>(w)->accept(); });
  frame().OnCommand(ID_IMPORT);
  EXPECT_FLOAT_EQ(doc().records[4].a.Gain, 1.5f);
}

// The printout's reals have the comma too.
TEST_F(CommaSession, PrintoutUsesTheComma) {
  ASSERT_TRUE(frame().printLibrary().loaded());
  doc().records[0].a.MinimumUnits = -100.5f;
  const std::string pdf = path("configuration.pdf");
  on_next_dialog([&](QWidget* dlg) {
    auto* printers = control<QComboBox>(dlg, IDC_PRINT_PRINTER);
    printers->setCurrentIndex(printers->count() - 1);  // the PDF file
    control<QLineEdit>(dlg, IDC_PRINT_FILE)->setText(QString::fromStdString(pdf));
    control<QCheckBox>(dlg, IDC_PRINT_CHANNELS_ONLY)->setChecked(true);
    control<QSpinBox>(dlg, IDC_PRINT_FROM)->setValue(1);
    control<QSpinBox>(dlg, IDC_PRINT_TO)->setValue(2);
    static_cast<QDialog*>(dlg)->accept();
  });
  frame().OnCommand(ID_PRINT);
  const std::string txt = pdf + ".txt";
  ASSERT_EQ(ksptest::wait_exit(ksptest::spawn("/usr/bin/pdftotext", {"-layout", pdf, txt}), 30000), 0);
  const std::string text = ksptest::read_file(txt);
  EXPECT_NE(text.find("-100,500"), std::string::npos) << text.substr(0, 1200);
  EXPECT_EQ(text.find("-100.500"), std::string::npos);
}

}  // namespace
