// Message boxes for the document's messages and questions: the texts pass
// the product word replacement; the caption is the application title unless
// the message names one; a box without an icon gets the exclamation icon.
#pragma once
#include <QWidget>

#include "imp_doc.h"

namespace podconf {

class QtPrompter : public Prompter {
 public:
  explicit QtPrompter(QWidget* parent) : parent_(parent) {}
  void show(const Message& message) override;
  Answer ask(const Message& message, bool with_cancel) override;

 private:
  QWidget* parent_;
};

// One message box, for callers outside the document.
void show_message(QWidget* parent, const Message& message);

}  // namespace podconf
