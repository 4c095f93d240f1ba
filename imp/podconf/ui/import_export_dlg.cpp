/*
 * Builds the channel import and export dialog from an ImportExportOptions record held by
 * reference. On OK it writes the user's choices back into that same record and then runs the
 * caller's work callback. Separator and line-end choices are stored as the combo items' data bytes
 * and copied back as zero-terminated strings. The separator list is filtered against the locale's
 * decimal point with separator_refusal, and ReadOptions checks the final record with it again. A
 * record whose separator, line end and file are all empty is treated as never used and gets
 * default choices; messages go to the given Prompter or to a message box.
 */
#include "import_export_dlg.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "command_ids.h"
#include "qt_prompter.h"
#include "user_numbers.h"

namespace podconf {

namespace {

struct Choice {
  const char* label;
  const char* text;
};
// Each choice pairs the label shown with the bytes stored in the record.
const Choice kSeparators[] = {{"Comma ( , )", ","}, {"Semicolon ( ; )", ";"}, {"Tab", "\t"}};
const Choice kLineEnds[] = {{"CR LF", "\r\n"}, {"LF", "\n"}, {"CR", "\r"}};

// A separator is offered only when a file written with it can be read back
// (the comma is not, where it is the decimal separator).
bool offered_separator(const char* text) {
  // A probe record with only the separator and line end set asks separator_refusal whether this
  // separator clashes with the locale's decimal point.
  ImportExportOptions probe;
  strcpy(probe.separator, text);
  strcpy(probe.line_end, "\r\n");
  return separator_refusal(probe, locale_decimal_point()).empty();
}

void fill(QComboBox* box, const Choice* choices, size_t count, const char* current, bool separators = false) {
  for (size_t i = 0; i < count; ++i)
    if (!separators || offered_separator(choices[i].text)) box->addItem(choices[i].label, QByteArray(choices[i].text));
  // When the stored text is not among the items (for example a comma the locale no longer offers),
  // the first item is selected.
  int at = box->findData(QByteArray(current));
  box->setCurrentIndex(at < 0 ? 0 : at);
}

// Zero-fills the field and then copies at most size-1 bytes, so the field ends in a zero byte even
// when the text is cut short.
void copy_text(char* dst, size_t size, const QByteArray& text) {
  memset(dst, 0, size);
  memcpy(dst, text.constData(), std::min(static_cast<size_t>(text.size()), size - 1));
}

}  // namespace

char locale_decimal_point() { return user_decimal_point(); }

CImportExportDlg::CImportExportDlg(QWidget* parent, Direction direction, ImportExportOptions& options,
                                   std::function<bool()> work, Prompter* prompter)
    : QDialog(parent), direction_(direction), options_(options), work_(std::move(work)), prompter_(prompter) {
  setObjectName(widget_id(direction == export_channels ? 9110 : 9111));
  setWindowTitle(direction == export_channels ? "Export Channel Configuration" : "Import Channel Configuration");
  // A record never used shows the usual choices.
  bool fresh = options_.separator[0] == 0 && options_.line_end[0] == 0 && options_.file[0] == 0;
  // strnlen keeps the read inside the field, so a name that fills it with no terminator is still
  // read correctly.
  file_ = new QLineEdit(QString::fromLocal8Bit(options_.file, static_cast<int>(strnlen(options_.file, sizeof options_.file))));
  file_->setObjectName(widget_id(IDC_IE_FILE));
  file_->setMinimumWidth(360);
  auto* browse = new QPushButton("&Browse...");
  browse->setObjectName(widget_id(IDC_IE_BROWSE));
  separator_ = new QComboBox;
  separator_->setObjectName(widget_id(IDC_IE_SEPARATOR));
  // The comma is the first choice unless the numbers are written with it.
  fill(separator_, kSeparators, std::size(kSeparators),
       fresh ? (locale_decimal_point() == ',' ? ";" : ",") : options_.separator, true);
  line_end_ = new QComboBox;
  line_end_->setObjectName(widget_id(IDC_IE_LINE_END));
  fill(line_end_, kLineEnds, std::size(kLineEnds), fresh ? "\r\n" : options_.line_end);
  width_ = new QSpinBox;
  width_->setObjectName(widget_id(IDC_IE_WIDTH));
  // Width runs from 0 to 40 and decimals from 0 to 15; a fresh record starts at 10 and 3, with the
  // header box checked.
  width_->setRange(0, 40);
  width_->setValue(fresh ? 10 : options_.width);
  decimals_ = new QSpinBox;
  decimals_->setObjectName(widget_id(IDC_IE_DECIMALS));
  decimals_->setRange(0, 15);
  decimals_->setValue(fresh ? 3 : options_.decimals);
  header_ = new QCheckBox("Write a &header line with the column names");
  header_->setObjectName(widget_id(IDC_IE_HEADER));
  header_->setChecked(fresh || options_.header != 0);

  auto* file_row = new QHBoxLayout;
  file_row->addWidget(file_);
  file_row->addWidget(browse);
  auto* form = new QFormLayout;
  // A label beside a row of controls names its edit as the buddy, or it
  // would show its "&".
  auto* file_label = new QLabel("&File :");
  file_label->setBuddy(file_);
  form->addRow(file_label, file_row);
  form->addRow("&Separator :", separator_);
  form->addRow("&Line end :", line_end_);
  if (direction == export_channels) {
    form->addRow("Number &width :", width_);
    form->addRow("&Decimals :", decimals_);
    form->addRow(header_);
  } else {
    // On import the number controls are hidden but still exist, so ReadOptions writes their values
    // into the record in both directions.
    width_->hide();
    decimals_->hide();
    header_->hide();
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &CImportExportDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CImportExportDlg::reject);
  connect(browse, &QPushButton::clicked, this, [this] {
    // Export uses a save dialog and import an open dialog, both starting from the current text;
    // cancelling leaves the field unchanged.
    QString name = direction_ == export_channels
                       ? QFileDialog::getSaveFileName(this, windowTitle(), file_->text(), "Text files (*.txt *.csv);;All files (*)")
                       : QFileDialog::getOpenFileName(this, windowTitle(), file_->text(), "Text files (*.txt *.csv);;All files (*)");
    if (!name.isEmpty()) file_->setText(name);
  });
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

bool CImportExportDlg::ReadOptions() {
  QByteArray file = file_->text().trimmed().toLocal8Bit();
  // The limit is counted in local 8-bit bytes, not characters, because the field also needs room
  // for the zero byte: a field of N bytes holds at most N-1.
  if (file.isEmpty() || file.size() >= static_cast<int>(sizeof options_.file)) {
    Message m;
    m.text = file.isEmpty() ? std::string("Enter the name of the file.")
                            : "The file name is longer than " + std::to_string(sizeof options_.file - 1) +
                                  " bytes (a letter outside ASCII takes two or more).";
    m.icon = MessageIcon::warning;
    Show(m);
    file_->setFocus();
    return false;
  }
  // The record is written before the separator check, so a refused separator still leaves the new
  // values in the caller's record.
  copy_text(options_.file, sizeof options_.file, file);
  copy_text(options_.separator, sizeof options_.separator, separator_->currentData().toByteArray());
  copy_text(options_.line_end, sizeof options_.line_end, line_end_->currentData().toByteArray());
  options_.width = width_->value();
  options_.decimals = decimals_->value();
  options_.header = header_->isChecked() ? 1 : 0;
  // This is the same check that filtered the list, now run on the complete record including the
  // chosen line end.
  std::string refusal = separator_refusal(options_, locale_decimal_point());
  if (!refusal.empty()) {
    Message m;
    m.text = refusal;
    m.icon = MessageIcon::warning;
    Show(m);
    separator_->setFocus();
    return false;
  }
  return true;
}

void CImportExportDlg::Show(const Message& m) {
  if (prompter_)
    prompter_->show(m);
  else
    show_message(this, m);
}

// OK closes the dialog only when the options are read back and the work, if there is any, returns
// true; otherwise the dialog stays open for another try.
void CImportExportDlg::accept() {
  if (!ReadOptions()) return;
  if (work_ && !work_()) return;
  QDialog::accept();
}

}  // namespace podconf
