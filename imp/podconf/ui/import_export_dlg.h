// CImportExportDlg: asks for the file and the text options of a channel
// export or import. It shows the option record of the last use, fills it
// from the user's choices and, on OK, runs the work once before closing.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QSpinBox>
#include <functional>

#include "channel_exchange.h"

namespace podconf {

// Control ids of the dialog.
enum ImportExportControl : int {
  IDC_IE_FILE = 9101, IDC_IE_BROWSE = 9102, IDC_IE_SEPARATOR = 9103, IDC_IE_LINE_END = 9104,
  IDC_IE_WIDTH = 9105, IDC_IE_DECIMALS = 9106, IDC_IE_HEADER = 9107,
};

class CImportExportDlg : public QDialog {
 public:
  enum Direction { import_channels = 0, export_channels = 1 };
  // `work` runs once when the user confirms; its result is not judged here.
  CImportExportDlg(QWidget* parent, Direction direction, ImportExportOptions& options, std::function<int()> work);
  void accept() override;

 private:
  bool ReadOptions();
  Direction direction_;
  ImportExportOptions& options_;
  std::function<int()> work_;
  QLineEdit* file_;
  QComboBox* separator_;
  QComboBox* line_end_;
  QSpinBox* width_;
  QSpinBox* decimals_;
  QCheckBox* header_;
};

}  // namespace podconf
