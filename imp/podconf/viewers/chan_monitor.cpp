#include "chan_monitor.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "dm/alarm_message.h"
#include "dm/kept_file.h"

namespace chanview {

namespace {

constexpr int kColumnChannel = 0, kColumnTag = 1, kColumnStatus = 2, kColumnValue = 3, kColumnUnits = 4;

QColor row_colour(uint32_t status) {
  if (status & DM_ST_INVALID) return QColor(215, 215, 215);
  if (status & DM_ST_ALARM) return QColor(255, 190, 190);
  if (status & DM_ST_WARNING) return QColor(255, 236, 170);
  return QColor(Qt::white);
}

double wall_clock() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

QColor series_colour(int index) {
  static const QColor colours[] = {QColor(0, 90, 200), QColor(210, 60, 30), QColor(20, 150, 60),
                                   QColor(140, 60, 170), QColor(200, 140, 0), QColor(0, 150, 160)};
  return colours[index % 6];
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
  auto* split = new QSplitter;
  split->addWidget(table_);
  split->addWidget(trend_);
  split->setStretchFactor(1, 1);
  split->setSizes({480, 640});
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(split, 1);

  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { UpdateTrendChannels(); });
  connect(table_name_, &QLineEdit::editingFinished, this, [this] {
    const std::string p = table_name_->text().trimmed().toUpper().toStdString();
    if (p == prefix_) return;
    prefix_ = p;
    history_.clear();
    table_->setRowCount(0);
    Refresh();
  });
  connect(window_, &QComboBox::currentIndexChanged, this, [this] { UpdateWindow(); });
  connect(pause_, &QCheckBox::toggled, this, [this](bool on) { setPaused(on); });
  connect(csv, &QPushButton::clicked, this, [this] {
    QString name = QFileDialog::getSaveFileName(this, "Export the trend", "trend.csv", "CSV files (*.csv)");
    if (!name.isEmpty() && ExportCsv(name.toStdString()) != 0)
      QMessageBox::warning(this, windowTitle(), QString("The trend was not exported: %1").arg(strerror(errno)));
  });
  connect(png, &QPushButton::clicked, this, [this] {
    QString name = QFileDialog::getSaveFileName(this, "Export the trend", "trend.png", "PNG pictures (*.png)");
    if (!name.isEmpty() && ExportPng(name) != 0)
      QMessageBox::warning(this, windowTitle(), QString("The picture was not saved: %1").arg(strerror(errno)));
  });
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_.start(1000);
  resize(1120, 660);
}

QString ChannelMonitor::ChannelName(int number) const {
  return QString::fromStdString(prefix_) + QString::number(number);
}

void ChannelMonitor::Refresh() {
  now_ = clock_();
  last_ = read_channel_table(prefix_);
  if (!last_.present) {
    state_->setText(QString("No table %1 on this machine.").arg(QString::fromStdString(prefix_)));
    table_->setRowCount(0);
    UpdateWindow();
    return;
  }
  state_->setText(QString("Driver status %1").arg(last_.driver_status));
  const int n = static_cast<int>(last_.status.size());
  const bool grow = table_->rowCount() != n;
  table_->setRowCount(n);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    const uint32_t status = last_.status[k];
    const bool analog = k < last_.values.size() && !(k < last_.channels.size() && last_.channels[k].digital);
    const float value = analog ? last_.values[k] : static_cast<float>(status & DM_ST_SIGCHANGE);
    auto cell = [&](int column, const QString& text) {
      QTableWidgetItem* item = table_->item(i, column);
      if (!item) table_->setItem(i, column, item = new QTableWidgetItem);
      if (item->text() != text) item->setText(text);
      if (item->background().color() != row_colour(status)) item->setBackground(row_colour(status));
    };
    cell(kColumnChannel, ChannelName(i + 1));
    cell(kColumnTag, k < last_.channels.size() ? QString::fromStdString(last_.channels[k].tag) : QString());
    cell(kColumnStatus, QString::fromStdString(status_text(status)) +
                            QString(" (%1)").arg(status, 8, 16, QChar('0')));
    cell(kColumnValue, QString::number(value, 'g', 7));
    cell(kColumnUnits, k < last_.channels.size() ? QString::fromStdString(last_.channels[k].units) : QString());
    history_.add(i + 1, now_, value, !(status & DM_ST_INVALID));
  }
  if (grow) {
    table_->resizeColumnsToContents();
    // Room for a value of seven digits with its sign and exponent.
    table_->horizontalHeader()->resizeSection(kColumnValue, table_->fontMetrics().horizontalAdvance("-0.000000e+00") + 12);
  }
  UpdateTrendChannels();
  UpdateWindow();
}

void ChannelMonitor::SelectChannels(const std::vector<int>& numbers) {
  table_->clearSelection();
  for (int number : numbers)
    if (number >= 1 && number <= table_->rowCount())
      table_->selectionModel()->select(table_->model()->index(number - 1, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void ChannelMonitor::UpdateTrendChannels() {
  std::set<int> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<TrendChannel> channels;
  for (int row : rows) {
    TrendChannel c;
    c.number = row + 1;
    c.name = ChannelName(c.number);
    c.colour = series_colour(static_cast<int>(channels.size()));
    const auto k = static_cast<size_t>(row);
    if (k < last_.channels.size()) {
      c.units = QString::fromStdString(last_.channels[k].units);
      c.low_alarm = last_.channels[k].low_alarm;
      c.high_alarm = last_.channels[k].high_alarm;
    }
    channels.push_back(c);
  }
  trend_->setChannels(std::move(channels));
}

void ChannelMonitor::UpdateWindow() {
  const double end = pause_->isChecked() ? paused_at_ : now_;
  trend_->setWindow(end - window_->currentData().toInt(), end);
}

void ChannelMonitor::setPaused(bool paused) {
  if (pause_->isChecked() != paused) pause_->setChecked(paused);  // comes back here through toggled
  paused_at_ = now_;
  UpdateWindow();
}

void ChannelMonitor::setWindowSeconds(int seconds) {
  const int at = window_->findData(seconds);
  if (at >= 0) window_->setCurrentIndex(at);
}

int ChannelMonitor::ExportCsv(const std::string& path) const {
  const std::vector<TrendChannel>& channels = trend_->channels();
  // One line per sample time of the shown window; every channel was
  // sampled at the same times.
  std::map<double, std::vector<std::string>> lines;
  for (size_t c = 0; c < channels.size(); ++c)
    for (const TrendSample& s : history_.samples(channels[c].number, trend_->from(), trend_->to())) {
      auto& cells = lines[s.t];
      cells.resize(channels.size());
      char buf[64] = "";
      if (s.valid) snprintf(buf, sizeof buf, "%.9g", static_cast<double>(s.value));
      cells[c] = buf;
    }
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
  for (const auto& [t, cells] : lines) {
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
  if (!trend_->grab().save(&buffer, "PNG")) {
    errno = EIO;
    return -1;
  }
  return dm_KeepFile(path.toLocal8Bit().constData(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace chanview
