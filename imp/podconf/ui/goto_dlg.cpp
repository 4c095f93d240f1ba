/*
 * Asks for a channel number between 1 and the channel count given at construction; ReadChannel
 * checks the edit and stores the number, and both losing the focus and OK run it.
 */
#include "goto_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "command_ids.h"
#include "qt_prompter.h"
#include "string_table.h"

namespace podconf {

CGotoDlg::CGotoDlg(int channel_count, QWidget* parent) : QDialog(parent), channel_count_(channel_count) {
  setObjectName(widget_id(300));
  setWindowTitle("Goto Channel...");
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Enter Chanel No :"));
  edit_ = new QLineEdit("1");
  edit_->setObjectName(widget_id(301));
  // Typing replaces the proposed channel.
  edit_->selectAll();
  edit_->setFocus();
  row->addWidget(edit_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &CGotoDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CGotoDlg::reject);
  // Only the loss of focus runs the check here; Return leaves the focus in the edit and is left to
  // accept.
  connect(edit_, &QLineEdit::editingFinished, this, [this] {
    // Checked when the edit loses the focus, as the form does.
    if (!edit_->hasFocus()) ReadChannel();
  });
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
}

bool CGotoDlg::ReadChannel() {
  bool ok = false;
  int n = edit_->text().trimmed().toInt(&ok);
  if (!ok || n < 1 || n > channel_count_) {
    Message m;
    // A non-number gives the integer message, a number out of range the range message, both filled
    // with 1 and the count: with 16 channels, "20" gives the range message with 1 and 16.
    m.text = fill_message(imp_string(ok ? IDS_ENTER_RANGE : IDS_ENTER_INTEGER), {"1", std::to_string(channel_count_)});
    m.icon = MessageIcon::warning;
    show_message(this, m);
    edit_->setFocus();
    edit_->selectAll();
    return false;
  }
  channel_ = n;
  return true;
}

void CGotoDlg::accept() {
  if (ReadChannel()) QDialog::accept();
}

}  // namespace podconf
