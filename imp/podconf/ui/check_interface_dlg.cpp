/*
 * Dialog that shows the identifier the interface reports beside the configured one the scanner
 * must find, together with whether the scanner checks that they match. Only the configured entry
 * and the check box can be edited. "Use Current Interface ID" copies the reported text into the
 * entry. The caller reads the results through `configured()` and `check()` after OK.
 */
#include "check_interface_dlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "command_ids.h"

namespace podconf {

CCheck4UInterfaceDlg::CCheck4UInterfaceDlg(QWidget* parent, const std::string& current, const std::string& configured,
                                           bool check)
    : QDialog(parent) {
  setObjectName(widget_id(144));
  setWindowTitle("Check 3595 4U Interface ID");
  auto* current_label = new QLabel(QString::fromStdString(current));
  current_label->setObjectName(widget_id(IDC_CURRENT_ID));
  // The identifier is selectable, so it can be copied by hand, but it cannot be edited.
  current_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  configured_ = new QLineEdit(QString::fromStdString(configured));
  configured_->setObjectName(widget_id(IDC_CONFIGURED_ID));
  // The entry is limited to nine characters, and text pasted through the Use button is cut to that
  // length too.
  configured_->setMaxLength(9);
  auto* use = new QPushButton("Use Current Interface ID");
  use->setObjectName(widget_id(IDC_USE_CURRENT_ID));
  check_ = new QCheckBox("Check Interface IDs match at start of Communications");
  check_->setObjectName(widget_id(IDC_CHECK_IDS));
  check_->setChecked(check);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Current Interface ID"), 0, 0);
  grid->addWidget(current_label, 0, 1);
  grid->addWidget(new QLabel("Configured Interface ID"), 1, 0);
  grid->addWidget(configured_, 1, 1);
  grid->addWidget(use, 1, 2);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(widget_id(1));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(widget_id(2));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(check_);
  layout->addWidget(buttons);
  // The copy is taken from the label, so it is exactly the text passed in as `current`.
  connect(use, &QPushButton::clicked, this, [this, current_label] { configured_->setText(current_label->text()); });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

}  // namespace podconf
