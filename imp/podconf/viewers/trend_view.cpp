#include "trend_view.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace chanview {

TrendView::TrendView(const TrendHistory& history, QWidget* parent) : QWidget(parent), history_(history) {
  setObjectName("Trend");
  setMinimumSize(360, 220);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

void TrendView::setChannels(std::vector<TrendChannel> channels) {
  channels_ = std::move(channels);
  update();
}

void TrendView::setWindow(double from, double to) {
  from_ = from;
  to_ = std::max(to, from + 1);
  update();
}

double TrendView::yOf(double value) const {
  return plot_.bottom() - (value - axis_.low) / (axis_.high - axis_.low) * plot_.height();
}

double TrendView::xOf(double t) const { return plot_.left() + (t - from_) / (to_ - from_) * plot_.width(); }

double TrendView::valueAtY(double y) const {
  return axis_.low + (plot_.bottom() - y) / plot_.height() * (axis_.high - axis_.low);
}

void TrendView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QFontMetrics fm = p.fontMetrics();
  const int line = fm.height();
  plot_ = QRectF(QPointF(fm.horizontalAdvance("-000000.00") + line + 8, line * 1.6),
                 QPointF(width() - 12, height() - line * 2.2));
  drawn_.clear();

  // The value axis spans what is shown and the alarm limits.
  bool any = false;
  double low = 0, high = 0;
  auto take = [&](double v) {
    low = any ? std::min(low, v) : v;
    high = any ? std::max(high, v) : v;
    any = true;
  };
  for (const TrendChannel& c : channels_) {
    float lo = 0, hi = 0;
    if (history_.range(c.number, from_, to_, &lo, &hi)) {
      take(lo);
      take(hi);
    }
    if (c.low_alarm) take(*c.low_alarm);
    if (c.high_alarm) take(*c.high_alarm);
  }
  axis_ = any ? nice_axis(low, high) : nice_axis(0, 1);

  // Grid and ticks.
  p.setPen(QColor(225, 225, 225));
  const QColor ink(60, 60, 60);
  for (double v = axis_.low; v <= axis_.high + axis_.step / 2; v += axis_.step) {
    const double y = yOf(v);
    p.setPen(QColor(225, 225, 225));
    p.drawLine(QPointF(plot_.left(), y), QPointF(plot_.right(), y));
    p.setPen(ink);
    const QString label = QString::number(std::fabs(v) < axis_.step / 1e6 ? 0.0 : v, 'g', 6);
    p.drawText(QRectF(0, y - line / 2.0, plot_.left() - 6, line), Qt::AlignRight | Qt::AlignVCenter, label);
  }
  const double span = to_ - from_;
  const double time_step = span <= 90 ? 15 : span <= 360 ? 60 : span <= 1200 ? 300 : 600;
  for (double t = std::ceil(from_ / time_step) * time_step; t <= to_; t += time_step) {
    const double x = xOf(t);
    p.setPen(QColor(225, 225, 225));
    p.drawLine(QPointF(x, plot_.top()), QPointF(x, plot_.bottom()));
    p.setPen(ink);
    const QString label = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t * 1000)).toString("hh:mm:ss");
    p.drawText(QRectF(x - 40, plot_.bottom() + 4, 80, line), Qt::AlignHCenter | Qt::AlignTop, label);
  }
  p.setPen(ink);
  p.drawRect(plot_);

  // The units of the value axis: one text when the channels share it.
  QStringList units;
  for (const TrendChannel& c : channels_)
    if (!c.units.isEmpty() && !units.contains(c.units)) units << c.units;
  p.save();
  p.translate(line * 0.9, plot_.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-plot_.height() / 2, -line, plot_.height(), line * 1.5), Qt::AlignCenter, units.join(", "));
  p.restore();
  if (channels_.empty())
    p.drawText(plot_, Qt::AlignCenter, "Select channels in the table to see their trend.");

  // The series, clipped to the plot, and the legend above it.
  double legend_x = plot_.left();
  for (const TrendChannel& c : channels_) {
    DrawnSeries series;
    series.number = c.number;
    series.samples = history_.segments(c.number, from_, to_);
    p.save();
    p.setClipRect(plot_.adjusted(-1, -1, 1, 1));
    QPen limit_pen(c.colour.darker(130), 1, Qt::DashLine);
    for (const std::optional<float>& limit : {c.low_alarm, c.high_alarm}) {
      if (!limit) continue;
      const double y = yOf(*limit);
      series.limit_y.push_back(y);
      p.setPen(limit_pen);
      p.drawLine(QPointF(plot_.left(), y), QPointF(plot_.right(), y));
    }
    p.setPen(QPen(c.colour, 2));
    p.setBrush(c.colour);
    for (const auto& run : series.samples) {
      std::vector<QPointF> points;
      for (const TrendSample& s : run) points.emplace_back(xOf(s.t), yOf(s.value));
      if (points.size() == 1)
        p.drawEllipse(points[0], 2.5, 2.5);
      else
        p.drawPolyline(points.data(), static_cast<int>(points.size()));
      series.runs.push_back(std::move(points));
    }
    p.restore();
    p.setPen(QPen(c.colour, 3));
    p.drawLine(QPointF(legend_x, line * 0.8), QPointF(legend_x + 18, line * 0.8));
    p.setPen(ink);
    const QString text = c.name + (c.units.isEmpty() ? QString() : " (" + c.units + ")");
    p.drawText(QPointF(legend_x + 22, line * 0.8 + fm.ascent() / 2.0 - 1), text);
    legend_x += 22 + fm.horizontalAdvance(text) + 16;
    drawn_.push_back(std::move(series));
  }
}

}  // namespace chanview
