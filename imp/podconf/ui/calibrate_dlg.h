// CCalibrate ("Calibration"): sends "CA%d" for the chosen range to one IMP
// and shows the module's answer in words; stays open for further ranges.
#pragma once
#include <QComboBox>
#include <QDialog>
#include <string>

#include "imp_doc.h"

namespace podconf {

enum CalibrateControl : int { IDC_CAL_TYPE = 1037, IDC_CAL_ADDRESS = 1038, IDC_CAL_RANGE = 1040, IDC_CAL_RUN = 3 };

class CCalibrate : public QDialog {
 public:
  CCalibrate(QWidget* parent, const std::string& model, int address, const ImpDeviceSettings& settings,
             Prompter& prompter);
  void OnCalibrate();

 private:
  int address_;
  ImpDeviceSettings settings_;
  Prompter& prompter_;
  QComboBox* range_;
};

}  // namespace podconf
