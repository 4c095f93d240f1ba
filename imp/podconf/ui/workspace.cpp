/*
 * Keeps a window's placement in the current user's registry through the dm_Reg calls, and applies
 * the product word replacement to every visible text of a window. save_workspace writes the
 * geometry, plus tool bar state and status bar visibility when the window is a QMainWindow.
 * open_workspace reads them back, and each value is applied only when it was found with the
 * expected type.
 */
#include "workspace.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTabWidget>

#include <cstring>

#include "dm/registry.h"
#include "string_table.h"

namespace podconf {

namespace {
// Key and value names shared by save_workspace and open_workspace; renaming one orphans what was
// saved before.
constexpr const char* kKey = "Software\\Velmarquist\\Imp";
constexpr const char* kValue = "ImpWnd";
constexpr const char* kBarsValue = "ImpBars";
constexpr const char* kStatusBarValue = "ImpStatusBar";

QString customized(const QString& text) { return QString::fromStdString(customize_product(text.toStdString())); }
}  // namespace

void save_workspace(QWidget* window) {
  QByteArray geometry = window->saveGeometry();
  dm_hkey key = nullptr;
  // If the key can't be created or opened for writing, nothing is saved at all.
  if (dm_RegCreateKey(DM_HKEY_CURRENT_USER, kKey, DM_KEY_WRITE, nullptr, &key, nullptr) != 0) return;
  dm_RegSetValue(key, kValue, DM_REG_BINARY, geometry.constData(), static_cast<uint32_t>(geometry.size()));
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    // The tool bars (QMainWindow's state) and whether the status bar shows.
    QByteArray bars = main->saveState();
    dm_RegSetValue(key, kBarsValue, DM_REG_BINARY, bars.constData(), static_cast<uint32_t>(bars.size()));
    // Stored as a 4-byte DWORD: 1 when the status bar shows, 0 when hidden.
    uint32_t status = main->statusBar()->isHidden() ? 0 : 1;
    dm_RegSetValue(key, kStatusBarValue, DM_REG_DWORD, &status, sizeof status);
  }
  dm_RegCloseKey(key);
}

bool open_workspace(QWidget* window) {
  dm_hkey key = nullptr;
  if (dm_RegOpenKey(DM_HKEY_CURRENT_USER, kKey, DM_KEY_QUERY_VALUE, &key) != 0) return false;
  // Reads into a 4096-byte buffer and trims it to the size returned. A failed query or a value of
  // another type counts as absent.
  auto read = [key](const char* name, uint32_t want_type, QByteArray* value) {
    value->resize(4096);
    uint32_t size = static_cast<uint32_t>(value->size());
    uint32_t type = 0;
    if (dm_RegQueryValue(key, name, &type, value->data(), &size) != 0 || type != want_type) return false;
    value->resize(static_cast<int>(size));
    return true;
  };
  QByteArray geometry, bars, status;
  bool placed = read(kValue, DM_REG_BINARY, &geometry);
  bool has_bars = read(kBarsValue, DM_REG_BINARY, &bars);
  // A status value must be exactly 4 bytes to be used; anything else leaves the status bar as it
  // is.
  bool has_status = read(kStatusBarValue, DM_REG_DWORD, &status) && status.size() == 4;
  dm_RegCloseKey(key);
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    // Tool bars and the status bar are restored even when no geometry was saved; only the geometry
    // decides the return value.
    if (has_bars) main->restoreState(bars);
    if (has_status) {
      uint32_t shown = 1;
      memcpy(&shown, status.constData(), sizeof shown);
      main->statusBar()->setVisible(shown != 0);
    }
  }
  // False when the geometry was missing or restoreGeometry refused it.
  return placed && window->restoreGeometry(geometry);
}

void customize_window(QWidget* root) {
  root->setWindowTitle(customized(root->windowTitle()));
  // findChildren searches recursively, so nested widgets and actions anywhere below root are
  // covered too.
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
