/*
 * Shows the document's Message objects as modal QMessageBox dialogs. icon_of picks the box icon,
 * and run_box builds the caption and text and runs the box. QtPrompter::show, QtPrompter::ask and
 * the free show_message all go through run_box and differ only in the buttons they offer.
 */
#include "qt_prompter.h"

#include <QMessageBox>

namespace podconf {

namespace {

QMessageBox::Icon icon_of(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::error: return QMessageBox::Critical;
    case MessageIcon::question: return QMessageBox::Question;
    case MessageIcon::information: return QMessageBox::Information;
    default: return QMessageBox::Warning;  // exclamation, also for boxes without an icon
  }
}

int run_box(QWidget* parent, const Message& m, QMessageBox::StandardButtons buttons) {
  // An empty caption falls back to the application title string. Caption and text both pass
  // customize_product, and the caption is then trimmed of surrounding white space.
  QString caption = QString::fromStdString(customize_product(m.caption.empty() ? imp_string(IDS_APP_TITLE) : m.caption));
  QMessageBox box(icon_of(m.icon), caption.trimmed(), QString::fromStdString(customize_product(m.text)), buttons,
                  parent);
  return box.exec();
}

}  // namespace

void QtPrompter::show(const Message& message) { run_box(parent_, message, QMessageBox::Ok); }

Prompter::Answer QtPrompter::ask(const Message& message, bool with_cancel) {
  // Yes/No is the button set, with Cancel added only when the caller asks for it.
  int r = run_box(parent_, message,
                  with_cancel ? QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel : QMessageBox::Yes | QMessageBox::No);
  if (r == QMessageBox::Yes) return yes;
  if (r == QMessageBox::No) return no;
  // Any exec result other than Yes or No, Cancel included, comes back as cancel.
  return cancel;
}

void show_message(QWidget* parent, const Message& message) { run_box(parent, message, QMessageBox::Ok); }

}  // namespace podconf
