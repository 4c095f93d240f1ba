/*
 * Live view of one channel table. Every second a QTimer calls Refresh, which asks reader_ for the
 * table named by prefix_, fills the QTableWidget with status-coloured rows, and appends each
 * channel's value to history_. The selected rows become the TrendView's channels; UpdateWindow
 * then sets the trend's time window from the window combo box, the pause time or a window held by
 * ShowWindow. ExportCsv writes the trended samples of the shown window, and ExportPng writes a
 * picture of the trend; both write through dm_KeepFile.
 */
#include "chan_monitor.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QSplitter>
#include <QVBoxLayout>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <iterator>
#include <set>

#include "dm/alarm_message.h"
#include "dm/kept_file.h"

namespace chanview {

namespace {

// Column indices; they must follow the order of the header labels set in the constructor.
constexpr int kColumnChannel = 0, kColumnTag = 1, kColumnStatus = 2, kColumnValue = 3, kColumnUnits = 4;

const QColor kInvalid(215, 215, 215), kAlarm(255, 190, 190), kWarning(255, 236, 170), kOk(Qt::white);

// Invalid outranks alarm, and alarm outranks warning: a status with several bits shows the most
// severe colour.
QColor row_colour(uint32_t status) {
  if (status & DM_ST_INVALID) return kInvalid;
  if (status & DM_ST_ALARM) return kAlarm;
  if (status & DM_ST_WARNING) return kWarning;
  return kOk;
}

// The raw status as eight lower-case hex digits in parentheses, e.g. 0x1A gives " (0000001a)".
QString status_word(uint32_t status) { return QString(" (%1)").arg(status, 8, 16, QChar('0')); }

// The longest status text the column shows.
const char* const kWidestStatus[] = {"ALARM HIGH", "WARNING HIGH", "WARNING LOW", "NOT A NUMBER", "INVALID"};

// Selected rows keep their status colour, a shade darker, between two
// lines of the selection colour: what is trended still shows its alarm.
class StatusColourDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // paint gets the caller's option, not the copy changed by initStyleOption, so it still sees
  // State_Selected and draws the 2-pixel highlight lines at the top and bottom of the cell.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (!(option.state & QStyle::State_Selected)) return;
    const QColor line = option.palette.color(QPalette::Highlight);
    painter->fillRect(QRect(option.rect.left(), option.rect.top(), option.rect.width(), 2), line);
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom() - 1, option.rect.width(), 2), line);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!(option->state & QStyle::State_Selected)) return;
    // Drawn as not selected, on its status colour a shade darker.
    option->state &= ~QStyle::State_Selected;
    // A cell without a background brush is treated as the white OK colour before darkening.
    const QColor colour = option->backgroundBrush.style() != Qt::NoBrush ? option->backgroundBrush.color() : kOk;
    // darker(112) divides the colour's brightness by 1.12.
    option->backgroundBrush = colour.darker(112);
  }
};

// Seconds since the epoch, with millisecond resolution; clock_ starts as this.
double wall_clock() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

RowLook row_look(uint32_t status, float value, bool analog) {
  RowLook look;
  look.colour = row_colour(status);
  look.status = QString::fromStdString(status_text(status));
  // An invalid status hides the value whatever it holds. A non-finite analog value is relabelled
  // NOT A NUMBER and greyed, while digital values are always printed.
  if (status & DM_ST_INVALID) {
    look.value = "---";
  } else if (analog && !std::isfinite(value)) {
    look.status = "NOT A NUMBER";
    look.colour = kInvalid;
    look.value = "---";
  } else {
    // Seven significant digits, e.g. 12.3456789f shows as 12.34568.
    look.value = QString::number(static_cast<double>(value), 'g', 7);
  }
  look.status += status_word(status);
  return look;
}

QColor series_colour(int index) {
  static const QColor colours[] = {QColor(0, 90, 200),   QColor(210, 60, 30),  QColor(20, 150, 60),
                                   QColor(140, 60, 170), QColor(200, 140, 0),  QColor(0, 150, 160),
                                   QColor(220, 50, 140), QColor(110, 110, 20), QColor(120, 70, 30),
                                   QColor(70, 70, 70),   QColor(90, 150, 230), QColor(240, 110, 80)};
  constexpr int kNamed = static_cast<int>(std::size(colours));
  // Indices 0 to 11 take the named colours; negative indices are handled as 12.
  if (index >= 0 && index < kNamed) return colours[index];
  // Beyond the named ones: hues a golden angle apart, each round of them a
  // shade darker or lighter, so no two trended channels share a colour.
  const int n = std::max(index, 0) - kNamed;
  // With n = index - 12: n = 0 gives hue 20 and n = 1 gives hue 157. Saturation and value change
  // per round of 8: n = 8 gets 170/185 and n = 16 gets 200/160.
  const int hue = static_cast<int>(std::fmod(static_cast<double>(n) * 137.508 + 20, 360.0));
  const int round = n / 8;
  return QColor::fromHsv(hue, 200 - 30 * (round % 2), 210 - 25 * (round % 3));
}

ChannelMonitor::ChannelMonitor(const QString& server, const QString& prefix, QWidget* parent)
    : QWidget(parent), trend_(new TrendView(history_)), clock_(wall_clock), prefix_(prefix.toUpper().toStdString()) {
  setObjectName("ChannelMonitor");
  setWindowTitle(QString("Channel Monitor - %1").arg(server));
  table_name_ = new QLineEdit(prefix.toUpper());
  table_name_->setObjectName("TableName");
  table_name_->setMaximumWidth(60);
  state_ = new QLabel;
  state_->setObjectName("DriverState");
  window_ = new QComboBox;
  window_->setObjectName("TrendWindow");
  for (int minutes : {1, 5, 15, 60}) window_->addItem(QString("Last %1 min").arg(minutes), minutes * 60);
  // Index 1 is the 5-minute window, data 300 seconds.
  window_->setCurrentIndex(1);
  pause_ = new QCheckBox("&Pause");
  pause_->setObjectName("Pause");
  auto* csv = new QPushButton("Export &CSV...");
  csv->setObjectName("ExportCsv");
  auto* png = new QPushButton("Export P&NG...");
  png->setObjectName("ExportPng");
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Table :"));
  top->addWidget(table_name_);
  top->addWidget(state_, 1);
  top->addWidget(window_);
  top->addWidget(pause_);
  top->addWidget(csv);
  top->addWidget(png);

  table_ = new QTableWidget(0, 5);
  table_->setObjectName("Channels");
  table_->setHorizontalHeaderLabels({"Channel", "Tag", "Status", "Value", "Units"});
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setWordWrap(false);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->setItemDelegate(new StatusColourDelegate(table_));
  auto* split = new QSplitter;
  split->addWidget(table_);
  split->addWidget(trend_);
  split->setStretchFactor(1, 1);
  split->setSizes({480, 640});
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(split, 1);

  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { UpdateTrendChannels(); });
  // A changed table name throws away the history and all rows before reading the new table; the
  // same name, after trimming and upper-casing, does nothing.
  connect(table_name_, &QLineEdit::editingFinished, this, [this] {
    const std::string p = table_name_->text().trimmed().toUpper().toStdString();
    if (p == prefix_) return;
    prefix_ = p;
    history_.clear();
    table_->setRowCount(0);
    Refresh();
  });
  // A new window length drops any window held by ShowWindow.
  connect(window_, &QComboBox::currentIndexChanged, this, [this] {
    held_.reset();
    UpdateWindow();
  });
  trend_->onWindowRequest = [this](double from, double to) { ShowWindow(from, to); };
  connect(pause_, &QCheckBox::toggled, this, [this](bool on) { setPaused(on); });
  connect(csv, &QPushButton::clicked, this, [this] {
    QString name = QFileDialog::getSaveFileName(this, "Export the trend", "trend.csv", "CSV files (*.csv)");
    // ExportCsv and ExportPng return non-zero on failure, and errno is read for the reason.
    if (!name.isEmpty() && ExportCsv(name.toStdString()) != 0)
      QMessageBox::warning(this, windowTitle(), QString("The trend was not exported: %1").arg(strerror(errno)));
  });
  connect(png, &QPushButton::clicked, this, [this] {
    QString name = QFileDialog::getSaveFileName(this, "Export the trend", "trend.png", "PNG pictures (*.png)");
    if (!name.isEmpty() && ExportPng(name) != 0)
      QMessageBox::warning(this, windowTitle(), QString("The picture was not saved: %1").arg(strerror(errno)));
  });
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  // Refresh runs once a second; the first read happens only when the timer first fires.
  timer_.start(1000);
  resize(1120, 660);
}

QString ChannelMonitor::ChannelName(int number) const {
  // E.g. prefix "AI" and number 12 give "AI12"; numbers are 1-based.
  return QString::fromStdString(prefix_) + QString::number(number);
}

void ChannelMonitor::Refresh() {
  now_ = clock_();
  last_ = reader_(prefix_);
  // With no table, the rows are cleared but history_ and the trend channels are kept, so the trend
  // still shows what was gathered.
  if (!last_.present) {
    state_->setText(QString("No table %1 on this machine.").arg(QString::fromStdString(prefix_)));
    table_->setRowCount(0);
    UpdateWindow();
    return;
  }
  state_->setText(QString("Driver status %1").arg(last_.driver_status));
  const int n = static_cast<int>(last_.status.size());
  // True on any change of row count, shrinking included; column widths are only reset then, so a
  // width the user set survives later refreshes.
  const bool grow = table_->rowCount() != n;
  table_->setRowCount(n);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    const uint32_t status = last_.status[k];
    // A channel is analog when a value exists for it and it is not marked digital; with no channel
    // info, a present value makes it analog.
    const bool analog = k < last_.values.size() && !(k < last_.channels.size() && last_.channels[k].digital);
    // A digital channel records only its DM_ST_SIGCHANGE bit of the status as its value.
    const float value = analog ? last_.values[k] : static_cast<float>(status & DM_ST_SIGCHANGE);
    const RowLook look = row_look(status, value, analog);
    auto cell = [&](int column, const QString& text) {
      QTableWidgetItem* item = table_->item(i, column);
      if (!item) table_->setItem(i, column, item = new QTableWidgetItem);
      // Text and colour are only set when they differ, so an unchanged cell is not rewritten each
      // second.
      if (item->text() != text) item->setText(text);
      if (item->background().color() != look.colour) item->setBackground(look.colour);
    };
    cell(kColumnChannel, ChannelName(i + 1));
    cell(kColumnTag, k < last_.channels.size() ? QString::fromStdString(last_.channels[k].tag) : QString());
    cell(kColumnStatus, look.status);
    cell(kColumnValue, look.value);
    cell(kColumnUnits, k < last_.channels.size() ? QString::fromStdString(last_.channels[k].units) : QString());
    // Invalid samples still go into history_, flagged not valid, keeping every channel on the same
    // sample times.
    history_.add(i + 1, now_, value, !(status & DM_ST_INVALID));
  }
  if (grow) {
    table_->resizeColumnsToContents();
    // Room for a value of seven digits with its sign and exponent, and for
    // the longest status text, whatever the rows say now.
    const QFontMetrics fm = table_->fontMetrics();
    table_->horizontalHeader()->resizeSection(kColumnValue, fm.horizontalAdvance("-0.000000e+00") + 12);
    int status_width = 0;
    // Measures each status text with several status words, keeping the widest, so the column needs
    // no resizing as statuses change.
    for (const char* text : kWidestStatus)
      for (uint32_t word : {0u, 0xddddddddu, 0xbbbbbbbbu})
        status_width = std::max(status_width, fm.horizontalAdvance(QString(text) + status_word(word)));
    table_->horizontalHeader()->resizeSection(kColumnStatus, status_width + 16);
  }
  UpdateTrendChannels();
  UpdateWindow();
}

void ChannelMonitor::SelectChannels(const std::vector<int>& numbers) {
  table_->clearSelection();
  // Numbers are 1-based; numbers outside the table are ignored. Selecting fires
  // itemSelectionChanged, which updates the trend channels.
  for (int number : numbers)
    if (number >= 1 && number <= table_->rowCount())
      table_->selectionModel()->select(table_->model()->index(number - 1, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void ChannelMonitor::UpdateTrendChannels() {
  std::set<int> rows;
  // The std::set orders rows ascending and drops duplicate indexes from several columns.
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<TrendChannel> channels;
  for (int row : rows) {
    TrendChannel c;
    c.number = row + 1;
    c.name = ChannelName(c.number);
    // The colour follows the position in the selection, not the channel number: selecting rows 2
    // and 5 gives channels 3 and 6 the colours 0 and 1.
    c.colour = series_colour(static_cast<int>(channels.size()));
    const auto k = static_cast<size_t>(row);
    if (k < last_.channels.size()) {
      c.units = QString::fromStdString(last_.channels[k].units);
      // A disabled channel checks no limits: none are drawn.
      if (last_.channels[k].enabled) {
        c.low_alarm = last_.channels[k].low_alarm;
        c.high_alarm = last_.channels[k].high_alarm;
      }
    }
    channels.push_back(c);
  }
  trend_->setChannels(std::move(channels));
}

void ChannelMonitor::UpdateWindow() {
  // While paused, time stops at paused_at_; e.g. paused at 1000 with the 5-minute window, the
  // trend shows 700 to 1000.
  const double end = pause_->isChecked() ? paused_at_ : now_;
  // A held window from ShowWindow applies only while paused.
  if (pause_->isChecked() && held_)
    trend_->setWindow(held_->first, held_->second);
  else
    trend_->setWindow(end - window_->currentData().toInt(), end);
  trend_->setPaused(pause_->isChecked());
}

void ChannelMonitor::setHistoryMinutes(int minutes) {
  // Clamped to 1–60 minutes, e.g. 0 becomes 1 and 90 becomes 60.
  minutes = std::clamp(minutes, 1, 60);
  history_.setKeepSeconds(minutes * 60.0);
  // Only the windows the history fills are offered.
  const int shown = window_->currentData().toInt();
  // Signals are blocked so that clearing and refilling the combo box doesn't run its handler,
  // which would drop the held window.
  window_->blockSignals(true);
  window_->clear();
  for (int m : {1, 5, 15, 60})
    if (m <= minutes) window_->addItem(QString("Last %1 min").arg(m), m * 60);
  // For minutes = 10 the choices are 1, 5 and 10 min; a shown 15-minute window becomes min(900,
  // 600), the 10-minute entry.
  if (window_->findData(minutes * 60) < 0) window_->addItem(QString("Last %1 min").arg(minutes), minutes * 60);
  const int at = window_->findData(std::min(shown, minutes * 60));
  window_->setCurrentIndex(at >= 0 ? at : window_->count() - 1);
  window_->blockSignals(false);
  UpdateWindow();
}

void ChannelMonitor::setPaused(bool paused) {
  // Through toggled this runs setPaused again with the same value, so the steps below run twice,
  // with the same result.
  if (pause_->isChecked() != paused) pause_->setChecked(paused);  // comes back here through toggled
  // Set on pausing and on resuming alike; any held window is dropped both ways.
  paused_at_ = now_;
  held_.reset();
  UpdateWindow();
}

void ChannelMonitor::ShowWindow(double from, double to) {
  const double keep = history_.keepSeconds();
  // The span is at least 10 seconds and at most the kept history.
  const double span = std::clamp(to - from, 10.0, keep);
  // Keeps the window inside the history: with keep 300 and now 1000, a request for 500–520 has
  // span 20 and end clamp(520, 720, 1000) = 720, so it shows 700–720.
  const double end = std::clamp(from + span, now_ - keep + span, now_);
  if (!pause_->isChecked()) {
    // Blocked so setPaused doesn't run; paused_at_ is set here instead, and only when not already
    // paused.
    QSignalBlocker quiet(pause_);
    pause_->setChecked(true);
    paused_at_ = now_;
  }
  held_ = std::make_pair(end - span, end);
  UpdateWindow();
}

void ChannelMonitor::setWindowSeconds(int seconds) {
  const int at = window_->findData(seconds);
  // Only lengths the combo box offers are taken; any other value is ignored.
  if (at >= 0) window_->setCurrentIndex(at);
}

int ChannelMonitor::ExportCsv(const std::string& path) const {
  const std::vector<TrendChannel>& channels = trend_->channels();
  // One line per sample time of the shown window; every channel was
  // sampled at the same times.
  std::map<double, std::vector<std::string>> lines;
  // Cells are resized to the channel count on each new time, so a channel with no sample there, or
  // an invalid one, leaves an empty cell.
  for (size_t c = 0; c < channels.size(); ++c)
    for (const TrendSample& s : history_.samples(channels[c].number, trend_->from(), trend_->to())) {
      auto& cells = lines[s.t];
      cells.resize(channels.size());
      char buf[64] = "";
      if (s.valid) snprintf(buf, sizeof buf, "%.9g", static_cast<double>(s.value));
      cells[c] = buf;
    }
  // The header is "time" and then each channel name with its units, e.g. "AI3 (bar)".
  std::string out = "time";
  for (const TrendChannel& c : channels) {
    out += ',';
    out += c.name.toStdString();
    if (!c.units.isEmpty()) {
      out += " (";
      out += c.units.toStdString();
      out += ')';
    }
  }
  out += "\n";
  // std::map gives the lines in ascending time order.
  for (const auto& [t, cells] : lines) {
    // Seconds are rounded to whole milliseconds and printed as local date and time.
    out += QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(t * 1000)))
               .toString("yyyy-MM-dd hh:mm:ss.zzz")
               .toStdString();
    for (const std::string& cell : cells) {
      out += ',';
      out += cell;
    }
    out += "\n";
  }
  return dm_KeepFile(path.c_str(), out.data(), out.size());
}

int ChannelMonitor::ExportPng(const QString& path) const {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The picture is encoded in memory first, so no file is written when encoding fails.
  if (!trend_->grab().save(&buffer, "PNG")) {
    // EIO gives the caller's strerror message a reason, since grab and save set no errno.
    errno = EIO;
    return -1;
  }
  return dm_KeepFile(path.toLocal8Bit().constData(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace chanview
