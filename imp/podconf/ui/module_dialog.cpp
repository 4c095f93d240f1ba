/*
 * Builds the module configuration dialog and keeps its controls in step with a working copy of the
 * module's data (work_). Each control's signal goes through the model, then Refresh repaints the
 * controls from the copy. While Refresh runs, filling_ is raised so the index changes caused by
 * the repaint are ignored. Changing the type or the mode also rebuilds the channel list. A channel
 * is edited in CConfChanDlg on a further copy, and its records come back only when that dialog is
 * accepted. OK re-reads the reference temperature and, for a user-defined rate, the period, and
 * the dialog stays open if either is rejected.
 */
#include "module_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QHeaderView>
#include <QIntValidator>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "chan_words.h"
#include "imp/conversion_law.h"
#include "command_ids.h"
#include "conf_chan_dlg.h"
#include "help.h"
#include "qt_prompter.h"
#include "user_numbers.h"

namespace podconf {

namespace {

// Object-name ids of the minutes, seconds and milliseconds edits, in that order. ReadPeriod checks
// each part against kPeriodMax at the same index, so a seconds entry of 60 is out of range while
// 59 is accepted.
const int kPeriodIds[3] = {1054, 1056, 1058};
const int kPeriodLabelIds[3] = {1055, 1057, 1059};
const int kPeriodMax[3] = {35000, 59, 999};

// Names the widget widget_id(id) and hands it back, so control() can later find it by the same
// number.
template <typename W>
W* named(W* w, int id) {
  w->setObjectName(widget_id(id));
  return w;
}

}  // namespace

// work_ is declared before model_, so the model is built over the already-copied edit. The model
// and the handlers below both change that same copy.
CModuleDialog::CModuleDialog(const ModuleEdit& edit, ChannelClipboard& clipboard, bool writable, QWidget* parent)
    : QDialog(parent), work_(edit), model_(work_), clipboard_(clipboard), writable_(writable) {
  setObjectName(widget_id(500));
  setWindowTitle("Configure IMP Module");
  auto* top = new QHBoxLayout(this);
  auto* body = new QVBoxLayout;
  top->addLayout(body, 1);

  auto* module_box = new QGroupBox("Module");
  auto* g = new QGridLayout(module_box);
  type_ = named(new QComboBox, 501);
  for (const auto& t : module_type_items()) type_->addItem(QString::fromStdString(t.text));
  auto* type_label = new QLabel("&Module Type:");
  type_label->setBuddy(type_);
  g->addWidget(type_label, 0, 0);
  g->addWidget(type_, 0, 1);
  auto_integration_ = named(new QCheckBox("Automatic Integration Time Based on Scan Rate"), 1070);
  g->addWidget(auto_integration_, 0, 2, 1, 6);

  rate_ = named(new QComboBox, 504);
  auto* rate_label = new QLabel("&Scan Rate:");
  rate_label->setBuddy(rate_);
  g->addWidget(rate_label, 1, 0);
  g->addWidget(rate_, 1, 1);
  const char* units[3] = {"Mins", "Secs", "Ms"};
  for (int k = 0; k < 3; ++k) {
    period_[k] = named(new QLineEdit, kPeriodIds[k]);
    period_[k]->setAlignment(Qt::AlignRight);
    period_[k]->setMaximumWidth(64);
    g->addWidget(period_[k], 1, 2 + 2 * k);
    g->addWidget(named(new QLabel(units[k]), kPeriodLabelIds[k]), 1, 3 + 2 * k);
  }

  integration_ = named(new QComboBox, 1045);
  for (const auto& s : module_integration_items()) integration_->addItem(QString::fromStdString(s));
  integration_label_ = named(new QLabel("Integration Time  :"), 1062);
  g->addWidget(integration_label_, 2, 0);
  g->addWidget(integration_, 2, 1);

  reference_ = named(new QComboBox, 503);
  reference_->addItems({"AMBIENT", "EXTERNAL"});
  reference_label_ = named(new QLabel("Temperature &Ref:"), 502);
  reference_label_->setBuddy(reference_);
  g->addWidget(reference_label_, 3, 0);
  g->addWidget(reference_, 3, 1);
  reference_temperature_ = named(new QLineEdit, 506);
  reference_temperature_->setAlignment(Qt::AlignRight);
  reference_temperature_->setMaximumWidth(90);
  g->addWidget(reference_temperature_, 3, 2, 1, 2);
  tc_check_ = named(new QCheckBox("&Thermocouple Check"), 1044);
  g->addWidget(tc_check_, 3, 4, 1, 4);
  g->setColumnStretch(8, 1);
  body->addWidget(module_box);

  auto* channel_box = new QGroupBox("Channels");
  auto* cg = new QGridLayout(channel_box);
  mode_ = named(new QComboBox, 212);
  mode_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  range_ = named(new QComboBox, 219);
  range_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  range_label_ = named(new QLabel("Range:"), 218);
  cg->addWidget(named(new QLabel("Mode:"), 211), 0, 0);
  cg->addWidget(mode_, 0, 1);
  cg->addWidget(range_label_, 0, 2);
  cg->addWidget(range_, 0, 3);
  cg->setColumnStretch(4, 1);
  channels_ = named(new QTreeWidget, 1000);
  channels_->setHeaderLabels({"Channel", "Tag", "Description"});
  channels_->setRootIsDecorated(false);
  channels_->setUniformRowHeights(true);
  channels_->setAlternatingRowColors(true);
  channels_->setAllColumnsShowFocus(true);
  channels_->setSelectionBehavior(QAbstractItemView::SelectRows);
  channels_->setSelectionMode(QAbstractItemView::SingleSelection);
  channels_->setMinimumSize(540, 260);
  channels_->header()->setStretchLastSection(true);
  channels_->setColumnWidth(0, 540 / 6);
  channels_->setColumnWidth(1, 540 / 4);
  cg->addWidget(channels_, 1, 0, 1, 5);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Channel Number :"));
  channel_number_ = named(new QLineEdit, 508);
  channel_number_->setReadOnly(true);
  channel_number_->setMaximumWidth(60);
  row->addWidget(channel_number_);
  row->addStretch(1);
  // The button's text depends on writable, but OnConfigureChannel opens the channel dialog either
  // way and passes writable_ on to it.
  configure_ = named(new QPushButton(writable ? " Co&nfigure..." : "View Channel..."), 288);
  row->addWidget(configure_);
  cg->addLayout(row, 2, 0, 1, 5);
  body->addWidget(channel_box, 1);

  auto* column = new QVBoxLayout;
  // OK is the default button and runs accept(). Cancel rejects. The third button opens help for
  // this dialog.
  for (auto [id, text] : {std::pair{1, "&OK"}, {2, "&Cancel"}, {57670, "&Help"}}) {
    auto* b = named(new QPushButton(text), id);
    column->addWidget(b);
    if (id == 1) {
      b->setDefault(true);
      connect(b, &QPushButton::clicked, this, &CModuleDialog::accept);
    } else if (id == 2) {
      connect(b, &QPushButton::clicked, this, &CModuleDialog::reject);
    } else {
      connect(b, &QPushButton::clicked, this, [this] { open_help_for(this); });
    }
  }
  column->addStretch(1);
  top->addLayout(column);

  // Only type, mode and range are disabled here. ShowModes keeps mode and range disabled later
  // because it also checks writable_. Refresh never re-enables type.
  if (!writable_) {
    type_->setEnabled(false);
    mode_->setEnabled(false);
    range_->setEnabled(false);
  }
  // Never smaller than its contents (the screen may be small).
  setMinimumSize(sizeHint());
  // Signals are connected before the first Refresh. filling_ then keeps the initial fill from
  // running the handlers.
  Connect();
  // Opening: automatic integration first, then what it leaves.
  model_.AutoIntegrate();
  Refresh();
  FillChannels();
  // An inactive module gets a disabled list with nothing selected.
  if (model_.active()) SelectChannel(0);
}

// Finds a control by the number given to named(); returns null when no child has that id.
QWidget* CModuleDialog::control(int id) const { return findChild<QWidget*>(widget_id(id)); }

void CModuleDialog::Connect() {
  // item is -1 while the combo is being emptied. A new type can change the channels, so the list
  // is rebuilt and its first row selected.
  connect(type_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    model_.ChangeType(module_type_items()[static_cast<size_t>(item)].code);
    Refresh();
    FillChannels();
    if (model_.active()) SelectChannel(0);
  });
  // clicked comes only from the user, not from setChecked in ShowIntegration, so no filling_ guard
  // is needed.
  connect(auto_integration_, &QCheckBox::clicked, this, [this](bool on) {
    work_.auto_integration = on ? 1 : 0;
    model_.AutoIntegrate();
    Refresh();
  });
  connect(rate_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    model_.SelectRate(item);
    Refresh();
  });
  // A period is taken when its edit is left with a whole entry in range;
  // until then the edits keep what the user typed (OK says what is wrong).
  for (int k = 0; k < 3; ++k) {
    // Only the third rate item (USER DEFINED) takes a typed period. A bad entry is left silently
    // here; complain is false, so the message waits for OK.
    connect(period_[k], &QLineEdit::editingFinished, this, [this] {
      PeriodEntry entry;
      if (filling_ || work_.rate_selection != 2 || !ReadPeriod(&entry, false)) return;
      model_.SetUserPeriod(entry);
      model_.AutoIntegrate();
      Refresh();
    });
  }
  // Stored without a Refresh, since nothing else shown depends on it.
  connect(integration_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (!filling_ && item >= 0) work_.integration_time = static_cast<uint8_t>(item);
  });
  // Item 1 is EXTERNAL. Only the reference part is repainted, which shows or hides the temperature
  // edit.
  connect(reference_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    model_.SetExternalReference(item == 1);
    ShowReference();
  });
  connect(reference_temperature_, &QLineEdit::editingFinished, this, [this] {
    if (!filling_) ReadReferenceTemperature();
  });
  // The check can change what the rest of the dialog shows, so the whole dialog is refreshed.
  connect(tc_check_, &QCheckBox::clicked, this, [this](bool on) {
    model_.SetThermocoupleCheck(on);
    Refresh();
  });
  // The selected position survives the list rebuild. With nothing selected, keep is -1 and
  // SelectChannel finds no item.
  connect(mode_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    int keep = SelectedChannel();
    model_.SelectMode(item);
    Refresh();
    FillChannels();
    SelectChannel(keep);
  });
  // The range only goes to the model; no control depends on it.
  connect(range_, &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    model_.SelectRange(item);
  });
  // The number shown is 1-based: position 0 shows "1". The field is blanked when nothing is
  // selected.
  connect(channels_, &QTreeWidget::itemSelectionChanged, this, [this] {
    int c = SelectedChannel();
    channel_number_->setText(c < 0 ? QString() : QString::number(c + 1));
  });
  connect(channels_, &QTreeWidget::itemDoubleClicked, this, [this] { OnConfigureChannel(); });
  connect(configure_, &QPushButton::clicked, this, [this] { OnConfigureChannel(); });
}

// The type item is the last entry whose code matches work_.code, falling back to item 0 when none
// does. The channel list is not rebuilt here; callers that need it call FillChannels.
void CModuleDialog::Refresh() {
  filling_ = true;
  int type_item = 0;
  const auto& types = module_type_items();
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i].code == work_.code) type_item = static_cast<int>(i);
  type_->setCurrentIndex(type_item);
  ShowRate();
  ShowIntegration();
  ShowReference();
  ShowModes();
  filling_ = false;
}

// The items are rebuilt each time, because USER DEFINED exists only for a continuous module. A
// stored selection past the item count (2 without that item) shows no item.
void CModuleDialog::ShowRate() {
  rate_->clear();
  rate_->addItems({"SLOW", "FAST"});
  if (work_.continuous) rate_->addItem("USER DEFINED");
  rate_->setCurrentIndex(work_.rate_selection < rate_->count() ? work_.rate_selection : -1);
  PeriodEntry shown = period_shown(model_.ShownPeriod());
  const int parts[3] = {shown.minutes, shown.seconds, shown.milliseconds};
  const bool user = work_.rate_selection == 2;
  // The edits show the model's period split into minutes, seconds and milliseconds. They are
  // editable only for the user-defined rate.
  for (int k = 0; k < 3; ++k) {
    period_[k]->setText(QString::number(parts[k]));
    period_[k]->setEnabled(user);
  }
}

void CModuleDialog::ShowIntegration() {
  auto_integration_->setVisible(model_.auto_integration_shown());
  auto_integration_->setChecked(work_.auto_integration != 0);
  integration_->setCurrentIndex(work_.integration_time < integration_->count() ? work_.integration_time : -1);
  // The integration time can be chosen only for analog input when automatic integration is not in
  // force.
  const bool enabled = model_.analog_input() && !model_.auto_integration_in_force();
  integration_->setEnabled(enabled);
  integration_label_->setEnabled(enabled);
}

// A module type without a temperature reference can't keep the thermocouple check, so it is
// cleared in the model before the box is shown.
void CModuleDialog::ShowReference() {
  const bool has = model_.has_temperature_reference();
  if (!has && work_.tc_check) model_.SetThermocoupleCheck(false);
  reference_->setEnabled(has);
  reference_label_->setEnabled(has);
  reference_->setCurrentIndex(has && model_.ExternalReference() ? 1 : 0);
  reference_temperature_->setVisible(has && model_.ExternalReference());
  reference_temperature_->setText(number_text(static_cast<double>(model_.ReferenceTemperature()), 7));
  tc_check_->setEnabled(has);
  tc_check_->setChecked(work_.tc_check);
}

// Mode items come from the module type. Range items and their label come from the model for the
// current mode.
void CModuleDialog::ShowModes() {
  mode_->clear();
  for (const auto& m : module_mode_items(work_.code)) mode_->addItem(m.text);
  mode_->setCurrentIndex(model_.ModeSelection());
  RangeList ranges = model_.Ranges();
  range_->clear();
  for (const auto& s : ranges.items) range_->addItem(QString::fromStdString(s));
  range_label_->setText(QString::fromStdString(ranges.label));
  range_->setCurrentIndex(model_.RangeSelection());
  const bool can = writable_ && model_.active();
  mode_->setEnabled(can && mode_->count() > 0);
  range_->setEnabled(can && !ranges.items.empty());
  range_label_->setEnabled(!ranges.items.empty());
}

// Rebuilding drops the selection, so the channel number field is cleared to match.
void CModuleDialog::FillChannels() {
  channels_->clear();
  for (const ChannelRow& r : model_.ChannelRows())
    channels_->addTopLevelItem(new QTreeWidgetItem(
        {QString::fromStdString(r.channel), QString::fromStdString(r.tag), QString::fromStdString(r.description)}));
  channels_->setEnabled(model_.active());
  configure_->setEnabled(model_.active());
  channel_number_->clear();
}

// The list is single-selection, so the first selected item gives the position.
int CModuleDialog::SelectedChannel() const {
  QList<QTreeWidgetItem*> sel = channels_->selectedItems();
  return sel.isEmpty() ? -1 : channels_->indexOfTopLevelItem(sel.first());
}

void CModuleDialog::SelectChannel(int position) {
  QTreeWidgetItem* item = channels_->topLevelItem(position);
  if (!item) return;
  channels_->setCurrentItem(item);
  item->setSelected(true);
  channels_->scrollToItem(item);
}

// Falls back to a message box over this dialog when no prompter was set.
void CModuleDialog::Show(const Message& m) {
  if (prompter_)
    prompter_->show(m);
  else
    show_message(this, m);
}

// Parses each trimmed part and stops at the first bad one. A non-integer gets the integer message;
// an integer out of range gets the range message. Both are filled with 0 and that part's maximum.
// For example, seconds "75" gives the range message with 0 and 59, and the seconds edit is
// focused. entry is written only when all three parts pass.
bool CModuleDialog::ReadPeriod(PeriodEntry* entry, bool complain) {
  int parts[3];
  for (int k = 0; k < 3; ++k) {
    bool ok = false;
    parts[k] = period_[k]->text().trimmed().toInt(&ok);
    if (!ok || parts[k] < 0 || parts[k] > kPeriodMax[k]) {
      if (complain) {
        Message m;
        m.text = fill_message(imp_string(ok ? IDS_ENTER_RANGE : IDS_ENTER_INTEGER),
                              {"0", std::to_string(kPeriodMax[k])});
        Show(m);
        period_[k]->setFocus();
        period_[k]->selectAll();
      }
      return false;
    }
  }
  entry->minutes = parts[0];
  entry->seconds = parts[1];
  entry->milliseconds = parts[2];
  return true;
}

bool CModuleDialog::ReadReferenceTemperature() {
  // A hidden edit (ambient reference) is not read and counts as accepted.
  if (!reference_temperature_->isVisibleTo(this)) return true;
  double v = 0;
  // A magnitude above the largest float is rejected, so the cast below cannot overflow. For
  // example, 1e39 is refused and 3e38 is taken.
  if (!read_number(reference_temperature_->text(), &v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    Message m;
    m.text = imp_string(IDS_ENTER_NUMBER);
    Show(m);
    reference_temperature_->setFocus();
    reference_temperature_->selectAll();
    return false;
  }
  model_.SetReferenceTemperature(static_cast<float>(v));
  return true;
}

// Works on a full copy of work_, with the chosen channel set enabled in the copy, so a cancelled
// channel dialog leaves work_ untouched.
void CModuleDialog::OnConfigureChannel() {
  if (!model_.active()) {
    Message m;
    m.text = imp_string(IDS_INACTIVE_CHANNEL);
    Show(m);
    return;
  }
  int position = SelectedChannel();
  if (position < 0) return;
  ModuleEdit copy = work_;
  set_chan_enabled(copy.records[static_cast<size_t>(position)], true);
  std::vector<ConversionLaw> laws;
  std::vector<std::string> names;
  // Conversion law names come from the current directory's list. Each is read to at most 4
  // characters, so an unterminated name is still bounded. A failed listing leaves names empty.
  if (list_conversion_laws(".", &laws) == 0)
    for (const auto& l : laws) names.emplace_back(l.name, strnlen(l.name, 4));
  CConfChanDlg dlg(copy, clipboard_, position, writable_, names, this);
  dlg.auto_scale = auto_scale;
  dlg.setPrompter(prompter_);
  if (on_channel_dialog) on_channel_dialog(dlg);
  // Only records and gauge factors come back from the copy.
  if (dlg.exec() == QDialog::Accepted) {
    work_.records = copy.records;
    work_.gauge_factors = copy.gauge_factors;
  }
  // Runs whether the channel dialog was accepted or not. The list is rebuilt and the same position
  // is reselected.
  model_.AutoIntegrate();
  Refresh();
  FillChannels();
  SelectChannel(position);
}

// The reference temperature is checked first. Each failed read keeps the dialog open with the
// offending edit focused.
void CModuleDialog::accept() {
  PeriodEntry entry;
  if (!ReadReferenceTemperature()) return;
  if (work_.rate_selection == 2) {
    if (!ReadPeriod(&entry, true)) return;
    model_.SetUserPeriod(entry);
  }
  model_.AutoIntegrate();
  QDialog::accept();
}

}  // namespace podconf
