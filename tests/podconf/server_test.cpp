// The configuration program against the real server host: kspd with its
// request service on the local socket, the imp_scan it starts and impsim
// serving the modules. Start-up through "IE", the status poller ("TE"), the
// control commands, saving through "WF", and a saved change that the
// scanner programs into the module after Reconfigure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPainter>
#include <QStatusBar>
#include <QTableWidget>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QLocalSocket>
#include <cstring>

#include "offscreen_app.h"
#include "recording_prompter.h"
#include "advanced_settings.h"
#include "chan_monitor.h"
#include "command_ids.h"
#include "dm/config.h"
#include "dm/paths.h"
#include "field_world.h"
#include "imp/conversion_law.h"
#include "imp/module_type.h"
#include "imp_app.h"
#include "main_frame.h"
#include "process.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace podconf;

constexpr const char* kDevcap = "IMP,1,Field pods,AI:40,,,,,ST:30\n";

using ScriptedPrompter = podconf_test::RecordingPrompter;

// The server world with the program's Qt application (offscreen).
class ServerWorld : public fieldtest::FieldWorld {
 protected:
  void SetUp() override {
    FieldWorld::SetUp();
    podconf_test::start_offscreen_app();
  }
  void TearDown() override {
    app_.reset();
    (void)!chdir("/");
    FieldWorld::TearDown();
  }
  CImpApp::Result start(const std::vector<std::string>& args = {"1"}) {
    app_ = std::make_unique<CImpApp>(make_request_client_link());
    return app_->InitInstance("/opt/imp_cf", args, false);
  }
  CMainFrame& frame() { return *app_->frame(); }
  bool logged(const std::string& line) {
    for (const auto& l : log_lines())
      if (l == line) return true;
    return false;
  }
  std::unique_ptr<CImpApp> app_;
};

class ProgramAndKspd : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}}])"));
    fieldtest::DeviceSpec d("IMP_1", 40);
    d.settings = settings_for(1, 0, 200);
    d.module(1, IMP_CODE_35951A);
    d.volts(1, 1);
    write_device(d);
    uint8_t save_outputs = 0, save_by_tag = 0;
    uint32_t save_rate = 10000;
    ASSERT_EQ(dm_WriteConfig(nullptr, (config_ + "/IMP_1").c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                             &save_outputs, &save_by_tag, &save_rate),
              0);
    start_server(kDevcap);
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  }
};

TEST_F(ProgramAndKspd, StartsThroughTheServerAndShowsItsStatus) {
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  EXPECT_EQ(frame().windowTitle().toStdString(), std::string("Configure FIELD PODS - ") + dm_GetComputerName());
  EXPECT_EQ(frame().document()->channel_count, 40);
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    return frame().pane(ID_PANE_DEVICE_STATE)->text() == "Enabled";
  })) << server_log();
  EXPECT_TRUE(frame().action(ID_RECONFIGURE)->isEnabled());
  EXPECT_TRUE(frame().action(ID_DISABLE)->isEnabled());
  EXPECT_FALSE(frame().action(ID_ENABLE)->isEnabled());

  // Enable while enabled: the server answers 0 and message 47 is shown.
  ScriptedPrompter prompter;
  frame().document()->Enable(prompter);
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].text.rfind("Error - Device Is Currently Enabled. Error : ", 0), 0u);

  // Disabled, the state pane follows.
  frame().setPrompter(&prompter);
  frame().OnCommand(ID_DISABLE);
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    return frame().pane(ID_PANE_DEVICE_STATE)->text() == "Disabled";
  })) << server_log();
  EXPECT_TRUE(frame().action(ID_ENABLE)->isEnabled());

  // A modified document may be reconfigured while disabled: it is saved
  // first (the question answered Yes), then the server answers 0.
  frame().OnTimer();
  frame().document()->modified = true;
  frame().OnTimer();
  EXPECT_TRUE(frame().action(ID_RECONFIGURE)->isEnabled());
  prompter.asked.clear();
  prompter.shown.clear();
  frame().OnCommand(ID_RECONFIGURE);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text.rfind("Save changes to the configuration of ", 0), 0u) << prompter.asked[0].text;
  EXPECT_FALSE(frame().document()->modified);
  ASSERT_EQ(prompter.shown.size(), 1u);
  EXPECT_EQ(prompter.shown[0].text.rfind("Error - Device Is Currently Disabled. Error : ", 0), 0u);
}

// The server keeps AutoEnable in the configuration file. After the
// program's own Disable and Enable that write is not another user's: no
// reload question, the form shows the new AutoEnable, and a save keeps it.
TEST_F(ProgramAndKspd, OwnDisableAndEnableAreNotAnotherUsersWrite) {
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  ScriptedPrompter prompter(Prompter::no);
  frame().setPrompter(&prompter);
  CImpDoc& doc = *frame().document();
  auto* box = frame().findChild<QCheckBox*>(widget_id(IDC_AUTO_ENABLE));
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    return frame().pane(ID_PANE_DEVICE_STATE)->text() == "Enabled";
  })) << server_log();
  frame().tabs()->setCurrentIndex(1);
  EXPECT_TRUE(box->isChecked());
  auto file_auto_enable = [] {
    uint8_t on = 9;
    EXPECT_EQ(dm_ReadConfig(".", nullptr, 0, nullptr, 0, nullptr, &on, nullptr, nullptr, nullptr), 0);
    return on;
  };
  struct Step {
    int command;
    uint8_t auto_enable;
    const char* state;
  } steps[] = {{ID_DISABLE, 0, "Disabled"}, {ID_ENABLE, 1, "Enabled"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    prompter.asked.clear();
    frame().OnCommand(step.command);
    ASSERT_EQ(file_auto_enable(), step.auto_enable) << server_log();
    ASSERT_TRUE(ksptest::eventually([&] {
      frame().OnTimer();
      return frame().pane(ID_PANE_DEVICE_STATE)->text() == step.state;
    })) << server_log();
    frame().OnTimer();
    EXPECT_TRUE(prompter.asked.empty()) << prompter.asked[0].text;
    EXPECT_EQ(doc.auto_enable, step.auto_enable);
    EXPECT_EQ(box->isChecked(), step.auto_enable != 0);
    // A save of another change keeps what the server wrote.
    doc.settings.SlowScanRate += 1000;
    doc.modified = true;
    frame().OnCommand(ID_FILE_SAVE);
    EXPECT_FALSE(doc.modified);
    EXPECT_EQ(file_auto_enable(), step.auto_enable);
  }
}

TEST_F(ProgramAndKspd, TheProgramRunsOncePerDeviceAndServer) {
  // The program itself, headless: the first copy runs; a second copy for
  // the same device ends at once and quietly; so does this process's start.
  pid_t first = ksptest::spawn(std::string(KSP_BIN_DIR) + "/imp_cf", {"1"}, path("imp_cf.log"));
  ASSERT_GT(first, 0);
  // It has won the instance once its socket answers.
  QString socket_name = instance_socket_name(std::string("imp1Conf") + dm_GetComputerName() + "Class");
  ASSERT_TRUE(ksptest::eventually([&] {
    QLocalSocket s;
    s.connectToServer(socket_name);
    return s.waitForConnected(200);
  }, 30000)) << ksptest::read_file(path("imp_cf.log"));
  CImpApp probe(make_request_client_link());
  EXPECT_EQ(probe.InitInstance("/opt/imp_cf", {"1"}, false), CImpApp::quiet) << probe.failure_message().text;
  (void)!chdir("/");
  pid_t second = ksptest::spawn(std::string(KSP_BIN_DIR) + "/imp_cf", {"1"}, path("imp_cf2.log"));
  int status = ksptest::wait_exit(second, 30000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ksptest::read_file(path("imp_cf2.log"));
  EXPECT_EQ(kill(first, 0), 0);
  kill(first, SIGTERM);
  ksptest::wait_exit(first, 10000);
}

TEST_F(ProgramAndKspd, DebugViewerAndChannelMonitorRun) {
  // The command lines the document uses; both keep running until closed.
  pid_t debug = ksptest::spawn(std::string(KSP_BIN_DIR) + "/vq_dbgview", {"device", "FIELD PODS"}, path("dbg.log"));
  pid_t monitor = ksptest::spawn(std::string(KSP_BIN_DIR) + "/vq_chanview",
                                 {"/S", dm_GetComputerName(), "AI"}, path("chan.log"));
  ASSERT_GT(debug, 0);
  ASSERT_GT(monitor, 0);
  EXPECT_EQ(ksptest::wait_exit(debug, 2000), -1) << ksptest::read_file(path("dbg.log"));  // still running
  EXPECT_EQ(ksptest::wait_exit(monitor, 500), -1) << ksptest::read_file(path("chan.log"));
  EXPECT_EQ(ksptest::read_file(path("dbg.log")).find("ERROR"), std::string::npos);
  EXPECT_EQ(ksptest::read_file(path("chan.log")).find("ERROR"), std::string::npos);
}

// The channel monitor outlives the server: while it is away the monitor
// says so (no rows from the removed tables), and once a new server has made
// its tables it shows the new scanner's live values, for a server stopped
// in order and for one killed (its tables left behind and made anew).
TEST_F(ProgramAndKspd, ChannelMonitorFollowsTheServerThroughItsRestarts) {
  chanview::ChannelMonitor monitor(dm_GetComputerName(), "AI");
  monitor.setTimed(false);
  QTableWidget* table = monitor.findChild<QTableWidget*>("Channels");
  QLabel* state = monitor.findChild<QLabel*>("DriverState");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(state, nullptr);
  // AI1 reads 2.5 V, marked valid.
  auto live = [&] {
    monitor.Refresh();
    return table->rowCount() >= 1 && table->item(0, 2)->text().startsWith("OK") &&
           std::abs(table->item(0, 3)->text().toFloat() - 2.5f) < 0.01f;
  };
  ASSERT_TRUE(ksptest::eventually(live, 30000)) << server_log();
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    stop_server(sig);
    if (sig == SIGTERM) {
      monitor.Refresh();
      EXPECT_EQ(state->text().toStdString(), "No table AI on this machine.");
      EXPECT_EQ(table->rowCount(), 0);
    }
    start_server(kDevcap);
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
    EXPECT_TRUE(ksptest::eventually(live, 30000)) << state->text().toStdString() << "\n" << server_log();
    EXPECT_EQ(state->text().toStdString(), "Driver status 0");
  }
}

TEST_F(ProgramAndKspd, DeviceUnknownToTheServer) {
  EXPECT_EQ(start({"5"}), CImpApp::failed);
  EXPECT_EQ(app_->failure_message().text.rfind(std::string("Error - Device Not Found On Server : ") +
                                                   dm_GetComputerName() + ".",
                                               0),
            0u)
      << app_->failure_message().text;
}

TEST_F(ProgramAndKspd, SavedChangeIsProgrammedAfterReconfigure) {
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    return frame().status().enabled();
  })) << server_log();
  ScriptedPrompter prompter;
  frame().setPrompter(&prompter);
  // Fahrenheit chosen on the advanced form, saved, reconfigured.
  frame().tabs()->setCurrentIndex(1);
  frame().findChild<QComboBox*>(widget_id(IDC_TEMPERATURE))->setCurrentIndex(1);
  frame().document()->modified = true;
  frame().tabs()->setCurrentIndex(0);
  control("log clear");
  frame().OnCommand(ID_FILE_SAVE);
  EXPECT_FALSE(frame().document()->modified);
  EXPECT_FALSE(logged("0 1 UN1"));
  frame().OnCommand(ID_RECONFIGURE);
  EXPECT_TRUE(prompter.shown.empty()) << prompter.shown[0].text;
  EXPECT_TRUE(ksptest::eventually([&] { return logged("0 1 UN1"); }, 30000)) << server_log();
}

TEST_F(ProgramAndKspd, NotWritableSavesTheSettingsBlockThroughTheServer) {
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;
  DocumentContext context = frame().document()->context();
  context.writable = false;
  CImpDoc doc(context);
  Message m;
  ASSERT_EQ(doc.Load(&m), 0) << m.text;
  doc.settings.SlowScanRate = 4400;
  doc.auto_enable = 0;  // not sent: only the block goes through the server
  doc.modified = true;
  ASSERT_EQ(doc.Save(&m), 0) << m.text << "\n" << server_log();
  EXPECT_FALSE(doc.modified);
  ImpDeviceSettings s{};
  uint8_t auto_enable = 0;
  ASSERT_EQ(dm_ReadConfig(".", &s, sizeof s, nullptr, 0, nullptr, &auto_enable, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.SlowScanRate, 4400);
  EXPECT_EQ(auto_enable, 1);
}

// The example plant as the demo runs it (examples/plant.json on the card,
// the device folder of make_example_config): the module list's rows, the
// achieved scan time, and the screenshots (PODCONF_SCREENSHOTS=<folder>).
class ExamplePlant : public ServerWorld {};

TEST_F(ExamplePlant, ModuleListAndScanTimeOnTheRunningPlant) {
  start_sim(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/plant.json"));
  pid_t p = ksptest::spawn(bin_dir() + "/make_example_config", {config_ + "/IMP_1", "card"});
  ASSERT_EQ(ksptest::wait_exit(p, 30000), 0);
  // Two calibration laws in the folder's store, as an engineer keeps them.
  ConversionLaw pt{}, tc{};
  pt.d = -5.775e-7;
  pt.e = 3.9083e-3;
  pt.f = 1.0;
  tc.e = 41.276;
  int replaced = 0, written = 0;
  ASSERT_EQ(save_conversion_law(config_ + "/IMP_1", "PT1", pt, nullptr, {}, &replaced, &written), 0);
  ASSERT_EQ(save_conversion_law(config_ + "/IMP_1", "TCK", tc, nullptr, {}, &replaced, &written), 0);
  start_server(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/config/DEVCAP.TXT"));
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_EQ(start(), CImpApp::started) << app_->failure_message().text;

  auto* model = frame().tabs()->moduleList()->model();
  auto cell = [&](int row, int column) { return model->index(row, column).data().toString().toStdString(); };
  EXPECT_EQ(cell(0, 0), "AI1 - 20");
  EXPECT_EQ(cell(1, 0), "AI21 - 30");  // a 35951B has 10 channels
  EXPECT_EQ(cell(1, 1), "35951B");
  // The 35952B at address 6 takes addresses 6 and 7 in one row.
  EXPECT_EQ(cell(5, 0), "AI101 - 132");
  EXPECT_EQ(cell(5, 2), "DIGITAL INPUT");
  EXPECT_EQ(cell(6, 3), "08");
  EXPECT_EQ(cell(6, 0), "AI141 - 160");
  EXPECT_EQ(model->rowCount(), 49);

  frame().tabs()->setCurrentIndex(1);
  auto* scan_time = frame().findChild<QLabel*>(widget_id(IDC_SCAN_TIME));
  ASSERT_TRUE(ksptest::eventually([&] {
    frame().OnTimer();
    frame().tabs()->advanced()->OnTimer();
    // The first status may come before the first scan has been timed.
    return scan_time->text().startsWith("ACHIEVED SCAN TIME : ") && !scan_time->text().endsWith(" 0 (ms)");
  }, 30000)) << server_log();
  EXPECT_EQ(frame().pane(ID_PANE_DEVICE_STATE)->text(), "Enabled");
  auto* laws = frame().findChild<QListWidget*>(widget_id(IDC_LAWS));
  ASSERT_EQ(laws->count(), 2);
  EXPECT_EQ(laws->item(0)->data(Qt::UserRole).toString().left(10), "PT1     \t\t");

  // The README's pictures of the two tabs: made with PODCONF_SCREENSHOTS,
  // otherwise compared with what the build draws, so that they cannot go
  // stale unnoticed. What changes from run to run (the status bar, the
  // achieved scan time) is left out of the comparison.
  frame().resize(1180, 660);
  frame().show();
  const char* out = getenv("PODCONF_SCREENSHOTS");
  for (int tab : {0, 1}) {
    frame().tabs()->setCurrentIndex(tab);
    QApplication::processEvents();
    const QString name = tab == 0 ? "imp_cf_modules.png" : "imp_cf_advanced.png";
    QImage drawn = frame().grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (out) {
      EXPECT_TRUE(drawn.save(QString(out) + "/" + name)) << out;
      continue;
    }
    QImage kept(QString(KSP_SOURCE_DIR) + "/docs/" + name);
    ASSERT_FALSE(kept.isNull()) << "docs/" << name.toStdString() << " is missing";
    kept = kept.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(kept.size(), drawn.size()) << "docs/" << name.toStdString() << " is stale: make it again with "
                                         << "PODCONF_SCREENSHOTS=docs build/bin/test_podconf_server --gtest_filter='ExamplePlant.*'";
    QPainter blank_drawn(&drawn), blank_kept(&kept);
    for (QWidget* live : {static_cast<QWidget*>(frame().statusBar()),
                          static_cast<QWidget*>(frame().findChild<QLabel*>(widget_id(IDC_SCAN_TIME)))}) {
      if (!live || !live->isVisible()) continue;
      const QRect r(live->mapTo(&frame(), QPoint(0, 0)), live->size());
      blank_drawn.fillRect(r, Qt::black);
      blank_kept.fillRect(r, Qt::black);
    }
    blank_drawn.end();
    blank_kept.end();
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) differing += drawn.pixel(x, y) != kept.pixel(x, y);
    EXPECT_EQ(differing, 0) << "docs/" << name.toStdString() << " is stale (" << differing
                            << " pixels differ): make it again with PODCONF_SCREENSHOTS=docs "
                            << "build/bin/test_podconf_server --gtest_filter='ExamplePlant.*'";
  }
}

// The channel monitor on the example plant with its own signals (AI3 open
// circuit): the trend of the selected channels draws every sample at the
// value the table showed for it, in the channel's colour, with the
// configuration's alarm limits; its picture (PODCONF_SCREENSHOTS) is the
// README's.
TEST_F(ExamplePlant, ChannelMonitorTrendDrawsTheTablesValues) {
  const std::string plant_file = path("plant.json");
  pid_t p = ksptest::spawn(bin_dir() + "/make_example_config",
                           {config_ + "/IMP_1", "card", "--scan-ms", "200", "--plant-in",
                            std::string(KSP_SOURCE_DIR) + "/examples/plant.json", "--plant-out", plant_file});
  ASSERT_EQ(ksptest::wait_exit(p, 30000), 0);
  start_sim(ksptest::read_file(plant_file));
  start_server(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/config/DEVCAP.TXT"));
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();

  chanview::ChannelMonitor monitor(dm_GetComputerName(), "AI");
  monitor.setTimed(false);
  // Each sample a second after the one before, so that the picture spreads
  // them over the window.
  const double start = static_cast<double>(time(nullptr));
  int samples_taken = 0;
  monitor.setClock([&] { return start + samples_taken++; });
  QTableWidget* table = monitor.findChild<QTableWidget*>("Channels");
  ASSERT_NE(table, nullptr);
  // Every sample the monitor takes, as its table shows it.
  const int rows[] = {0, 61};  // AI1 supply voltage, AI62 the flow meter's count
  std::vector<std::vector<float>> shown(2);
  std::vector<std::vector<bool>> shown_valid(2);
  auto refresh = [&] {
    monitor.Refresh();
    for (int k : {0, 1}) {
      shown[k].push_back(table->item(rows[k], 3)->text().toFloat());
      shown_valid[k].push_back(!table->item(rows[k], 2)->text().startsWith("INVALID"));
    }
  };
  refresh();
  ASSERT_GE(table->rowCount(), 20);
  EXPECT_EQ(table->item(0, 1)->text(), "SUPPLY");
  EXPECT_EQ(table->item(0, 4)->text(), "V");
  table->selectRow(0);
  table->selectionModel()->select(table->model()->index(rows[1], 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_EQ(monitor.trend()->channels().size(), 2u);
  // Eight new values of AI1, each seen by the table.
  for (int change = 0; change < 8; ++change) {
    const float before = shown[0].back();
    ASSERT_TRUE(ksptest::eventually([&] {
      refresh();
      return shown[0].back() != before && shown_valid[0].back();
    }, 30000)) << server_log();
  }
  // Rows say their status and are coloured by it: AI3 is open circuit and
  // AI4 not configured, AI2 reads.
  EXPECT_TRUE(table->item(0, 2)->text().startsWith("OK"));
  EXPECT_TRUE(table->item(1, 2)->text().startsWith("OK"));
  EXPECT_TRUE(table->item(2, 2)->text().startsWith("INVALID"));
  EXPECT_TRUE(table->item(3, 2)->text().startsWith("INVALID"));
  EXPECT_NE(table->item(3, 0)->background().color(), table->item(1, 0)->background().color());
  monitor.setWindowSeconds(60);  // the last minute: every sample in view
  monitor.resize(1180, 660);
  monitor.show();
  QApplication::processEvents();
  QImage image = monitor.trend()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const chanview::TrendView& trend = *monitor.trend();
  ASSERT_EQ(trend.drawn().size(), 2u);
  // Volts and counts: a pane each.
  ASSERT_EQ(trend.panes().size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("AI" + std::to_string(k + 1));
    const chanview::DrawnSeries& series = trend.drawn()[k];
    EXPECT_EQ(series.pane, static_cast<int>(k));
    const chanview::TrendPane& pane = trend.panes()[k];
    const double pixel = (pane.axis.high - pane.axis.low) / pane.plot.height();
    EXPECT_EQ(series.number, rows[k] + 1);
    // The drawn points, in order, are the valid samples the table showed
    // within the window (sample i was taken at start + i).
    std::vector<float> expected;
    for (size_t i = 0; i < shown[k].size(); ++i)
      if (shown_valid[k][i] && start + static_cast<double>(i) >= trend.from()) expected.push_back(shown[k][i]);
    ASSERT_GE(expected.size(), 9u);
    std::vector<QPointF> points;
    for (const auto& run : series.runs) points.insert(points.end(), run.begin(), run.end());
    ASSERT_EQ(points.size(), expected.size());
    const QColor colour = trend.channels()[k].colour;
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_NEAR(trend.valueAtY(points[i].y()), expected[i], pixel + std::fabs(expected[i]) * 1e-6) << i;
      bool coloured = false;
      for (int dy = -1; dy <= 1 && !coloured; ++dy)
        for (int dx = -1; dx <= 1 && !coloured; ++dx) {
          const QColor got = image.pixelColor(static_cast<int>(points[i].x()) + dx, static_cast<int>(points[i].y()) + dy);
          coloured = std::abs(got.red() - colour.red()) < 60 && std::abs(got.green() - colour.green()) < 60 &&
                     std::abs(got.blue() - colour.blue()) < 60;
        }
      EXPECT_TRUE(coloured) << i;
      if (i > 0) {
        EXPECT_GE(points[i].x(), points[i - 1].x());
      }
    }
  }
  // AI1's alarm limits, 1.8 and 3.2, as lines; the counter has none.
  const double pixel = (trend.valueAxis().high - trend.valueAxis().low) / trend.plotArea().height();
  ASSERT_EQ(trend.drawn()[0].limit_y.size(), 2u);
  EXPECT_NEAR(trend.valueAtY(trend.drawn()[0].limit_y[0]), 1.8, pixel);
  EXPECT_NEAR(trend.valueAtY(trend.drawn()[0].limit_y[1]), 3.2, pixel);
  EXPECT_TRUE(trend.drawn()[1].limit_y.empty());

  // The shown window as CSV: a line per sample time, both columns.
  const std::string csv = path("trend.csv");
  ASSERT_EQ(monitor.ExportCsv(csv), 0);
  const std::string text = ksptest::read_file(csv);
  EXPECT_EQ(text.substr(0, text.find('\n')), "time,AI1 (V),AI62 (cnt)");
  size_t in_window = 0;
  for (size_t i = 0; i < shown[0].size(); ++i) in_window += start + static_cast<double>(i) >= trend.from();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), in_window + 1);
  // And as the picture the trend shows.
  const QString png = QString::fromStdString(path("trend.png"));
  ASSERT_EQ(monitor.ExportPng(png), 0);
  EXPECT_EQ(QImage(png).size(), monitor.trend()->grab().size());
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    EXPECT_TRUE(monitor.grab().save(QString(out) + "/vq_chanview_trend.png"));
  }

  // Many channels of several units, paused, read at the mouse.
  std::vector<int> many;
  for (int n = 1; n <= std::min(table->rowCount(), 16); ++n) many.push_back(n);
  monitor.SelectChannels(many);
  monitor.setPaused(true);
  QApplication::processEvents();
  const chanview::TrendView& paused = *monitor.trend();
  const QRectF plot = paused.plotArea();
  monitor.trend()->setCursorX(plot.left() + plot.width() * 0.6);
  monitor.trend()->grab();
  EXPECT_TRUE(paused.pausedMark().isValid());
  EXPECT_EQ(paused.readout().size(), static_cast<qsizetype>(many.size() + 1));
  EXPECT_LE(paused.legendBounds().right(), paused.width());
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    EXPECT_TRUE(monitor.grab().save(QString(out) + "/vq_chanview_paused.png"));
  }
  monitor.hide();
}

}  // namespace
