// CModuleDialog: "Configure IMP Module" (dialog 500). Works on its own copy
// of the module's data (ModuleEdit) through ModuleDialogModel and hands the
// copy back on OK; opens CConfChanDlg for a channel of the list.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <string>

#include "channel_dialog_model.h"
#include "module_dialog_model.h"

namespace podconf {

class CConfChanDlg;

class CModuleDialog : public QDialog {
 public:
  CModuleDialog(const ModuleEdit& edit, ChannelClipboard& clipboard, bool writable, QWidget* parent = nullptr);

  // What the dialog leaves (the caller takes it on OK).
  const ModuleEdit& moduleEdit() const { return work_; }
  ModuleDialogModel& model() { return model_; }
  QWidget* control(int id) const;
  void setPrompter(Prompter* prompter) { prompter_ = prompter; }
  // Handed to every channel dialog (the automatic scaling dialog).
  std::function<bool(QWidget*, const std::string&, float*, float*, int)> auto_scale;
  // Called with each channel dialog before it runs (tests drive it there).
  std::function<void(CConfChanDlg&)> on_channel_dialog;

  int SelectedChannel() const;  // 0-based position in the module; -1 none
  void SelectChannel(int position);
  void OnConfigureChannel();
  void accept() override;

 private:
  void Connect();
  void Refresh();
  void ShowRate();
  void ShowIntegration();
  void ShowReference();
  void ShowModes();
  void FillChannels();
  bool ReadPeriod(PeriodEntry* entry, bool complain);
  // The external reference temperature when shown: a finite real, or the
  // number message and false.
  bool ReadReferenceTemperature();
  void Show(const Message& m);

  ModuleEdit work_;
  ModuleDialogModel model_;
  ChannelClipboard& clipboard_;
  bool writable_;
  Prompter* prompter_ = nullptr;
  bool filling_ = false;

  QComboBox* type_;
  QCheckBox* auto_integration_;
  QComboBox* rate_;
  QLineEdit* period_[3];
  QComboBox* integration_;
  QLabel* integration_label_;
  QComboBox* reference_;
  QLabel* reference_label_;
  QLineEdit* reference_temperature_;
  QCheckBox* tc_check_;
  QComboBox* mode_;
  QComboBox* range_;
  QLabel* range_label_;
  QTreeWidget* channels_;
  QLineEdit* channel_number_;
  QPushButton* configure_;
};

}  // namespace podconf
