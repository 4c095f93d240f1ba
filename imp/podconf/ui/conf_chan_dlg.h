// CConfChanDlg: "CONFIGURE ... CHANNEL - AI12" (dialog 702), one channel of
// the module dialog's copies. Two layouts in one dialog: the shared header
// (enable, tag, description, mode) over either the analog page or the
// digital page; ChannelDialogModel decides which page, which parts are
// hidden and which controls are enabled. Controls carry their ids as
// object names.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <map>
#include <string>
#include <utility>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

#include "channel_dialog_model.h"
#include "imp_doc.h"

namespace podconf {

class ByteLimitValidator;

// The automatic scaling dialog: given the channel prefix, the slope and
// offset and the channel number; true with the new slope and offset.
using AutoScaleRunner =
    std::function<bool(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel)>;

class CConfChanDlg : public QDialog {
 public:
  CConfChanDlg(ModuleEdit& edit, ChannelClipboard& clipboard, int channel, bool writable,
               std::vector<std::string> law_names, QWidget* parent = nullptr);

  // The automatic scaling dialog: given the channel prefix, the slope and
  // offset and the channel number; true with the new slope and offset.
  // Empty: the button says that automatic scaling is not available.
  std::function<bool(QWidget* parent, const std::string& prefix, float* gain, float* offset, int channel)>
      auto_scale;

  void setPrompter(Prompter* prompter) { prompter_ = prompter; }
  ChannelDialogModel& model() { return model_; }
  QWidget* control(int id) const;

  // Shows the current channel (layout, lists, fields, enables).
  void ShowChannel();
  // The fields into the record, then the limit checks and their warnings;
  // false (nothing more stored) when a field is refused.
  bool Store();
  void OnCopy();
  void OnPaste();
  void OnPrevious();
  void OnNext();
  void OnAutoScale();
  void accept() override;

 private:
  void BuildHeader();
  QWidget* BuildAnalogPage();
  QWidget* BuildDigitalPage();
  void Connect();
  void ShowAnalog();
  void ShowDigital();
  void ShowRanges();
  void UpdateControls();
  bool StoreAnalog();
  bool StoreDigital();
  void Show(const Message& m);
  // Field checks: each shows the standard message and focuses on failure.
  bool ReadFloat(int id, float* value);
  bool ReadInt(int id, int low, int high, int* value);
  bool ReadText(int id, size_t max, std::string* text);
  // Shows a record's text in edit `id`, keeping its bytes for ReadText.
  void ShowText(int id, const std::string& bytes);
  std::map<int, std::pair<QString, std::string>> texts_;  // shown text and the record's bytes, by edit
  QMap<int, ByteLimitValidator*> limits_;                 // the text edits' byte limits, by edit

  QLineEdit* edit(int id) const { return edits_.value(id); }
  QCheckBox* box(int id) const { return boxes_.value(id); }
  QComboBox* list(int id) const { return lists_.value(id); }
  QLineEdit* addEdit(int id, int width = 0);
  QCheckBox* addBox(int id, const char* text);
  QComboBox* addList(int id);
  QLabel* addLabel(int for_id, const char* text, int label_id = 0);
  void BindFlag(int id, uint32_t bit);
  void BindModeBit(int id, uint32_t bit);

  ChannelDialogModel model_;
  std::vector<std::string> law_names_;
  Prompter* prompter_ = nullptr;
  bool filling_ = false;
  QMap<int, QLineEdit*> edits_;
  QMap<int, QCheckBox*> boxes_;
  QMap<int, QComboBox*> lists_;
  QMap<int, QLabel*> labels_;  // by the id of the control they name
  QMap<int, QPushButton*> buttons_;
  QWidget* analog_page_ = nullptr;
  QWidget* digital_page_ = nullptr;
};

}  // namespace podconf
