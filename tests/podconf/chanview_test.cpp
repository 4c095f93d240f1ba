// The channel monitor's trend without a server: the history's runs and
// gaps, the value axis, and what the painter draws for a known history.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QCheckBox>
#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>
#include <set>

#include "chan_monitor.h"
#include "channel_table.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "dm/alarm_message.h"
#include "offscreen_app.h"
#include "test_env.h"
#include "trend_history.h"
#include "trend_view.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

using namespace chanview;

TEST(TrendHistory, InvalidSamplesBreakTheRunsAndTheWindowCuts) {
  TrendHistory h(100);
  const bool valid[] = {true, true, false, true, true, true, false, true};
  for (int i = 0; i < 8; ++i) h.add(1, 10.0 + i, static_cast<float>(i), valid[i]);
  auto runs = h.segments(1, 0, 100);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[1].size(), 3u);
  EXPECT_EQ(runs[2].size(), 1u);
  EXPECT_EQ(runs[1][0].value, 3.0f);
  EXPECT_EQ(h.segments(1, 13, 14).size(), 1u);
  float low = 0, high = 0;
  ASSERT_TRUE(h.range(1, 0, 100, &low, &high));
  EXPECT_EQ(low, 0.0f);
  EXPECT_EQ(high, 7.0f);
  EXPECT_FALSE(h.range(2, 0, 100, &low, &high));
  // A NaN is never drawn, whatever its status said.
  h.add(1, 18, NAN, true);
  EXPECT_EQ(h.segments(1, 18, 18).size(), 0u);
  // Older than the kept time: dropped.
  h.add(1, 200, 1, true);
  EXPECT_TRUE(h.samples(1, 0, 99).empty());
}

TEST(TrendHistory, AxesTakeRoundStepsAroundWhatIsShown) {
  struct Case {
    double low, high;
  } cases[] = {{2.5, 2.5025}, {0, 0}, {-3.2, 17.9}, {1.8, 3.2}, {-1e6, 1e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    Axis a = nice_axis(c.low, c.high);
    EXPECT_LT(a.low, c.low);  // never on the frame
    EXPECT_GT(a.high, c.high);
    EXPECT_GT(a.high, a.low);
    const double ticks = (a.high - a.low) / a.step;
    EXPECT_NEAR(ticks, std::round(ticks), 1e-6);
    EXPECT_LE(ticks, 12);
  }
}

// Drawn from a history with a gap: two runs, each point at the height of
// its value, the series colour under each point, nothing drawn across the
// gap, and the alarm limits inside the axis.
TEST(TrendView, DrawsEachSampleAtItsValueWithGapsAndLimits) {
  podconf_test::start_offscreen_app();
  TrendHistory h;
  for (int i = 0; i < 20; ++i) h.add(3, 1000.0 + i * 3, static_cast<float>(10 + 5 * std::sin(i / 3.0)), i < 8 || i > 12);
  TrendView view(h);
  TrendChannel c;
  c.number = 3;
  c.name = "AI3";
  c.units = "degC";
  c.colour = QColor(0, 90, 200);
  c.high_alarm = 18.0f;
  c.low_alarm = 4.0f;
  view.setChannels({c});
  view.setWindow(1000, 1060);
  view.resize(700, 400);
  QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(view.drawn().size(), 1u);
  const DrawnSeries& s = view.drawn()[0];
  ASSERT_EQ(s.runs.size(), 2u);
  EXPECT_EQ(s.runs[0].size(), 8u);
  EXPECT_EQ(s.runs[1].size(), 7u);
  const double pixel = (view.valueAxis().high - view.valueAxis().low) / view.plotArea().height();
  auto near_colour = [&](QPointF p) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        QColor got = image.pixelColor(static_cast<int>(std::lround(p.x())) + dx, static_cast<int>(std::lround(p.y())) + dy);
        if (std::abs(got.red() - c.colour.red()) < 40 && std::abs(got.green() - c.colour.green()) < 40 &&
            std::abs(got.blue() - c.colour.blue()) < 40)
          return true;
      }
    return false;
  };
  for (size_t r = 0; r < s.runs.size(); ++r)
    for (size_t i = 0; i < s.runs[r].size(); ++i) {
      EXPECT_NEAR(view.valueAtY(s.runs[r][i].y()), s.samples[r][i].value, pixel) << r << "/" << i;
      EXPECT_TRUE(near_colour(s.runs[r][i])) << r << "/" << i;
    }
  // Across the gap (between the last point of the first run and the first
  // of the second) the plot stays empty at mid height between them.
  const QPointF a = s.runs[0].back(), b = s.runs[1].front();
  EXPECT_FALSE(near_colour((a + b) / 2));
  ASSERT_EQ(s.limit_y.size(), 2u);
  EXPECT_NEAR(view.valueAtY(s.limit_y[0]), 4.0, pixel);
  EXPECT_NEAR(view.valueAtY(s.limit_y[1]), 18.0, pixel);
  EXPECT_LE(view.valueAxis().low, 4.0);
  EXPECT_GE(view.valueAxis().high, 18.0);
}

// Pause holds the trend's window while the reading goes on; without the
// table the window says so. (A private world: no server's tables.)
class Monitor : public ksptest::Sandbox {};

TEST_F(Monitor, PauseHoldsTheWindowAndAMissingTableIsSaid) {
  podconf_test::start_offscreen_app();
  ChannelMonitor monitor(".", "AI");
  monitor.setTimed(false);
  double now = 1000;
  monitor.setClock([&] { return now; });
  monitor.setWindowSeconds(60);
  monitor.Refresh();
  EXPECT_EQ(monitor.findChild<QLabel*>("DriverState")->text(), "No table AI on this machine.");
  EXPECT_EQ(monitor.trend()->to(), 1000);
  EXPECT_EQ(monitor.trend()->from(), 940);
  monitor.setPaused(true);
  now = 1030;
  monitor.Refresh();
  EXPECT_EQ(monitor.trend()->to(), 1000);
  monitor.setPaused(false);
  EXPECT_EQ(monitor.trend()->to(), 1030);
}

// The monitor's table reader on a value table the server is still making:
// the file of zeros, no channels yet, a count its size cannot carry. No
// fault, and never a row the table does not hold.
class TableBeingMade : public ksptest::Sandbox {};

TEST_F(TableBeingMade, TheReaderShowsOnlyWhatTheTableHolds) {
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  ASSERT_NE(dm_ShmCreate("dm_AI", 4096), nullptr);
  TableLook look = read_channel_table("AI");
  EXPECT_FALSE(look.present);
  EXPECT_TRUE(look.status.empty());
  ASSERT_EQ(ksp::create_channel_tables({"AI", 0, 8}), 0);
  look = read_channel_table("AI");
  EXPECT_TRUE(look.present);
  EXPECT_TRUE(look.status.empty());
  EXPECT_TRUE(look.values.empty());
  const uint16_t count = 60000;
  memcpy(dm_TableData(dm_ValueTable("AI")) + 4, &count, 2);
  look = read_channel_table("AI");
  EXPECT_TRUE(look.status.empty());
  EXPECT_TRUE(look.channels.empty());
  ksp::remove_created_tables();
}

// The kept history is a setting: the trend offers no window longer than
// it, and samples older than it are dropped.
TEST_F(Monitor, HistoryMinutesBoundTheWindowsAndTheSamples) {
  podconf_test::start_offscreen_app();
  ChannelMonitor monitor(".", "AI");
  monitor.setTimed(false);
  EXPECT_EQ(monitor.historyMinutes(), 60);
  monitor.setHistoryMinutes(10);
  EXPECT_EQ(monitor.historyMinutes(), 10);
  auto* windows = monitor.findChild<QComboBox*>("TrendWindow");
  std::vector<int> offered;
  for (int i = 0; i < windows->count(); ++i) offered.push_back(windows->itemData(i).toInt());
  EXPECT_EQ(offered, (std::vector<int>{60, 300, 600}));
  EXPECT_EQ(windows->currentData().toInt(), 300);  // the five minutes shown before
  monitor.setHistoryMinutes(500);                  // at most an hour
  EXPECT_EQ(monitor.historyMinutes(), 60);
  TrendHistory h(600);
  for (int i = 0; i <= 1200; ++i) h.add(1, i, 1, true);
  EXPECT_EQ(h.samples(1, 0, 1200).size(), 601u);
}

// A table given to the monitor without a server: rows in every state, a
// value that is not a number with a valid status among them.
TableLook table_of(const std::vector<std::pair<uint32_t, float>>& rows) {
  TableLook t;
  t.present = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    t.status.push_back(rows[i].first);
    t.values.push_back(rows[i].second);
    ChannelConfig c;
    c.tag = "TAG" + std::to_string(i + 1);
    c.units = "V";
    c.high_alarm = 5.0f;
    t.channels.push_back(c);
  }
  return t;
}

constexpr uint32_t kAlarmHigh = DM_ST_ALARM | DM_ST_ALARM_HIGH, kWarningLow = DM_ST_WARNING;

// The wheel over the trend zooms about the mouse's time and a drag pans,
// within the kept history: the view is held (paused) until Pause is
// cleared, which goes back to the live window.
TEST_F(Monitor, WheelZoomsAndDragPansOverTheKeptHistory) {
  podconf_test::start_offscreen_app();
  ChannelMonitor monitor(".", "AI");
  monitor.setTimed(false);
  double now = 10000;
  monitor.setClock([&] { return now; });
  int tick = 0;
  monitor.setReader([&](const std::string&) {
    return table_of({{0, static_cast<float>(std::sin(tick / 30.0))}, {0, 1.0f}});
  });
  monitor.setHistoryMinutes(10);
  monitor.setWindowSeconds(60);
  monitor.resize(1120, 660);
  monitor.show();
  for (tick = 0; tick < 900; ++tick, now += 1) monitor.Refresh();
  now -= 1;  // the last sample's time
  monitor.SelectChannels({1});
  QApplication::processEvents();
  TrendView* trend = monitor.trend();
  trend->grab();
  ASSERT_EQ(trend->to(), now);
  ASSERT_EQ(trend->from(), now - 60);
  const QRectF plot = trend->plotArea();
  auto x_of = [&](double t) { return plot.left() + (t - trend->from()) / (trend->to() - trend->from()) * plot.width(); };
  auto wheel = [&](double x, int notches) {
    QWheelEvent e(QPointF(x, plot.center().y()), trend->mapToGlobal(QPointF(x, plot.center().y())), QPoint(),
                  QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(trend, &e);
  };
  // In by two notches about the window's middle: narrower, about it, held.
  const double middle = now - 30;
  wheel(x_of(middle), 2);
  EXPECT_NEAR(trend->to() - trend->from(), 60 * 0.8 * 0.8, 1e-6);
  EXPECT_NEAR((trend->from() + trend->to()) / 2, middle, 1.0);
  EXPECT_TRUE(monitor.findChild<QCheckBox*>("Pause")->isChecked());
  // Far out: at most the kept ten minutes, never past the last sample.
  wheel(x_of(middle), -30);
  EXPECT_NEAR(trend->to() - trend->from(), 600, 1e-6);
  EXPECT_LE(trend->to(), now);
  EXPECT_GE(trend->from(), now - 600);
  // In again, then a drag to the right: earlier times, down to the oldest kept.
  wheel(x_of(now - 300), 10);
  const double span = trend->to() - trend->from();
  EXPECT_LT(span, 100);
  const double before = trend->from();
  auto drag = [&](double dx) {
    const QPointF at = plot.center();
    QMouseEvent press(QEvent::MouseButtonPress, at, trend->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent move(QEvent::MouseMove, at + QPointF(dx, 0), trend->mapToGlobal(at + QPointF(dx, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at + QPointF(dx, 0), trend->mapToGlobal(at + QPointF(dx, 0)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(trend, &press);
    QApplication::sendEvent(trend, &move);
    QApplication::sendEvent(trend, &release);
  };
  drag(plot.width() / 2);
  EXPECT_NEAR(trend->from(), before - span / 2, 1e-6);
  EXPECT_NEAR(trend->to() - trend->from(), span, 1e-6);
  for (int i = 0; i < 40; ++i) drag(plot.width());
  EXPECT_NEAR(trend->from(), now - 600, 1e-6);
  // New samples do not move a held view; clearing Pause goes back to live.
  const double held_from = trend->from();
  now += 1;
  monitor.Refresh();
  EXPECT_EQ(trend->from(), held_from);
  monitor.setPaused(false);
  EXPECT_EQ(trend->to(), now);
  EXPECT_EQ(trend->from(), now - 60);
  monitor.hide();
}

// The rows say what is current: an invalid row and a value that is not a
// number (with a valid status) show no value; the Status column grows to
// its longest text when the rows change from OK; selected (trended) rows
// keep their status colours.
TEST_F(Monitor, RowsShowTheirStateAlsoWhenSelected) {
  podconf_test::start_offscreen_app();
  ChannelMonitor monitor(".", "AI");
  monitor.setTimed(false);
  TableLook table = table_of({{0, 1.5f}, {0, 2.5f}, {0, 3.5f}, {0, 4.5f}, {0, 0.5f}, {0, 0.25f}});
  monitor.setReader([&](const std::string&) { return table; });
  monitor.resize(1120, 660);
  monitor.show();
  monitor.Refresh();  // every row OK: the columns are sized now
  table = table_of({{0, 1.5f},
                    {kAlarmHigh, 9.5f},
                    {kWarningLow, 0.1f},
                    {DM_ST_INVALID, 3.25f},
                    {0, NAN},
                    {0, INFINITY}});
  monitor.Refresh();
  QTableWidget* rows = monitor.findChild<QTableWidget*>("Channels");
  ASSERT_EQ(rows->rowCount(), 6);
  struct Expect {
    int row;
    const char* status;
    const char* value;
  } expected[] = {{0, "OK (00000000)", "1.5"},          {1, "ALARM HIGH (00000804)", "9.5"},
                  {2, "WARNING LOW (00000400)", "0.1"}, {3, "INVALID (00000020)", "---"},
                  {4, "NOT A NUMBER (00000000)", "---"}, {5, "NOT A NUMBER (00000000)", "---"}};
  const QFontMetrics fm = rows->fontMetrics();
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.row);
    EXPECT_EQ(rows->item(e.row, 2)->text(), e.status);
    EXPECT_EQ(rows->item(e.row, 3)->text(), e.value);
    EXPECT_GE(rows->columnWidth(2), fm.horizontalAdvance(e.status) + 8) << "the Status column cuts its text";
  }
  // A value that is not a number is drawn as a gap, like an invalid one.
  EXPECT_EQ(rows->item(4, 0)->background().color(), rows->item(3, 0)->background().color());

  monitor.SelectChannels({1, 2, 3, 4, 5});
  QApplication::processEvents();
  const QImage image = rows->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The middle of a cell's empty right part (the Channel column's texts are short).
  auto colour_of = [&](int row) {
    const int x = rows->columnViewportPosition(0) + rows->columnWidth(0) - 6;
    const int y = rows->rowViewportPosition(row) + rows->rowHeight(row) / 2;
    return image.pixelColor(x, y);
  };
  auto reddish = [](QColor c) { return c.red() > c.blue() + 40 && c.red() > c.green() + 40; };
  auto yellowish = [](QColor c) { return c.red() > c.blue() + 40 && c.green() > c.blue() + 40; };
  auto greyish = [](QColor c) {
    return std::abs(c.red() - c.green()) < 12 && std::abs(c.green() - c.blue()) < 12 && c.red() < 235;
  };
  auto whitish = [](QColor c) { return std::abs(c.red() - c.blue()) < 12 && c.red() > 200; };
  EXPECT_TRUE(whitish(colour_of(0))) << colour_of(0).name().toStdString();
  EXPECT_TRUE(reddish(colour_of(1))) << colour_of(1).name().toStdString();
  EXPECT_TRUE(yellowish(colour_of(2))) << colour_of(2).name().toStdString();
  EXPECT_TRUE(greyish(colour_of(3))) << colour_of(3).name().toStdString();
  EXPECT_TRUE(greyish(colour_of(4))) << colour_of(4).name().toStdString();
  // Selected, yet told apart from the same state unselected.
  monitor.SelectChannels({1, 3, 4, 5});
  QApplication::processEvents();
  const QImage unselected = rows->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const int x = rows->columnViewportPosition(0) + rows->columnWidth(0) - 6;
  const QColor plain = unselected.pixelColor(x, rows->rowViewportPosition(1) + rows->rowHeight(1) / 2);
  EXPECT_TRUE(reddish(plain));
  EXPECT_NE(plain, colour_of(1));
  monitor.hide();
}

// A disabled channel draws no limit lines; an enabled one with the same
// limits does.
TEST_F(Monitor, ADisabledChannelDrawsNoLimitLine) {
  podconf_test::start_offscreen_app();
  ChannelMonitor monitor(".", "AI");
  monitor.setTimed(false);
  TableLook table = table_of({{0, 1.5f}, {DM_ST_INVALID, 0.0f}});
  table.channels[1].enabled = false;
  monitor.setReader([&](const std::string&) { return table; });
  monitor.Refresh();
  monitor.SelectChannels({1, 2});
  monitor.trend()->resize(700, 400);
  monitor.trend()->grab();
  ASSERT_EQ(monitor.trend()->drawn().size(), 2u);
  EXPECT_EQ(monitor.trend()->drawn()[0].limit_y.size(), 1u);
  EXPECT_TRUE(monitor.trend()->drawn()[1].limit_y.empty());
}

}  // namespace

namespace {

// A trend of channels with their own units, sampled every second from
// `start` for `seconds`; channel n's value is value(n, i).
struct TrendFixture {
  TrendHistory history;
  std::vector<TrendChannel> channels;
  void add(int number, const QString& units, std::optional<float> low, std::optional<float> high) {
    TrendChannel c;
    c.number = number;
    c.name = "AI" + QString::number(number);
    c.units = units;
    c.colour = series_colour(static_cast<int>(channels.size()));
    c.low_alarm = low;
    c.high_alarm = high;
    channels.push_back(c);
  }
};

// Saved beside the README's pictures when PODCONF_SCREENSHOTS names a folder.
void keep_picture(QWidget& w, const char* name) {
  if (const char* out = getenv("PODCONF_SCREENSHOTS")) {
    EXPECT_TRUE(w.grab().save(QString(out) + "/" + name));
  }
}

// Degrees near 300 beside volts between 0 and 4: each unit has its own
// pane and axis, so the volts are not flattened onto zero, every point is
// drawn at its value on its pane, and the limits are labelled.
TEST(TrendView, EachUnitHasItsOwnPaneAndAxis) {
  podconf_test::start_offscreen_app();
  TrendFixture f;
  f.add(1, "V", 1.8f, 3.2f);         // SUPPLY
  f.add(2, "°C", std::nullopt, 320);  // FLUE
  f.add(3, "V", std::nullopt, std::nullopt);
  for (int i = 0; i < 60; ++i) {
    f.history.add(1, 1000 + i, static_cast<float>(2.5 + 0.6 * std::sin(i / 5.0)), true);
    f.history.add(2, 1000 + i, static_cast<float>(300 + 8 * std::cos(i / 7.0)), true);
    f.history.add(3, 1000 + i, static_cast<float>(0.5 + i / 60.0), i < 30 || i > 35);
  }
  TrendView view(f.history);
  view.setChannels(f.channels);
  view.setWindow(1000, 1059);
  view.resize(760, 460);
  keep_picture(view, "vq_chanview_mixed_units.png");
  view.grab();
  ASSERT_EQ(view.panes().size(), 2u);
  EXPECT_EQ(view.panes()[0].units, "V");
  EXPECT_EQ(view.panes()[1].units, "°C");
  EXPECT_FALSE(view.panes()[0].plot.intersects(view.panes()[1].plot));
  // The volts' axis spans volts, not the degrees.
  EXPECT_LT(view.panes()[0].axis.high - view.panes()[0].axis.low, 10);
  EXPECT_GT(view.panes()[1].axis.low, 250);
  ASSERT_EQ(view.drawn().size(), 3u);
  const int pane_of[] = {0, 1, 0};
  for (size_t k = 0; k < 3; ++k) {
    const DrawnSeries& s = view.drawn()[k];
    EXPECT_EQ(s.pane, pane_of[k]);
    const TrendPane& pane = view.panes()[static_cast<size_t>(s.pane)];
    const double pixel = (pane.axis.high - pane.axis.low) / pane.plot.height();
    for (size_t r = 0; r < s.runs.size(); ++r)
      for (size_t i = 0; i < s.runs[r].size(); ++i) {
        EXPECT_TRUE(pane.plot.adjusted(-1, -1, 1, 1).contains(s.runs[r][i])) << k;
        EXPECT_NEAR(view.valueAtY(s.runs[r][i].y()), s.samples[r][i].value, pixel) << k << " " << r << "/" << i;
      }
  }
  EXPECT_EQ(view.drawn()[2].runs.size(), 2u);  // the gap
  // Limit lines with labels inside their pane: SUPPLY's two, FLUE's high.
  ASSERT_EQ(view.drawn()[0].limit_labels.size(), 2u);
  ASSERT_EQ(view.drawn()[1].limit_labels.size(), 1u);
  for (size_t k = 0; k < 2; ++k)
    for (const QRectF& label : view.drawn()[k].limit_labels)
      EXPECT_TRUE(view.panes()[k].plot.contains(label)) << k;
  EXPECT_FALSE(view.drawn()[0].limit_labels[0].intersects(view.drawn()[0].limit_labels[1]));
  // The time labels stay inside the widget, the rightmost included.
  ASSERT_FALSE(view.timeLabels().empty());
  for (const QRectF& label : view.timeLabels()) {
    EXPECT_GE(label.left(), 0);
    EXPECT_LE(label.right(), view.width());
  }
  EXPECT_FALSE(view.pausedMark().isValid());
}

// Many channels: the legend wraps inside the widget above the plot, and
// no two of them share a colour.
TEST(TrendView, ManyChannelsWrapTheLegendAndKeepTheirColours) {
  podconf_test::start_offscreen_app();
  TrendFixture f;
  for (int n = 1; n <= 24; ++n) {
    f.add(n, n % 3 ? "V" : "mA", std::nullopt, std::nullopt);
    for (int i = 0; i < 60; ++i) f.history.add(n, 1000 + i, static_cast<float>(n + std::sin((i + n) / 6.0)), true);
  }
  TrendView view(f.history);
  view.setChannels(f.channels);
  view.setWindow(1000, 1059);
  view.resize(760, 520);
  keep_picture(view, "vq_chanview_many_channels.png");
  view.grab();
  EXPECT_GT(view.legendLines(), 1);
  EXPECT_LE(view.legendBounds().right(), view.width());
  EXPECT_LE(view.legendBounds().bottom(), view.panes()[0].plot.top());
  std::set<QRgb> colours;
  for (int i = 0; i < 200; ++i) colours.insert(series_colour(i).rgb());
  EXPECT_EQ(colours.size(), 200u);
}

// Paused, the trend says so; the mouse over it reads every channel's value
// at its time: a valid sample's value with its unit, an invalid one said.
TEST(TrendView, PausedMarkAndTheReadOutAtTheCursor) {
  podconf_test::start_offscreen_app();
  TrendFixture f;
  f.add(1, "V", 1.8f, 3.2f);
  f.add(2, "°C", std::nullopt, std::nullopt);
  for (int i = 0; i < 60; ++i) {
    f.history.add(1, 1000 + i, static_cast<float>(2 + i / 100.0), true);
    f.history.add(2, 1000 + i, static_cast<float>(300 + i), i < 20 || i > 40);
  }
  TrendView view(f.history);
  view.setChannels(f.channels);
  view.setWindow(1000, 1059);
  view.setPaused(true);
  view.resize(760, 460);
  view.grab();
  ASSERT_TRUE(view.pausedMark().isValid());
  // Above the plot, beside the legend, inside the widget.
  EXPECT_TRUE(QRectF(view.rect()).contains(view.pausedMark()));
  EXPECT_LE(view.pausedMark().bottom(), view.panes()[0].plot.top());
  EXPECT_FALSE(view.pausedMark().intersects(view.legendBounds()));
  const QRectF plot = view.plotArea();
  auto x_of = [&](double t) { return plot.left() + (t - 1000) / 59.0 * plot.width(); };
  struct Case {
    double t;
    QString first, second;
  } cases[] = {{1010, "AI1  2.1 V", "AI2  310 °C"}, {1030, "AI1  2.3 V", "AI2  invalid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    QMouseEvent move(QEvent::MouseMove, QPointF(x_of(c.t), plot.center().y()), view.mapToGlobal(QPointF(0, 0)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    view.grab();
    ASSERT_EQ(view.readout().size(), 3);
    EXPECT_EQ(view.readout()[1], c.first);
    EXPECT_EQ(view.readout()[2], c.second);
    EXPECT_TRUE(view.rect().contains(view.readoutBox().toRect()));
  }
  keep_picture(view, "vq_chanview_paused_readout.png");
  view.setCursorX(std::nullopt);
  view.setPaused(false);
  view.grab();
  EXPECT_TRUE(view.readout().isEmpty());
  EXPECT_FALSE(view.pausedMark().isValid());
}

}  // namespace
