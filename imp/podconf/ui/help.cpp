/*
 * Opens the HTML help pages kept in a folder beside the program or in a share folder above it.
 * help_page_name maps a window's object name, or the current tab of a main window, to a page
 * through a fixed table; open_help_page checks the file exists and passes its URL to a replaceable
 * opener, which by default reuses or creates a HelpWindow owned by the window the user works in.
 * install_help_keys adds an application-wide filter so F1 and Shift+F1 open the page of the window
 * that has the key.
 */
#include "help.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

#include "command_ids.h"

namespace podconf {

namespace {

// The window that shows a page: the contents of index.html beside the
// page, with Back, Forward and Contents.
class HelpWindow : public QWidget {
 public:
  explicit HelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("HelpWindow");
    // Deleted when closed, so the next help request creates a fresh window under the same owner.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* contents_button = new QPushButton("&Contents");
    auto* back = new QPushButton("&Back");
    auto* forward = new QPushButton("&Forward");
    back->setObjectName("HelpBack");
    forward->setObjectName("HelpForward");
    contents_ = new QListWidget;
    contents_->setObjectName("HelpContents");
    browser_ = new QTextBrowser;
    browser_->setObjectName("HelpBrowser");
    browser_->setOpenExternalLinks(false);
    // Relative links in the pages resolve inside the help folder.
    browser_->setSearchPaths({help_folder()});
    FillContents();
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(contents_button);
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addStretch(1);
    auto* split = new QSplitter;
    split->addWidget(contents_);
    split->addWidget(browser_);
    split->setStretchFactor(1, 1);
    split->setSizes({270, 690});
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(split, 1);
    back->setEnabled(false);
    forward->setEnabled(false);
    // Back and Forward follow the browser's history and stay disabled until there is history in
    // that direction.
    connect(browser_, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(browser_, &QTextBrowser::forwardAvailable, forward, &QPushButton::setEnabled);
    connect(back, &QPushButton::clicked, browser_, &QTextBrowser::backward);
    connect(forward, &QPushButton::clicked, browser_, &QTextBrowser::forward);
    connect(contents_button, &QPushButton::clicked, this, [this] { Show(page_url("index.html")); });
    connect(contents_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { Show(item->data(Qt::UserRole).toUrl()); });
    // Both activation and a single click open the entry's page.
    connect(contents_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { Show(item->data(Qt::UserRole).toUrl()); });
    connect(browser_, &QTextBrowser::sourceChanged, this, [this](const QUrl& url) {
      setWindowTitle(help_window_title(browser_->documentTitle()));
      // The contents follow the page shown.
      for (int i = 0; i < contents_->count(); ++i)
        if (contents_->item(i)->data(Qt::UserRole).toUrl().fileName() == url.fileName())
          contents_->setCurrentRow(i);
    });
    resize(960, 720);
  }
  void Show(const QUrl& url) {
    // Only a different page is loaded; asking for the page already shown just brings the window
    // forward.
    if (browser_->source() != url) browser_->setSource(url);
    show();
    raise();
    activateWindow();
  }

 private:
  static QUrl page_url(const QString& name) { return QUrl::fromLocalFile(help_folder() + "/" + name); }
  // One entry per link of the contents page, in its order.
  void FillContents() {
    auto* top = new QListWidgetItem("Contents");
    top->setData(Qt::UserRole, page_url("index.html"));
    contents_->addItem(top);
    QFile index(help_folder() + "/index.html");
    if (!index.open(QIODevice::ReadOnly)) return;
    const QString html = QString::fromUtf8(index.readAll());
    // Only list links to .html pages without a fragment are taken; the link text becomes the
    // entry's label.
    static const QRegularExpression link(R"re(<li><a href="([^"#]+\.html)">([^<]+)</a>)re");
    for (auto it = link.globalMatch(html); it.hasNext();) {
      auto m = it.next();
      auto* item = new QListWidgetItem(m.captured(2));
      item->setData(Qt::UserRole, page_url(m.captured(1)));
      contents_->addItem(item);
    }
  }
  QListWidget* contents_;
  QTextBrowser* browser_;
};

// The help window of the window the user works in: a modal dialog's own
// (a window beside it would take no input while it is open), else the
// application's.
bool show_in_help_window(const QUrl& url) {
  QWidget* owner = QApplication::activeModalWidget();
  if (!owner) owner = QApplication::activeWindow();
  // From inside a help window, help goes to the window that owns it.
  if (owner && owner->objectName() == "HelpWindow") owner = owner->parentWidget();
  // With no active window, the last visible top-level window that is not a help window is taken.
  if (!owner)
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() != "HelpWindow" && w->isVisible()) owner = w;
  HelpWindow* window = nullptr;
  if (owner)
    for (QWidget* child : owner->findChildren<QWidget*>("HelpWindow", Qt::FindDirectChildrenOnly))
      window = static_cast<HelpWindow*>(child);
  if (!window) window = new HelpWindow(owner);
  window->Show(url);
  return true;
}

std::function<bool(const QUrl&)>& opener() {
  // Function-local static, so the default is set on first use; set_help_opener writes through this
  // reference.
  static std::function<bool(const QUrl&)> open = show_in_help_window;
  return open;
}

// Pages by the object name of a dialog or of the main window's tab page.
struct PageOf {
  const char* object;
  const char* page;
};
// Several windows may share a page, as the two import and export entries do.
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
    // Held-down F1 repeats are ignored, so one press makes one request.
    if (key->key() != Qt::Key_F1 || key->isAutoRepeat()) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget) return false;
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    // The keypad flag is masked out; Ctrl or Alt with F1 passes the key on.
    if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return false;
    open_help_for(widget);
    // The key is consumed so the focused widget does not also handle it.
    return true;
  }
};

}  // namespace

QString help_window_title(const QString& page_title) {
  QString page = page_title.trimmed();
  const QString suffix = " - IMP Configuration help";
  // "Print - IMP Configuration help" becomes "IMP Configuration Help - Print"; an empty title or
  // the bare help title gives "IMP Configuration Help".
  if (page.endsWith(suffix, Qt::CaseInsensitive)) page.chop(suffix.size());
  return page.isEmpty() || page.compare("IMP Configuration help", Qt::CaseInsensitive) == 0
             ? QString("IMP Configuration Help")
             : "IMP Configuration Help - " + page;
}

QString help_folder() {
  // Without an application object, the paths are taken relative to the working directory.
  const QString here = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
  const QString beside = here + "/imp_cf-help";
  // The folder beside the program counts only if it has index.html; otherwise the path above it is
  // returned without checking.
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
  // A missing page file returns false before the opener is called.
  if (!QFileInfo(path).isFile()) return false;
  return opener()(QUrl::fromLocalFile(path));
}

// Uses the widget's top-level window, so any control inside a dialog maps to the dialog's page.
bool open_help_for(const QWidget* w) { return open_help_page(help_page_name(w ? w->window() : nullptr)); }

void set_help_opener(std::function<bool(const QUrl&)> open) {
  // An empty function restores the default opener.
  opener() = open ? std::move(open) : show_in_help_window;
}

void install_help_keys(QApplication* app) {
  static HelpKeys* keys = nullptr;
  // Installs once; later calls, or a null application, do nothing.
  if (keys || !app) return;
  keys = new HelpKeys(app);
  app->installEventFilter(keys);
}

}  // namespace podconf
