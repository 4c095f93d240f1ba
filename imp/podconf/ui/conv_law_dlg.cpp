/*
 * Edits one conversion law: a name of up to four characters and the six coefficients of value = a
 * r^5 + b r^4 + c r^3 + d r^2 + e r + f. setLaw presets the edits from a law, ReadFields checks
 * each field in order and copies them into law_ only when all pass, and accept adds a name check
 * before closing. Refusals go through the prompter when one is set, else a message box on the
 * dialog, and the refused edit is focused with its text selected.
 */
#include "conv_law_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "command_ids.h"
#include "help.h"
#include "law_commands.h"
#include "qt_prompter.h"
#include "user_numbers.h"

namespace podconf {

namespace {

// Control ids of the edits a to f, in the same order as the labels and the law's fields; 1009,
// between e and f, belongs to the name edit.
const int kCoefficientIds[6] = {1004, 1005, 1006, 1007, 1008, 1010};
const char* const kCoefficientLabels[6] = {"a  (r^5) :", "b  (r^4) :", "c  (r^3) :", "d  (r^2) :", "e  (r) :",
                                           "f :"};

}  // namespace

CConvLaw::CConvLaw(QWidget* parent) : QDialog(parent) {
  setObjectName(widget_id(130));
  setWindowTitle("Callibration Law");
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel("Enter the constants to be used in the calibration polynomial law");
  layout->addWidget(intro);

  auto* form = new QFormLayout;
  name_ = new QLineEdit;
  name_->setObjectName(widget_id(1009));
  name_->setMaximumWidth(80);
  form->addRow("&Name :", name_);
  layout->addLayout(form);

  auto* box = new QGroupBox("value = a r^5 + b r^4 + c r^3 + d r^2 + e r + f");
  auto* coefficients = new QFormLayout(box);
  for (int i = 0; i < 6; ++i) {
    coefficients_[i] = new QLineEdit("0");
    coefficients_[i]->setObjectName(widget_id(kCoefficientIds[i]));
    coefficients_[i]->setAlignment(Qt::AlignRight);
    coefficients_[i]->setMinimumWidth(180);
    coefficients->addRow(kCoefficientLabels[i], coefficients_[i]);
  }
  layout->addWidget(box);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(widget_id(1));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(widget_id(2));
  buttons->button(QDialogButtonBox::Help)->setObjectName(widget_id(57670));
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] { open_help_for(this); });
  connect(buttons, &QDialogButtonBox::accepted, this, &CConvLaw::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CConvLaw::reject);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CConvLaw::setLaw(const ConversionLaw& law) {
  law_ = law;
  // The name field is a fixed array that need not end with a zero, so its length is bounded by the
  // array size.
  name_->setText(QString::fromLatin1(law.name, static_cast<int>(strnlen(law.name, sizeof law.name))));
  const double values[6] = {law.a, law.b, law.c, law.d, law.e, law.f};
  for (int i = 0; i < 6; ++i) coefficients_[i]->setText(number_text(values[i], 12));
}

void CConvLaw::Refuse(QLineEdit* edit, const Message& m) {
  if (prompter_)
    prompter_->show(m);
  else
    show_message(this, m);
  edit->setFocus();
  edit->selectAll();
}

bool CConvLaw::ReadFields() {
  ConversionLaw law{};
  // Surrounding spaces are dropped before the length check, so " AB " counts as two characters.
  const std::string name = name_->text().trimmed().toStdString();
  if (name.size() > 4) {
    Message m;
    m.text = fill_message(imp_string(IDS_TEXT_TOO_LONG), {"4"});
    Refuse(name_, m);
    return false;
  }
  Message failure;
  if (!name.empty() && !check_law_name(name, &failure)) {
    Refuse(name_, failure);
    return false;
  }
  // law was zero-initialised, so the bytes after a shorter name stay zero.
  memcpy(law.name, name.data(), name.size());
  double* values[6] = {&law.a, &law.b, &law.c, &law.d, &law.e, &law.f};
  for (int i = 0; i < 6; ++i) {
    // The first coefficient that read_number refuses stops the read; law_ keeps its earlier value,
    // since it is only assigned after every field passes.
    if (!read_number(coefficients_[i]->text(), values[i])) {
      Message m;
      m.text = imp_string(IDS_ENTER_NUMBER);
      Refuse(coefficients_[i], m);
      return false;
    }
  }
  law_ = law;
  return true;
}

void CConvLaw::accept() {
  if (!ReadFields()) return;
  Message failure;
  // ReadFields skips the name check for an empty name; here check_law_name also sees the empty
  // name, so whether it is accepted is decided there.
  if (!check_law_name(law_.name, &failure)) {
    Refuse(name_, failure);
    return;
  }
  QDialog::accept();
}

}  // namespace podconf
