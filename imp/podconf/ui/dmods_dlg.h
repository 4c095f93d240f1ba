// CDModsDlg ("IMP Modules"): the modules answering on the S-Net beside the
// modules configured, address by address; "&Read" adopts the modules found,
// "C&alibrate" opens CCalibrate for the selected IMP.
#pragma once
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <vector>

#include "imp_doc.h"

namespace podconf {

enum DModsControl : int { IDC_MODULE_LIST = 289, IDC_READ = 288, IDC_CALIBRATE = 1046, IDC_DMODS_HELP = 57670 };

class CDModsDlg : public QDialog {
 public:
  // `status` gives the frame's latest device status (enabled or not).
  CDModsDlg(QWidget* parent, CImpDoc& doc, Prompter& prompter, std::function<StatusSnapshot()> status);

  // The opening's S-Net interrogation and list; false when the dialog must
  // close (its message has been shown).
  bool Interrogate();
  void OnRead();
  void OnCalibrate();
  // What the calibration dialog is opened with (replaceable by tests).
  std::function<void(const std::string& model, int address)> open_calibration;

  const std::vector<uint32_t>& network() const { return network_; }
  QTreeWidget* list() const { return list_; }

 private:
  void BuildList();
  void UpdateButtons();
  bool DeviceEnabled() const;

  CImpDoc& doc_;
  Prompter& prompter_;
  std::function<StatusSnapshot()> status_;
  std::vector<uint32_t> network_;
  bool local_ = false;
  QTreeWidget* list_;
  QPushButton* read_;
  QPushButton* calibrate_;
  QTimer timer_;
};

}  // namespace podconf
