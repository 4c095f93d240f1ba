// An edit of a text field that the record keeps in a fixed number of bytes
// (UTF-8, so a letter outside ASCII takes two or more): input stops at the
// limit on a character boundary. What would not fit of a typed or pasted
// text is left out (the characters just before the cursor, which are the
// ones just put in); a text shown from the record as it is (`setShown`)
// passes whole, since its bytes are kept unless it is edited.
#pragma once
#include <QValidator>

namespace podconf {

class ByteLimitValidator : public QValidator {
 public:
  ByteLimitValidator(int max_bytes, QObject* parent) : QValidator(parent), max_(max_bytes) {}
  State validate(QString& input, int& pos) const override;
  void setShown(const QString& shown) { shown_ = shown; }

 private:
  int max_;
  QString shown_;
};

}  // namespace podconf
