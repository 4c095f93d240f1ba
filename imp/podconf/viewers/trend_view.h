// The trend: the chosen channels' samples of the shown time window as
// lines (an invalid stretch is a gap), the value axis scaled to what is
// shown and named with the units, the time axis in wall-clock time, and
// each channel's alarm limits as dashed lines in its colour. What it drew
// last is kept, so that the drawing can be checked against the values.
#pragma once
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "trend_history.h"

namespace chanview {

struct TrendChannel {
  int number = 0;  // 1-based channel of the table
  QString name;    // "AI12"
  QString units;
  QColor colour;
  std::optional<float> low_alarm, high_alarm;
};

// One channel as drawn: its runs as points in the widget, and the samples
// they were drawn from.
struct DrawnSeries {
  int number = 0;
  std::vector<std::vector<QPointF>> runs;
  std::vector<std::vector<TrendSample>> samples;
  std::vector<double> limit_y;  // the alarm lines' heights
};

class TrendView : public QWidget {
 public:
  explicit TrendView(const TrendHistory& history, QWidget* parent = nullptr);
  void setChannels(std::vector<TrendChannel> channels);
  const std::vector<TrendChannel>& channels() const { return channels_; }
  // The time window shown (wall-clock seconds).
  void setWindow(double from, double to);
  double from() const { return from_; }
  double to() const { return to_; }

  // What the last paint drew, the plot area and the value axis.
  const std::vector<DrawnSeries>& drawn() const { return drawn_; }
  QRectF plotArea() const { return plot_; }
  Axis valueAxis() const { return axis_; }
  // The value at a height of the plot area (the inverse of the drawing).
  double valueAtY(double y) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double yOf(double value) const;
  double xOf(double t) const;
  const TrendHistory& history_;
  std::vector<TrendChannel> channels_;
  double from_ = 0, to_ = 1;
  std::vector<DrawnSeries> drawn_;
  QRectF plot_;
  Axis axis_;
};

}  // namespace chanview
