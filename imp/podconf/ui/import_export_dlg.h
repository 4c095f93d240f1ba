// CImportExportDlg: asks for the file and the text options of a channel
// export or import. It shows the option record of the last use, fills it
// from the user's choices and, on OK, refuses a separator the file could
// not be read back with, then runs the work; the dialog closes when the
// work says so (a failed export stays open for another path).
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QSpinBox>
#include <functional>

#include "channel_exchange.h"
#include "imp_doc.h"

namespace podconf {

// Control ids of the dialog.
enum ImportExportControl : int {
  IDC_IE_FILE = 9101, IDC_IE_BROWSE = 9102, IDC_IE_SEPARATOR = 9103, IDC_IE_LINE_END = 9104,
  IDC_IE_WIDTH = 9105, IDC_IE_DECIMALS = 9106, IDC_IE_HEADER = 9107, IDC_IE_PROGRESS = 9108,
};

// The decimal separator of the user's locale (one character; '.' otherwise).
char locale_decimal_point();

class CImportExportDlg : public QDialog {
 public:
  enum Direction { import_channels = 0, export_channels = 1 };
  // `work` runs each time the user confirms acceptable options; the dialog
  // closes (OK) when it returns true.
  // Its messages go to `prompter` when given.
  CImportExportDlg(QWidget* parent, Direction direction, ImportExportOptions& options, std::function<bool()> work,
                   Prompter* prompter = nullptr);
  void accept() override;

 private:
  bool ReadOptions();
  Direction direction_;
  ImportExportOptions& options_;
  std::function<bool()> work_;
  Prompter* prompter_;
  void Show(const Message& m);
  QLineEdit* file_;
  QComboBox* separator_;
  QComboBox* line_end_;
  QSpinBox* width_;
  QSpinBox* decimals_;
  QCheckBox* header_;
};

}  // namespace podconf
