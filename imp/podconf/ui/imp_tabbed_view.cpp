/*
 * Sets up the two-tab client area and keeps the advanced form informed of when it is active. On
 * currentChanged, the form is deactivated when index 1 is left and activated when it is entered,
 * with active_ remembering the tab being left. InitialUpdate must follow construction to fill the
 * list, and UpdateAllViews routes the document's hints to the form.
 */
#include "imp_tabbed_view.h"

#include <QShortcut>

namespace podconf {

CImpTabbedView::CImpTabbedView(CImpDoc& doc, ModuleClipboard& clipboard, bool writable,
                               std::function<StatusSnapshot()> status, QWidget* parent)
    : QTabWidget(parent) {
  setObjectName("TabbedView");
  setDocumentMode(true);
  list_ = new CModuleListView(doc, clipboard, writable);
  // The form's callback rebuilds the list rows, so changes made on the advanced tab show up in the
  // module list.
  advanced_ = new CAdvancedFormView(doc, writable, std::move(status), [this] { list_->BuildRows(); });
  addTab(list_, "Module Configuration");
  addTab(advanced_, "Advanced Configuration");
  // active_ holds the tab being left, because currentChanged reports only the new index.
  connect(this, &QTabWidget::currentChanged, this, [this](int index) {
    if (active_ == 1) advanced_->Deactivate();
    active_ = index;
    if (index == 1) advanced_->Activate();
    if (QWidget* w = widget(index)) w->setFocus();
  });
  auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
  // The modulo wraps around: with two tabs, index 1 plus 1 goes back to 0. Adding count()-1
  // instead of subtracting 1 keeps the previous index from going negative.
  connect(next, &QShortcut::activated, this, [this] { setCurrentIndex((currentIndex() + 1) % count()); });
  auto* previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
  connect(previous, &QShortcut::activated, this,
          [this] { setCurrentIndex((currentIndex() + count() - 1) % count()); });
}

void CImpTabbedView::InitialUpdate() {
  list_->BuildRows();
  list_->setFocus();
  list_->SelectRow(0);
  advanced_->InitialUpdate();
}

bool CImpTabbedView::UpdateAllViews(int hint) {
  // Only the advanced form is asked; when it accepts the hint, the current tab stays as it is.
  if (advanced_->OnUpdate(hint)) return true;
  // The refused field is shown with the focus on it.
  setCurrentWidget(advanced_);
  advanced_->FocusRefused();
  return false;
}

}  // namespace podconf
