/*
 * Lists the modules answering on the S-Net beside the configured ones and offers reading and
 * calibration of them. Interrogate must run before the dialog is used: it fills network_, builds
 * the list and starts a one-second timer that re-derives the button enables from the document and
 * the device status. OnRead and OnCalibrate show a message and close the dialog while the device
 * is enabled; otherwise they work from network_ and the selected row's address.
 */
#include "dmods_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QVBoxLayout>
#include <cerrno>

#include "calibrate_dlg.h"
#include "command_ids.h"
#include "help.h"
#include "snet_tools.h"

namespace podconf {

CDModsDlg::CDModsDlg(QWidget* parent, CImpDoc& doc, Prompter& prompter, std::function<StatusSnapshot()> status)
    : QDialog(parent), doc_(doc), prompter_(prompter), status_(std::move(status)) {
  setObjectName(widget_id(111));
  setWindowTitle("IMP Modules");
  list_ = new QTreeWidget;
  list_->setObjectName(widget_id(IDC_MODULE_LIST));
  list_->setColumnCount(2);
  list_->setHeaderLabels({"Modules On IMP S-Net", "Configured Modules"});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->header()->setSectionResizeMode(QHeaderView::Stretch);
  list_->setMinimumSize(460, 300);
  list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  read_ = new QPushButton("&Read");
  read_->setObjectName(widget_id(IDC_READ));
  calibrate_ = new QPushButton("C&alibrate");
  calibrate_->setObjectName(widget_id(IDC_CALIBRATE));
  auto* ok = new QPushButton("&OK");
  ok->setObjectName(widget_id(1));
  ok->setDefault(true);
  auto* help = new QPushButton("&Help");
  help->setObjectName(widget_id(IDC_DMODS_HELP));
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {ok, read_, calibrate_, help}) buttons->addWidget(b);
  buttons->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(list_, 1);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(help, &QPushButton::clicked, this, [this] { open_help_for(this); });
  connect(read_, &QPushButton::clicked, this, [this] { OnRead(); });
  connect(calibrate_, &QPushButton::clicked, this, [this] { OnCalibrate(); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnCalibrate(); });
  connect(&timer_, &QTimer::timeout, this, [this] { UpdateButtons(); });
  // The default runs CCalibrate modally with the document's settings and the prompter.
  open_calibration = [this](const std::string& model, int address) {
    CCalibrate dlg(this, model, address, doc_.settings, prompter_);
    dlg.exec();
  };
}

// Without a status source the device counts as not enabled.
bool CDModsDlg::DeviceEnabled() const { return status_ && status_().enabled(); }

bool CDModsDlg::Interrogate() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Restores the wait cursor on every return, including the early failures below.
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  if (doc_.channel_prefix.empty()) {
    prompter_.show(numbered_message(IDS_NO_RESULTS_MODULE, std::to_string(errno)));
    return false;
  }
  const DocumentContext& c = doc_.context();
  // Local only when the context has a link and that link says its server is local; this gates the
  // Read button.
  local_ = c.link && c.link->is_local(c.server);
  Message failure;
  // Messages raised during the interrogation are shown as they come through the callback; the
  // failure message is shown after it returns false.
  if (!interrogate_network(doc_, DeviceEnabled(), local_, &network_, &failure,
                           [this](const Message& m) { prompter_.show(m); })) {
    prompter_.show(failure);
    return false;
  }
  BuildList();
  UpdateButtons();
  // Device status can change while the dialog is open, so the enables are recomputed every second.
  timer_.start(1000);
  return true;
}

void CDModsDlg::UpdateButtons() {
  bool writable = doc_.context().writable;
  // Read needs a writable context, a local link and a device not enabled; Calibrate needs only a
  // writable one.
  read_->setEnabled(writable && local_ && !DeviceEnabled());
  calibrate_->setEnabled(writable);
}

void CDModsDlg::BuildList() {
  list_->clear();
  for (const NetworkLine& line : build_network_lines(network_, doc_.settings)) {
    QString text = QString::fromStdString(line.text);
    // Each line carries both columns separated by a double tab; the address goes with column 0 and
    // the whole line with column 1.
    QStringList sides = text.split("\t\t");
    auto* item = new QTreeWidgetItem(list_, sides);
    item->setData(0, Qt::UserRole, line.address);
    item->setData(1, Qt::UserRole, text);
  }
}

void CDModsDlg::OnRead() {
  if (DeviceEnabled()) {
    prompter_.show(numbered_message(IDS_DEVICE_IS_ENABLED, std::to_string(EBUSY)));
    reject();
    return;
  }
  if (adopt_found_modules(doc_, network_)) BuildList();
}

void CDModsDlg::OnCalibrate() {
  if (DeviceEnabled()) {
    prompter_.show(numbered_message(IDS_DEVICE_IS_ENABLED, std::to_string(EBUSY)));
    reject();
    return;
  }
  QList<QTreeWidgetItem*> selected = list_->selectedItems();
  // With nothing selected the address is 0; calibration_target decides whether to refuse it.
  int address = selected.isEmpty() ? 0 : selected.first()->data(0, Qt::UserRole).toInt();
  std::string model;
  Message refusal;
  if (!calibration_target(network_, address, &model, &refusal)) {
    prompter_.show(refusal);
    return;
  }
  if (open_calibration) open_calibration(model, address);
}

}  // namespace podconf
