// CAutoCalDlg ("Automatic Scaling"): two measured points and the
// engineering values they stand for give a channel's gain and offset; once
// a second the channel's live measured value is shown with what the new
// scaling would make of it. Opened by the channel dialog's "&Auto Scale..."
// button through auto_scale_channel.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <memory>
#include <string>

#include "auto_scaling.h"
#include "imp_doc.h"
#include "qt_prompter.h"

namespace podconf {

enum AutoCalControl : int {
  IDC_MEASURED_LOW = 701, IDC_MEASURED_HIGH = 702, IDC_ENGINEERING_LOW = 703, IDC_ENGINEERING_HIGH = 704,
  IDC_CURRENT_MEASURED = 705, IDC_CURRENT_ENGINEERING = 706, IDC_APPLY = 707, IDC_AUTOCAL_HELP = 57670,
};

class CAutoCalDlg : public QDialog {
 public:
  // gain and offset: the channel's current values in, the computed ones out
  // on OK.
  CAutoCalDlg(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel);

  // The server the preview asks (set by the main frame with its document).
  static void setServer(ServerLink* link, const std::string& server);
  // Messages go to the prompter (message boxes unless replaced).
  void setPrompter(Prompter* prompter) { prompter_ = prompter ? prompter : &boxes_; }

  bool ReadControls();
  void OnApply();
  void accept() override;
  void UpdatePreview();
  const ScalingPoints& points() const { return points_; }

 private:
  bool Validate();
  QLineEdit* edit(int id) const;

  float* gain_;
  float* offset_;
  ScalingPoints points_;
  ScalingPreview preview_;
  QLabel* measured_;
  QLabel* engineering_;
  QTimer timer_;
  std::string shown_measured_, shown_engineering_;
  QtPrompter boxes_;
  Prompter* prompter_;
};

// The channel dialog's hook: the modal dialog; true on OK with gain and
// offset updated.
bool auto_scale_channel(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel);

}  // namespace podconf
