// CConvLaw: "Callibration Law" (dialog 130), a law's name (edit 1009, at
// most 4 characters) and its six coefficients a to f (edits 1004 to 1008,
// 1010). It only edits its fields; the caller stores the law.
#pragma once
#include <QDialog>
#include <QLineEdit>

#include "imp/conversion_law.h"
#include "imp_doc.h"

namespace podconf {

class CConvLaw : public QDialog {
 public:
  explicit CConvLaw(QWidget* parent = nullptr);
  // Presets the fields (an edit of an existing law).
  void setLaw(const ConversionLaw& law);
  const ConversionLaw& law() const { return law_; }
  void setPrompter(Prompter* prompter) { prompter_ = prompter; }
  // The data exchange: every field read and checked; false (a message
  // shown, the field focused) when one is refused.
  bool ReadFields();
  void accept() override;

 private:
  void Refuse(QLineEdit* edit, const Message& m);
  QLineEdit* name_;
  QLineEdit* coefficients_[6];
  ConversionLaw law_{};
  Prompter* prompter_ = nullptr;
};

}  // namespace podconf
