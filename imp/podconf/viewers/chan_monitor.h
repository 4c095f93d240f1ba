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
  // The one-second reading; off, only Refresh() reads (tests take each
  // sample themselves).
  void setTimed(bool on) { on ? timer_.start(1000) : timer_.stop(); }
  // The trend's channels follow the selected rows.
  void SelectChannels(const std::vector<int>& numbers);
  void setPaused(bool paused);
  void setWindowSeconds(int seconds);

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
  TableLook last_;
  std::string prefix_;
  double now_ = 0;
  double paused_at_ = 0;
};

// The series colours, in selection order.
QColor series_colour(int index);

}  // namespace chanview
