// The configuration program's windows, headless (offscreen platform), on
// the example plant's real device folder with no server host answering (the
// request client falls back to DEVCAP.TXT; status requests fail): start-up
// and its failure messages, the module list, the advanced form's commit
// rules, save, change detection, the single-instance rule, the serial port
// list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>

#include <cstring>
#include <filesystem>
#include <set>

#include "offscreen_app.h"
#include "recording_prompter.h"
#include "command_ids.h"
#include "dm/config.h"
#include "dm/paths.h"
#include "dm/registry.h"
#include "imp/module_type.h"
#include "advanced_form_view.h"
#include "conv_law_dlg.h"
#include "goto_dlg.h"
#include "help.h"
#include "module_dialog.h"
#include "imp_app.h"
#include "main_frame.h"
#include "process.h"
#include "test_env.h"

// The font library keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

using ScriptedPrompter = podconf_test::RecordingPrompter;

class ProgramWindow : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    podconf_test::start_offscreen_app();
    config_ = root_ + "/CURRENT_CONFIG";
    std::filesystem::create_directories(config_);
    std::filesystem::copy_file(std::string(KSP_SOURCE_DIR) + "/examples/config/DEVCAP.TXT", config_ + "/DEVCAP.TXT");
    pid_t p = ksptest::spawn(std::string(KSP_BIN_DIR) + "/make_example_config", {config_ + "/IMP_1"});
    ASSERT_EQ(ksptest::wait_exit(p, 30000), 0);
  }
  void TearDown() override {
    app_.reset();
    (void)!chdir("/");
    Sandbox::TearDown();
  }
  CImpApp::Result start(const std::vector<std::string>& args = {"1"}, const std::string& program = "/opt/imp_cf") {
    app_ = std::make_unique<CImpApp>(make_request_client_link());
    return app_->InitInstance(program, args, false);
  }
  CMainFrame& frame() { return *app_->frame(); }
  CImpDoc& doc() { return *frame().document(); }
  template <typename W>
  W* control(int id) {
    return frame().findChild<W*>(widget_id(id));
  }
  std::string config_;
  std::unique_ptr<CImpApp> app_;
};

TEST_F(ProgramWindow, StartsOnTheExamplePlant) {
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  EXPECT_EQ(frame().windowTitle().toStdString(), std::string("Configure EXAMPLE PLANT - ") + dm_GetComputerName());
  EXPECT_EQ(doc().channel_count, 1000);
  EXPECT_EQ(doc().channel_prefix, "AI");
  // The 35951H/1J at address 9: its 19th and 20th channels are digital.
  EXPECT_EQ(doc().records[160].a.Type, DM_CHAN_AI);
  EXPECT_EQ(doc().records[178].a.Type, DM_CHAN_DI);
  EXPECT_EQ(doc().records[179].a.Type, DM_CHAN_DI);
  // Descriptions longer than 15 characters are kept whole.
  EXPECT_STREQ(dm_GetChanDescription(&doc().records[160]), "Kiln temperature");
  EXPECT_STREQ(dm_GetChanDescription(&doc().records[61]), "Flow meter count");
  EXPECT_TRUE(app_->startup().writable);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), config_ + "/IMP_1");

  CImpTabbedView* tabs = frame().tabs();
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0), "Module Configuration");
  EXPECT_EQ(tabs->tabText(1), "Advanced Configuration");
  auto* model = tabs->moduleList()->model();
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "Channel Range");
  EXPECT_EQ(model->index(0, 0).data().toString(), "AI1 - 20");
  EXPECT_EQ(tabs->moduleList()->SelectedRow(), 0);
  // The status request fails here: no status.
  EXPECT_EQ(frame().pane(ID_PANE_DEVICE_STATE)->text(), "System Disabled");
  EXPECT_EQ(frame().pane(ID_PANE_STATUS_TEXT)->text(), "Error - Not Installed On This Machine");
  EXPECT_FALSE(frame().action(ID_RECONFIGURE)->isEnabled());
  EXPECT_FALSE(frame().action(ID_FILE_SAVE)->isEnabled());
  EXPECT_EQ(frame().action(ID_ENABLE)->data().toInt(), 32772);
  EXPECT_EQ(frame().action(ID_ENABLE)->shortcut(), QKeySequence("Ctrl+N"));
  // View > Channel Monitor, with its mnemonic and key, as the README says.
  EXPECT_EQ(frame().action(ID_CHANNEL_MONITOR)->text(), "Channel &Monitor");
  EXPECT_EQ(frame().action(ID_CHANNEL_MONITOR)->shortcut(), QKeySequence("Ctrl+L"));
  bool under_view = false;
  for (QAction* menu : frame().menuBar()->actions())
    if (menu->text() == "&View" && menu->menu())
      under_view = menu->menu()->actions().contains(frame().action(ID_CHANNEL_MONITOR));
  EXPECT_TRUE(under_view);
  // No two commands share a key.
  std::set<QString> keys;
  for (QAction* a : frame().findChildren<QAction*>())
    if (!a->shortcut().isEmpty()) {
      EXPECT_TRUE(keys.insert(a->shortcut().toString()).second) << a->shortcut().toString().toStdString();
    }

}

// Help and version are printed without a window (no display here at all).
TEST_F(ProgramWindow, HelpAndVersionArePrintedWithoutAWindow) {
  struct Case {
    const char* program;
    const char* word;
    const char* printed;
    int exit_code;
  } cases[] = {{"imp_cf", "--help", "Usage: imp_cf [/S server] [/T] [device number]", 0},
               {"imp_cf", "-h", "--version", 0},
               {"imp_cf", "/?", "XDG_RUNTIME_DIR", 0},
               {"imp_cf", "--version", "imp_cf ", 0},
               {"vq_chanview", "--help", "Usage: vq_chanview [/S server] [--history-minutes N] [prefix]", 0},
               {"vq_chanview", "--help", "60 MB for the hour", 0},
               {"vq_chanview", "--version", "vq_chanview ", 0},
               {"vq_chanview", "--colour", "vq_chanview: unknown option --colour", 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.word);
    std::string out = path("out" + std::to_string(n++) + ".txt");
    unsetenv("QT_QPA_PLATFORM");
    pid_t p = ksptest::spawn(std::string(KSP_BIN_DIR) + "/" + c.program, {c.word, "1"}, out);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int status = ksptest::wait_exit(p, 30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << ksptest::read_file(out);
    EXPECT_NE(ksptest::read_file(out).find(c.printed), std::string::npos) << ksptest::read_file(out);
  }
}

TEST_F(ProgramWindow, StartUpFailuresAndTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string program;
    std::string message_start;
  } cases[] = {
      {{"7"}, "/opt/imp_cf", "Error - Device Not Found On Server : "},
      {{"/S", "PROVIDER=SQLOLEDB", "1"}, "/opt/imp_cf", "Error - Device Not Found On Server : PROVIDER=SQLOLEDB.\nError : 0."},
      {{"1"}, "/opt/imp_conf", "Error parsing device name.\nExpected format was <device>_cf.exe.\nActual Name was imp_conf."},
      {{"1"}, "/opt/toolongname_cf", "Error parsing device name."},
  };
  // KSP_DEVICES that does not list the device refuses its configuration.
  setenv("KSP_DEVICES", "OTHER PLANT;X", 1);
  EXPECT_EQ(start(), CImpApp::failed);
  EXPECT_EQ(app_->failure_message().text.rfind("Error - An unknown Kestrelpoint exception occurred", 0), 0u)
      << app_->failure_message().text;
  app_.reset();
  setenv("KSP_DEVICES", "other;example PLANT", 1);
  EXPECT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  app_.reset();
  unsetenv("KSP_DEVICES");
  // A device folder without its configuration file cannot be read.
  ASSERT_EQ(chdir("/"), 0);
  std::filesystem::rename(config_ + "/IMP_1/config", config_ + "/IMP_1/config.away");
  EXPECT_EQ(start(), CImpApp::failed);
  EXPECT_EQ(app_->failure_message().text.rfind("Error - An unknown Kestrelpoint exception occurred", 0), 0u)
      << app_->failure_message().text;
  app_.reset();
  std::filesystem::rename(config_ + "/IMP_1/config.away", config_ + "/IMP_1/config");
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.args, c.program), CImpApp::failed);
    EXPECT_EQ(app_->failure_message().text.rfind(c.message_start, 0), 0u) << app_->failure_message().text;
    EXPECT_EQ(app_->failure_message().icon, MessageIcon::error);
    app_.reset();
  }
  // A device without its folder; a device list that does not parse.
  ksptest::write_file(config_ + "/DEVCAP.TXT", "IMP,1,Example plant,AI:40\nIMP,2,Second,BA:40\n");
  EXPECT_EQ(start({"2"}), CImpApp::failed);
  EXPECT_EQ(app_->failure_message().text.rfind("Error - Could Not Connect To Configuration Directory : " + config_ +
                                                "/IMP_2.\nError : 2.", 0),
            0u)
      << app_->failure_message().text;
  app_.reset();
  ksptest::write_file(config_ + "/DEVCAP.TXT", "IMP,1,Example plant,AI:40\nIMP,1,Again,AI:40\n");
  EXPECT_EQ(start({"1"}), CImpApp::failed);
  EXPECT_NE(app_->failure_message().text.find("duplicate device name and number"), std::string::npos)
      << app_->failure_message().text;
}

TEST_F(ProgramWindow, SecondCopyForTheSameDeviceStopsQuietly) {
  ASSERT_EQ(start(), CImpApp::started);
  CImpApp second(make_request_client_link());
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(second.InitInstance("/opt/imp_cf", {"1"}, false), CImpApp::quiet);
}

TEST_F(ProgramWindow, AdvancedFormCommitsWhenTheTabIsLeft) {
  ASSERT_EQ(start(), CImpApp::started);
  CImpTabbedView* tabs = frame().tabs();
  tabs->setCurrentIndex(1);
  EXPECT_TRUE(doc().busy);
  auto set = [&](int id, const char* text) { control<QLineEdit>(id)->setText(text); };
  set(IDC_FAST_MIN, "0"); set(IDC_FAST_SEC, "1"); set(IDC_FAST_MS, "0");
  set(IDC_SLOW_MIN, "0"); set(IDC_SLOW_SEC, "2"); set(IDC_SLOW_MS, "500");
  set(IDC_LOOP_MIN, "0"); set(IDC_LOOP_SEC, "4"); set(IDC_LOOP_MS, "500");
  control<QComboBox>(IDC_SNET)->setCurrentIndex(2);
  tabs->setCurrentIndex(0);
  EXPECT_FALSE(doc().busy);
  EXPECT_EQ(+doc().settings.FastScanRate, 1000);
  EXPECT_EQ(+doc().settings.SlowScanRate, 2000);
  EXPECT_EQ(+doc().settings.LoopResistanceScanRate, 4000);
  EXPECT_EQ(+doc().settings.SnetNumber, 2);
  // Shown again on the next visit, 75 s as 1 min 15 s.
  doc().settings.SlowScanRate = 75000;
  tabs->setCurrentIndex(1);
  EXPECT_EQ(control<QLineEdit>(IDC_SLOW_MIN)->text(), "1");
  EXPECT_EQ(control<QLineEdit>(IDC_SLOW_SEC)->text(), "15");
}

// The host name keeps its bytes: a file from an older program with bytes
// that are not UTF-8 is saved without edits byte for byte; an edited host
// is written in UTF-8 and cut before a character that does not fit.
TEST_F(ProgramWindow, HostNameKeepsItsBytesAndIsCutOnACharacterBoundary) {
  const std::string folder = config_ + "/IMP_1";
  ImpDeviceSettings s{};
  ASSERT_EQ(dm_ReadConfig(folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  const char old_bytes[] = "gw-\xe4\xf6\xfc-\xff\x80\xc3z";
  memset(s.HostName, 0, sizeof s.HostName);
  memcpy(s.HostName, old_bytes, sizeof old_bytes - 1);
  s.InterfaceType = 2;
  ASSERT_EQ(dm_WriteConfig(nullptr, folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            0);
  ASSERT_EQ(start(), CImpApp::started);
  ScriptedPrompter prompter;
  frame().setPrompter(&prompter);
  CImpTabbedView* tabs = frame().tabs();
  tabs->setCurrentIndex(1);
  tabs->setCurrentIndex(0);
  EXPECT_EQ(std::string(doc().settings.HostName), old_bytes);
  ImpDeviceSettings saved{};
  doc().modified = true;
  frame().OnCommand(ID_FILE_SAVE);
  ASSERT_FALSE(doc().modified);
  ASSERT_EQ(dm_ReadConfig(folder.c_str(), &saved, sizeof saved, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr),
            0);
  EXPECT_EQ(memcmp(&saved, &s, sizeof s), 0) << saved.HostName;

  struct Case {
    const char* typed;   // UTF-8
    const char* stored;  // the 15 bytes at most that are kept
  } cases[] = {{"plant-gateway-\xc3\xa4\xc3\xb6\xc3\xbc", "plant-gateway-"},
               {"gw-\xc3\xa4\xc3\xb6\xc3\xbc", "gw-\xc3\xa4\xc3\xb6\xc3\xbc"},
               {"plant-gateway-17", "plant-gateway-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    tabs->setCurrentIndex(1);
    control<QLineEdit>(IDC_HOST)->setText(QString::fromUtf8(c.typed));
    tabs->setCurrentIndex(0);
    EXPECT_EQ(std::string(doc().settings.HostName, strnlen(doc().settings.HostName, sizeof doc().settings.HostName)),
              c.stored);
  }
}

// Hiding the tool bar and the status bar lasts into the next run.
TEST_F(ProgramWindow, ToolBarAndStatusBarVisibilityAreKept) {
  ASSERT_EQ(start(), CImpApp::started);
  auto* bar = frame().findChild<QToolBar*>("Standard");
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isHidden());
  frame().action(ID_VIEW_TOOLBAR)->trigger();
  frame().action(ID_VIEW_STATUS_BAR)->trigger();
  EXPECT_TRUE(bar->isHidden());
  EXPECT_TRUE(frame().statusBar()->isHidden());
  frame().close();
  app_.reset();
  (void)!chdir("/");

  ASSERT_EQ(start(), CImpApp::started);
  bar = frame().findChild<QToolBar*>("Standard");
  EXPECT_TRUE(bar->isHidden());
  EXPECT_TRUE(frame().statusBar()->isHidden());
  EXPECT_FALSE(frame().action(ID_VIEW_TOOLBAR)->isChecked());
  EXPECT_FALSE(frame().action(ID_VIEW_STATUS_BAR)->isChecked());
  // Shown again, and so in the run after.
  frame().action(ID_VIEW_TOOLBAR)->trigger();
  frame().action(ID_VIEW_STATUS_BAR)->trigger();
  frame().close();
  app_.reset();
  (void)!chdir("/");
  ASSERT_EQ(start(), CImpApp::started);
  EXPECT_FALSE(frame().findChild<QToolBar*>("Standard")->isHidden());
  EXPECT_FALSE(frame().statusBar()->isHidden());
  EXPECT_TRUE(frame().action(ID_VIEW_TOOLBAR)->isChecked());
}

// F1 opens the page of the window or dialog it is pressed in (the main
// window's follows its tab); Help > Index and the tool bar's help open
// pages too; every page the contents name is there.
TEST_F(ProgramWindow, HelpPagesOpenForTheActiveWindowAndDialog) {
  ASSERT_EQ(start(), CImpApp::started);
  std::vector<std::string> opened;
  set_help_opener([&](const QUrl& url) {
    opened.push_back(QFileInfo(url.toLocalFile()).fileName().toStdString());
    EXPECT_TRUE(QFileInfo(url.toLocalFile()).isFile()) << url.toLocalFile().toStdString();
    return true;
  });
  auto press = [](QWidget* w, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_F1, mods);
    QApplication::sendEvent(w, &key);
  };
  CImpTabbedView* tabs = frame().tabs();
  press(tabs->moduleList());
  tabs->setCurrentIndex(1);
  press(control<QLineEdit>(IDC_FAST_MS), Qt::ShiftModifier);
  tabs->setCurrentIndex(0);
  EXPECT_TRUE(frame().action(ID_HELP_INDEX)->isEnabled());
  frame().action(ID_HELP_INDEX)->trigger();
  frame().action(ID_CONTEXT_HELP)->trigger();
  // In a modal dialog.
  QTimer::singleShot(0, [&] {
    auto* dlg = dynamic_cast<CGotoDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    press(dlg->findChild<QLineEdit*>(widget_id(301)));
    dlg->reject();
  });
  frame().OnCommand(ID_GOTO_CHANNEL);
  EXPECT_EQ(opened, (std::vector<std::string>{"module_list.html", "advanced.html", "index.html", "module_list.html",
                                              "goto.html"}));

  // Every page the contents link to exists, and each links back.
  QDir folder(help_folder());
  QString index = QString::fromStdString(ksptest::read_file(folder.filePath("index.html").toStdString()));
  int links = 0;
  for (qsizetype at = index.indexOf("href=\""); at >= 0; at = index.indexOf("href=\"", at + 1)) {
    QString page = index.mid(at + 6, index.indexOf('"', at + 6) - at - 6);
    SCOPED_TRACE(page.toStdString());
    ASSERT_TRUE(folder.exists(page));
    EXPECT_NE(ksptest::read_file(folder.filePath(page).toStdString()).find("href=\"index.html\""), std::string::npos);
    ++links;
  }
  EXPECT_GE(links, 12);

  set_help_opener([](const QUrl&) { return true; });
}

// The pages are shown in the program's own help window, without a web
// browser: the contents beside the page, links and Back; F1 in a modal
// dialog shows its page in a window that takes input while it is open.
TEST_F(ProgramWindow, HelpIsShownInTheProgramsOwnWindow) {
  ASSERT_EQ(start(), CImpApp::started);
  set_help_opener({});
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);  // no browser, no opener program to find
  frame().show();
  ScriptedPrompter prompter;
  frame().setPrompter(&prompter);
  frame().action(ID_HELP_INDEX)->trigger();
  EXPECT_TRUE(prompter.shown.empty()) << prompter.shown[0].text;
  auto* help = frame().findChild<QWidget*>("HelpWindow");
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->isVisible());
  auto* browser = help->findChild<QTextBrowser*>("HelpBrowser");
  auto* contents = help->findChild<QListWidget*>("HelpContents");
  ASSERT_NE(browser, nullptr);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(browser->source().fileName(), "index.html");
  EXPECT_TRUE(browser->toPlainText().contains("IMP Configuration help"));
  EXPECT_GE(contents->count(), 13);  // the contents page and every page it names
  // A page from the contents, then Back.
  QListWidgetItem* channels = contents->findItems("Channel configuration", Qt::MatchExactly).value(0);
  ASSERT_NE(channels, nullptr);
  emit contents->itemClicked(channels);
  EXPECT_EQ(browser->source().fileName(), "channel_dialog.html");
  EXPECT_FALSE(browser->toPlainText().isEmpty());
  // The window's title names the page once.
  EXPECT_EQ(help->windowTitle(), "IMP Configuration Help - Channel configuration");
  auto* back = help->findChild<QPushButton*>("HelpBack");
  ASSERT_TRUE(back->isEnabled());
  back->click();
  EXPECT_EQ(browser->source().fileName(), "index.html");
  EXPECT_EQ(help->windowTitle(), "IMP Configuration Help - Contents");
  // F1 on the module list shows its page in the same window.
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QApplication::sendEvent(frame().tabs()->moduleList(), &f1);
  EXPECT_EQ(frame().findChildren<QWidget*>("HelpWindow").size(), 1);
  EXPECT_EQ(browser->source().fileName(), "module_list.html");
  EXPECT_EQ(contents->currentItem()->text(), "Module Configuration");
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    emit contents->itemClicked(channels);
    help->resize(1000, 720);
    QApplication::processEvents();
    EXPECT_TRUE(help->grab().save(QString(out) + "/imp_cf_help.png"));
  }
  // In a modal dialog: its page, in a window of its own that it owns.
  QTimer::singleShot(0, [&] {
    auto* dlg = dynamic_cast<CGotoDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    QApplication::sendEvent(dlg->findChild<QLineEdit*>(widget_id(301)), &f1);
    auto* own = dlg->findChild<QWidget*>("HelpWindow");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->isVisible());
    EXPECT_EQ(own->findChild<QTextBrowser*>("HelpBrowser")->source().fileName(), "goto.html");
    dlg->reject();
  });
  frame().OnCommand(ID_GOTO_CHANNEL);
  EXPECT_TRUE(prompter.shown.empty()) << prompter.shown[0].text;
  frame().hide();
  setenv("PATH", path.c_str(), 1);
}

// F6 and Shift+F6 go to the next and previous tab; Shift+F10 opens the
// module list's context menu.
TEST_F(ProgramWindow, PaneKeysAndTheKeyboardContextMenu) {
  ASSERT_EQ(start(), CImpApp::started);
  CImpTabbedView* tabs = frame().tabs();
  EXPECT_EQ(frame().action(ID_NEXT_PANE)->shortcut(), QKeySequence(Qt::Key_F6));
  EXPECT_EQ(frame().action(ID_PREV_PANE)->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F6));
  EXPECT_EQ(frame().action(ID_HELP)->shortcut(), QKeySequence(Qt::Key_F1));
  frame().action(ID_NEXT_PANE)->trigger();
  EXPECT_EQ(tabs->currentIndex(), 1);
  frame().action(ID_NEXT_PANE)->trigger();
  EXPECT_EQ(tabs->currentIndex(), 0);
  frame().action(ID_PREV_PANE)->trigger();
  EXPECT_EQ(tabs->currentIndex(), 1);
  frame().action(ID_PREV_PANE)->trigger();
  EXPECT_EQ(tabs->currentIndex(), 0);

  QStringList items;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) items << a->text();
    menu->close();
  });
  QKeyEvent key(QEvent::KeyPress, Qt::Key_F10, Qt::ShiftModifier);
  QApplication::sendEvent(tabs->moduleList(), &key);
  EXPECT_EQ(items, (QStringList{"&Copy", "&Paste", "Configure &Module", "&Network Modules"}));
}

// A bad entry is said once when the user leaves its edit by switching tabs
// (leaving the edit and leaving the tab both check it); changed and bad
// again, it is said again.
TEST_F(ProgramWindow, ABadEntryIsSaidOnceOnATabSwitch) {
  ASSERT_EQ(start(), CImpApp::started);
  ScriptedPrompter prompter;
  frame().setPrompter(&prompter);
  CImpTabbedView* tabs = frame().tabs();
  tabs->setCurrentIndex(1);
  auto* ms = control<QLineEdit>(IDC_FAST_MS);
  ms->setText("70000");
  emit ms->editingFinished();
  tabs->setCurrentIndex(0);
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].text, "Please enter an integer between 0 and 65535.");
  tabs->setCurrentIndex(1);
  ms->setText("80000");
  tabs->setCurrentIndex(0);
  EXPECT_EQ(prompter.shown.size(), 2u);
}

TEST_F(ProgramWindow, SaveThenAnotherWriterAsksToReload) {
  ASSERT_EQ(start(), CImpApp::started);
  ScriptedPrompter prompter(Prompter::yes);
  frame().setPrompter(&prompter);
  // Typed into the form and saved while it is shown: the save commits it.
  frame().tabs()->setCurrentIndex(1);
  control<QLineEdit>(IDC_FAST_SEC)->setText("0");
  control<QLineEdit>(IDC_FAST_MS)->setText("700");
  doc().modified = true;
  frame().OnCommand(ID_FILE_SAVE);
  frame().tabs()->setCurrentIndex(0);
  EXPECT_FALSE(doc().modified);
  frame().OnTimer();
  EXPECT_TRUE(prompter.asked.empty());  // our own save asks nothing

  ImpDeviceSettings s{};
  ASSERT_EQ(dm_ReadConfig(".", &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.FastScanRate, 700);
  s.FastScanRate = 900;
  ASSERT_EQ(dm_WriteConfig(nullptr, ".", &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  frame().OnTimer();
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, "The Imp configuration has been written to by another user.\nDo you wish to "
                                    "reload the changed configuration ?");
  EXPECT_EQ(+doc().settings.FastScanRate, 900);
  // The fresh views work on the fresh document.
  QApplication::processEvents();
  frame().tabs()->setCurrentIndex(1);
  EXPECT_EQ(control<QLineEdit>(IDC_FAST_MS)->text(), "900");
  frame().tabs()->setCurrentIndex(0);
  frame().OnTimer();
  EXPECT_EQ(prompter.asked.size(), 1u);
}

// A refused entry stops Save and the Save of Exit: the files keep what they
// held, the window stays, the refusal is said once and the focus is on the
// entry as it was typed, whichever tab was shown.
TEST_F(ProgramWindow, ARefusedEntryStopsSaveAndExit) {
  struct Case {
    const char* name;
    int command;
    bool from_module_tab;  // the tab was left after typing
  } cases[] = {{"save", ID_FILE_SAVE, false}, {"exit", ID_EXIT, false}, {"save from the module tab", ID_FILE_SAVE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(start(), CImpApp::started);
    ScriptedPrompter prompter(Prompter::yes);  // Yes to "Save changes?"
    frame().setPrompter(&prompter);
    frame().show();
    auto stored_slow = [] {
      ImpDeviceSettings s{};
      EXPECT_EQ(dm_ReadConfig(".", &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
      return s.SlowScanRate;
    };
    const int32_t before = stored_slow();
    CImpTabbedView* tabs = frame().tabs();
    doc().settings.SlowScanRate = before + 1000;  // a change that a save would write
    doc().modified = true;
    tabs->setCurrentIndex(1);
    auto* minutes = control<QLineEdit>(IDC_FAST_MIN);
    minutes->setText("x");
    size_t said_before = 0;
    if (c.from_module_tab) {
      tabs->setCurrentIndex(0);
      said_before = 1;
    }
    frame().OnCommand(c.command);
    QApplication::processEvents();
    ASSERT_EQ(prompter.shown.size(), said_before + 1);
    EXPECT_EQ(prompter.shown.back().text, "Please enter an integer.");
    EXPECT_EQ(stored_slow(), before);
    EXPECT_TRUE(doc().modified);
    EXPECT_TRUE(frame().isVisible());
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(minutes->text(), "x");
    EXPECT_EQ(frame().focusWidget(), minutes);
    // Corrected, the save goes through.
    minutes->setText("0");
    frame().OnCommand(ID_FILE_SAVE);
    EXPECT_FALSE(doc().modified);
    EXPECT_EQ(stored_slow(), before + 1000);
    frame().hide();
    app_.reset();
    (void)!chdir("/");
  }
}

// After a save the form shows the periods as stored: 0 min 2 s 1000 ms is
// 3 s.
TEST_F(ProgramWindow, SavedPeriodsAreShownNormalised) {
  ASSERT_EQ(start(), CImpApp::started);
  ScriptedPrompter prompter;
  frame().setPrompter(&prompter);
  frame().tabs()->setCurrentIndex(1);
  control<QLineEdit>(IDC_FAST_MIN)->setText("0");
  control<QLineEdit>(IDC_FAST_SEC)->setText("2");
  control<QLineEdit>(IDC_FAST_MS)->setText("1000");
  doc().modified = true;
  frame().OnCommand(ID_FILE_SAVE);
  EXPECT_TRUE(prompter.shown.empty()) << prompter.shown[0].text;
  EXPECT_EQ(+doc().settings.FastScanRate, 3000);
  EXPECT_EQ(control<QLineEdit>(IDC_FAST_MIN)->text(), "0");
  EXPECT_EQ(control<QLineEdit>(IDC_FAST_SEC)->text(), "3");
  EXPECT_EQ(control<QLineEdit>(IDC_FAST_MS)->text(), "0");
}

TEST_F(ProgramWindow, PasteOverAConfiguredModuleAsks) {
  ASSERT_EQ(start(), CImpApp::started);
  ScriptedPrompter prompter(Prompter::no);
  frame().setPrompter(&prompter);
  CModuleListView* list = frame().tabs()->moduleList();
  list->SelectRow(0);
  frame().OnCommand(ID_COPY);
  list->SelectRow(1);
  uint32_t before = doc().settings.ModuleWord[1];
  frame().OnCommand(ID_PASTE);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].caption,
            "Paste " + std::string(imp_module_type((doc().settings.ModuleWord[0] >> 1) & 0x3F).model) + " IMP Module");
  EXPECT_EQ(+doc().settings.ModuleWord[1], before);
  EXPECT_FALSE(doc().modified);
}

TEST_F(ProgramWindow, RegisteredSerialPortAppearsInTheList) {
  ASSERT_EQ(start(), CImpApp::started);
  frame().tabs()->setCurrentIndex(1);
  auto* ports = control<QComboBox>(IDC_PORT);
  EXPECT_EQ(ports->findText("COM9"), -1);
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VCP9", "COM9"), 0);
  EXPECT_TRUE(ksptest::eventually([&] {
    frame().tabs()->advanced()->OnTimer();
    return ports->findText("COM9") >= 0;
  }, 5000));
}

TEST_F(ProgramWindow, ModuleDialogRoundTripThroughTheSeam) {
  ASSERT_EQ(start(), CImpApp::started);
  CModuleListView* list = frame().tabs()->moduleList();
  bool busy_while_open = false;
  // A dialog that makes address 12 a fast 35951A and renames its channel 1.
  list->setModuleDialog([&](QWidget*, ModuleEdit& edit) {
    busy_while_open = doc().busy;
    edit.code = IMP_CODE_35951A;
    edit.rate_selection = 1;
    strcpy(edit.records[0].a.Tag1, "NEW");
    return true;
  });
  list->SelectRow(10);
  ASSERT_EQ(list->SelectedAddress(), 11);  // index 11: rows 0..9 hold 11 addresses (a 35952B takes two)
  frame().OnCommand(ID_CONFIGURE_MODULE);
  EXPECT_TRUE(busy_while_open);
  EXPECT_FALSE(doc().busy);
  EXPECT_TRUE(doc().modified);
  EXPECT_STREQ(doc().records[220].a.Tag1, "NEW");
  EXPECT_EQ(list->model()->index(10, 1).data().toString(), "35951A");
  EXPECT_EQ(list->model()->index(10, 4).data().toString(), "FAST (1000 ms)");
  EXPECT_EQ(list->SelectedRow(), 10);
}

TEST_F(ProgramWindow, AdvancedFormWritableRuleAndScanTime) {
  ASSERT_EQ(start(), CImpApp::started);
  doc().settings.InterfaceType = 0;  // USB
  doc().save_outputs = 1;
  StatusSnapshot status;
  CAdvancedFormView view(doc(), false, [&] { return status; }, {});
  view.InitialUpdate();
  view.show();
  for (int id : {IDC_AUTO_ENABLE, IDC_CONTINUOUS, IDC_FAST_MIN, IDC_LOOP_MS, IDC_TEMPERATURE, IDC_USB,
                 IDC_INTEGRATION, IDC_LAWS, IDC_SAVE_OUTPUTS})
    EXPECT_FALSE(view.control(id)->isEnabled()) << id;
  EXPECT_TRUE(view.control(IDC_PORT)->isEnabled());
  EXPECT_TRUE(view.control(IDC_PORT)->isVisible());
  EXPECT_FALSE(view.control(IDC_BY_TAG)->isVisible());  // not writable: no save-output controls
  EXPECT_FALSE(view.control(IDC_SAVE_MIN)->isVisible());
  EXPECT_FALSE(view.control(IDC_CHECK_ID)->isEnabled());

  auto* label = static_cast<QLabel*>(view.control(IDC_SCAN_TIME));
  status.result = 1;
  status.record.enabled = 1;
  status.record.running = 1;
  status.record.scan_time = 250;
  view.OnTimer();
  EXPECT_EQ(label->text(), "ACHIEVED SCAN TIME : 250 (ms)");
  status = StatusSnapshot{};
  view.OnTimer();
  EXPECT_EQ(label->text(), " ");
}

TEST_F(ProgramWindow, GoToChannelOpensTheOwningModule) {
  ASSERT_EQ(start(), CImpApp::started);
  CModuleListView* list = frame().tabs()->moduleList();
  int opened = -1;
  list->setModuleDialog([&](QWidget*, ModuleEdit& edit) {
    opened = edit.address_index;
    return false;
  });
  // The go-to dialog gets channel 125 (the 35952B's second address, 7) and OK.
  QTimer::singleShot(0, [] {
    auto* dlg = dynamic_cast<CGotoDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    // The proposed "1" is selected: typing replaces it.
    EXPECT_EQ(dlg->findChild<QLineEdit*>(widget_id(301))->selectedText(), "1");
    dlg->findChild<QLineEdit*>(widget_id(301))->setText("125");
    dlg->accept();
  });
  frame().OnCommand(ID_GOTO_CHANNEL);
  EXPECT_EQ(opened, 5);  // the 35952B's row, address 6
  EXPECT_EQ(list->SelectedRow(), 5);
  EXPECT_FALSE(doc().modified);
}

TEST_F(ProgramWindow, ModuleDialogOpensFromTheListAndItsOkReachesTheDocument) {
  ASSERT_EQ(start(), CImpApp::started);
  CModuleListView* list = frame().tabs()->moduleList();
  list->SelectRow(0);
  QTimer::singleShot(0, [] {
    auto* dlg = dynamic_cast<CModuleDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    auto* types = dlg->findChild<QComboBox*>(widget_id(501));
    types->setCurrentIndex(types->findText("INACTIVE"));
    dlg->accept();
  });
  frame().OnCommand(ID_CONFIGURE_MODULE);
  EXPECT_EQ(list->model()->index(0, 1).data().toString(), "INACTIVE");
  EXPECT_EQ(imp_module_type((doc().settings.ModuleWord[0] >> 1) & 0x3F).code, IMP_CODE_NONE);
  for (int k = 0; k < 20; ++k) EXPECT_FALSE(dm_ChanIsEnabled(doc().records[k])) << k;
  EXPECT_TRUE(doc().modified);
}

TEST_F(ProgramWindow, LawListAddEditDeleteThroughTheLawDialog) {
  setenv("LC_ALL", "C", 1);  // the list lines use the user's decimal separator
  ASSERT_EQ(start(), CImpApp::started);
  frame().tabs()->setCurrentIndex(1);
  CAdvancedFormView* view = frame().tabs()->advanced();
  ScriptedPrompter prompter(Prompter::no);
  view->setPrompter(&prompter);
  auto* laws = control<QListWidget>(IDC_LAWS);
  const int before = laws->count();
  // The dialog, when it opens, gets these texts and OK.
  auto answer = [](QString name, QString e) {
    QTimer::singleShot(0, [name, e] {
      auto* dlg = dynamic_cast<CConvLaw*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      dlg->findChild<QLineEdit*>(widget_id(1009))->setText(name);
      dlg->findChild<QLineEdit*>(widget_id(1008))->setText(e);
      dlg->accept();
    });
  };
  answer("RTD1", "0.00385");
  control<QPushButton>(IDC_LAW_ADD)->click();
  answer("RTD2", "2");
  control<QPushButton>(IDC_LAW_ADD)->click();
  ASSERT_EQ(laws->count(), before + 2);
  EXPECT_EQ(laws->item(before)->data(Qt::UserRole).toString().toStdString(),
            "RTD1    \t\t\t0.00000 \t0.00000 \t0.00000 \t0.00000 \t0.00385 \t0.00000 ");
  EXPECT_TRUE(doc().modified);

  // Renaming RTD1 onto RTD2, answered No: both stay, the list shows them.
  laws->setCurrentRow(before);
  answer("RTD2", "5");
  view->OnLawEdit();
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, "Conversion Law already exists\nDo you wish to overwite it?");
  ASSERT_EQ(laws->count(), before + 2);
  EXPECT_TRUE(laws->item(before)->text().startsWith("RTD1"));

  laws->setCurrentRow(before + 1);
  control<QPushButton>(IDC_LAW_DEL)->click();
  EXPECT_EQ(laws->count(), before + 1);
  ConversionLaw gone{};
  EXPECT_EQ(find_conversion_law(".", "RTD2", &gone), -1);
  laws->clearSelection();
  control<QPushButton>(IDC_LAW_DEL)->click();
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].text, "No law selected!");
}

}  // namespace
