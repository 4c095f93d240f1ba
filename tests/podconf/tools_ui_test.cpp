// The S-Net tools, calibration, automatic scaling, import, export and
// printing in the program's windows, headless (offscreen platform), on the
// example plant's device folder with no server host answering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QCheckBox>
#include <QComboBox>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QSpinBox>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <map>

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
  // Both alarm texts of an analog channel and every text of a digital one
  // print whole, 32 bytes included.
  auto set = [](char (&field)[32], const std::string& text) {
    memset(field, 0, sizeof field);
    memcpy(field, text.data(), std::min(text.size(), sizeof field));
  };
  set(doc().records[0].a.LowAlarmText, "Niveau zu niedrig ÄÖÜ °C");
  set(doc().records[0].a.HighAlarmText, "SUPPLY high");
  ChanRecord* digital = nullptr;
  for (ChanRecord& r : doc().records)
    if (dm_ChanIsDigital(r)) {
      digital = &r;
      break;
    }
  ASSERT_NE(digital, nullptr);
  set(digital->d.LowStateText, "PUMP-STOPPED");
  set(digital->d.HighStateText, "PUMP-RUNNING");
  set(digital->d.AlarmText, "PUMP-RUNS-DRY-CHECK-THE-INLET-32");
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
  for (const char* whole : {"Niveau", "niedrig", "ÄÖÜ", "°C", "SUPPLY", "PUMP-STOPPED", "PUMP-RUNNING",
                            "PUMP-RUNS-DRY-CHECK-THE-INLET-32"})
    EXPECT_NE(text.find(whole), std::string::npos) << whole;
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

// The user's locale for the program's numbers (Qt's default locale), put
// back at the end of the test.
class LocaleScope {
 public:
  explicit LocaleScope(const QLocale& locale) : saved_(QLocale()) { QLocale::setDefault(locale); }
  ~LocaleScope() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

const QLocale kCommaLocale(QLocale::German, QLocale::Germany);

// Fills the export or import dialog and presses OK; `after` sees the dialog
// (still open when the work refused to close it) and then it is cancelled
// when still open.
void run_exchange(CMainFrame& frame, int command, const std::string& file, int separator, int line_end,
                  std::function<void(QDialog*)> after = {}, int decimals = -1) {
  on_next_dialog([&, file, separator, line_end, decimals](QWidget* w) {
    auto* dlg = static_cast<QDialog*>(w);
    dlg->findChild<QLineEdit*>(widget_id(IDC_IE_FILE))->setText(QString::fromStdString(file));
    if (separator >= 0) dlg->findChild<QComboBox*>(widget_id(IDC_IE_SEPARATOR))->setCurrentIndex(separator);
    if (line_end >= 0) dlg->findChild<QComboBox*>(widget_id(IDC_IE_LINE_END))->setCurrentIndex(line_end);
    if (decimals >= 0) dlg->findChild<QSpinBox*>(widget_id(IDC_IE_DECIMALS))->setValue(decimals);
    dlg->accept();
    if (after) after(dlg);
    if (dlg->isVisible()) dlg->reject();
  });
  frame.OnCommand(command);
}

// Separator choices of the dialog: comma, semicolon, tab (with a point
// decimal); line ends: CR LF, LF, CR.
constexpr int kComma = 0, kSemicolon = 1;

// Only separators that a file can be read back with are offered: never the
// space (texts are padded with spaces), and not the comma where it is the
// decimal separator.
TEST_F(ToolsWindow, OnlySeparatorsThatCanBeReadBackAreOffered) {
  struct Case {
    QLocale locale;
    std::vector<QByteArray> offered;
    QByteArray first;
  } cases[] = {{QLocale::c(), {",", ";", "\t"}, ","}, {kCommaLocale, {";", "\t"}, ";"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    LocaleScope scope(c.locale);
    frame().tabs()->moduleList()->exchangeOptions() = ImportExportOptions{};
    for (int command : {ID_EXPORT, ID_IMPORT}) {
      on_next_dialog([&](QWidget* w) {
        auto* list = w->findChild<QComboBox*>(widget_id(IDC_IE_SEPARATOR));
        std::vector<QByteArray> offered;
        for (int i = 0; i < list->count(); ++i) offered.push_back(list->itemData(i).toByteArray());
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(list->currentData().toByteArray(), c.first);
        static_cast<QDialog*>(w)->reject();
      });
      frame().OnCommand(command);
    }
  }
}

TEST_F(ToolsWindow, ExportSaysWhatFailed) {

  // A path that cannot be written: said, and the dialog stays open.
  prompter_.shown.clear();
  std::string bad = path("missing/folder/out.csv");
  run_exchange(frame(), ID_EXPORT, bad, kComma, 0, [&](QDialog* dlg) {
    EXPECT_TRUE(dlg->isVisible());
    ASSERT_EQ(prompter_.shown.size(), 1u);
    EXPECT_NE(prompter_.shown[0].text.find("were not exported to " + bad), std::string::npos) << prompter_.shown[0].text;
    EXPECT_NE(prompter_.shown[0].text.find("No such file"), std::string::npos) << prompter_.shown[0].text;
  });
  // A file name of 139 characters but 269 bytes, more than the options
  // keep: said in bytes.
  std::string long_name = "/tmp/";
  for (int i = 0; i < 130; ++i) long_name += "\u00e4";
  prompter_.shown.clear();
  run_exchange(frame(), ID_EXPORT, long_name + ".csv", kComma, 0,
               [&](QDialog* dlg) {
                 EXPECT_TRUE(dlg->isVisible());
                 ASSERT_EQ(prompter_.shown.size(), 1u);
                 EXPECT_EQ(prompter_.shown[0].text,
                           "The file name is longer than 259 bytes (a letter outside ASCII takes two or more).");
               });
}

TEST_F(ToolsWindow, ImportReportsWhatItTookAndLeavesTheDocumentWhenNothingWasTaken) {
  std::string file = path("plant.csv");
  run_exchange(frame(), ID_EXPORT, file, kComma, 0);  // CR LF
  ASSERT_TRUE(std::filesystem::exists(file));
  std::vector<ChanRecord> before = doc().records;

  // The wrong separator or line end: nothing taken, said, not modified.
  struct Case {
    int separator, line_end;
    const char* said;
  } cases[] = {{kSemicolon, 0, "43 expected"},
               {kComma, 2, "lines end with CR LF, not with CR"},
               {kComma, 1, "lines end with CR LF, not with LF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    prompter_.shown.clear();
    doc().modified = false;
    run_exchange(frame(), ID_IMPORT, file, c.separator, c.line_end, [&](QDialog* dlg) {
      EXPECT_TRUE(dlg->isVisible());
      ASSERT_EQ(prompter_.shown.size(), 1u);
      EXPECT_NE(prompter_.shown[0].text.find(" 0 taken"), std::string::npos) << prompter_.shown[0].text;
      EXPECT_NE(prompter_.shown[0].text.find(c.said), std::string::npos) << prompter_.shown[0].text;
    });
    EXPECT_FALSE(doc().modified);
    EXPECT_FALSE(frame().action(ID_FILE_SAVE)->isEnabled());
  }

  // A file of numbers with a point, read where the numbers have a comma:
  // said once for the file, nothing taken.
  {
    std::string pointed = path("pointed.csv");
    run_exchange(frame(), ID_EXPORT, pointed, kSemicolon, 0);
    LocaleScope comma(kCommaLocale);
    prompter_.shown.clear();
    run_exchange(frame(), ID_IMPORT, pointed, 0 /* the semicolon comes first */, 0, [&](QDialog* dlg) {
      EXPECT_TRUE(dlg->isVisible());
      ASSERT_EQ(prompter_.shown.size(), 1u);
      const std::string& said = prompter_.shown[0].text;
      EXPECT_NE(said.find("numbers with \".\" where this computer expects \",\""), std::string::npos) << said;
      EXPECT_NE(said.find("0 skipped"), std::string::npos) << said;
    });
    EXPECT_FALSE(doc().modified);
  }

  // A file with a refused value, a line for no channel of the device and
  // a line too long: the rest is taken and each skip is said.
  std::string text = ksptest::read_file(file);
  size_t first_line = text.find("\r\nAI1,") + 2;
  std::string line1 = text.substr(first_line, text.find("\r\n", first_line) - first_line);
  std::string refused = line1;
  refused.replace(0, 4, "AI2,");
  size_t prio = 0;
  for (int i = 0; i < 19; ++i) prio = refused.find(',', prio) + 1;
  refused.replace(prio, refused.find(',', prio) - prio, "300");
  std::string bad_file = path("bad.csv");
  dm_SetChanTag(&doc().records[0], "CHANGED");
  ksptest::write_file(bad_file, line1 + "\r\n" + refused + "\r\nXX1,0\r\n" + "AI3,0," + std::string(3100, 'x') +
                                    "\r\n" + line1 + "\r\n");
  prompter_.shown.clear();
  doc().modified = false;
  run_exchange(frame(), ID_IMPORT, bad_file, kComma, 0, [&](QDialog* dlg) { EXPECT_FALSE(dlg->isVisible()); });
  EXPECT_TRUE(doc().modified);
  ASSERT_EQ(prompter_.shown.size(), 1u);
  const std::string& report = prompter_.shown[0].text;
  EXPECT_NE(report.find("3 lines read: 1 taken, 2 skipped."), std::string::npos) << report;
  EXPECT_NE(report.find("line 2: AI2: AL_PRIOR \"300\""), std::string::npos) << report;
  EXPECT_NE(report.find("line 3: \"XX1\""), std::string::npos) << report;
  EXPECT_NE(report.find("line 4 is longer than"), std::string::npos) << report;
  EXPECT_STREQ(dm_GetChanTag(&doc().records[0]), dm_GetChanTag(&before[0]));
  EXPECT_EQ(doc().records[1].a.LowAlarmPriority, before[1].a.LowAlarmPriority);

  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    QMessageBox box(QMessageBox::Warning, "Import Channel Configuration", QString::fromStdString(report),
                    QMessageBox::Ok, &frame());
    box.show();
    QApplication::processEvents();
    box.grab().save(QString(out) + "/imp_cf_import_report.png");
  }
}

// A long import shows its progress in a window named for the import, with
// a Cancel that takes nothing.
TEST_F(ToolsWindow, ALongImportCanBeCancelled) {
  std::string file = path("long.csv");
  run_exchange(frame(), ID_EXPORT, file, kComma, 0);
  std::string text = ksptest::read_file(file);
  ksptest::write_file(file, text + text + text);  // 3000 lines
  dm_SetChanTag(&doc().records[0], "CHANGED");  // differs from the file
  const std::vector<ChanRecord> changed = doc().records;
  QString title;
  bool had_cancel = false;
  frame().tabs()->moduleList()->setImportProgressWatcher([&](QProgressDialog* progress) {
    EXPECT_EQ(progress->objectName(), widget_id(IDC_IE_PROGRESS));
    title = progress->windowTitle();
    for (QPushButton* b : progress->findChildren<QPushButton*>())
      if (b->text() == "Cancel") {
        had_cancel = true;
        b->click();
      }
  });
  prompter_.shown.clear();
  doc().modified = false;
  run_exchange(frame(), ID_IMPORT, file, kComma, 0, [&](QDialog* dlg) { EXPECT_TRUE(dlg->isVisible()); });
  frame().tabs()->moduleList()->setImportProgressWatcher({});
  EXPECT_TRUE(had_cancel);
  EXPECT_EQ(title, "Import Channel Configuration");
  ASSERT_EQ(prompter_.shown.size(), 1u);
  EXPECT_NE(prompter_.shown[0].text.find("cancelled"), std::string::npos) << prompter_.shown[0].text;
  EXPECT_FALSE(doc().modified);
  EXPECT_EQ(memcmp(doc().records.data(), changed.data(), changed.size() * sizeof(ChanRecord)), 0);
}

// The channel files of the device folder, by name.
std::map<std::string, std::string> channel_files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const char* name : {"ai", "di", "ao", "do", "ci"})
    if (std::filesystem::exists(folder + "/" + name)) files[name] = ksptest::read_file(folder + "/" + name);
  return files;
}

// Every separator, line end and locale the dialog offers: the export read
// back into a fresh document and saved gives the same channel files, or
// the dialog refuses the choice and writes nothing.
TEST_F(ToolsWindow, ExportImportSaveRoundTripsEveryChoiceOrRefusesIt) {
  const std::vector<ChanRecord> fresh = doc().records;
  // Texts and values everywhere a line carries one.
  for (int i = 0; i < doc().channel_count; i += 7) {
    ChanRecord& r = doc().records[static_cast<size_t>(i)];
    std::string n = std::to_string(i + 1);
    dm_SetChanTag(&r, ("TAG-" + n).c_str());
    dm_SetChanDescription(&r, ("Line " + n + " flow main/side").c_str());
    if (dm_ChanIsDigital(r)) {
      r.d.AlarmPriority = static_cast<uint8_t>(i % 256);
      r.d.AlarmDelay = static_cast<uint16_t>(i * 61);
      memset(r.d.LowStateText, 0, sizeof r.d.LowStateText);  // the whole field, as the program writes texts
      snprintf(r.d.LowStateText, sizeof r.d.LowStateText, "closed %d", i);
    } else {
      dm_SetChanUnits(&r, i % 2 ? "m3/h" : "degC");
      r.a.Gain = static_cast<float>(i) / 8.0f;
      r.a.Offset = -static_cast<float>(i) * 1.25f;
      r.a.HighAlarmLimit = 1000.5f;
      r.a.LowWarningLimit = -0.125f;
      r.a.HighAlarmPriority = static_cast<uint8_t>(i % 256);
      r.a.LowAlarmDelay = static_cast<uint16_t>(i * 37);
      r.a.Flags ^= DM_AF_EVENT_ENABLE | DM_AF_REFERENCE_ENABLE;
      // Limits the channel dialog keeps (an import holds them to its checks).
      r.a.LowEventLimit = -5.5f;
      r.a.HighEventLimit = 5.5f;
      memset(r.a.HighAlarmText, 0, sizeof r.a.HighAlarmText);
      snprintf(r.a.HighAlarmText, sizeof r.a.HighAlarmText, "high %d", i);
    }
  }
  doc().modified = true;
  frame().OnCommand(ID_FILE_SAVE);
  ASSERT_FALSE(doc().modified);
  const std::string folder = config_ + "/IMP_1";
  const std::map<std::string, std::string> expected = channel_files(folder);
  ASSERT_FALSE(expected.empty());

  int round_trips = 0, refusals = 0;
  for (const QLocale& locale : {QLocale::c(), kCommaLocale}) {
    LocaleScope scope(locale);
    for (int separator = 0; separator < 4; ++separator) {
      for (int line_end = 0; line_end < 3; ++line_end) {
        SCOPED_TRACE(locale.name().toStdString() + " separator " + std::to_string(separator) + " line end " +
                     std::to_string(line_end));
        std::string file = path("rt-" + std::to_string(round_trips + refusals) + ".txt");
        prompter_.shown.clear();
        bool refused = false;
        run_exchange(
            frame(), ID_EXPORT, file, separator, line_end, [&](QDialog* dlg) { refused = dlg->isVisible(); }, 3);
        if (refused) {
          ++refusals;
          EXPECT_EQ(prompter_.shown.size(), 1u);
          EXPECT_FALSE(std::filesystem::exists(file));
          continue;
        }
        ASSERT_TRUE(prompter_.shown.empty()) << prompter_.shown[0].text;
        doc().records = fresh;
        run_exchange(frame(), ID_IMPORT, file, separator, line_end);
        ASSERT_EQ(prompter_.shown.size(), 1u);
        EXPECT_NE(prompter_.shown[0].text.find(" 0 skipped."), std::string::npos) << prompter_.shown[0].text;
        ASSERT_TRUE(doc().modified);
        frame().OnCommand(ID_FILE_SAVE);
        ASSERT_FALSE(doc().modified);
        // Every record byte for byte (the file's first 8 bytes are the time
        // of its save).
        std::map<std::string, std::string> saved = channel_files(folder);
        for (const auto& [name, bytes] : expected) {
          const std::string& got = saved[name];
          size_t at = 8;
          while (at < bytes.size() && at < got.size() && bytes[at] == got[at]) ++at;
          EXPECT_TRUE(at == bytes.size() && got.size() == bytes.size())
              << name << " differs at byte " << at << " (record " << (at - 8) / sizeof(ChanRecord) << ", offset "
              << (at - 8) % sizeof(ChanRecord) << ")";
        }
        ++round_trips;
      }
    }
  }
  // Space in both locales, the comma in the comma locale.
  EXPECT_EQ(refusals, 3 + 3 + 3);
  EXPECT_EQ(round_trips, 24 - refusals);
}

// The shortcut letters of a dialog's controls ("&x"), and the labels that
// would show a literal "&" (a mnemonic with no control to go to).
struct Mnemonics {
  std::map<QChar, QStringList> letters;
  QStringList literal;
};
Mnemonics mnemonics_of(QWidget* dlg) {
  Mnemonics m;
  auto take = [&](const QString& text) {
    for (qsizetype i = text.indexOf('&'); i >= 0 && i + 1 < text.size(); i = text.indexOf('&', i + 2)) {
      if (text[i + 1] == '&') continue;
      m.letters[text[i + 1].toLower()].push_back(text);
      break;
    }
  };
  for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(dlg)) take(b->text());
  for (QLabel* l : dlg->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(dlg) || !l->text().contains('&')) continue;
    if (l->buddy())
      take(l->text());
    else
      m.literal.push_back(l->text());
  }
  return m;
}

TEST_F(ToolsWindow, DialogLabelsShowNoAmpersandAndShortcutLettersAreUnique) {
  for (int command : {ID_PRINT, ID_EXPORT, ID_IMPORT}) {
    SCOPED_TRACE(command);
    on_next_dialog([&](QWidget* dlg) {
      Mnemonics m = mnemonics_of(dlg);
      EXPECT_TRUE(m.literal.isEmpty()) << m.literal.join(" | ").toStdString();
      for (const auto& [letter, texts] : m.letters)
        EXPECT_EQ(texts.size(), 1) << QString(letter).toStdString() << ": " << texts.join(" | ").toStdString();
      EXPECT_FALSE(m.letters.empty());
      static_cast<QDialog*>(dlg)->reject();
    });
    frame().OnCommand(command);
  }
}

// The words of a PDF's first page with their left edge and baseline
// (pdftotext -bbox).
struct PdfWord {
  std::string text;
  double x, y;
};
std::vector<PdfWord> pdf_words(const std::string& pdf) {
  std::string html = pdf + ".html";
  pid_t p = ksptest::spawn("/usr/bin/pdftotext", {"-bbox", "-f", "1", "-l", "1", pdf, html});
  std::vector<PdfWord> words;
  if (ksptest::wait_exit(p, 30000) != 0) return words;
  std::string text = ksptest::read_file(html);
  for (size_t at = text.find("<word "); at != std::string::npos; at = text.find("<word ", at + 1)) {
    auto attribute = [&](const char* name) {
      size_t a = text.find(std::string(name) + "=\"", at);
      return std::stod(text.substr(a + strlen(name) + 2));
    };
    size_t open = text.find('>', at) + 1;
    words.push_back({text.substr(open, text.find("</word>", open) - open), attribute("xMin"), attribute("yMax")});
  }
  return words;
}

// The modules table lines up its columns whatever the font's letter widths:
// each model and type starts where its heading starts.
TEST_F(ToolsWindow, PrintedModuleColumnsLineUp) {
  std::string pdf = path("columns.pdf");
  print_to_pdf(frame(), pdf, false);
  std::vector<PdfWord> words = pdf_words(pdf);
  ASSERT_FALSE(words.empty());
  auto heading = [&](const std::string& name) {
    for (const PdfWord& w : words)
      if (w.text == name) return w;
    ADD_FAILURE() << "no " << name;
    return PdfWord{};
  };
  const PdfWord module = heading("MODULE"), type = heading("TYPE");
  int rows = 0;
  for (const PdfWord& model : words) {
    if (model.text.rfind("3595", 0) != 0 || model.y <= module.y) continue;
    SCOPED_TRACE(model.text);
    EXPECT_NEAR(model.x, module.x, 0.5);
    bool typed = false;
    for (const PdfWord& w : words)
      if (std::abs(w.y - model.y) < 0.5 && (w.text == "ANALOG" || w.text == "DIGITAL")) {
        EXPECT_NEAR(w.x, type.x, 0.5) << w.text;
        typed = true;
        break;
      }
    EXPECT_TRUE(typed);
    ++rows;
  }
  EXPECT_EQ(rows, 9);  // the example plant's modules
  if (const char* out = getenv("PODCONF_SCREENSHOTS"))
    std::filesystem::copy_file(pdf, std::string(out) + "/imp_cf_print_columns.pdf",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
