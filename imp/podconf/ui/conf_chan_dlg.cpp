/*
 * Edits one channel record of a module configuration in a dialog. The constructor builds a header,
 * an analog page and a digital page, and registers each control in a map keyed by its control id.
 * Connect then wires the controls to model_, and ShowChannel fills them from the record. Check
 * boxes and lists write to the record as soon as they change; typed fields are read, checked and
 * written by Store when the user presses OK, Copy, Previous or Next, and a few numeric edits are
 * also stored as soon as they are left. filling_ is raised while controls are filled, so the
 * change signals this raises do not write back. After each change, UpdateControls applies
 * model_.Controls()'s sets of hidden and disabled ids.
 */
#include "conf_chan_dlg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "byte_limit_validator.h"
#include "chan_words.h"
#include "command_ids.h"
#include "help.h"
#include "qt_prompter.h"
#include "user_numbers.h"

namespace podconf {

namespace {

// Widens the record's float to the double that the shared number_text takes, so every float field
// is shown the same way.
QString number_text(float v) { return podconf::number_text(static_cast<double>(v), 7); }

// A record's text for an edit: UTF-8, or else the single-byte text of an
// older file.
QString text_of_bytes(const std::string& bytes) {
  // Stateless, so each call decodes its bytes alone, and hasError reports on this text only.
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8(QByteArray::fromStdString(bytes));
  // Any byte run that is not valid UTF-8, such as a lead byte with no continuation bytes, makes
  // the whole field fall back to Latin-1, where each byte is one character and nothing fails.
  return utf8.hasError() ? QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())) : text;
}

// A field's text as a finite number a float holds ("nan" and "inf" are
// not numbers of a channel).
bool field_real(const QString& text, float* value) {
  double v = 0;
  // Anything read_number rejects, or any magnitude above the largest float (about 3.4e38), is
  // refused and *value is left as it was. For example, 1e39 returns false.
  if (!read_number(text, &v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) return false;
  *value = static_cast<float>(v);
  // The float keeps the nearest value, so 0.1 typed here is stored as the float closest to 0.1.
  return true;
}

// A fixed-width text field of the record (no terminator when full).
std::string fixed_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }
// Clears the whole field first so no old bytes remain after a shorter text. Copies at most size
// bytes, so a text of exactly size bytes fills the field with no terminator. Callers check the
// length in ReadText beforehand.
void set_fixed_text(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), std::min(size, text.size()));
}

// A digital record's event and alarm lists: DISABLED, LOW STATE, HIGH STATE.
int state_item(uint32_t flags, uint32_t enable, uint32_t state) {
  // Maps two flag bits to a list index. Enable clear gives 0 whatever the state bit holds; enable
  // set and state clear gives 1; both set gives 2.
  return !(flags & enable) ? 0 : (flags & state) ? 2 : 1;
}
// Inverse of state_item. Both bits are cleared first, so item 0 leaves both clear, item 1 sets
// only enable, and item 2 sets both. For example, flags with both bits set and item 1 end with
// enable set and state clear.
uint32_t with_state_item(uint32_t flags, uint32_t enable, uint32_t state, int item) {
  flags &= ~(enable | state);
  if (item > 0) flags |= enable;
  if (item == 2) flags |= state;
  return flags;
}

}  // namespace

// Control ids used below are the keys of edits_, boxes_, lists_, buttons_ and labels_, and the
// objectName of each control is its id in decimal.
CConfChanDlg::CConfChanDlg(ModuleEdit& edit, ChannelClipboard& clipboard, int channel, bool writable,
                           std::vector<std::string> law_names, QWidget* parent)
    : QDialog(parent), model_(edit, clipboard, channel, writable), law_names_(std::move(law_names)) {
  // The dialog's own object name, by which it is found like any other control.
  setObjectName(widget_id(702));
  auto* top = new QHBoxLayout(this);
  auto* body = new QVBoxLayout;
  top->addLayout(body, 1);
  auto* header = new QGroupBox;
  header->setFlat(false);
  body->addWidget(header);
  {
    auto* g = new QGridLayout(header);
    // The trailing spaces are part of the text and widen the box.
    g->addWidget(addBox(IDC_CH_ENABLE, "&Enable Channel     "), 0, 0, 1, 2);
    g->addWidget(addLabel(IDC_CH_TAG, "&Tag:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_TAG, 150), 1, 1);
    g->addWidget(addLabel(IDC_CH_DESC, "&Desc:"), 1, 2);
    g->addWidget(addEdit(IDC_CH_DESC, 260), 1, 3);
    g->addWidget(addLabel(IDC_CH_MODE, "&Mode:"), 2, 0);
    g->addWidget(addList(IDC_CH_MODE), 2, 1, 1, 3);
    g->setColumnStretch(3, 1);
  }
  // Both pages are built and added; ShowChannel later shows only the one that suits the record's
  // layout.
  analog_page_ = BuildAnalogPage();
  digital_page_ = BuildDigitalPage();
  body->addWidget(analog_page_);
  body->addWidget(digital_page_);
  body->addStretch(1);

  auto* column = new QVBoxLayout;
  const struct {
    int id;
    const char* text;
  } buttons[] = {{IDC_CH_OK, "&OK"},           {IDC_CH_CANCEL, "&Cancel"}, {IDC_CH_COPY, "Cop&y"},
                 {IDC_CH_PASTE, "Pas&te"},      {IDC_CH_PREVIOUS, "P&revious..."}, {IDC_CH_NEXT, "&Next..."},
                 {IDC_CH_HELP, "&Help"}};
  // Builds the right-hand column of buttons in table order and registers each in buttons_ by its
  // id, so later code reaches them as buttons_[id].
  for (const auto& b : buttons) {
    auto* button = new QPushButton(b.text);
    button->setObjectName(widget_id(b.id));
    buttons_[b.id] = button;
    column->addWidget(button);
    // Puts a gap after Cancel and after Next, splitting the column into three groups.
    if (b.id == IDC_CH_CANCEL || b.id == IDC_CH_NEXT) column->addSpacing(10);
  }
  // Return in any edit then presses OK, which runs accept() and so Store().
  buttons_[IDC_CH_OK]->setDefault(true);
  column->addStretch(1);
  top->addLayout(column);
  // The dialog keeps the size its layout asks for, so hiding a page or group shrinks it.
  top->setSizeConstraint(QLayout::SetFixedSize);
  // Each label's mnemonic moves the focus to the control it names.
  for (auto it = labels_.begin(); it != labels_.end(); ++it)
    if (QWidget* w = control(it.key())) it.value()->setBuddy(w);
  // The texts' edits stop at the bytes their fields hold.
  const std::pair<int, int> limits[] = {
      {IDC_CH_TAG, DM_TAG_MAX},           {IDC_CH_DESC, DM_DESCRIPTION_MAX},  {IDC_CH_UNITS, DM_UNITS_MAX},
      {IDC_CH_LOW_MESSAGE, 32},           {IDC_CH_HIGH_MESSAGE, 32},          {IDC_CH_LOW_STATE, 32},
      {IDC_CH_HIGH_STATE, 32},            {IDC_CH_ALARM_MESSAGE, 32}};
  // Each edit in the table gets a ByteLimitValidator for its byte count, and limits_ keeps it by
  // id so ShowText can tell it the text being shown. Ids with no edit are skipped.
  for (const auto& [id, bytes] : limits)
    if (QLineEdit* e = edits_.value(id)) e->setValidator(limits_[id] = new ByteLimitValidator(bytes, e));
  // Connect runs before ShowChannel. The signals that filling raises are then received but ignored
  // under filling_, and ShowChannel's closing UpdateControls applies the first control states.
  Connect();
  ShowChannel();
}

// A width of 0 leaves the edit its default minimum width.
QLineEdit* CConfChanDlg::addEdit(int id, int width) {
  auto* e = new QLineEdit;
  e->setObjectName(widget_id(id));
  if (width) e->setMinimumWidth(width);
  edits_[id] = e;
  return e;
}

QCheckBox* CConfChanDlg::addBox(int id, const char* text) {
  auto* b = new QCheckBox(text);
  b->setObjectName(widget_id(id));
  boxes_[id] = b;
  return b;
}

QComboBox* CConfChanDlg::addList(int id) {
  auto* c = new QComboBox;
  c->setObjectName(widget_id(id));
  c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  lists_[id] = c;
  return c;
}

// The label is stored under the id of the control it names, not under its own id. label_id only
// sets an objectName, which control() maps back for the range and loop labels.
QLabel* CConfChanDlg::addLabel(int for_id, const char* text, int label_id) {
  auto* l = new QLabel(text);
  if (label_id) l->setObjectName(widget_id(label_id));
  labels_[for_id] = l;
  return l;
}

// Builds the analog page and fills its fixed lists. The range list is filled later by ShowRanges
// because its items depend on the record.
QWidget* CConfChanDlg::BuildAnalogPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);

  auto* input = new QGroupBox("Input");
  {
    auto* g = new QGridLayout(input);
    g->addWidget(addLabel(IDC_CH_POLY, "Calib. Poly:"), 0, 0);
    g->addWidget(addList(IDC_CH_POLY), 0, 1);
    g->addWidget(addBox(IDC_CH_REFERENCE, "Reference"), 0, 2);
    g->addWidget(addLabel(IDC_CH_RANGE, "Range:", IDC_CH_RANGE_LABEL), 0, 3);
    g->addWidget(addList(IDC_CH_RANGE), 0, 4);
    g->addWidget(addLabel(IDC_CH_SAMPLE_RATE, "Sample Rate:"), 1, 0);
    g->addWidget(addList(IDC_CH_SAMPLE_RATE), 1, 1);
    g->addWidget(addLabel(IDC_CH_TIMEOUT, "Timeout:"), 1, 3);
    g->addWidget(addList(IDC_CH_TIMEOUT), 1, 4);
    g->addWidget(addLabel(IDC_CH_GAUGE, "Gage Factor:"), 2, 0);
    g->addWidget(addEdit(IDC_CH_GAUGE, 80), 2, 1);
    g->setColumnStretch(5, 1);
  }
  v->addWidget(input);

  auto* columns = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right);
  v->addLayout(columns);

  auto* units = new QGroupBox("Engineering Units");
  {
    auto* g = new QGridLayout(units);
    g->addWidget(addLabel(IDC_CH_MINIMUM, "Minimum:"), 0, 0);
    g->addWidget(addEdit(IDC_CH_MINIMUM, 90), 0, 1);
    g->addWidget(addLabel(IDC_CH_MAXIMUM, "Maximum:"), 0, 2);
    g->addWidget(addEdit(IDC_CH_MAXIMUM, 90), 0, 3);
    g->addWidget(addLabel(IDC_CH_UNITS, "Descriptor:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_UNITS, 90), 1, 1);
  }
  left->addWidget(units);

  auto* scaling = new QGroupBox("Scaling");
  {
    auto* g = new QGridLayout(scaling);
    g->addWidget(addBox(IDC_CH_SCALING, "Sca&ling"), 0, 0);
    auto* autoscale = new QPushButton("&Auto Scale...");
    autoscale->setObjectName(widget_id(IDC_CH_AUTO_SCALE));
    buttons_[IDC_CH_AUTO_SCALE] = autoscale;
    g->addWidget(autoscale, 0, 2, 1, 2);
    g->addWidget(addLabel(IDC_CH_SLOPE, "Slope:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_SLOPE, 90), 1, 1);
    g->addWidget(addLabel(IDC_CH_OFFSET, "Offset:"), 1, 2);
    g->addWidget(addEdit(IDC_CH_OFFSET, 90), 1, 3);
    g->addWidget(addBox(IDC_CH_SIG_CHANGE, "Si&g. Change "), 2, 0);
    g->addWidget(addLabel(IDC_CH_SIG_VALUE, "Value:"), 2, 2);
    g->addWidget(addEdit(IDC_CH_SIG_VALUE, 90), 2, 3);
  }
  left->addWidget(scaling);

  auto* events = new QGroupBox("Events");
  {
    auto* g = new QGridLayout(events);
    g->addWidget(addBox(IDC_CH_EVENT, "E&vent Checking "), 0, 0, 1, 4);
    g->addWidget(addLabel(IDC_CH_EVENT_HIGH, "High Limit:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_EVENT_HIGH, 90), 1, 1);
    g->addWidget(addLabel(IDC_CH_EVENT_LOW, "Low Limit:"), 1, 2);
    g->addWidget(addEdit(IDC_CH_EVENT_LOW, 90), 1, 3);
  }
  left->addWidget(events);

  auto* error = new QGroupBox("Error Alarm");
  {
    auto* g = new QGridLayout(error);
    g->addWidget(addBox(IDC_CH_ERROR_ALARM, "&Alarm Error Checking"), 0, 0, 1, 2);
    g->addWidget(addBox(IDC_CH_ERROR_DRIVE, "Drive Common"), 0, 2, 1, 2);
    g->addWidget(addLabel(IDC_CH_ERROR_PRIORITY, "Priority:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_ERROR_PRIORITY, 50), 1, 1);
    g->addWidget(addLabel(IDC_CH_ERROR_DELAY, "Delay (secs):"), 1, 2);
    g->addWidget(addEdit(IDC_CH_ERROR_DELAY, 50), 1, 3);
  }
  left->addWidget(error);

  auto* loop = new QGroupBox("Loop Resistance");
  // UpdateControls finds the group by this name and hides it when the loop-resistance box is
  // hidden.
  loop->setObjectName("LoopGroup");
  {
    auto* g = new QGridLayout(loop);
    g->addWidget(addBox(IDC_CH_LOOP_RES, "&Measure Loop Resitance"), 0, 0);
    g->addWidget(addLabel(IDC_CH_LOOP_CHANNEL, "Channel:", IDC_CH_LOOP_LABEL), 0, 1);
    g->addWidget(addEdit(IDC_CH_LOOP_CHANNEL, 80), 0, 2);
  }
  left->addWidget(loop);
  left->addStretch(1);

  // The two alarm groups share one arrangement.
  auto alarm_group = [&](const char* title, int enable, const char* enable_text, int limit, int priority, int hyst,
                         int hyst_value, int drive, int message, int warning, int warning_limit, int delay, int ch19,
                         int ch20) {
    // Called once per alarm. All controls are registered through the add helpers, so the high and
    // low groups differ only in the ids passed in.
    auto* group = new QGroupBox(title);
    auto* g = new QGridLayout(group);
    g->addWidget(addBox(enable, enable_text), 0, 0, 1, 4);
    g->addWidget(addLabel(limit, "Alarm Limit:"), 1, 0);
    g->addWidget(addEdit(limit, 90), 1, 1);
    g->addWidget(addLabel(priority, "Priority:"), 1, 2);
    g->addWidget(addEdit(priority, 50), 1, 3);
    g->addWidget(addBox(hyst, "Hysteresis "), 2, 0);
    g->addWidget(addEdit(hyst_value, 90), 2, 1);
    g->addWidget(addBox(drive, "Drive Common"), 2, 2, 1, 2);
    g->addWidget(addBox(warning, "Warning"), 3, 0);
    g->addWidget(addEdit(warning_limit, 90), 3, 1);
    g->addWidget(addLabel(delay, "Delay (secs):"), 3, 2);
    g->addWidget(addEdit(delay, 50), 3, 3);
    g->addWidget(addLabel(message, "Alarm Message:"), 4, 0);
    g->addWidget(addEdit(message, 240), 4, 1, 1, 3);
    g->addWidget(addBox(ch19, "Drive CH 19"), 5, 0);
    g->addWidget(addBox(ch20, "Drive CH 20"), 5, 1);
    return group;
  };
  right->addWidget(alarm_group(" High Alarm ", IDC_CH_HIGH_ALARM, "H&igh Alarm Checking ", IDC_CH_HIGH_LIMIT,
                               IDC_CH_HIGH_PRIORITY, IDC_CH_HIGH_HYST, IDC_CH_HIGH_HYST_VALUE, IDC_CH_HIGH_DRIVE,
                               IDC_CH_HIGH_MESSAGE, IDC_CH_HIGH_WARNING, IDC_CH_HIGH_WARNING_LIMIT, IDC_CH_HIGH_DELAY,
                               IDC_CH_HIGH_CH19, IDC_CH_HIGH_CH20));
  right->addWidget(alarm_group(" Low Alarm ", IDC_CH_LOW_ALARM, "Lo&w Alarm Checking ", IDC_CH_LOW_LIMIT,
                               IDC_CH_LOW_PRIORITY, IDC_CH_LOW_HYST, IDC_CH_LOW_HYST_VALUE, IDC_CH_LOW_DRIVE,
                               IDC_CH_LOW_MESSAGE, IDC_CH_LOW_WARNING, IDC_CH_LOW_WARNING_LIMIT, IDC_CH_LOW_DELAY,
                               IDC_CH_LOW_CH19, IDC_CH_LOW_CH20));
  right->addStretch(1);

  for (const auto& s : sample_rate_items()) list(IDC_CH_SAMPLE_RATE)->addItem(QString::fromStdString(s));
  for (const auto& s : timeout_items()) list(IDC_CH_TIMEOUT)->addItem(QString::fromStdString(s));
  // Index 0 means no law. The poly handler clears the law bit for it and sets the bit for any
  // later index.
  list(IDC_CH_POLY)->addItem("NONE");
  // Law names are cut to four characters, the width ShowAnalog reads from LawName, so that
  // findText can match a stored name to an item.
  for (const auto& n : law_names_) list(IDC_CH_POLY)->addItem(QString::fromStdString(n.substr(0, 4)));
  return page;
}

QWidget* CConfChanDlg::BuildDigitalPage() {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(0, 0, 0, 0);
  auto* states = new QGroupBox("States");
  {
    auto* g = new QGridLayout(states);
    g->addWidget(addLabel(IDC_CH_LOW_STATE, "Low State Description:"), 0, 0);
    g->addWidget(addEdit(IDC_CH_LOW_STATE, 240), 0, 1, 1, 3);
    g->addWidget(addLabel(IDC_CH_HIGH_STATE, "High State Description: "), 1, 0);
    g->addWidget(addEdit(IDC_CH_HIGH_STATE, 240), 1, 1, 1, 3);
    g->addWidget(addLabel(IDC_CH_EVENT_STATE, "Event Checking: "), 2, 0);
    g->addWidget(addList(IDC_CH_EVENT_STATE), 2, 1);
    g->addWidget(addLabel(IDC_CH_D_SAMPLE_RATE, "Sample Rate:"), 2, 2);
    g->addWidget(addList(IDC_CH_D_SAMPLE_RATE), 2, 3);
  }
  v->addWidget(states);
  auto* alarms = new QGroupBox(" Alarms ");
  {
    auto* g = new QGridLayout(alarms);
    g->addWidget(addLabel(IDC_CH_ALARM_STATE, "Alarm State: "), 0, 0);
    g->addWidget(addList(IDC_CH_ALARM_STATE), 0, 1);
    g->addWidget(addBox(IDC_CH_ALARM_DRIVE, "Drive Common"), 0, 2, 1, 2);
    g->addWidget(addLabel(IDC_CH_ALARM_PRIORITY, "Alarm Priority:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_ALARM_PRIORITY, 50), 1, 1);
    g->addWidget(addLabel(IDC_CH_ALARM_DELAY, "Alarm Delay (secs):"), 1, 2);
    g->addWidget(addEdit(IDC_CH_ALARM_DELAY, 50), 1, 3);
    g->addWidget(addLabel(IDC_CH_ALARM_MESSAGE, "Alarm Message:"), 2, 0);
    g->addWidget(addEdit(IDC_CH_ALARM_MESSAGE, 240), 2, 1, 1, 3);
  }
  v->addWidget(alarms);
  auto* error = new QGroupBox("Error Alarm");
  {
    auto* g = new QGridLayout(error);
    g->addWidget(addBox(IDC_CH_D_ERROR_ALARM, "&Alarm Error Checking"), 0, 0, 1, 2);
    g->addWidget(addBox(IDC_CH_D_ERROR_DRIVE, "Drive Common Alarm"), 0, 2, 1, 2);
    g->addWidget(addLabel(IDC_CH_D_ERROR_PRIORITY, "Alarm Priority:"), 1, 0);
    g->addWidget(addEdit(IDC_CH_D_ERROR_PRIORITY, 50), 1, 1);
    g->addWidget(addLabel(IDC_CH_D_ERROR_DELAY, "Alarm Delay (secs):"), 1, 2);
    g->addWidget(addEdit(IDC_CH_D_ERROR_DELAY, 50), 1, 3);
  }
  v->addWidget(error);
  // Both lists get the same items in the same order; their indexes are the 0, 1 and 2 that
  // state_item and with_state_item use.
  for (const auto& s : state_items()) {
    list(IDC_CH_EVENT_STATE)->addItem(QString::fromStdString(s));
    list(IDC_CH_ALARM_STATE)->addItem(QString::fromStdString(s));
  }
  for (const auto& s : sample_rate_items()) list(IDC_CH_D_SAMPLE_RATE)->addItem(QString::fromStdString(s));
  return page;
}

// Looks up edits, boxes, lists and buttons in turn. The two label ids are resolved through the
// labels_ entry of the control they name. Any other id gives nullptr, and the constructor then
// sets no buddy.
QWidget* CConfChanDlg::control(int id) const {
  if (QWidget* w = edits_.value(id)) return w;
  if (QWidget* w = boxes_.value(id)) return w;
  if (QWidget* w = lists_.value(id)) return w;
  if (QWidget* w = buttons_.value(id)) return w;
  if (id == IDC_CH_RANGE_LABEL) return labels_.value(IDC_CH_RANGE);
  if (id == IDC_CH_LOOP_LABEL) return labels_.value(IDC_CH_LOOP_CHANNEL);
  return nullptr;
}

void CConfChanDlg::BindFlag(int id, uint32_t bit) {
  // clicked is emitted only by the user, not by setChecked during filling, so no filling_ check is
  // needed here.
  connect(box(id), &QCheckBox::clicked, this, [this, bit](bool on) {
    model_.SetFlag(bit, on);
    UpdateControls();
  });
}

// Same as BindFlag, but writes a bit of the record's mode through model_ rather than a flag bit.
void CConfChanDlg::BindModeBit(int id, uint32_t bit) {
  connect(box(id), &QCheckBox::clicked, this, [this, bit](bool on) {
    model_.SetModeBit(bit, on);
    UpdateControls();
  });
}

void CConfChanDlg::Connect() {
  connect(box(IDC_CH_ENABLE), &QCheckBox::clicked, this, [this](bool on) {
    // Enabling or disabling can change the tag shown and the range list, so both are refreshed
    // before the control states.
    model_.EnableChannel(on);
    ShowText(IDC_CH_TAG, model_.TagShown());
    ShowRanges();
    UpdateControls();
  });
  // currentIndexChanged also fires when ShowChannel clears and refills this list, so those changes
  // are ignored under filling_.
  connect(list(IDC_CH_MODE), &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_) return;
    // A true result means the record has changed enough that every control is refilled. Focus is
    // then put back on the mode list, so the user can keep stepping through modes.
    if (model_.SelectMode(item)) {
      ShowChannel();
      list(IDC_CH_MODE)->setFocus();
      return;
    }
    if (!model_.digital_layout()) {
      // A mode change without a full refill may still change the units and the scaling flag, so
      // both are shown again.
      ShowText(IDC_CH_UNITS, dm_GetChanUnits(&model_.record()));
      box(IDC_CH_SCALING)->setChecked(model_.Flag(DM_AF_SCALING_ENABLE));
    }
    ShowRanges();
    UpdateControls();
  });
  connect(list(IDC_CH_RANGE), &QComboBox::currentIndexChanged, this, [this](int r) {
    // Clearing a list emits index -1, so negative indexes are ignored as well as changes made
    // while filling.
    if (!filling_ && r >= 0) model_.SelectRange(r);
  });
  connect(list(IDC_CH_SAMPLE_RATE), &QComboBox::currentIndexChanged, this, [this](int r) {
    // The list index is stored as the value of a bit field of the mode, through the mask and shift
    // given.
    if (!filling_ && r >= 0) model_.SetModeField(IMP_MODE_COUNTER_RANGE_MASK, IMP_MODE_COUNTER_RANGE_SHIFT, r);
  });
  connect(list(IDC_CH_TIMEOUT), &QComboBox::currentIndexChanged, this, [this](int r) {
    if (!filling_ && r >= 0) model_.SetModeField(IMP_MODE_TIMEBASE_MASK, IMP_MODE_TIMEBASE_SHIFT, r);
  });
  connect(list(IDC_CH_D_SAMPLE_RATE), &QComboBox::currentIndexChanged, this, [this](int r) {
    if (!filling_ && r >= 0) model_.SetModeField(IMP_DMODE_RANGE_MASK, IMP_DMODE_RANGE_SHIFT, r);
  });
  connect(list(IDC_CH_POLY), &QComboBox::currentIndexChanged, this, [this](int item) {
    if (filling_ || item < 0) return;
    // Points into the record itself, so the name written below goes straight into it.
    ImpAnalogueHw* hw = imp_analogue_hw(&model_.record());
    model_.SetModeBit(IMP_MODE_LAW, item > 0);
    // Only a chosen law writes its four-character name. Choosing NONE clears the law bit and
    // leaves the old name bytes in LawName.
    if (item > 0) set_fixed_text(hw->LawName, sizeof hw->LawName, list(IDC_CH_POLY)->itemText(item).toStdString());
  });
  // Wires a digital state list to an enable and a state flag. Each choice rewrites both bits in
  // the record and then updates the control states.
  auto bind_state = [this](int id, uint32_t enable, uint32_t state) {
    connect(list(id), &QComboBox::currentIndexChanged, this, [this, enable, state](int item) {
      if (filling_ || item < 0) return;
      model_.record().d.Flags = with_state_item(model_.record().d.Flags, enable, state, item);
      UpdateControls();
    });
  };
  bind_state(IDC_CH_EVENT_STATE, DM_DF_EVENT_ENABLE, DM_DF_EVENT_STATE);
  bind_state(IDC_CH_ALARM_STATE, DM_DF_ALARM_ENABLE, DM_DF_ALARM_STATE);

  BindFlag(IDC_CH_REFERENCE, DM_AF_REFERENCE_ENABLE);
  BindFlag(IDC_CH_SCALING, DM_AF_SCALING_ENABLE);
  BindFlag(IDC_CH_SIG_CHANGE, DM_AF_SIG_CHANGE_ENABLE);
  BindFlag(IDC_CH_EVENT, DM_AF_EVENT_ENABLE);
  BindFlag(IDC_CH_ERROR_ALARM, DM_AF_ERROR_ALARM_ENABLE);
  BindFlag(IDC_CH_ERROR_DRIVE, DM_AF_ERROR_ALARM_DRIVE_COMMON);
  BindFlag(IDC_CH_LOW_ALARM, DM_AF_LOW_ALARM_ENABLE);
  BindFlag(IDC_CH_LOW_HYST, DM_AF_LOW_ALARM_DEADBAND_ENABLE);
  BindFlag(IDC_CH_LOW_DRIVE, DM_AF_LOW_ALARM_DRIVE_COMMON);
  BindFlag(IDC_CH_LOW_WARNING, DM_AF_LOW_WARNING_ENABLE);
  BindFlag(IDC_CH_HIGH_ALARM, DM_AF_HIGH_ALARM_ENABLE);
  BindFlag(IDC_CH_HIGH_HYST, DM_AF_HIGH_ALARM_DEADBAND_ENABLE);
  BindFlag(IDC_CH_HIGH_DRIVE, DM_AF_HIGH_ALARM_DRIVE_COMMON);
  BindFlag(IDC_CH_HIGH_WARNING, DM_AF_HIGH_WARNING_ENABLE);
  BindFlag(IDC_CH_D_ERROR_ALARM, DM_DF_ERROR_ALARM_ENABLE);
  BindFlag(IDC_CH_D_ERROR_DRIVE, DM_DF_ERROR_ALARM_DRIVE_COMMON);
  BindFlag(IDC_CH_ALARM_DRIVE, DM_DF_ALARM_DRIVE_COMMON);
  BindModeBit(IDC_CH_LOOP_RES, IMP_MODE_LOOP_RESISTANCE);
  BindModeBit(IDC_CH_LOW_CH19, IMP_MODE_LOW_ALARM_OUT1);
  BindModeBit(IDC_CH_LOW_CH20, IMP_MODE_LOW_ALARM_OUT2);
  BindModeBit(IDC_CH_HIGH_CH19, IMP_MODE_HIGH_ALARM_OUT1);
  BindModeBit(IDC_CH_HIGH_CH20, IMP_MODE_HIGH_ALARM_OUT2);

  // Leaving these edits stores them at once when the text is a number the
  // field can hold; anything else waits for the store's check and message.
  enum class Kind { u8, u16, real };
  // Each row gives an edit, the width of the number it holds, and the byte offset of its field
  // within the record. Analog and digital rows use offsets into their own record types.
  const struct {
    int id;
    Kind kind;
    size_t offset;  // in the record
  } stored_on_leave[] = {
      {IDC_CH_ERROR_PRIORITY, Kind::u8, offsetof(ChanRecordAnalog, ErrorAlarmPriority)},
      {IDC_CH_ERROR_DELAY, Kind::u16, offsetof(ChanRecordAnalog, ErrorAlarmDelay)},
      {IDC_CH_LOW_DELAY, Kind::u16, offsetof(ChanRecordAnalog, LowAlarmDelay)},
      {IDC_CH_HIGH_DELAY, Kind::u16, offsetof(ChanRecordAnalog, HighAlarmDelay)},
      {IDC_CH_LOW_WARNING_LIMIT, Kind::real, offsetof(ChanRecordAnalog, LowWarningLimit)},
      {IDC_CH_HIGH_WARNING_LIMIT, Kind::real, offsetof(ChanRecordAnalog, HighWarningLimit)},
      {IDC_CH_MINIMUM, Kind::real, offsetof(ChanRecordAnalog, MinimumUnits)},
      {IDC_CH_MAXIMUM, Kind::real, offsetof(ChanRecordAnalog, MaximumUnits)},
      {IDC_CH_ALARM_DELAY, Kind::u16, offsetof(ChanRecordDigital, AlarmDelay)},
      {IDC_CH_D_ERROR_PRIORITY, Kind::u8, offsetof(ChanRecordDigital, ErrorAlarmPriority)},
      {IDC_CH_D_ERROR_DELAY, Kind::u16, offsetof(ChanRecordDigital, ErrorAlarmDelay)},
  };
  // These stores write straight into the record's bytes. A text that is not a number in range is
  // not stored here and is left for Store's ReadInt or ReadFloat to report.
  for (const auto& row : stored_on_leave) {
    connect(edit(row.id), &QLineEdit::editingFinished, this, [this, row] {
      if (filling_ || !model_.writable()) return;
      // Each row's offset is only correct for the layout the record has; edits on the hidden page
      // are not left by the user.
      uint8_t* at = model_.record().bytes + row.offset;
      if (row.kind == Kind::real) {
        float v = 0;
        // memcpy puts the float at any offset, whatever its alignment.
        if (field_real(edit(row.id)->text(), &v)) memcpy(at, &v, sizeof v);
        return;
      }
      bool ok = false;
      int v = edit(row.id)->text().trimmed().toInt(&ok);
      // Rejects texts that are not integers and values outside the field. For example, "300" for a
      // u8 field or "-1" for any field stores nothing.
      if (!ok || v < 0 || v > (row.kind == Kind::u8 ? 255 : 65535)) return;
      if (row.kind == Kind::u8) {
        *at = static_cast<uint8_t>(v);
      } else {
        auto u = static_cast<uint16_t>(v);
        memcpy(at, &u, sizeof u);
      }
    });
  }
  // Hysteresis amounts go through model_ rather than straight into the record, as StoreAnalog does
  // after the limits are in.
  for (int id : {IDC_CH_LOW_HYST_VALUE, IDC_CH_HIGH_HYST_VALUE}) {
    connect(edit(id), &QLineEdit::editingFinished, this, [this, id] {
      float v = 0;
      if (filling_ || !model_.writable() || !field_real(edit(id)->text(), &v)) return;
      if (id == IDC_CH_LOW_HYST_VALUE)
        model_.SetLowHysteresis(v);
      else
        model_.SetHighHysteresis(v);
    });
  }

  connect(buttons_[IDC_CH_HELP], &QPushButton::clicked, this, [this] { open_help_for(this); });
  // OK goes through the overridden accept(), which closes the dialog only when Store succeeds.
  connect(buttons_[IDC_CH_OK], &QPushButton::clicked, this, &CConfChanDlg::accept);
  connect(buttons_[IDC_CH_CANCEL], &QPushButton::clicked, this, &CConfChanDlg::reject);
  connect(buttons_[IDC_CH_COPY], &QPushButton::clicked, this, [this] { OnCopy(); });
  connect(buttons_[IDC_CH_PASTE], &QPushButton::clicked, this, [this] { OnPaste(); });
  connect(buttons_[IDC_CH_PREVIOUS], &QPushButton::clicked, this, [this] { OnPrevious(); });
  connect(buttons_[IDC_CH_NEXT], &QPushButton::clicked, this, [this] { OnNext(); });
  connect(buttons_[IDC_CH_AUTO_SCALE], &QPushButton::clicked, this, [this] { OnAutoScale(); });
}

void CConfChanDlg::ShowChannel() {
  // Raised for the whole refill. ShowAnalog and ShowDigital set list indexes that would otherwise
  // emit changes into the record.
  filling_ = true;
  setWindowTitle(QString::fromStdString(customize_product(model_.Title())));
  const bool digital = model_.digital_layout();
  // Only the page for the record's layout is shown; the fixed-size layout then shrinks to it.
  analog_page_->setVisible(!digital);
  digital_page_->setVisible(digital);
  QComboBox* modes = list(IDC_CH_MODE);
  // The mode items depend on the channel, so the list is rebuilt for each channel. The clear and
  // the refill emit signals that the mode handler ignores.
  modes->clear();
  for (const auto& m : model_.ModeItems()) modes->addItem(m.text);
  modes->setCurrentIndex(model_.ModeSelection());
  box(IDC_CH_ENABLE)->setChecked(dm_ChanIsEnabled(model_.record()));
  ShowText(IDC_CH_TAG, model_.TagShown());
  ShowText(IDC_CH_DESC, dm_GetChanDescription(&model_.record()));
  if (digital)
    ShowDigital();
  else
    ShowAnalog();
  // Lowered before ShowRanges, which raises and lowers it again itself, and before UpdateControls,
  // which writes nothing.
  filling_ = false;
  ShowRanges();
  UpdateControls();
  // At either end the focus goes to the other stepping button.
  if (model_.IsFirst() && buttons_[IDC_CH_PREVIOUS]->hasFocus()) buttons_[IDC_CH_NEXT]->setFocus();
  if (model_.IsLast() && buttons_[IDC_CH_NEXT]->hasFocus()) buttons_[IDC_CH_PREVIOUS]->setFocus();
}

void CConfChanDlg::ShowAnalog() {
  const ChanRecordAnalog& a = model_.record().a;
  auto set = [this](int id, float v) { edit(id)->setText(number_text(v)); };
  auto check = [this](int id, bool on) { box(id)->setChecked(on); };
  ShowText(IDC_CH_UNITS, dm_GetChanUnits(&model_.record()));
  int poly = 0;
  if (model_.ModeBit(IMP_MODE_LAW)) {
    const ImpAnalogueHw* hw = imp_analogue_hw(&model_.record());
    // The name read is the four characters stored in LawName. If no item matches, findText gives
    // -1 and max turns it into 0, so NONE is shown.
    poly = std::max(0, list(IDC_CH_POLY)->findText(QString::fromStdString(fixed_text(hw->LawName, 4))));
  }
  list(IDC_CH_POLY)->setCurrentIndex(poly);
  check(IDC_CH_REFERENCE, a.Flags & DM_AF_REFERENCE_ENABLE);
  list(IDC_CH_SAMPLE_RATE)->setCurrentIndex(model_.ModeField(IMP_MODE_COUNTER_RANGE_MASK, IMP_MODE_COUNTER_RANGE_SHIFT));
  list(IDC_CH_TIMEOUT)->setCurrentIndex(model_.ModeField(IMP_MODE_TIMEBASE_MASK, IMP_MODE_TIMEBASE_SHIFT));
  check(IDC_CH_SCALING, a.Flags & DM_AF_SCALING_ENABLE);
  set(IDC_CH_SLOPE, a.Gain);
  set(IDC_CH_OFFSET, a.Offset);
  check(IDC_CH_SIG_CHANGE, a.Flags & DM_AF_SIG_CHANGE_ENABLE);
  set(IDC_CH_SIG_VALUE, a.SigChangeValue);
  check(IDC_CH_EVENT, a.Flags & DM_AF_EVENT_ENABLE);
  set(IDC_CH_EVENT_HIGH, a.HighEventLimit);
  set(IDC_CH_EVENT_LOW, a.LowEventLimit);
  check(IDC_CH_LOW_ALARM, a.Flags & DM_AF_LOW_ALARM_ENABLE);
  set(IDC_CH_LOW_LIMIT, a.LowAlarmLimit);
  // Priorities and delays are whole numbers and are shown without number_text.
  edit(IDC_CH_LOW_PRIORITY)->setText(QString::number(a.LowAlarmPriority));
  check(IDC_CH_LOW_HYST, a.Flags & DM_AF_LOW_ALARM_DEADBAND_ENABLE);
  set(IDC_CH_LOW_HYST_VALUE, model_.LowHysteresis());
  check(IDC_CH_LOW_DRIVE, a.Flags & DM_AF_LOW_ALARM_DRIVE_COMMON);
  ShowText(IDC_CH_LOW_MESSAGE, fixed_text(a.LowAlarmText, sizeof a.LowAlarmText));
  check(IDC_CH_LOW_WARNING, a.Flags & DM_AF_LOW_WARNING_ENABLE);
  set(IDC_CH_LOW_WARNING_LIMIT, a.LowWarningLimit);
  edit(IDC_CH_LOW_DELAY)->setText(QString::number(a.LowAlarmDelay));
  check(IDC_CH_LOW_CH19, model_.ModeBit(IMP_MODE_LOW_ALARM_OUT1));
  check(IDC_CH_LOW_CH20, model_.ModeBit(IMP_MODE_LOW_ALARM_OUT2));
  check(IDC_CH_HIGH_ALARM, a.Flags & DM_AF_HIGH_ALARM_ENABLE);
  set(IDC_CH_HIGH_LIMIT, a.HighAlarmLimit);
  edit(IDC_CH_HIGH_PRIORITY)->setText(QString::number(a.HighAlarmPriority));
  check(IDC_CH_HIGH_HYST, a.Flags & DM_AF_HIGH_ALARM_DEADBAND_ENABLE);
  set(IDC_CH_HIGH_HYST_VALUE, model_.HighHysteresis());
  check(IDC_CH_HIGH_DRIVE, a.Flags & DM_AF_HIGH_ALARM_DRIVE_COMMON);
  ShowText(IDC_CH_HIGH_MESSAGE, fixed_text(a.HighAlarmText, sizeof a.HighAlarmText));
  check(IDC_CH_HIGH_WARNING, a.Flags & DM_AF_HIGH_WARNING_ENABLE);
  set(IDC_CH_HIGH_WARNING_LIMIT, a.HighWarningLimit);
  edit(IDC_CH_HIGH_DELAY)->setText(QString::number(a.HighAlarmDelay));
  check(IDC_CH_HIGH_CH19, model_.ModeBit(IMP_MODE_HIGH_ALARM_OUT1));
  check(IDC_CH_HIGH_CH20, model_.ModeBit(IMP_MODE_HIGH_ALARM_OUT2));
  check(IDC_CH_ERROR_ALARM, a.Flags & DM_AF_ERROR_ALARM_ENABLE);
  check(IDC_CH_ERROR_DRIVE, a.Flags & DM_AF_ERROR_ALARM_DRIVE_COMMON);
  edit(IDC_CH_ERROR_PRIORITY)->setText(QString::number(a.ErrorAlarmPriority));
  edit(IDC_CH_ERROR_DELAY)->setText(QString::number(a.ErrorAlarmDelay));
  set(IDC_CH_MINIMUM, a.MinimumUnits);
  set(IDC_CH_MAXIMUM, model_.MaximumShown());
  set(IDC_CH_GAUGE, model_.gauge_factor());
  check(IDC_CH_LOOP_RES, model_.ModeBit(IMP_MODE_LOOP_RESISTANCE));
  // The loop channel is shown as the model's text, and StoreAnalog passes the edited text back
  // through SetLoopChannelText.
  edit(IDC_CH_LOOP_CHANNEL)->setText(QString::fromStdString(model_.LoopChannelText()));
}

void CConfChanDlg::ShowDigital() {
  const ChanRecordDigital& d = model_.record().d;
  ShowText(IDC_CH_LOW_STATE, fixed_text(d.LowStateText, sizeof d.LowStateText));
  ShowText(IDC_CH_HIGH_STATE, fixed_text(d.HighStateText, sizeof d.HighStateText));
  // The event list's index comes from the two event flag bits, as in state_item.
  list(IDC_CH_EVENT_STATE)->setCurrentIndex(state_item(d.Flags, DM_DF_EVENT_ENABLE, DM_DF_EVENT_STATE));
  list(IDC_CH_D_SAMPLE_RATE)->setCurrentIndex(model_.ModeField(IMP_DMODE_RANGE_MASK, IMP_DMODE_RANGE_SHIFT));
  box(IDC_CH_D_ERROR_ALARM)->setChecked(d.Flags & DM_DF_ERROR_ALARM_ENABLE);
  box(IDC_CH_D_ERROR_DRIVE)->setChecked(d.Flags & DM_DF_ERROR_ALARM_DRIVE_COMMON);
  edit(IDC_CH_D_ERROR_PRIORITY)->setText(QString::number(d.ErrorAlarmPriority));
  edit(IDC_CH_D_ERROR_DELAY)->setText(QString::number(d.ErrorAlarmDelay));
  list(IDC_CH_ALARM_STATE)->setCurrentIndex(state_item(d.Flags, DM_DF_ALARM_ENABLE, DM_DF_ALARM_STATE));
  edit(IDC_CH_ALARM_PRIORITY)->setText(QString::number(d.AlarmPriority));
  edit(IDC_CH_ALARM_DELAY)->setText(QString::number(d.AlarmDelay));
  box(IDC_CH_ALARM_DRIVE)->setChecked(d.Flags & DM_DF_ALARM_DRIVE_COMMON);
  ShowText(IDC_CH_ALARM_MESSAGE, fixed_text(d.AlarmText, sizeof d.AlarmText));
}

void CConfChanDlg::ShowRanges() {
  // Only the analog page has a range list; for a digital record nothing is changed.
  if (model_.digital_layout()) return;
  filling_ = true;
  RangeList ranges = model_.Ranges();
  QComboBox* r = list(IDC_CH_RANGE);
  r->clear();
  for (const auto& s : ranges.items) r->addItem(QString::fromStdString(s));
  // The label text as well as the items depends on the record, so both are set each time.
  labels_[IDC_CH_RANGE]->setText(QString::fromStdString(ranges.label));
  // Filling happens under filling_, so the clear and the refill do not call SelectRange.
  r->setCurrentIndex(model_.RangeShown());
  filling_ = false;
}

void CConfChanDlg::UpdateControls() {
  // c holds the ids to hide and the ids to disable; any id in neither set is shown and enabled.
  ChannelControls c = model_.Controls();
  auto apply = [&](int id, QWidget* w) {
    bool shown = !c.hidden.count(id);
    bool enabled = !c.disabled.count(id);
    w->setVisible(shown);
    w->setEnabled(enabled);
    // A control's label, found under the same id, follows its control, so a hidden field does not
    // leave its caption behind.
    if (QLabel* l = labels_.value(id)) {
      l->setVisible(shown);
      l->setEnabled(enabled);
    }
  };
  for (auto it = edits_.begin(); it != edits_.end(); ++it) apply(it.key(), it.value());
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) apply(it.key(), it.value());
  for (auto it = lists_.begin(); it != lists_.end(); ++it) apply(it.key(), it.value());
  // OK, Cancel and Help are not listed, so they always stay shown and enabled.
  for (int id : {IDC_CH_AUTO_SCALE, IDC_CH_COPY, IDC_CH_PASTE, IDC_CH_PREVIOUS, IDC_CH_NEXT})
    apply(id, buttons_[id]);
  // A group whose every control is hidden goes too.
  if (auto* loop = findChild<QWidget*>("LoopGroup")) loop->setVisible(!c.hidden.count(IDC_CH_LOOP_RES));
}

void CConfChanDlg::Show(const Message& m) {
  // Messages go through prompter_ when one is set, else to a message box on this dialog.
  if (prompter_)
    prompter_->show(m);
  else
    show_message(this, m);
}

namespace {

// Puts the cursor in the field that failed and selects its text, so the user can retype it at
// once.
void focus(QLineEdit* e) {
  e->setFocus();
  e->selectAll();
}

}  // namespace

// On failure, shows the message, focuses the edit and returns false, leaving *value unchanged.
// Callers stop at the first failure, so only one message appears.
bool CConfChanDlg::ReadFloat(int id, float* value) {
  float v = 0;
  if (!field_real(edit(id)->text(), &v)) {
    Message m;
    m.text = imp_string(IDS_ENTER_NUMBER);
    Show(m);
    focus(edit(id));
    return false;
  }
  *value = v;
  return true;
}

// A text that is not an integer gives the enter-integer message and one out of range gives the
// range message, both filled with low and high. For example, "abc" with 0 to 255 gives the first,
// and "300" gives the second with "0" and "255".
bool CConfChanDlg::ReadInt(int id, int low, int high, int* value) {
  bool ok = false;
  int v = edit(id)->text().trimmed().toInt(&ok);
  if (!ok || v < low || v > high) {
    Message m;
    m.text = fill_message(imp_string(ok ? IDS_ENTER_RANGE : IDS_ENTER_INTEGER), {std::to_string(low), std::to_string(high)});
    Show(m);
    focus(edit(id));
    return false;
  }
  *value = v;
  return true;
}

void CConfChanDlg::ShowText(int id, const std::string& bytes) {
  QString shown = text_of_bytes(bytes);
  // Remembers both the text shown and the bytes it came from, so ReadText can give back the exact
  // bytes when the user leaves the text alone.
  texts_[id] = {shown, bytes};
  // The validator for this edit, if there is one, is told the text now shown.
  if (ByteLimitValidator* limit = limits_.value(id)) limit->setShown(shown);
  edit(id)->setText(shown);
}

bool CConfChanDlg::ReadText(int id, size_t max, std::string* text) {
  // A text shown and not edited keeps the record's bytes; an edit is
  // written in UTF-8.
  auto kept = texts_.find(id);
  // An unchanged text keeps its original bytes, so a Latin-1 field is not rewritten as UTF-8. Once
  // edited, a character such as "é" that took one byte as Latin-1 takes two in UTF-8, and the
  // length check below counts the UTF-8 bytes.
  std::string t = kept != texts_.end() && kept->second.first == edit(id)->text() ? kept->second.second
                                                                                 : edit(id)->text().toUtf8().toStdString();
  // The limit is in bytes, not characters. A text of exactly max bytes passes and fills its fixed
  // field with no terminator.
  if (t.size() > max) {
    Message m;
    m.text = fill_message(imp_string(IDS_TEXT_TOO_LONG), {std::to_string(max)});
    Show(m);
    focus(edit(id));
    return false;
  }
  *text = t;
  return true;
}

bool CConfChanDlg::Store() {
  // A configuration that may not be written is only viewed.
  if (!model_.writable()) return true;
  // Every field is read and checked before anything is written.
  std::string tag, desc;
  // The tag is read and written only for an enabled channel; a disabled channel's tag field is
  // left alone.
  const bool on = dm_ChanIsEnabled(model_.record());
  if (on && !ReadText(IDC_CH_TAG, DM_TAG_MAX, &tag)) return false;
  if (!ReadText(IDC_CH_DESC, DM_DESCRIPTION_MAX, &desc)) return false;
  // Each of these checks all its fields before writing anything to the record, so a failure leaves
  // the record as it was.
  if (!(model_.digital_layout() ? StoreDigital() : StoreAnalog())) return false;
  if (on) dm_SetChanTag(&model_.record(), tag.c_str());
  dm_SetChanDescription(&model_.record(), desc.c_str());
  // Each warning id from CheckLimits is shown in turn. Warnings do not make Store fail, so the
  // dialog still closes or moves on.
  std::vector<int> warnings = model_.CheckLimits();
  for (int id : warnings) {
    Message m;
    m.text = imp_string(id);
    m.icon = MessageIcon::warning;
    Show(m);
  }
  if (!warnings.empty()) {
    // The limits check may have changed stored values, so the analog fields are shown again under
    // filling_, and then the control states are updated.
    filling_ = true;
    ShowAnalog();
    filling_ = false;
    UpdateControls();
  }
  return true;
}

bool CConfChanDlg::StoreAnalog() {
  // Works on a copy, so the ReadFloat calls that write into it change nothing in the record until
  // every field has passed.
  ChanRecordAnalog a = model_.record().a;
  std::string units, low_message, high_message;
  int low_priority, high_priority, error_priority, low_delay, high_delay, error_delay;
  float low_hyst, high_hyst, gauge;
  // Fields are read in this order, and the first that fails gets the message and the focus.
  if (!ReadText(IDC_CH_UNITS, DM_UNITS_MAX, &units) || !ReadFloat(IDC_CH_MINIMUM, &a.MinimumUnits) ||
      !ReadFloat(IDC_CH_MAXIMUM, &a.MaximumUnits) || !ReadFloat(IDC_CH_SLOPE, &a.Gain) ||
      !ReadFloat(IDC_CH_OFFSET, &a.Offset) || !ReadFloat(IDC_CH_SIG_VALUE, &a.SigChangeValue) ||
      !ReadFloat(IDC_CH_EVENT_HIGH, &a.HighEventLimit) || !ReadFloat(IDC_CH_EVENT_LOW, &a.LowEventLimit))
    return false;
  if (!ReadInt(IDC_CH_ERROR_PRIORITY, 0, 255, &error_priority) ||
      !ReadInt(IDC_CH_ERROR_DELAY, 0, 65535, &error_delay) || !ReadFloat(IDC_CH_LOW_LIMIT, &a.LowAlarmLimit) ||
      !ReadInt(IDC_CH_LOW_PRIORITY, 0, 255, &low_priority) || !ReadFloat(IDC_CH_LOW_HYST_VALUE, &low_hyst) ||
      !ReadText(IDC_CH_LOW_MESSAGE, sizeof a.LowAlarmText, &low_message) ||
      !ReadFloat(IDC_CH_LOW_WARNING_LIMIT, &a.LowWarningLimit) || !ReadInt(IDC_CH_LOW_DELAY, 0, 65535, &low_delay) ||
      !ReadFloat(IDC_CH_HIGH_LIMIT, &a.HighAlarmLimit) || !ReadInt(IDC_CH_HIGH_PRIORITY, 0, 255, &high_priority) ||
      !ReadFloat(IDC_CH_HIGH_HYST_VALUE, &high_hyst) ||
      !ReadText(IDC_CH_HIGH_MESSAGE, sizeof a.HighAlarmText, &high_message) ||
      !ReadFloat(IDC_CH_HIGH_WARNING_LIMIT, &a.HighWarningLimit) ||
      !ReadInt(IDC_CH_HIGH_DELAY, 0, 65535, &high_delay) || !ReadFloat(IDC_CH_GAUGE, &gauge))
    return false;
  // The casts cannot lose data because each ReadInt above has already bounded its value to the
  // field's range.
  a.ErrorAlarmPriority = static_cast<uint8_t>(error_priority);
  a.ErrorAlarmDelay = static_cast<uint16_t>(error_delay);
  a.LowAlarmPriority = static_cast<uint8_t>(low_priority);
  a.HighAlarmPriority = static_cast<uint8_t>(high_priority);
  a.LowAlarmDelay = static_cast<uint16_t>(low_delay);
  a.HighAlarmDelay = static_cast<uint16_t>(high_delay);
  set_fixed_text(a.LowAlarmText, sizeof a.LowAlarmText, low_message);
  set_fixed_text(a.HighAlarmText, sizeof a.HighAlarmText, high_message);
  // The copy goes back as a whole only now. Units are set after it, so the copy does not overwrite
  // them.
  model_.record().a = a;
  dm_SetChanUnits(&model_.record(), units.c_str());
  // The limits are in: the deadbands follow from the amounts.
  model_.SetLowHysteresis(low_hyst);
  model_.SetHighHysteresis(high_hyst);
  // The loop channel and gauge factor are written through model_ without a check here, after the
  // record's own fields.
  model_.SetLoopChannelText(edit(IDC_CH_LOOP_CHANNEL)->text().toStdString());
  model_.gauge_factor() = gauge;
  return true;
}

bool CConfChanDlg::StoreDigital() {
  // As in StoreAnalog, a local copy is written back only after every field has been read and
  // checked.
  ChanRecordDigital d = model_.record().d;
  std::string low_state, high_state, message;
  int error_priority, error_delay, priority, delay;
  if (!ReadText(IDC_CH_LOW_STATE, sizeof d.LowStateText, &low_state) ||
      !ReadText(IDC_CH_HIGH_STATE, sizeof d.HighStateText, &high_state) ||
      !ReadInt(IDC_CH_D_ERROR_PRIORITY, 0, 255, &error_priority) ||
      !ReadInt(IDC_CH_D_ERROR_DELAY, 0, 65535, &error_delay) ||
      !ReadInt(IDC_CH_ALARM_PRIORITY, 0, 255, &priority) || !ReadInt(IDC_CH_ALARM_DELAY, 0, 65535, &delay) ||
      !ReadText(IDC_CH_ALARM_MESSAGE, sizeof d.AlarmText, &message))
    return false;
  // The text limits passed to ReadText are the field sizes, so these copies never cut a text.
  set_fixed_text(d.LowStateText, sizeof d.LowStateText, low_state);
  set_fixed_text(d.HighStateText, sizeof d.HighStateText, high_state);
  set_fixed_text(d.AlarmText, sizeof d.AlarmText, message);
  d.ErrorAlarmPriority = static_cast<uint8_t>(error_priority);
  d.ErrorAlarmDelay = static_cast<uint16_t>(error_delay);
  d.AlarmPriority = static_cast<uint8_t>(priority);
  d.AlarmDelay = static_cast<uint16_t>(delay);
  model_.record().d = d;
  return true;
}

void CConfChanDlg::OnCopy() {
  // The edits are stored first, so the clipboard receives the values on screen. A failed check
  // stops the copy.
  if (!Store()) return;
  model_.Copy();
  UpdateControls();
}

void CConfChanDlg::OnPaste() {
  // The controls are refilled only when the paste changed the record.
  if (model_.Paste()) ShowChannel();
}

void CConfChanDlg::OnPrevious() {
  // A field that fails its check keeps the dialog on this channel, with the focus on that field.
  if (!Store()) return;
  model_.Previous();
  ShowChannel();
}

void CConfChanDlg::OnNext() {
  if (!Store()) return;
  model_.Next();
  ShowChannel();
}

void CConfChanDlg::OnAutoScale() {
  // auto_scale is a callable member. When none is set, the user is told auto scaling is not
  // available and nothing changes.
  if (!auto_scale) {
    Message m;
    m.text = imp_string(IDS_NO_AUTO_SCALE);
    m.icon = MessageIcon::information;
    Show(m);
    return;
  }
  // The current gain and offset are passed in and changed only through these copies. The record is
  // touched only if auto_scale returns true.
  float gain = model_.record().a.Gain;
  float offset = model_.record().a.Offset;
  if (!auto_scale(this, model_.prefix(), &gain, &offset, model_.channel_number())) return;
  model_.record().a.Gain = gain;
  model_.record().a.Offset = offset;
  // The edits are updated as well, since a later Store reads the slope and offset back from them.
  edit(IDC_CH_SLOPE)->setText(number_text(gain));
  edit(IDC_CH_OFFSET)->setText(number_text(offset));
}

void CConfChanDlg::accept() {
  // Stays open when Store fails, leaving the focus on the field at fault.
  if (Store()) QDialog::accept();
}

}  // namespace podconf
