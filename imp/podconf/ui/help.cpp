#include "help.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QTabWidget>
#include <QWidget>

#include "command_ids.h"

namespace podconf {

namespace {

std::function<bool(const QUrl&)>& opener() {
  static std::function<bool(const QUrl&)> open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return open;
}

// Pages by the object name of a dialog or of the main window's tab page.
struct PageOf {
  const char* object;
  const char* page;
};
const PageOf kPages[] = {
    {"ModuleList", "module_list.html"},  {"399", "advanced.html"},       {"500", "module_dialog.html"},
    {"702", "channel_dialog.html"},      {"9110", "import_export.html"}, {"9111", "import_export.html"},
    {"9200", "print.html"},              {"300", "goto.html"},           {"111", "network_modules.html"},
    {"133", "calibrate.html"},           {"700", "auto_scaling.html"},   {"130", "conversion_law.html"},
    {"144", "check_interface.html"},
};

const char* page_of(const QString& object) {
  for (const PageOf& p : kPages)
    if (object == p.object) return p.page;
  return nullptr;
}

// F1 and Shift+F1 wherever the focus is, modal dialogs included: the page
// of the window the key was pressed in.
class HelpKeys : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_F1 || key->isAutoRepeat()) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget) return false;
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return false;
    open_help_for(widget);
    return true;
  }
};

}  // namespace

QString help_folder() {
  const QString here = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
  const QString beside = here + "/imp_cf-help";
  if (QFileInfo(beside + "/index.html").isFile()) return beside;
  return QDir::cleanPath(here + "/../share/kestrelpoint/imp_cf-help");
}

QString help_page_name(const QWidget* window) {
  if (!window) return "index.html";
  if (const char* page = page_of(window->objectName())) return page;
  // The main window: the page of its current tab.
  if (auto* tabs = window->findChild<QTabWidget*>())
    if (QWidget* current = tabs->currentWidget())
      if (const char* page = page_of(current->objectName())) return page;
  return "index.html";
}

bool open_help_page(const QString& name) {
  QString path = help_folder() + "/" + name;
  if (!QFileInfo(path).isFile()) return false;
  return opener()(QUrl::fromLocalFile(path));
}

bool open_help_for(const QWidget* w) { return open_help_page(help_page_name(w ? w->window() : nullptr)); }

void set_help_opener(std::function<bool(const QUrl&)> open) { opener() = std::move(open); }

void install_help_keys(QApplication* app) {
  static HelpKeys* keys = nullptr;
  if (keys || !app) return;
  keys = new HelpKeys(app);
  app->installEventFilter(keys);
}

}  // namespace podconf
