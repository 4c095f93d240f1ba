/*
 * Builds the print dialog over a QPrinter held by reference: the printer list is the system's
 * printers followed by a PDF entry, with the channel range and the channels-only choice below.
 * Nothing reaches the printer until accept, which refuses an inverted range and an empty PDF file
 * name, then sets either PDF output with the file or native output with the chosen printer name.
 * The caller reads first(), last() and channels_only() from the controls after exec returns.
 */
#include "conf_print_dlg.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPrinterInfo>
#include <QPushButton>
#include <QVBoxLayout>

#include "command_ids.h"
#include "qt_prompter.h"

namespace podconf {

namespace {
// Text of the last list entry; its item data is an empty string, unlike the printers, whose data
// is their name.
const char* const kPdfChoice = "PDF file";
}

CConfPrintDlg::CConfPrintDlg(QWidget* parent, QPrinter& printer, int channel_count)
    : QDialog(parent), printer_(printer) {
  setObjectName(widget_id(9200));
  setWindowTitle("Print");
  printer_box_ = new QComboBox;
  printer_box_->setObjectName(widget_id(IDC_PRINT_PRINTER));
  for (const QString& name : QPrinterInfo::availablePrinterNames()) printer_box_->addItem(name, name);
  printer_box_->addItem(kPdfChoice, QString());
  // Preselects the printer's current choice: the last entry when it already prints to PDF, else
  // the entry whose data matches its printer name; a name not in the list gives -1, which falls
  // back to the first entry.
  int current = printer.outputFormat() == QPrinter::PdfFormat ? printer_box_->count() - 1
                                                              : printer_box_->findData(printer.printerName());
  printer_box_->setCurrentIndex(current < 0 ? 0 : current);
  file_ = new QLineEdit(printer.outputFileName().isEmpty() ? QDir::home().filePath("imp_configuration.pdf")
                                                           : printer.outputFileName());
  file_->setObjectName(widget_id(IDC_PRINT_FILE));
  auto* browse = new QPushButton("&Browse...");
  all_ = new QRadioButton("&All channels");
  all_->setObjectName(widget_id(IDC_PRINT_ALL));
  all_->setChecked(true);
  pages_ = new QRadioButton("Chan&nels");
  pages_->setObjectName(widget_id(IDC_PRINT_PAGES));
  from_ = new QSpinBox;
  from_->setObjectName(widget_id(IDC_PRINT_FROM));
  to_ = new QSpinBox;
  to_->setObjectName(widget_id(IDC_PRINT_TO));
  // With no channels the range still runs 1 to 1, so the spin boxes never get an empty range.
  for (QSpinBox* s : {from_, to_}) s->setRange(1, std::max(1, channel_count));
  from_->setValue(1);
  to_->setValue(std::max(1, channel_count));
  channels_only_ = new QCheckBox("Print the channels onl&y (not the whole configuration)");
  channels_only_->setObjectName(widget_id(IDC_PRINT_CHANNELS_ONLY));

  auto* file_row = new QHBoxLayout;
  file_row->addWidget(file_);
  file_row->addWidget(browse);
  auto* form = new QFormLayout;
  form->addRow("&Printer :", printer_box_);
  // A label beside a row of controls names its edit as the buddy, or it
  // would show its "&".
  auto* file_label = new QLabel("PDF &file :");
  file_label->setBuddy(file_);
  form->addRow(file_label, file_row);
  auto* range = new QGroupBox("Print Range");
  auto* range_layout = new QHBoxLayout(range);
  range_layout->addWidget(all_);
  range_layout->addWidget(pages_);
  range_layout->addWidget(new QLabel("from"));
  range_layout->addWidget(from_);
  range_layout->addWidget(new QLabel("to"));
  range_layout->addWidget(to_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(range);
  layout->addWidget(channels_only_);
  layout->addWidget(buttons);
  auto show_file = [this, browse] {
    bool pdf = printer_box_->currentText() == kPdfChoice && printer_box_->currentIndex() == printer_box_->count() - 1;
    file_->setEnabled(pdf);
    browse->setEnabled(pdf);
  };
  // Sets the file row once for the preset entry before the signal takes over.
  show_file();
  connect(printer_box_, &QComboBox::currentIndexChanged, this, show_file);
  // Editing either bound selects "Channels"; these are connected after the presets, so setting the
  // values above leaves "All channels" checked.
  connect(from_, &QSpinBox::valueChanged, this, [this] { pages_->setChecked(true); });
  connect(to_, &QSpinBox::valueChanged, this, [this] { pages_->setChecked(true); });
  connect(browse, &QPushButton::clicked, this, [this] {
    QString name = QFileDialog::getSaveFileName(this, "Print to PDF", file_->text(), "PDF files (*.pdf)");
    if (!name.isEmpty()) file_->setText(name);
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &CConfPrintDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CConfPrintDlg::accept() {
  // Only an explicit range is checked: from 5 to 3 is refused with a warning and the dialog stays
  // open.
  if (pages_->isChecked() && from_->value() > to_->value()) {
    Message m;
    m.text = "The first channel must not come after the last.";
    m.icon = MessageIcon::warning;
    show_message(this, m);
    return;
  }
  // The PDF entry is known by its position, always the last.
  bool pdf = printer_box_->currentIndex() == printer_box_->count() - 1;
  if (pdf) {
    // An empty name only moves the focus back to the edit, with no message.
    if (file_->text().trimmed().isEmpty()) {
      file_->setFocus();
      return;
    }
    printer_.setOutputFormat(QPrinter::PdfFormat);
    printer_.setOutputFileName(file_->text().trimmed());
  } else {
    printer_.setOutputFormat(QPrinter::NativeFormat);
    printer_.setPrinterName(printer_box_->currentData().toString());
  }
  QDialog::accept();
}

}  // namespace podconf
