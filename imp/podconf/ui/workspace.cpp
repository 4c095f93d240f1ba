#include "workspace.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>

#include "dm/registry.h"
#include "string_table.h"

namespace podconf {

namespace {
constexpr const char* kKey = "Software\\Velmarquist\\Imp";
constexpr const char* kValue = "ImpWnd";

QString customized(const QString& text) { return QString::fromStdString(customize_product(text.toStdString())); }
}  // namespace

void save_workspace(QWidget* window) {
  QByteArray geometry = window->saveGeometry();
  dm_hkey key = nullptr;
  if (dm_RegCreateKey(DM_HKEY_CURRENT_USER, kKey, DM_KEY_WRITE, nullptr, &key, nullptr) != 0) return;
  dm_RegSetValue(key, kValue, DM_REG_BINARY, geometry.constData(), static_cast<uint32_t>(geometry.size()));
  dm_RegCloseKey(key);
}

bool open_workspace(QWidget* window) {
  dm_hkey key = nullptr;
  if (dm_RegOpenKey(DM_HKEY_CURRENT_USER, kKey, DM_KEY_QUERY_VALUE, &key) != 0) return false;
  QByteArray geometry(4096, '\0');
  uint32_t size = static_cast<uint32_t>(geometry.size());
  uint32_t type = 0;
  int e = dm_RegQueryValue(key, kValue, &type, geometry.data(), &size);
  dm_RegCloseKey(key);
  if (e != 0 || type != DM_REG_BINARY) return false;
  geometry.resize(static_cast<int>(size));
  return window->restoreGeometry(geometry);
}

void customize_window(QWidget* root) {
  root->setWindowTitle(customized(root->windowTitle()));
  for (QLabel* w : root->findChildren<QLabel*>()) w->setText(customized(w->text()));
  for (QAbstractButton* w : root->findChildren<QAbstractButton*>()) w->setText(customized(w->text()));
  for (QGroupBox* w : root->findChildren<QGroupBox*>()) w->setTitle(customized(w->title()));
  for (QTabWidget* w : root->findChildren<QTabWidget*>())
    for (int i = 0; i < w->count(); ++i) w->setTabText(i, customized(w->tabText(i)));
  for (QAction* a : root->findChildren<QAction*>()) {
    a->setText(customized(a->text()));
    a->setToolTip(customized(a->toolTip()));
    a->setStatusTip(customized(a->statusTip()));
  }
}

}  // namespace podconf
