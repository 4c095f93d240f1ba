// The channel monitor's trend without a server: the history's runs and
// gaps, the value axis, and what the painter draws for a known history.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <cmath>

#include "chan_monitor.h"
#include "channel_table.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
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

}  // namespace
