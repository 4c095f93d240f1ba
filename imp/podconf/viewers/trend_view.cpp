/*
 * Draws the trend from the TrendHistory it refers to, recomputing panes, axes, legend, series and
 * read-out on every paint. The results are stored in members that the accessors return. Setters
 * store state and call update. Drags and wheel turns do not move the window themselves: they call
 * onWindowRequest, and the owner applies the result through setWindow. plotArea and xOf use the
 * panes of the last paint, so before the first paint the mouse handlers see an empty plot and do
 * nothing.
 */
#include "trend_view.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace chanview {

namespace {

const QColor kInk(60, 60, 60), kGrid(225, 225, 225);

QString value_text(double v) { return QString::number(v, 'g', 6); }

QString time_text(double t) {
  // t is seconds since the epoch, rounded to milliseconds and shown in local time.
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(t * 1000))).toString("hh:mm:ss");
}

}  // namespace

TrendView::TrendView(const TrendHistory& history, QWidget* parent) : QWidget(parent), history_(history) {
  setObjectName("Trend");
  setMinimumSize(360, 220);
  setAutoFillBackground(true);
  setMouseTracking(true);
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
  // The window is kept at least one second wide, so xOf never divides by zero or by a negative
  // span.
  to_ = std::max(to, from + 1);
  update();
}

void TrendView::setPaused(bool paused) {
  paused_ = paused;
  update();
}

void TrendView::setCursorX(std::optional<double> x) {
  cursor_x_ = x;
  update();
}

void TrendView::mouseMoveEvent(QMouseEvent* event) {
  // The cursor follows every move, pressed or not, since mouse tracking is on.
  setCursorX(event->position().x());
  const double width = plotArea().width();
  if (drag_x_ && (event->buttons() & Qt::LeftButton) && width > 0 && onWindowRequest) {
    // The shift is measured against the window at press time, so successive moves do not add up.
    // Dragging right by a whole plot width moves the window back by its whole span.
    const double shift = -(event->position().x() - *drag_x_) / width * (drag_to_ - drag_from_);
    onWindowRequest(drag_from_ + shift, drag_to_ + shift);
  }
}

void TrendView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  drag_x_ = event->position().x();
  drag_from_ = from_;
  drag_to_ = to_;
}

void TrendView::mouseReleaseEvent(QMouseEvent*) { drag_x_.reset(); }

void TrendView::wheelEvent(QWheelEvent* event) {
  const QRectF plot = plotArea();
  const double x = event->position().x();
  if (!onWindowRequest || plot.width() <= 0 || event->angleDelta().y() == 0) return;
  // In by a fifth a notch, out by a quarter, about the time under the mouse.
  const double t = from_ + std::clamp((x - plot.left()) / plot.width(), 0.0, 1.0) * (to_ - from_);
  // For a 0..100 window with the mouse at t=50, one notch in gives 10..90. One notch out then
  // gives back 0..100, since 0.8 × 1.25 = 1.
  const double k = std::pow(event->angleDelta().y() > 0 ? 0.8 : 1.25, std::abs(event->angleDelta().y()) / 120.0);
  onWindowRequest(t - (t - from_) * k, t + (to_ - t) * k);
  event->accept();
}

void TrendView::leaveEvent(QEvent*) { setCursorX(std::nullopt); }

double TrendView::yOf(const TrendPane& pane, double value) const {
  // axis.low maps to the pane's bottom and axis.high to its top.
  return pane.plot.bottom() - (value - pane.axis.low) / (pane.axis.high - pane.axis.low) * pane.plot.height();
}

double TrendView::xOf(double t) const {
  const QRectF plot = plotArea();
  // The first pane's horizontal extent serves for every pane, since all panes share left and
  // right.
  return plot.left() + (t - from_) / (to_ - from_) * plot.width();
}

double TrendView::valueAtY(double y) const {
  if (panes_.empty()) return 0;
  // The pane that holds y, else the nearest one.
  const TrendPane* best = &panes_[0];
  double distance = HUGE_VAL;
  for (const TrendPane& pane : panes_) {
    // d is 0 inside a pane. A tie keeps the earlier pane because the comparison is strict.
    const double d = y < pane.plot.top() ? pane.plot.top() - y : y > pane.plot.bottom() ? y - pane.plot.bottom() : 0;
    if (d < distance) distance = d, best = &pane;
  }
  // Inverts yOf on the chosen pane; outside it, the value extrapolates past the axis.
  return best->axis.low + (best->plot.bottom() - y) / best->plot.height() * (best->axis.high - best->axis.low);
}

void TrendView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QFontMetrics fm = p.fontMetrics();
  const int line = fm.height();
  // The left margin holds a value label of this width plus the rotated unit text.
  const double left = fm.horizontalAdvance("-000000.00") + line + 8;
  const double right = width() - 12;
  // Every paint clears the kept results before rebuilding them, so the accessors reflect only the
  // latest paint.
  drawn_.clear();
  panes_.clear();
  readout_.clear();
  time_labels_.clear();
  readout_box_ = paused_mark_ = QRectF();

  // Paused: a mark at the right of the legend's first line.
  const QString paused_text = "PAUSED at " + time_text(to_);
  const double paused_width = paused_ ? fm.horizontalAdvance(paused_text) + 12 : 0;
  // While paused, the legend wraps before the mark.
  const double legend_right = paused_ ? right - paused_width - 12 : right;
  // The legend, wrapped onto as many lines as the channels need.
  struct Entry {
    QString text;
    QPointF at;  // the sample line's left end
  };
  std::vector<Entry> legend;
  legend_bounds_ = QRectF();
  {
    double x = left;
    int row = 0;
    for (const TrendChannel& c : channels_) {
      const QString text = c.name + (c.units.isEmpty() ? QString() : " (" + c.units + ")");
      const double w = 22 + fm.horizontalAdvance(text);
      // An entry wraps only when the line already holds one, so an entry wider than the line
      // stands alone rather than looping.
      if (x > left && x + w > legend_right) {
        x = left;
        ++row;
      }
      legend.push_back({text, QPointF(x, line * 0.8 + row * line * 1.25)});
      legend_bounds_ = legend_bounds_.united(QRectF(x, legend.back().at.y() - line / 2.0, w, line));
      x += w + 16;
    }
    legend_lines_ = channels_.empty() ? 0 : row + 1;
  }
  // With no channels, legend_lines_ is 0, but one legend line of height is still reserved.
  const double top = line * 0.6 + std::max(1, legend_lines_) * line * 1.25;
  const double bottom = height() - line * 2.2;

  // One pane per unit, in the order of the channels.
  QStringList units;
  for (const TrendChannel& c : channels_)
    if (!units.contains(c.units)) units << c.units;
  // With no channels, one unitless pane still exists. So panes_ is never empty after a paint,
  // which panes_.back() and panes_[0] below rely on.
  if (units.isEmpty()) units << QString();
  const double gap = line * 0.9;
  // Example: 300 px with three units and an 18 px gap gives (300 - 36) / 3 = 88 px per pane, never
  // less than 10.
  const double pane_height = std::max(10.0, (bottom - top - gap * static_cast<double>(units.size() - 1)) /
                                                static_cast<double>(units.size()));
  for (qsizetype i = 0; i < units.size(); ++i) {
    TrendPane pane;
    pane.units = units[i];
    const double y = top + static_cast<double>(i) * (pane_height + gap);
    pane.plot = QRectF(QPointF(left, y), QPointF(right, y + pane_height));
    // The value axis spans what is shown and the alarm limits.
    bool any = false;
    double low = 0, high = 0;
    auto take = [&](double v) {
      low = any ? std::min(low, v) : v;
      high = any ? std::max(high, v) : v;
      any = true;
    };
    for (const TrendChannel& c : channels_) {
      if (c.units != pane.units) continue;
      float lo = 0, hi = 0;
      if (history_.range(c.number, from_, to_, &lo, &hi)) {
        take(lo);
        take(hi);
      }
      if (c.low_alarm) take(*c.low_alarm);
      if (c.high_alarm) take(*c.high_alarm);
    }
    // A pane with neither valid samples nor limits gets the axis of 0..1.
    pane.axis = any ? nice_axis(low, high) : nice_axis(0, 1);
    panes_.push_back(pane);
  }

  // Grids, value labels and each pane's unit.
  const double span = to_ - from_;
  // For example, a 60 s window gets 15 s grid lines, and a 600 s window 300 s ones.
  const double time_step = span <= 90 ? 15 : span <= 360 ? 60 : span <= 1200 ? 300 : 600;
  for (const TrendPane& pane : panes_) {
    const Axis& axis = pane.axis;
    const double label_height = std::min<double>(line, pane.plot.height() / 2);
    // The half-step slack keeps the top tick despite rounding error from adding steps.
    for (double v = axis.low; v <= axis.high + axis.step / 2; v += axis.step) {
      const double y = yOf(pane, v);
      p.setPen(kGrid);
      p.drawLine(QPointF(pane.plot.left(), y), QPointF(pane.plot.right(), y));
      p.setPen(kInk);
      // Values within a millionth of a step of zero, left over from adding steps, are printed as
      // 0.
      p.drawText(QRectF(0, y - label_height / 2.0, pane.plot.left() - 6, label_height), Qt::AlignRight | Qt::AlignVCenter,
                 value_text(std::fabs(v) < axis.step / 1e6 ? 0.0 : v));
    }
    p.setPen(kGrid);
    for (double t = std::ceil(from_ / time_step) * time_step; t <= to_; t += time_step) {
      const double x = xOf(t);
      p.drawLine(QPointF(x, pane.plot.top()), QPointF(x, pane.plot.bottom()));
    }
    p.setPen(kInk);
    p.drawRect(pane.plot);
    p.save();
    p.translate(line * 0.9, pane.plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-pane.plot.height() / 2, -line, pane.plot.height(), line * 1.5), Qt::AlignCenter,
               pane.units.isEmpty() && !channels_.empty() ? QString("(no unit)") : pane.units);
    p.restore();
  }
  // The time labels under the lowest pane, kept inside the widget.
  const QRectF lowest = panes_.back().plot;
  for (double t = std::ceil(from_ / time_step) * time_step; t <= to_; t += time_step) {
    const QString label = time_text(t);
    const double w = fm.horizontalAdvance(label) + 4;
    // Each label is centred on its tick but clamped within the widget's width.
    const double x = std::clamp(xOf(t) - w / 2, 0.0, width() - w);
    time_labels_.emplace_back(x, lowest.bottom() + 4, w, line);
    p.drawText(time_labels_.back(), Qt::AlignHCenter | Qt::AlignTop, label);
  }
  if (channels_.empty())
    p.drawText(panes_[0].plot, Qt::AlignCenter, "Select channels in the table to see their trend.");

  // The series, each clipped to its pane, with its limits labelled.
  std::vector<std::vector<QRectF>> labels(panes_.size());
  for (size_t k = 0; k < channels_.size(); ++k) {
    const TrendChannel& c = channels_[k];
    DrawnSeries series;
    series.number = c.number;
    // indexOf always finds the pane, since units was built from these same channels.
    series.pane = static_cast<int>(units.indexOf(c.units));
    const TrendPane& pane = panes_[static_cast<size_t>(series.pane)];
    series.samples = history_.segments(c.number, from_, to_);
    p.save();
    // The clip reaches one pixel past the frame, so lines lying on it are not cut.
    p.setClipRect(pane.plot.adjusted(-1, -1, 1, 1));
    QPen limit_pen(c.colour.darker(130), 1, Qt::DashLine);
    for (int high = 0; high < 2; ++high) {
      const std::optional<float>& limit = high ? c.high_alarm : c.low_alarm;
      if (!limit) continue;
      const double y = yOf(pane, *limit);
      series.limit_y.push_back(y);
      p.setPen(limit_pen);
      p.drawLine(QPointF(pane.plot.left(), y), QPointF(pane.plot.right(), y));
      // The label at the line's right end: above a high limit, below a low one.
      const QString label = c.name + (high ? " HI " : " LO ") + value_text(*limit);
      const double w = fm.horizontalAdvance(label) + 6;
      const double ly = std::clamp(high ? y - line - 1 : y + 1, pane.plot.top() + 1, pane.plot.bottom() - line - 1);
      // Moved left past the labels already there (limits of several
      // channels at one height).
      QRectF box(pane.plot.right() - w - 3, ly, w, line);
      // The label moves left past each overlapping label already in this pane, and repeats until
      // nothing overlaps. It stops moving once another step would pass the pane's left edge.
      for (bool moved = true; moved;) {
        moved = false;
        for (const QRectF& taken : labels[static_cast<size_t>(series.pane)])
          if (taken.intersects(box) && box.left() - w - 4 > pane.plot.left()) {
            box.moveRight(taken.left() - 4);
            moved = true;
          }
      }
      labels[static_cast<size_t>(series.pane)].push_back(box);
      p.fillRect(box, QColor(255, 255, 255, 210));
      p.setPen(c.colour.darker(130));
      p.drawText(box, Qt::AlignCenter, label);
      series.limit_labels.push_back(box);
    }
    p.setPen(QPen(c.colour, 2));
    p.setBrush(c.colour);
    for (const auto& run : series.samples) {
      std::vector<QPointF> points;
      for (const TrendSample& s : run) points.emplace_back(xOf(s.t), yOf(pane, s.value));
      // A run of one sample is drawn as a dot, since a polyline needs two points.
      if (points.size() == 1)
        p.drawEllipse(points[0], 2.5, 2.5);
      else
        p.drawPolyline(points.data(), static_cast<int>(points.size()));
      series.runs.push_back(std::move(points));
    }
    p.restore();
    // legend[k] belongs to channels_[k], since both were built in channel order.
    const Entry& e = legend[k];
    p.setPen(QPen(c.colour, 3));
    p.drawLine(e.at, e.at + QPointF(18, 0));
    p.setPen(kInk);
    p.drawText(e.at + QPointF(22, fm.ascent() / 2.0 - 1), e.text);
    drawn_.push_back(std::move(series));
  }

  // Paused: the mark, and the right edge drawn heavy (new samples are not
  // shown).
  if (paused_) {
    // The mark is centred on the legend's first line.
    paused_mark_ = QRectF(right - paused_width, line * 0.8 - (line + 4) / 2.0, paused_width, line + 4);
    p.fillRect(paused_mark_, QColor(255, 236, 170));
    p.setPen(QPen(QColor(150, 100, 0), 1));
    p.drawRect(paused_mark_);
    p.drawText(paused_mark_, Qt::AlignCenter, paused_text);
    p.setPen(QPen(QColor(150, 100, 0), 3));
    for (const TrendPane& pane : panes_) p.drawLine(pane.plot.topRight(), pane.plot.bottomRight());
  }

  // The read-out: every channel's sample nearest the cursor's time.
  const QRectF all(panes_.front().plot.topLeft(), panes_.back().plot.bottomRight());
  if (cursor_x_ && !channels_.empty() && *cursor_x_ >= all.left() && *cursor_x_ <= all.right()) {
    const double x = *cursor_x_;
    const double t = from_ + (x - all.left()) / all.width() * (to_ - from_);
    p.setPen(QPen(kInk, 1, Qt::DotLine));
    for (const TrendPane& pane : panes_) p.drawLine(QPointF(x, pane.plot.top()), QPointF(x, pane.plot.bottom()));
    // A sample further than a few pixels' time away is not read at this time.
    const double within = std::max(1.5, 6.0 * (to_ - from_) / all.width());
    readout_ << time_text(t);
    for (const TrendChannel& c : channels_) {
      const std::optional<TrendSample> s = history_.nearest(c.number, t, within);
      // "no sample" means nothing is within reach; "invalid" means the nearest sample was invalid.
      QString value = !s ? QString("no sample") : !s->valid ? QString("invalid")
                                                             : value_text(s->value) + (c.units.isEmpty() ? QString() : " " + c.units);
      readout_ << c.name + "  " + value;
    }
    double w = 0;
    for (const QString& text : readout_) w = std::max<double>(w, fm.horizontalAdvance(text));
    w += 28;
    const double h = static_cast<double>(readout_.size()) * line + 8;
    // The box flips to the cursor's left when it would pass the plot's right edge, and never
    // starts left of the widget.
    double bx = x + 10 + w > all.right() ? x - 10 - w : x + 10;
    bx = std::max(bx, 0.0);
    const double by = std::clamp(all.top() + 6, 0.0, std::max(0.0, height() - h));
    readout_box_ = QRectF(bx, by, w, h);
    p.fillRect(readout_box_, QColor(255, 255, 255, 235));
    p.setPen(kInk);
    p.drawRect(readout_box_);
    for (qsizetype i = 0; i < readout_.size(); ++i) {
      const double ty = by + 4 + static_cast<double>(i) * line;
      if (i > 0) {
        // Line i shows channels_[i - 1], because the first read-out line is the time.
        p.setPen(QPen(channels_[static_cast<size_t>(i - 1)].colour, 3));
        p.drawLine(QPointF(bx + 4, ty + line / 2.0), QPointF(bx + 18, ty + line / 2.0));
      }
      p.setPen(kInk);
      p.drawText(QRectF(bx + 22, ty, w - 24, line), Qt::AlignLeft | Qt::AlignVCenter, readout_[i]);
    }
  }
}

}  // namespace chanview
