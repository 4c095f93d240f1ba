// The trend: the chosen channels' samples of the shown time window as
// lines (an invalid stretch is a gap), one pane per unit stacked above one
// another, each with its value axis scaled to what it shows and named with
// its unit, the time axis in wall-clock time under the lowest pane, and
// each channel's alarm limits as dashed lines in its colour, labelled. The
// legend wraps onto as many lines as it needs. A paused trend says so; the
// mouse over the plot reads every channel's value at that time. What it
// drew last is kept, so that the drawing can be checked against the values.
#pragma once
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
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

// One pane: the channels of one unit.
struct TrendPane {
  QString units;
  QRectF plot;
  Axis axis;
};

// One channel as drawn: its pane, its runs as points in the widget, and the
// samples they were drawn from.
struct DrawnSeries {
  int number = 0;
  int pane = 0;
  std::vector<std::vector<QPointF>> runs;
  std::vector<std::vector<TrendSample>> samples;
  std::vector<double> limit_y;  // the alarm lines' heights
  std::vector<QRectF> limit_labels;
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
  // A paused trend is marked as such.
  void setPaused(bool paused);
  // The read-out's time at a widget x (the mouse sets it); none hides it.
  void setCursorX(std::optional<double> x);
  // The wheel over the plot (zoom about the mouse's time) and a drag with
  // the left button (pan) ask for another window; the owner decides.
  std::function<void(double from, double to)> onWindowRequest;

  // What the last paint drew: the panes, the series, the legend's lines
  // and the read-out's lines ("AI1  2.345 V").
  const std::vector<TrendPane>& panes() const { return panes_; }
  const std::vector<DrawnSeries>& drawn() const { return drawn_; }
  int legendLines() const { return legend_lines_; }
  QRectF legendBounds() const { return legend_bounds_; }
  QRectF pausedMark() const { return paused_mark_; }
  const QStringList& readout() const { return readout_; }
  const std::vector<QRectF>& timeLabels() const { return time_labels_; }
  QRectF readoutBox() const { return readout_box_; }
  // The first pane's plot area and axis.
  QRectF plotArea() const { return panes_.empty() ? QRectF() : panes_[0].plot; }
  Axis valueAxis() const { return panes_.empty() ? Axis{} : panes_[0].axis; }
  // The value at a height of the pane that holds it (the inverse of the
  // drawing).
  double valueAtY(double y) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double yOf(const TrendPane& pane, double value) const;
  double xOf(double t) const;
  const TrendHistory& history_;
  std::vector<TrendChannel> channels_;
  double from_ = 0, to_ = 1;
  bool paused_ = false;
  std::optional<double> cursor_x_;
  // A drag: where it started and the window then.
  std::optional<double> drag_x_;
  double drag_from_ = 0, drag_to_ = 0;
  std::vector<TrendPane> panes_;
  std::vector<DrawnSeries> drawn_;
  int legend_lines_ = 0;
  QRectF legend_bounds_, paused_mark_, readout_box_;
  QStringList readout_;
  std::vector<QRectF> time_labels_;
};

}  // namespace chanview
