// CCheck4UInterfaceDlg ("Check 3595 4U Interface ID"): the identifier the
// connected USB interface reports beside the one the scanner must find,
// and whether the scanner checks it.
#pragma once
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <string>

namespace podconf {

enum CheckInterfaceControl : int {
  IDC_CONFIGURED_ID = 1066, IDC_CURRENT_ID = 1067, IDC_USE_CURRENT_ID = 1068, IDC_CHECK_IDS = 1069,
};

class CCheck4UInterfaceDlg : public QDialog {
 public:
  CCheck4UInterfaceDlg(QWidget* parent, const std::string& current, const std::string& configured, bool check);
  std::string configured() const { return configured_->text().toStdString(); }
  bool check() const { return check_->isChecked(); }

 private:
  QLineEdit* configured_;
  QCheckBox* check_;
};

}  // namespace podconf
