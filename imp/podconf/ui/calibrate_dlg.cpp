/*
 * Dialog that calibrates one IMP at a given address on a chosen range. The range list comes from
 * `calibration_ranges` for the module's model, and the Calibrate button hands the choice to
 * `calibrate_module` along with the stored device settings. When the device cannot be opened, the
 * failure is shown and the dialog closes. Otherwise the module's answer is shown and the dialog
 * stays open so another range can be run.
 */
#include "calibrate_dlg.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "calibration.h"
#include "command_ids.h"

namespace podconf {

CCalibrate::CCalibrate(QWidget* parent, const std::string& model, int address, const ImpDeviceSettings& settings,
                       Prompter& prompter)
    : QDialog(parent), address_(address), settings_(settings), prompter_(prompter) {
  setObjectName(widget_id(133));
  setWindowTitle("Calibration");
  auto* type = new QLineEdit(QString::fromStdString(model));
  type->setObjectName(widget_id(IDC_CAL_TYPE));
  type->setReadOnly(true);
  auto* where = new QLineEdit(QString::number(address));
  where->setObjectName(widget_id(IDC_CAL_ADDRESS));
  where->setReadOnly(true);
  range_ = new QComboBox;
  range_->setObjectName(widget_id(IDC_CAL_RANGE));
  // The order of the list matters, because OnCalibrate turns its index into the range number.
  for (const std::string& text : calibration_ranges(model)) range_->addItem(QString::fromStdString(text));
  range_->setCurrentIndex(0);
  auto* run = new QPushButton("C&alibrate");
  run->setObjectName(widget_id(IDC_CAL_RUN));
  run->setDefault(true);
  auto* cancel = new QPushButton("&Cancel");
  cancel->setObjectName(widget_id(2));
  auto* form = new QFormLayout;
  form->addRow("Imp Type:", type);
  form->addRow("Address:", where);
  form->addRow("Calibration Range", range_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(run);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  connect(run, &QPushButton::clicked, this, [this] { OnCalibrate(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CCalibrate::OnCalibrate() {
  // With an empty range list the index is -1, and the button does nothing.
  if (range_->currentIndex() < 0) return;
  std::string text;
  Message failure;
  // The wait cursor covers the blocking call and is restored before any message box appears.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Ranges are numbered from 1, so the first entry, index 0, is sent as range 1.
  bool opened = calibrate_module(settings_, address_, range_->currentIndex() + 1, &text, &failure);
  QApplication::restoreOverrideCursor();
  if (!opened) {
    prompter_.show(failure);
    reject();
    return;
  }
  Message m;
  m.text = text;
  m.icon = MessageIcon::information;
  m.caption = "Calibration";
  prompter_.show(m);
}

}  // namespace podconf
