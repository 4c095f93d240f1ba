/*
 * Builds the device document's advanced form, with the interface choice, scan periods, driver
 * options and calibration laws, and moves values between its controls and the document.
 * ReadControlState gathers the controls into an AdvancedControls record that read_controls only
 * checks and commit_controls writes into the document, while Fill sets the controls back from
 * fill_controls. Each control carries the object name of its id, so a refused entry is found and
 * focused by id; refused_ keeps the last refusal text so the same message is not shown twice, and
 * filling_ stops Fill's own changes from running the checks. A one-second timer follows the polled
 * device status and the port list.
 */
#include "advanced_form_view.h"

#include <QStringDecoder>

#include <QApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QVBoxLayout>

#include "check_interface_dlg.h"
#include "command_ids.h"
#include "conv_law_dlg.h"
#include "law_commands.h"
#include "qt_prompter.h"
#include "user_numbers.h"
#include "snet_tools.h"

namespace podconf {

namespace {

// The host as text: UTF-8, or else the single-byte text of an older file.
QString host_text(const std::string& bytes) {
  // The decoder is stateless and checked with hasError: any invalid sequence makes the whole text
  // read as Latin-1, one character per byte, so every byte string gives some text.
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8(QByteArray::fromStdString(bytes));
  return utf8.hasError() ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())) : text;
}

}  // namespace

namespace {

// Gives a widget the object name of its control id and returns it, so creating and naming fit in
// one expression; control() later finds the widget by that same name.
template <typename W>
W* named(W* w, int id) {
  w->setObjectName(widget_id(id));
  return w;
}

// A law line shown in the fixed font with its tabs at every 8 columns, so
// that the heading (formatted the same way) lines up with it.
QString expand_tabs(const std::string& line) {
  // Each tab pads to the next multiple of 8 and always adds at least one space: at column 5 it
  // adds 3, at column 8 it adds 8. Any other byte becomes one character.
  QString out;
  for (char c : line) {
    if (c == '\t') {
      do out += ' ';
      while (out.size() % 8 != 0);
    } else {
      out += QChar(c);
    }
  }
  return out;
}

// With id 0 the label gets no object name, so control() cannot find it.
QLabel* label(const char* text, int id = 0) {
  auto* l = new QLabel(text);
  if (id) l->setObjectName(widget_id(id));
  return l;
}

}  // namespace

CAdvancedFormView::CAdvancedFormView(CImpDoc& doc, bool writable, std::function<StatusSnapshot()> status,
                                     std::function<void()> continuous_changed, QWidget* parent)
    : QWidget(parent),
      doc_(doc),
      writable_(writable),
      status_(std::move(status)),
      continuous_changed_(std::move(continuous_changed)) {
  setObjectName(widget_id(399));

  // S-Net interface.
  auto* snet_box = named(new QGroupBox("S-Net Interface"), 426);
  auto* snet_grid = new QGridLayout(snet_box);
  const char* interface_texts[3] = {"3595 4U USB Interface", "3595 4A/4B/4C PC SNet Card",
                                    "3595 9A/9B/9D Ethernet Interface"};
  // The group ids 0, 1, 2 follow the order of the texts; interface_choice stores the same id, and
  // ShowInterfaceControls and OnTimer read 0 as USB and 2 as Ethernet.
  const int interface_ids[3] = {IDC_USB, IDC_CARD, IDC_ETHERNET};
  for (int i = 0; i < 3; ++i) {
    interfaces_[i] = named(new QRadioButton(interface_texts[i]), interface_ids[i]);
    interface_group_.addButton(interfaces_[i], i);
    snet_grid->addWidget(interfaces_[i], i, 0, 1, 3);
  }
  port_label_ = label("Serial Port :");
  port_ = named(new QComboBox, IDC_PORT);
  port_->setMinimumContentsLength(8);
  check_id_ = named(new QPushButton("Check Interface Id"), IDC_CHECK_ID);
  snet_grid->addWidget(port_label_, 3, 0);
  snet_grid->addWidget(port_, 3, 1);
  snet_grid->addWidget(check_id_, 3, 2);
  host_label_ = label("Host :");
  host_ = named(new QLineEdit, IDC_HOST);
  host_->setMaxLength(32);
  snet_label_ = label("S-Net Number :");
  snet_ = named(new QComboBox, IDC_SNET);
  for (const auto& s : snet_items()) snet_->addItem(QString::fromStdString(s));
  snet_grid->addWidget(host_label_, 4, 0);
  snet_grid->addWidget(host_, 4, 1, 1, 2);
  snet_grid->addWidget(snet_label_, 5, 0);
  snet_grid->addWidget(snet_, 5, 1);
  snet_grid->setColumnStretch(1, 1);
  snet_grid->setRowStretch(6, 1);

  // Scan rates.
  auto* scan_box = new QGroupBox("Scanning");
  auto* scan_grid = new QGridLayout(scan_box);
  continuous_ = named(new QCheckBox("Continuous Scanning"), IDC_CONTINUOUS);
  scan_grid->addWidget(continuous_, 0, 0, 1, 7);
  const char* period_labels[3] = {"&Fast Scan  Rate  :", "&Slow Scan Rate  :", "&Loop Resitance Scan  Rate  :"};
  const int label_ids[3] = {IDC_FAST_LABEL, IDC_SLOW_LABEL, IDC_LOOP_LABEL};
  const char* unit_texts[3] = {"Mins", "Secs", "Ms"};
  // All four rows of edits are created here: the loop below places the first three rows in the
  // scanning box, and the driver box places the kSaveRate row.
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 3; ++k) {
      period_[p][k] = named(new QLineEdit, kPeriodEditIds[p][k]);
      period_[p][k]->setAlignment(Qt::AlignRight);
      period_[p][k]->setMaximumWidth(70);
    }
  for (int p = 0; p < 3; ++p) {
    auto* l = label(period_labels[p], label_ids[p]);
    // The label's mnemonic moves the focus to the minutes edit of its row.
    l->setBuddy(period_[p][0]);
    scan_grid->addWidget(l, p + 1, 0);
    for (int k = 0; k < 3; ++k) {
      scan_grid->addWidget(period_[p][k], p + 1, 1 + 2 * k);
      scan_grid->addWidget(label(unit_texts[k]), p + 1, 2 + 2 * k);
    }
  }
  integration_ = named(new QComboBox, IDC_INTEGRATION);
  for (const auto& s : integration_items()) integration_->addItem(QString::fromStdString(s));
  temperature_ = named(new QComboBox, IDC_TEMPERATURE);
  for (const auto& s : temperature_items()) temperature_->addItem(QString::fromStdString(s));
  scan_grid->addWidget(label("Default Integration Time  :"), 4, 0);
  scan_grid->addWidget(integration_, 4, 1, 1, 6);
  auto* temperature_label = label("&Temperature Results : ");
  temperature_label->setBuddy(temperature_);
  scan_grid->addWidget(temperature_label, 5, 0);
  scan_grid->addWidget(temperature_, 5, 1, 1, 6);
  scan_time_ = named(new QLabel(" "), IDC_SCAN_TIME);
  QFont bold = scan_time_->font();
  bold.setBold(true);
  scan_time_->setFont(bold);
  scan_grid->addWidget(scan_time_, 6, 0, 1, 7);
  scan_grid->setColumnStretch(6, 1);

  // Driver settings.
  auto* driver_box = new QGroupBox("Driver");
  auto* driver_grid = new QGridLayout(driver_box);
  auto_enable_ = named(new QCheckBox("&AutoEnable"), IDC_AUTO_ENABLE);
  save_outputs_ = named(new QCheckBox("Save Outputs"), IDC_SAVE_OUTPUTS);
  by_tag_ = named(new QCheckBox("By Tag"), IDC_BY_TAG);
  driver_grid->addWidget(auto_enable_, 0, 0, 1, 7);
  driver_grid->addWidget(save_outputs_, 1, 0);
  driver_grid->addWidget(by_tag_, 1, 1, 1, 6);
  const int save_label_ids[3] = {IDC_SAVE_MIN_LABEL, IDC_SAVE_SEC_LABEL, IDC_SAVE_MS_LABEL};
  save_rate_label_ = label("Save Rate :");
  driver_grid->addWidget(save_rate_label_, 2, 0);
  for (int k = 0; k < 3; ++k) {
    save_labels_[k] = label(unit_texts[k], save_label_ids[k]);
    driver_grid->addWidget(period_[kSaveRate][k], 2, 1 + 2 * k);
    driver_grid->addWidget(save_labels_[k], 2, 2 + 2 * k);
  }
  driver_grid->setColumnStretch(6, 1);
  driver_grid->setRowStretch(3, 1);

  // Calibration laws.
  auto* law_box = new QGroupBox("Calibration Polynomial :");
  auto* law_layout = new QVBoxLayout(law_box);
  auto* heading = new QLabel(expand_tabs(law_heading()));
  laws_ = named(new QListWidget, IDC_LAWS);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  laws_->setFont(fixed);
  heading->setFont(fixed);
  laws_->setMinimumHeight(90);

  // The heading is indented by the list's frame and a few pixels more so that its columns sit over
  // the items' text; the Ignored width keeps the long heading from widening the form.
  heading->setContentsMargins(laws_->frameWidth() + 3, 0, 0, 0);
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  law_layout->addWidget(heading);
  law_layout->addWidget(laws_);
  auto* law_buttons = new QHBoxLayout;
  law_add_ = named(new QPushButton("&Add.."), IDC_LAW_ADD);
  law_del_ = named(new QPushButton("&Del"), IDC_LAW_DEL);
  law_buttons->addStretch(1);
  law_buttons->addWidget(law_add_);
  law_buttons->addWidget(law_del_);
  law_layout->addLayout(law_buttons);

  auto* grid = new QGridLayout(this);
  // The law lines are wide (six coefficient columns): their box spans the
  // form below the interface, driver and scanning boxes.
  grid->addWidget(snet_box, 0, 0);
  grid->addWidget(driver_box, 1, 0);
  grid->addWidget(scan_box, 0, 1, 2, 1);
  grid->addWidget(law_box, 2, 0, 1, 2);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  // Notifications.
  connect(auto_enable_, &QCheckBox::clicked, this, [this](bool on) {
    // The document takes the new value only when every entry passes read_controls; otherwise the
    // refusal is shown, the bad entry is focused and the document keeps its value.
    if (!ReadAndCheck()) return;
    doc_.auto_enable = on ? 1 : 0;
    Modified();
  });
  connect(save_outputs_, &QCheckBox::clicked, this, [this](bool on) {
    if (!ReadAndCheck()) return;
    doc_.save_outputs = on ? 1 : 0;
    Modified();
    ShowSaveControls();
  });
  connect(continuous_, &QCheckBox::clicked, this, [this](bool on) {
    // Unlike the driver boxes, the continuous flag is stored whatever the check result, and
    // continuous_changed_ tells the owner of the change.
    ReadAndCheck();
    doc_.settings.ContinuousScanning = on ? 1 : 0;
    if (continuous_changed_) continuous_changed_();
    Modified();
  });
  connect(&interface_group_, &QButtonGroup::idClicked, this, [this](int id) {
    ReadAndCheck();
    Modified();
    // ShowInterfaceControls reads doc_.interface_choice, so the id is stored before it runs.
    doc_.interface_choice = id;
    ShowInterfaceControls();
  });
  connect(port_, &QComboBox::activated, this, [this](int index) {
    // The port is stored by its text, and RebuildPortList finds the selection again from that
    // text.
    doc_.selected_port = port_->itemText(index).toStdString();
    Modified();
  });
  connect(integration_, &QComboBox::activated, this, [this](int index) {
    // The combo index itself is stored as the integration time.
    doc_.settings.IntegrationTime = static_cast<uint8_t>(index);
    Modified();
  });
  connect(snet_, &QComboBox::activated, this, [this] { Modified(); });
  connect(temperature_, &QComboBox::activated, this, [this] { Modified(); });
  connect(by_tag_, &QCheckBox::clicked, this, [this] { Modified(); });
  connect(host_, &QLineEdit::textEdited, this, [this] { Modified(); });
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 3; ++k) {
      // Every text change, Fill's setText included, clears refused_, so a corrected or refilled
      // entry is reported again when it fails.
      connect(period_[p][k], &QLineEdit::textChanged, this, [this] { refused_.clear(); });
      connect(period_[p][k], &QLineEdit::textEdited, this, [this] { Modified(); });
      // Pressing Return keeps the focus and so runs no check; only leaving the edit does, and
      // never while Fill is setting the texts.
      connect(period_[p][k], &QLineEdit::editingFinished, this, [this, p, k] {
        // Leaving an edit runs the checks (and may show their message).
        if (!filling_ && !period_[p][k]->hasFocus()) ReadAndCheck(true);
      });
    }
  connect(law_add_, &QPushButton::clicked, this, [this] { OnLawAdd(); });
  connect(law_del_, &QPushButton::clicked, this, [this] { OnLawDelete(); });
  connect(laws_, &QListWidget::itemDoubleClicked, this, [this] {
    // A read-only form ignores the double click, so laws cannot be edited there.
    if (writable_) OnLawEdit();
  });
  connect(check_id_, &QPushButton::clicked, this, [this] { OnCheckInterfaceId(); });
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

void CAdvancedFormView::OnCheckInterfaceId() {
  // The port shown is the one to ask (the form may not have committed it).
  std::string port = port_->currentIndex() >= 0 ? port_->currentText().toStdString()
                                                : std::string(doc_.settings.PortName,
                                                              strnlen(doc_.settings.PortName, sizeof doc_.settings.PortName));
  // The wait cursor covers the blocking read of the interface id from the port.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::string current = read_usb_interface_id(port);
  QApplication::restoreOverrideCursor();
  ImpDeviceSettings& s = doc_.settings;
  CCheck4UInterfaceDlg dlg(this, current, std::string(s.InterfaceId, strnlen(s.InterfaceId, sizeof s.InterfaceId)),
                           s.CheckInterfaceId != 0);
  // busy stays set for as long as the modal dialog is open.
  doc_.busy = true;
  bool ok = dlg.exec() == QDialog::Accepted;
  doc_.busy = false;
  // The document is marked modified only when the dialog is accepted and commit_interface_id
  // returns true.
  if (ok && commit_interface_id(s, dlg.configured(), dlg.check())) Modified();
}

// findChild searches all descendants by object name; the result is null for an id no widget
// carries, and every caller tests it.
QWidget* CAdvancedFormView::control(int id) const { return findChild<QWidget*>(widget_id(id)); }

AdvancedControls CAdvancedFormView::ReadControlState() const {
  AdvancedControls c;
  c.auto_enable = auto_enable_->isChecked();
  c.save_outputs = save_outputs_->isChecked();
  c.save_by_tag = by_tag_->isChecked();
  c.continuous = continuous_->isChecked();
  // checkedId is -1 with no button checked, and max turns that into 0, the first interface; the
  // combo indexes below are treated the same way.
  c.interface_type = std::max(0, interface_group_.checkedId());
  // An empty port when the list has no current item.
  c.port = port_->currentIndex() >= 0 ? port_->currentText().toStdString() : std::string();
  // The file's bytes stay as they are unless the host was edited; an edit
  // is written in UTF-8.
  c.host = host_->text() == host_shown_ ? host_bytes_ : host_->text().toUtf8().toStdString();
  c.snet = std::max(0, snet_->currentIndex());
  c.integration = std::max(0, integration_->currentIndex());
  c.temperature = std::max(0, temperature_->currentIndex());
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 3; ++k) c.period[p][k] = period_[p][k]->text().toStdString();
  return c;
}

// Checks the whole form without changing the document. On failure it keeps the id, shows the
// refusal (only once for the same text when `once`), and focuses and selects the bad entry so it
// can be retyped at once.
bool CAdvancedFormView::ReadAndCheck(bool once) {
  AdvancedValues values;
  Message failure;
  int id = 0;
  if (read_controls(ReadControlState(), &values, &failure, &id)) {
    refused_.clear();
    return true;
  }
  refused_id_ = id;
  ShowRefusal(failure, once);
  if (QWidget* w = control(id)) {
    w->setFocus();
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
  }
  return false;
}

void CAdvancedFormView::InitialUpdate() {
  // Port watching opens for the document's server, taken as local when the document has no link.
  ports_.open(doc_.context().server, doc_.context().link ? doc_.context().link->is_local(doc_.context().server) : true);
  Fill();
  // A read-only form disables the controls in this list; the others stay usable.
  if (!writable_) {
    for (int id : {IDC_AUTO_ENABLE, IDC_CONTINUOUS, IDC_FAST_MIN, IDC_FAST_SEC, IDC_FAST_MS, IDC_SLOW_MIN,
                   IDC_SLOW_SEC, IDC_SLOW_MS, IDC_LOOP_MIN, IDC_LOOP_SEC, IDC_LOOP_MS, IDC_TEMPERATURE, IDC_USB,
                   IDC_CARD, IDC_ETHERNET, IDC_INTEGRATION, IDC_LAWS, IDC_LAW_ADD, IDC_LAW_DEL, IDC_SAVE_OUTPUTS})
      if (QWidget* w = control(id)) w->setEnabled(false);
  }
  ShowSaveControls();
  ShowInterfaceControls();
  // The timer refreshes the status display every 1000 ms.
  timer_.start(1000);
}

void CAdvancedFormView::Activate() {
  // busy stays set while the form is the active tab and is cleared in Deactivate.
  doc_.busy = true;
  // A refused entry stays as typed, so that it can be corrected.
  if (refused_.empty()) Fill();
}

void CAdvancedFormView::Deactivate() {
  doc_.busy = false;
  // Commit with once set: after leaving the refused edit, leaving the tab does not show the same
  // message again.
  Commit(true);
}

bool CAdvancedFormView::OnUpdate(int hint) {
  // Hints other than kHintCommit need nothing from this form and report success.
  if (hint != kHintCommit) return true;
  // What is on screen, an edit being typed in included, is committed and
  // shown again as the document now holds it.
  if (!Commit()) return false;
  // Fill runs only after a successful commit, so a refused entry stays on screen as typed.
  Fill();
  return true;
}

void CAdvancedFormView::FocusRefused() {
  if (QWidget* w = control(refused_id_)) {
    w->setFocus();
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
  }
}

void CAdvancedFormView::Fill() {
  // filling_ stays set for the whole fill; setChecked and setCurrentIndex emit neither clicked nor
  // activated, and setText emits no textEdited, so of the handlers only the textChanged ones run,
  // clearing refused_.
  filling_ = true;
  AdvancedControls c = fill_controls(doc_);
  auto_enable_->setChecked(c.auto_enable);
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 3; ++k) period_[p][k]->setText(QString::fromStdString(c.period[p][k]));
  // An index beyond the combo's items leaves no item selected (-1) rather than a wrong one.
  temperature_->setCurrentIndex(c.temperature < temperature_->count() ? c.temperature : -1);
  integration_->setCurrentIndex(c.integration < integration_->count() ? c.integration : -1);
  save_outputs_->setChecked(c.save_outputs);
  by_tag_->setChecked(c.save_by_tag);
  continuous_->setChecked(c.continuous);
  // An interface type outside 0..2 leaves the buttons as they were.
  if (c.interface_type >= 0 && c.interface_type < 3) interfaces_[c.interface_type]->setChecked(true);
  RebuildPortList();
  // host_bytes_ keeps the stored bytes and host_shown_ their decoded text; ReadControlState writes
  // the bytes back unchanged unless the shown text was edited.
  host_bytes_ = c.host;
  host_shown_ = host_text(c.host);
  host_->setText(host_shown_);
  // A network number outside 0..3 leaves nothing selected.
  snet_->setCurrentIndex(c.snet >= 0 && c.snet < 4 ? c.snet : -1);
  FillLaws();
  ShowInterfaceControls();
  ShowSaveControls();
  filling_ = false;
}

// commit_controls writes the controls into doc_; on refusal the id is kept for FocusRefused and
// the message is shown.
bool CAdvancedFormView::Commit(bool once) {
  Message failure;
  int id = 0;
  if (!commit_controls(ReadControlState(), doc_, &failure, &id)) {
    refused_id_ = id;
    ShowRefusal(failure, once);
    return false;
  }
  // Success forgets the refusal and its id, so the next refusal is shown whatever its text.
  refused_.clear();
  refused_id_ = 0;
  return true;
}

void CAdvancedFormView::ShowRefusal(const Message& m, bool once) {
  // Leaving an edit and leaving the tab check the same entry: the user
  // hears of it once until the entry changes.
  if (once && refused_ == m.text) return;
  refused_ = m.text;
  Show(m);
}

void CAdvancedFormView::FillLaws() {
  laws_->clear();
  // Each item keeps the line itself as its data; it shows it expanded.
  NumberFormat format;
  // The lines use the user's decimal point, the same one the form's number fields show.
  format.decimal = user_decimal_point();
  // The laws are read from the current directory, which the start-up sets to the configuration
  // folder.
  for (const auto& line : law_lines(".", format)) {
    auto* item = new QListWidgetItem(expand_tabs(line));
    item->setData(Qt::UserRole, QString::fromStdString(line));
    laws_->addItem(item);
  }
}

void CAdvancedFormView::Show(const Message& m) {
  // A set prompter_ takes every message in place of a message box.
  if (prompter_)
    prompter_->show(m);
  else
    show_message(this, m);
}

std::string CAdvancedFormView::SelectedLawLine() const {
  QListWidgetItem* item = laws_->currentItem();
  // A current item that is not selected counts as no selection and gives an empty line.
  return item && item->isSelected() ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

namespace {

// The store's overwrite question, asked through the prompter or a box.
OverwriteQuestion overwrite_asker(Prompter* prompter, QWidget* parent) {
  // The law name the store passes is not used, since the question is the same for every law. A box
  // prompter is made on each call and used only when no prompter is set, and only the yes answer
  // allows the overwrite.
  return [prompter, parent](const std::string&) {
    QtPrompter boxes(parent);
    Prompter& p = prompter ? *prompter : boxes;
    return p.ask(overwrite_question(), false) == Prompter::yes;
  };
}

}  // namespace

bool CAdvancedFormView::SelectedLawName(std::string* name) {
  std::string line = SelectedLawLine();
  // No selection shows the no-law message and returns false, leaving *name untouched.
  if (line.empty()) {
    Message m;
    m.text = imp_string(IDS_NO_LAW_SELECTED);
    Show(m);
    return false;
  }
  *name = law_name_of_line(line);
  return true;
}

void CAdvancedFormView::OnLawAdd() {
  CConvLaw dlg(this);
  // Cancel changes nothing; once the dialog is accepted, the list is refilled and Modified runs
  // whether or not add_law reported a failure.
  if (dlg.exec() != QDialog::Accepted) return;
  Message failure;
  add_law(".", dlg.law(), overwrite_asker(prompter_, this), &failure);
  if (!failure.text.empty()) Show(failure);
  FillLaws();
  Modified();
}

void CAdvancedFormView::OnLawEdit() {
  std::string old_name;
  if (!SelectedLawName(&old_name)) return;
  ConversionLaw law{};
  if (find_conversion_law(".", old_name, &law) != 0) {
    // The file changed under the list: show what it holds now.
    FillLaws();
    return;
  }
  CConvLaw dlg(this);
  dlg.setLaw(law);
  if (dlg.exec() != QDialog::Accepted) return;
  Message failure;
  // The law is looked up again by its old name, so a rename is handled by the store; the list is
  // refilled afterwards in every case.
  edit_law(".", old_name, dlg.law(), overwrite_asker(prompter_, this), &failure);
  if (!failure.text.empty()) Show(failure);
  FillLaws();
  Modified();
}

void CAdvancedFormView::OnLawDelete() {
  std::string name;
  if (!SelectedLawName(&name)) return;
  Message failure;
  // delete_law fills the failure message only when it returns false.
  if (!delete_law(".", name, &failure)) Show(failure);
  FillLaws();
  Modified();
}

void CAdvancedFormView::ShowInterfaceControls() {
  int choice = doc_.interface_choice;
  // Port, port label and id button show only for USB (0), host and network number only for
  // Ethernet (2), and the card (1) shows neither.
  bool usb = choice == 0;
  bool ethernet = choice == 2;
  port_->setVisible(usb);
  port_label_->setVisible(usb);
  check_id_->setVisible(usb);
  host_->setVisible(ethernet);
  host_label_->setVisible(ethernet);
  snet_->setVisible(ethernet);
  snet_label_->setVisible(ethernet);
  // The id check is usable only for USB on a writable form while the polled status does not say
  // the device is enabled.
  check_id_->setEnabled(usb && !status_().enabled() && writable_);
}

void CAdvancedFormView::ShowSaveControls() {
  // A read-only form never shows the save controls.
  bool show = writable_ && save_outputs_->isChecked();
  by_tag_->setVisible(show);
  save_rate_label_->setVisible(show);
  for (int k = 0; k < 3; ++k) {
    period_[kSaveRate][k]->setVisible(show);
    save_labels_[k]->setVisible(show);
  }
}

void CAdvancedFormView::RebuildPortList() {
  int selection = -1;
  // ports_ returns the list and the index of the stored port in it, -1 when it is not there;
  // clearing the combo loses the selection, so it is set back afterwards.
  auto list = ports_.ports(doc_.selected_port, &selection);
  port_->clear();
  for (const auto& p : list) port_->addItem(QString::fromStdString(p));
  port_->setCurrentIndex(selection);
}

void CAdvancedFormView::OnTimer() {
  StatusSnapshot s = status_();
  // An unknown status blanks the scan time and resets both shown values, so the next known status
  // is redrawn in full.
  if (!s.known()) {
    scan_time_->setText(" ");
    shown_enabled_ = 0;
    shown_scan_time_ = 0;
  } else {
    int e = s.record.enabled;
    int t = s.record.scan_time;
    if (e != shown_enabled_) check_id_->setEnabled(writable_ && interface_group_.checkedId() == 0 && e == 0);
    // The label is redrawn only when the enabled state changes or, while enabled, the scan time
    // changes. Example: enabled 1 and scan time 40 show the achieved scan time message filled with
    // "40"; disabled shows an empty label.
    if (e != shown_enabled_ || (e && t != shown_scan_time_)) {
      shown_enabled_ = e;
      shown_scan_time_ = t;
      scan_time_->setText(e ? QString::fromStdString(fill_message(imp_string(IDS_ACHIEVED_SCAN_TIME),
                                                                  {std::to_string(t)}))
                            : QString());
    }
  }
  // The port list is rebuilt only when ports_ reports a change.
  if (ports_.changed()) RebuildPortList();
}

}  // namespace podconf
