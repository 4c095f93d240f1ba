// CAdvancedFormView: the "Advanced Configuration" tab. A form of controls
// named by their ids; filled from the document when the tab becomes active,
// committed when it is left and before a save (hint 998); its timer shows
// the achieved scan time and rebuilds the serial port list when the
// registry changes.
#pragma once
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "advanced_settings.h"
#include "imp_doc.h"
#include "serial_ports.h"

namespace podconf {

class CAdvancedFormView : public QWidget {
 public:
  // `status` gives the frame's last status; `continuous_changed` lets the
  // module list rebuild its rows.
  CAdvancedFormView(CImpDoc& doc, bool writable, std::function<StatusSnapshot()> status,
                    std::function<void()> continuous_changed, QWidget* parent = nullptr);

  void InitialUpdate();  // once: registry key, fill, writable rule, timer
  void Activate();       // becoming the active tab: busy, fill (unless an entry was refused)
  void Deactivate();     // ceasing to be: not busy, commit
  // Hint 998: commits what is on screen and shows it again as stored
  // (periods normalised); false when an entry was refused.
  bool OnUpdate(int hint);
  // Puts the focus on the entry refused last.
  void FocusRefused();
  void Fill();
  // Shows the document's AutoEnable (after the server wrote it).
  void ShowAutoEnable() { auto_enable_->setChecked(doc_.auto_enable != 0); }
  bool Commit(bool once = false);
  void OnTimer();
  void RebuildPortList();
  // "Check Interface Id": asks the USB interface for its identifier and
  // edits the one the scanner must find.
  void OnCheckInterfaceId();

  // The control of an id (nullptr when none).
  QWidget* control(int id) const;

  // The law list's commands through CConvLaw; the list is filled again
  // from CALIB.TXT after each.
  void OnLawAdd();
  void OnLawEdit();
  void OnLawDelete();
  void FillLaws();
  // Messages and the overwrite question go to it (message boxes when none).
  void setPrompter(Prompter* prompter) { prompter_ = prompter; }

 private:
  AdvancedControls ReadControlState() const;
  // `once`: a message just shown for the entry as it stands is not shown
  // again (leaving an edit and leaving the tab check the same entry).
  bool ReadAndCheck(bool once = false);
  void ShowRefusal(const Message& m, bool once);
  std::string refused_;  // the message shown for the entry as it stands
  int refused_id_ = 0;   // the control of that entry
  void ShowInterfaceControls();
  void ShowSaveControls();
  void Modified() { doc_.modified = true; }
  void Show(const Message& m);
  // The selected law line (the law itself), empty when none is selected.
  std::string SelectedLawLine() const;
  // The selected law's name; false after saying that none is selected.
  bool SelectedLawName(std::string* name);
  QLineEdit* period_edit(int field, int part) const { return period_[field][part]; }

  CImpDoc& doc_;
  bool writable_;
  std::function<StatusSnapshot()> status_;
  std::function<void()> continuous_changed_;
  SerialPortWatch ports_;
  QTimer timer_;
  bool filling_ = false;
  int shown_enabled_ = 0;
  int shown_scan_time_ = 0;

  QCheckBox* auto_enable_;
  QLabel* scan_time_;
  QRadioButton* interfaces_[3];
  QButtonGroup interface_group_;
  QComboBox* port_;
  QPushButton* check_id_;
  QLineEdit* host_;
  std::string host_bytes_;  // the host's bytes as loaded
  QString host_shown_;      // and as shown
  QComboBox* snet_;
  QLabel* host_label_;
  QLabel* snet_label_;
  QLabel* port_label_;
  QCheckBox* continuous_;
  QLineEdit* period_[4][3];
  QLabel* save_labels_[3];
  QLabel* save_rate_label_;
  QCheckBox* save_outputs_;
  QCheckBox* by_tag_;
  QComboBox* integration_;
  QComboBox* temperature_;
  QListWidget* laws_;
  QPushButton* law_add_;
  QPushButton* law_del_;
  Prompter* prompter_ = nullptr;
};

}  // namespace podconf
