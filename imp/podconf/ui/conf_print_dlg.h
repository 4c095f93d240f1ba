// CConfPrintDlg: chooses the printer (or a PDF file when there is none to
// use), the range of channels and whether only the channels or the whole
// configuration are printed.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPrinter>
#include <QRadioButton>
#include <QSpinBox>

namespace podconf {

enum ConfPrintControl : int {
  IDC_PRINT_PRINTER = 9201, IDC_PRINT_FILE = 9202, IDC_PRINT_ALL = 9203, IDC_PRINT_PAGES = 9204,
  IDC_PRINT_FROM = 9205, IDC_PRINT_TO = 9206, IDC_PRINT_CHANNELS_ONLY = 9207,
};

class CConfPrintDlg : public QDialog {
 public:
  // Pages are channel numbers 1..channel_count; all of them preset.
  CConfPrintDlg(QWidget* parent, QPrinter& printer, int channel_count);
  bool channels_only() const { return channels_only_->isChecked(); }
  // 0 and 0 for all channels, else the range chosen.
  int first() const { return pages_->isChecked() ? from_->value() : 0; }
  int last() const { return pages_->isChecked() ? to_->value() : 0; }
  void accept() override;

 private:
  QPrinter& printer_;
  QComboBox* printer_box_;
  QLineEdit* file_;
  QRadioButton* all_;
  QRadioButton* pages_;
  QSpinBox* from_;
  QSpinBox* to_;
  QCheckBox* channels_only_;
};

}  // namespace podconf
