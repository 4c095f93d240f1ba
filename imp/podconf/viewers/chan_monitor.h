// The channel monitor's window: one channel table of the server, read
// every second: the channels with tag, status (row colours: alarm, warning,
// invalid) and value, and the trend of the selected rows over the last
// minutes. Pause holds the trend's window (sampling goes on); the shown
// window can be exported as CSV or PNG. Controls carry object names.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "channel_table.h"
#include "trend_history.h"
#include "trend_view.h"

namespace chanview {

class ChannelMonitor : public QWidget {
 public:
  ChannelMonitor(const QString& server, const QString& prefix, QWidget* parent = nullptr);

  // Reads the table once: the rows, and a sample of every channel.
  void Refresh();
  // Wall-clock seconds (tests give their own).
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
  // Where the table is read from (the server's tables; tests give their own).
  void setReader(std::function<TableLook(const std::string&)> reader) { reader_ = std::move(reader); }
  // The one-second reading; off, only Refresh() reads (tests take each
  // sample themselves).
  void setTimed(bool on) { on ? timer_.start(1000) : timer_.stop(); }
  // The trend's channels follow the selected rows.
  void SelectChannels(const std::vector<int>& numbers);
  void setPaused(bool paused);
  // A window of the kept history asked for by zooming or panning the
  // trend: held (paused) until Pause is cleared or another window chosen;
  // at least ten seconds, at most the kept history, never before it nor
  // after the last sample.
  void ShowWindow(double from, double to);
  void setWindowSeconds(int seconds);
  // The history kept for every channel of the table (1 to 60 minutes; an
  // hour unless set): the trend's windows go no further back.
  void setHistoryMinutes(int minutes);
  int historyMinutes() const { return static_cast<int>(history_.keepSeconds() / 60); }

  // The shown window: one line per sample time, a column per channel
  // (empty where invalid), in the C locale. 0, or -1 with errno.
  int ExportCsv(const std::string& path) const;
  int ExportPng(const QString& path) const;

  QTableWidget* table() const { return table_; }
  TrendView* trend() const { return trend_; }
  const TableLook& last() const { return last_; }

 private:
  void UpdateTrendChannels();
  void UpdateWindow();
  QString ChannelName(int number) const;
  QLineEdit* table_name_;
  QLabel* state_;
  QComboBox* window_;
  QCheckBox* pause_;
  QTableWidget* table_;
  TrendHistory history_;
  TrendView* trend_;
  QTimer timer_;
  std::function<double()> clock_;
  std::function<TableLook(const std::string&)> reader_ = read_channel_table;
  TableLook last_;
  std::string prefix_;
  double now_ = 0;
  double paused_at_ = 0;
  std::optional<std::pair<double, double>> held_;
};

// The series colours, in selection order.
QColor series_colour(int index);

// How the table shows a row: its status text, its colour, and its value
// ("---" when the value is not a current reading: the channel is invalid,
// or its value is not a number although its status says valid).
struct RowLook {
  QString status, value;
  QColor colour;
};
RowLook row_look(uint32_t status, float value, bool analog);

}  // namespace chanview
