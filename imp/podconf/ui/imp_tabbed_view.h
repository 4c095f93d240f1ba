// CImpTabbedView: the frame's client area, two tabs: "Module Configuration"
// (the module list) and "Advanced Configuration" (the advanced form). The
// advanced form is told when it becomes and stops being the active tab.
// Ctrl+Tab and Ctrl+Shift+Tab switch tabs from the keyboard.
#pragma once
#include <QTabWidget>

#include "advanced_form_view.h"
#include "module_list_view.h"

namespace podconf {

class CImpTabbedView : public QTabWidget {
 public:
  CImpTabbedView(CImpDoc& doc, ModuleClipboard& clipboard, bool writable, std::function<StatusSnapshot()> status,
                 QWidget* parent = nullptr);
  CModuleListView* moduleList() const { return list_; }
  CAdvancedFormView* advanced() const { return advanced_; }
  // First display: rows, focus, first row selected; the form's initial
  // update.
  void InitialUpdate();
  // Hint 998 and friends reach both views; false when one refused it (the
  // refusing view is then shown with the focus on the refused entry).
  bool UpdateAllViews(int hint);

 private:
  CModuleListView* list_;
  CAdvancedFormView* advanced_;
  int active_ = 0;
};

}  // namespace podconf
