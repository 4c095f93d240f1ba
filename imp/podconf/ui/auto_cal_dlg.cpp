/*
 * Dialog that turns two measured points and the engineering values they stand for into a channel's
 * gain and offset. The four entries fill `points_` through ReadControls, and Validate adds
 * `check_scaling_points` on top. Apply only gives the preview a working scaling, while OK writes
 * the result through the caller's `gain_` and `offset_` pointers. A one-second timer redraws the
 * live measured and engineering texts from `preview_`. The server link is shared by every dialog
 * and must be set with setServer before one is built.
 */
#include "auto_cal_dlg.h"

#include <QFontDatabase>
#include <QLocale>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "command_ids.h"
#include "user_numbers.h"

namespace podconf {

namespace {

// The link and server name given by the main frame, kept in one function-local static so every
// dialog's preview reads the same pair.
struct ServerContext {
  ServerLink* link = nullptr;
  std::string server;
};
ServerContext& server_context() {
  static ServerContext c;
  return c;
}

}  // namespace

// Only dialogs built afterwards see a change, since `preview_` copies the pair in its constructor.
void CAutoCalDlg::setServer(ServerLink* link, const std::string& server) {
  server_context() = {link, server};
}

CAutoCalDlg::CAutoCalDlg(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel)
    : QDialog(parent),
      gain_(gain),
      offset_(offset),
      preview_(server_context().link, server_context().server, prefix, channel),
      boxes_(this),
      prompter_(&boxes_) {
  setObjectName(widget_id(700));
  setWindowTitle("Automatic Scaling");
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Low"), 0, 1, Qt::AlignHCenter);
  grid->addWidget(new QLabel("High"), 0, 2, Qt::AlignHCenter);
  grid->addWidget(new QLabel("Measured Value :"), 1, 0);
  grid->addWidget(new QLabel("Engineering Value :"), 2, 0);
  const int ids[2][2] = {{IDC_MEASURED_LOW, IDC_MEASURED_HIGH}, {IDC_ENGINEERING_LOW, IDC_ENGINEERING_HIGH}};
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 2; ++col) {
      auto* e = new QLineEdit("0");
      e->setObjectName(widget_id(ids[row][col]));
      e->setAlignment(Qt::AlignRight);
      grid->addWidget(e, row + 1, col + 1);
      // Leaving an edit reads the entries at once.
      connect(e, &QLineEdit::editingFinished, this, [this, e] {
        if (!e->hasFocus()) ReadControls();
      });
    }
  auto* group = new QGroupBox(" Current Values ");
  measured_ = new QLabel;
  measured_->setObjectName(widget_id(IDC_CURRENT_MEASURED));
  engineering_ = new QLabel;
  engineering_->setObjectName(widget_id(IDC_CURRENT_ENGINEERING));
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (QLabel* l : {measured_, engineering_}) {
    l->setFont(fixed);
    l->setAlignment(Qt::AlignCenter);
    l->setMinimumWidth(160);
  }
  auto* current = new QHBoxLayout(group);
  current->addWidget(measured_);
  current->addWidget(engineering_);
  auto* ok = new QPushButton("&OK");
  ok->setObjectName(widget_id(1));
  ok->setDefault(true);
  auto* cancel = new QPushButton("&Cancel");
  cancel->setObjectName(widget_id(2));
  auto* apply = new QPushButton("&Apply");
  apply->setObjectName(widget_id(IDC_APPLY));
  auto* help = new QPushButton("&Help");
  help->setObjectName(widget_id(IDC_AUTOCAL_HELP));
  // Help has no handler and is shown disabled.
  help->setEnabled(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  for (QPushButton* b : {ok, cancel, apply, help}) buttons->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(group);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CAutoCalDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply, &QPushButton::clicked, this, [this] { OnApply(); });
  connect(&timer_, &QTimer::timeout, this, [this] { UpdatePreview(); });

  preview_.SetDecimalPoint(user_decimal_point());
  // When the channel cannot be opened, the message stays in the measured label and the timer is
  // never started, so no further updates run.
  if (!preview_.Open()) {
    shown_measured_ = imp_string(IDS_CANT_GET_CHANNEL);
    measured_->setText(QString::fromStdString(shown_measured_));
  } else {
    timer_.start(1000);
    // Called once straight away so the values show before the first one-second tick.
    UpdatePreview();
  }
}

QLineEdit* CAutoCalDlg::edit(int id) const { return findChild<QLineEdit*>(widget_id(id)); }

bool CAutoCalDlg::ReadControls() {
  float* fields[4] = {&points_.measured_low, &points_.measured_high, &points_.engineering_low,
                      &points_.engineering_high};
  const int ids[4] = {IDC_MEASURED_LOW, IDC_MEASURED_HIGH, IDC_ENGINEERING_LOW, IDC_ENGINEERING_HIGH};
  // Stops at the first bad entry, so entries before it are already stored in `points_` and those
  // after keep their earlier values.
  for (int i = 0; i < 4; ++i) {
    QLineEdit* e = edit(ids[i]);
    double v = 0;
    // Magnitudes beyond the largest float are refused so the cast below cannot become infinite;
    // for example "1e39" is refused, while "3e38" passes.
    if (!read_number(e->text(), &v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
      Message m;
      m.text = "Please enter a number.";
      m.icon = MessageIcon::warning;
      prompter_->show(m);
      e->setFocus();
      e->selectAll();
      return false;
    }
    *fields[i] = static_cast<float>(v);
  }
  return true;
}

bool CAutoCalDlg::Validate() {
  if (!ReadControls()) return false;
  // `check_scaling_points` returns a string id for the problem it finds, and 0 when the points can
  // be used.
  if (int id = check_scaling_points(points_)) {
    Message m;
    m.text = imp_string(id);
    m.icon = MessageIcon::error;
    prompter_->show(m);
    return false;
  }
  return true;
}

void CAutoCalDlg::OnApply() {
  if (!Validate()) return;
  // Local results touch only the preview; the channel's gain and offset stay as they were until
  // OK.
  float gain = 1, offset = 0;
  compute_scaling(points_, &gain, &offset);
  preview_.SetWorkingScaling(gain, offset);
  if (preview_.opened()) UpdatePreview();
}

void CAutoCalDlg::accept() {
  if (!Validate()) return;
  // Writes straight into the caller's gain and offset. Cancel never reaches this, so it leaves
  // them unchanged.
  compute_scaling(points_, gain_, offset_);
  timer_.stop();
  QDialog::accept();
}

void CAutoCalDlg::UpdatePreview() {
  PreviewTexts t = preview_.Update();
  // Labels are set only when their text changes, so an unchanged value does not redraw every
  // second.
  if (t.measured != shown_measured_) {
    shown_measured_ = t.measured;
    measured_->setText(QString::fromStdString(t.measured));
  }
  if (t.engineering != shown_engineering_) {
    shown_engineering_ = t.engineering;
    engineering_->setText(QString::fromStdString(t.engineering));
  }
}

bool auto_scale_channel(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel) {
  CAutoCalDlg dlg(parent, prefix, gain, offset, channel);
  return dlg.exec() == QDialog::Accepted;
}

}  // namespace podconf
