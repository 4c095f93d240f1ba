// CGotoDlg: "Goto Channel..." asks for a channel number from 1 to the
// device's channel count (edit 301).
#pragma once
#include <QDialog>
#include <QLineEdit>

namespace podconf {

class CGotoDlg : public QDialog {
 public:
  CGotoDlg(int channel_count, QWidget* parent = nullptr);
  int channel() const { return channel_; }
  // The data exchange: reads and checks the edit (the standard range
  // message on failure).
  bool ReadChannel();
  void accept() override;

 private:
  QLineEdit* edit_;
  int channel_count_;
  int channel_ = 1;
};

}  // namespace podconf
