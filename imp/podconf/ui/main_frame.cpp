/*
 * Main window: builds the menus, tool bar and two status panes, loads the document with its tabbed
 * view, and sends every command id through OnCommand. A one-second timer reads the status
 * snapshot, and the panes are rewritten only when what they show changes. The same timer checks
 * whether the configuration time on the server has moved, and if so offers to reload. Which
 * commands are enabled is worked out again from the document, the tab, the selection and the last
 * snapshot before and after each command and on every tick. Printing calls functions of a
 * separately loaded print library that draw on a QPainter.
 */
#include "main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QMenuBar>
#include <QMessageBox>
#include <QFontDatabase>
#include <QPageSetupDialog>
#include <QPainter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <cstring>

#include "auto_cal_dlg.h"
#include "command_ids.h"
#include "help.h"
#include "conf_print_dlg.h"
#include "imp_app.h"
#include "module_dialog.h"
#include "workspace.h"

namespace podconf {

namespace {

// A resource string holds the status-bar prompt, then the tool tip after a newline, so "Save the
// file\nSave" gives "Save the file" and "Save". A string without a newline is all prompt and gives
// no tip.
QString prompt_of(int id, bool tip) {
  QString text = QString::fromStdString(customize_product(imp_string(id)));
  int nl = text.indexOf('\n');
  if (nl < 0) return tip ? QString() : text;
  return tip ? text.mid(nl + 1) : text.left(nl);
}

// Keeps at most the first 30 bytes, stopping at the first zero byte.
std::string cut30(const char* text) { return std::string(text, strnlen(text, 30)); }

// Tool bar images the style has none for: drawn pages, clipboard and printer.
QIcon drawn_icon(char what) {
  // 'c' draws two overlapping pages, 'v' a clipboard holding a page, and any other letter a
  // printer.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen outline(QColor(70, 70, 80));
  p.setPen(outline);
  auto page = [&](QRectF r) {
    p.setBrush(Qt::white);
    p.drawRect(r);
    p.setPen(QColor(140, 150, 170));
    // Grey lines every 2 pixels, starting 3 below the top, stand for text on the page.
    for (qreal y = r.top() + 3; y < r.bottom() - 1; y += 2) p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
    p.setPen(outline);
  };
  if (what == 'c') {
    page(QRectF(1.5, 1.5, 8, 10));
    page(QRectF(6.5, 4.5, 8, 10));
  } else if (what == 'v') {
    p.setBrush(QColor(190, 140, 80));
    p.drawRoundedRect(QRectF(1.5, 2.5, 10, 12), 1.5, 1.5);
    p.setBrush(QColor(120, 120, 130));
    p.drawRect(QRectF(4.5, 1.5, 4, 2.5));
    page(QRectF(7.5, 6.5, 7, 8));
  } else {
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 1.5, 7, 5));
    p.setBrush(QColor(150, 155, 165));
    p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1.5, 1.5);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4.5, 10.5, 7, 4));
  }
  return QIcon(pixmap);
}

}  // namespace

// prompter_ starts out as the frame's own message-box prompter; setPrompter can redirect it.
CMainFrame::CMainFrame(CImpApp& app) : app_(app), box_prompter_(this), prompter_(&box_prompter_) {
  setObjectName("MainFrame");
  setWindowIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
  CreateMenus();

  state_pane_ = new QLabel;
  state_pane_->setObjectName(widget_id(ID_PANE_DEVICE_STATE));
  text_pane_ = new QLabel;
  text_pane_->setObjectName(widget_id(ID_PANE_STATUS_TEXT));
  // The text pane is at least half as wide as a sample string taken from the resources.
  text_pane_->setMinimumWidth(QFontMetrics(text_pane_->font()).horizontalAdvance(
      QString::fromStdString(imp_string(IDS_STATUS_PANE_WIDTH))) / 2);
  statusBar()->addPermanentWidget(state_pane_);
  statusBar()->addPermanentWidget(text_pane_);

  // Without a poller last_ keeps its default, so the panes show "not installed" and "system
  // disabled".
  if (CStatusUpdateObj* poller = app_.poller()) last_ = poller->Snapshot();
  shown_text_ = imp_string(last_.known() ? IDS_NO_ERRORS : IDS_NOT_INSTALLED);
  text_pane_->setText(QString::fromStdString(shown_text_));
  state_pane_->setText(QString::fromStdString(imp_string(IDS_SYSTEM_DISABLED)));
  if (last_.known()) {
    UpdateStatePane(true);
    UpdateStatusText();
  }
  first_update_ = false;

  const StartupResult& s = app_.startup();
  std::string print(s.devcap.print_name, strnlen(s.devcap.print_name, sizeof s.devcap.print_name));
  setWindowTitle(QString::fromStdString(customize_product(
      fill_message(imp_string(IDS_MAIN_TITLE), {print, app_.link().display_name(s.server)}))));
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(1000);
  // Loads the print library for the server; OnPrint checks loaded() before any printing.
  print_library_.Load(&app_.link(), s.server);
}

CMainFrame::~CMainFrame() = default;

QLabel* CMainFrame::pane(int id) const {
  if (id == ID_PANE_DEVICE_STATE) return state_pane_;
  if (id == ID_PANE_STATUS_TEXT) return text_pane_;
  return nullptr;
}

void CMainFrame::CreateMenus() {
  QStyle* st = style();
  struct Entry {
    int id;
    const char* text;
    QKeySequence key;
    QIcon icon;
  };
  // Each action carries its id as data and in actions_, and its triggered signal goes to
  // OnCommand. When the resources give no tip, the tool tip is the menu text with its '&' removed.
  auto add = [&](QMenu* menu, const Entry& e) {
    auto* a = new QAction(e.icon, e.text, this);
    a->setData(e.id);
    if (!e.key.isEmpty()) a->setShortcut(e.key);
    a->setStatusTip(prompt_of(e.id, false));
    a->setToolTip(prompt_of(e.id, true).isEmpty() ? a->text().remove('&') : prompt_of(e.id, true));
    connect(a, &QAction::triggered, this, [this, id = e.id] { OnCommand(id); });
    menu->addAction(a);
    actions_.insert(e.id, a);
    return a;
  };
  QIcon save = st->standardIcon(QStyle::SP_DialogSaveButton);
  QIcon print = QIcon::fromTheme("document-print", drawn_icon('p'));
  QIcon import_icon = st->standardIcon(QStyle::SP_ArrowDown);
  QIcon export_icon = st->standardIcon(QStyle::SP_ArrowUp);
  QIcon copy = QIcon::fromTheme("edit-copy", drawn_icon('c'));
  QIcon paste = QIcon::fromTheme("edit-paste", drawn_icon('v'));
  QIcon network = st->standardIcon(QStyle::SP_DriveNetIcon);
  QIcon module = st->standardIcon(QStyle::SP_FileDialogContentsView);
  QIcon about = st->standardIcon(QStyle::SP_MessageBoxInformation);
  QIcon help = st->standardIcon(QStyle::SP_TitleBarContextHelpButton);

  QMenu* file = menuBar()->addMenu("&File");
  add(file, {ID_FILE_SAVE, "&Save", QKeySequence(Qt::CTRL | Qt::Key_S), save});
  add(file, {ID_PRINT, "&Print...", QKeySequence(Qt::CTRL | Qt::Key_P), print});
  add(file, {ID_PRINT_SETUP, "P&rint Setup...", {}, {}});
  file->addSeparator();
  add(file, {ID_IMPORT, "&Import Configuration", QKeySequence(Qt::CTRL | Qt::Key_I), import_icon});
  add(file, {ID_EXPORT, "&Export Configuration", QKeySequence(Qt::CTRL | Qt::Key_E), export_icon});
  file->addSeparator();
  add(file, {ID_EXIT, "E&xit", {}, {}});
  QMenu* edit = menuBar()->addMenu("&Edit");
  add(edit, {ID_COPY, "&Copy", QKeySequence(Qt::CTRL | Qt::Key_C), copy});
  add(edit, {ID_PASTE, "&Paste", QKeySequence(Qt::CTRL | Qt::Key_V), paste});
  add(edit, {ID_CONFIGURE_MODULE, "Configure &Module", QKeySequence(Qt::CTRL | Qt::Key_M), module});
  // Ctrl+N belongs to Enable; the network dialog is reached by Ctrl+W.
  add(edit, {ID_NETWORK_MODULES, "&Network Modules", QKeySequence(Qt::CTRL | Qt::Key_W), network});
  QMenu* view = menuBar()->addMenu("&View");
  add(view, {ID_GOTO_CHANNEL, "&Channel...", {}, {}});
  QAction* toolbar_action = add(view, {ID_VIEW_TOOLBAR, "&Toolbar", {}, {}});
  QAction* statusbar_action = add(view, {ID_VIEW_STATUS_BAR, "&Status Bar", {}, {}});
  add(view, {ID_CHANNEL_MONITOR, "Channel &Monitor", QKeySequence(Qt::CTRL | Qt::Key_L), {}});
  QMenu* control = menuBar()->addMenu("&Control");
  add(control, {ID_RECONFIGURE, "&Reconfigure", QKeySequence(Qt::CTRL | Qt::Key_R), {}});
  add(control, {ID_INITIALISE, "&Initialise", {}, {}});
  add(control, {ID_RESET, "Rese&t", QKeySequence(Qt::CTRL | Qt::Key_T), {}});
  add(control, {ID_ENABLE, "&Enable", QKeySequence(Qt::CTRL | Qt::Key_N), {}});
  add(control, {ID_DISABLE, "&Disable", QKeySequence(Qt::CTRL | Qt::Key_D), {}});
  add(control, {ID_DEBUG, "De&bug", QKeySequence(Qt::CTRL | Qt::Key_B), {}});
  QMenu* help_menu = menuBar()->addMenu("&Help");
  add(help_menu, {ID_HELP_INDEX, "&Index", {}, {}});
  add(help_menu, {ID_ABOUT, "&About IMP Configuration", {}, about});
  // The Shift+F1 action belongs to the window rather than a menu, so its shortcut works anywhere
  // in the frame and it can sit on the tool bar; its triggered signal is connected after the loop
  // below.
  actions_[ID_CONTEXT_HELP] = new QAction(help, "Help", this);
  actions_[ID_CONTEXT_HELP]->setData(ID_CONTEXT_HELP);
  actions_[ID_CONTEXT_HELP]->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1));
  addAction(actions_[ID_CONTEXT_HELP]);
  // F1 (help on the current tab) and F6 / Shift+F6 (the next and previous
  // tab) have no menu entry.
  for (const Entry& e : {Entry{ID_HELP, "Help", QKeySequence(Qt::Key_F1), {}},
                         Entry{ID_NEXT_PANE, "Next Pane", QKeySequence(Qt::Key_F6), {}},
                         Entry{ID_PREV_PANE, "Previous Pane", QKeySequence(Qt::SHIFT | Qt::Key_F6), {}}}) {
    auto* a = new QAction(e.text, this);
    a->setData(e.id);
    a->setShortcut(e.key);
    connect(a, &QAction::triggered, this, [this, id = e.id] { OnCommand(id); });
    addAction(a);
    actions_.insert(e.id, a);
  }
  connect(actions_[ID_CONTEXT_HELP], &QAction::triggered, this, [this] { OnCommand(ID_CONTEXT_HELP); });

  QToolBar* bar = addToolBar("Standard");
  bar->setObjectName("Standard");
  bar->setIconSize(QSize(16, 16));
  // A zero in this list marks a separator; every other id must already be in actions_, because
  // operator[] would otherwise insert a null action.
  for (int id : std::initializer_list<int>{ID_FILE_SAVE, ID_EXPORT, ID_IMPORT, 0, ID_NETWORK_MODULES, ID_CONFIGURE_MODULE, 0, ID_COPY,
                 ID_PASTE, 0, ID_PRINT, 0, ID_ABOUT, ID_CONTEXT_HELP}) {
    if (id == 0) bar->addSeparator();
    else bar->addAction(actions_[id]);
  }
  toolbar_action->setCheckable(true);
  toolbar_action->setChecked(true);
  // Toggling hides or shows the bar directly; SyncViewActions later brings the checks in line with
  // the restored workspace.
  connect(toolbar_action, &QAction::toggled, bar, &QToolBar::setVisible);
  statusbar_action->setCheckable(true);
  statusbar_action->setChecked(true);
  connect(statusbar_action, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
}

void CMainFrame::setPrompter(Prompter* prompter) {
  // A null prompter brings back the message-box prompter, while the advanced form is passed the
  // given pointer, null included.
  prompter_ = prompter ? prompter : &box_prompter_;
  if (tabs_ && tabs_->advanced()) tabs_->advanced()->setPrompter(prompter);
}

void CMainFrame::SyncViewActions() {
  // isHidden reflects the window's own hidden state even before the frame is first shown.
  if (auto* bar = findChild<QToolBar*>("Standard")) actions_[ID_VIEW_TOOLBAR]->setChecked(!bar->isHidden());
  actions_[ID_VIEW_STATUS_BAR]->setChecked(!statusBar()->isHidden());
}

// Called at start-up and again on reload. It builds a new CImpDoc from the start-up result and
// loads it under a wait cursor. Only if the load succeeds does it swap in a new tabbed view; on
// failure the current document and view stay.
bool CMainFrame::CreateDocument() {
  DocumentContext context;
  const StartupResult& s = app_.startup();
  context.link = &app_.link();
  context.server = s.server;
  context.devcap = s.devcap;
  context.writable = s.writable;
  context.track_config_time = s.changed_to_config_root;
  auto doc = std::make_unique<CImpDoc>(context);
  // The automatic calibration dialog is pointed at the same link and server as this document.
  CAutoCalDlg::setServer(context.link, context.server);
  // The channel dialog's Auto Scale button opens the automatic scaling
  // dialog against this document's server.
  auto_scale = auto_scale_channel;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Message failure;
  int r = doc->Load(&failure);
  QApplication::restoreOverrideCursor();
  if (r != 0) {
    show_message(this, failure);
    return false;
  }
  // The view reads status through a lambda that returns last_, so it always sees the frame's
  // latest snapshot.
  auto* tabs = new CImpTabbedView(*doc, app_.clipboard(), s.writable, [this] { return last_; }, this);
  tabs->moduleList()->setCommandHandler([this](int id) { OnCommand(id); });
  tabs->moduleList()->setModuleDialog([this, writable = s.writable](QWidget* parent, ModuleEdit& edit) {
    CModuleDialog dlg(edit, app_.channelClipboard(), writable, parent);
    dlg.auto_scale = auto_scale;
    // Viewing only: nothing is taken back.
    if (dlg.exec() != QDialog::Accepted || !writable) return false;
    edit = dlg.moduleEdit();
    return true;
  });
  // The document reaches its views only through this callback, so a refusal in the advanced form
  // comes back to the document as false.
  doc->update_views = [tabs](int hint) { return tabs->UpdateAllViews(hint); };
  // The old views go before the old document they show; nothing they
  // signal on the way out reaches anyone.
  QWidget* old = takeCentralWidget();
  setCentralWidget(tabs);
  tabs_ = tabs;
  // The form gets null while the frame uses its own message boxes, and the substitute prompter
  // otherwise.
  tabs_->advanced()->setPrompter(prompter_ == &box_prompter_ ? nullptr : prompter_);
  if (old) {
    for (QObject* o : old->findChildren<QObject*>()) o->disconnect();
    old->disconnect();
    delete old;
  }
  // doc_ is replaced only after the old view has been deleted, so the old document outlives the
  // views that showed it.
  doc_ = std::move(doc);
  tabs_->InitialUpdate();
  // The time is recorded after the first update, so CheckConfigurationChange compares against the
  // configuration just loaded.
  doc_->RememberConfigTime();
  // The new list's selection model is connected each time, because the old one went away with the
  // old view.
  connect(tabs_->moduleList()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateCommandStates(); });
  UpdateCommandStates();
  return true;
}

void CMainFrame::UpdateCommandStates() {
  if (!doc_) return;
  CModuleListView* list = tabs_->moduleList();
  // Copy, paste, configure module, channel, export, import and network modules are enabled only
  // while the module list tab is current. The control commands follow the document's rules for the
  // last snapshot.
  bool on_list = tabs_->currentIndex() == 0;
  actions_[ID_FILE_SAVE]->setEnabled(doc_->modified);
  actions_[ID_COPY]->setEnabled(on_list && list->CanCopy());
  actions_[ID_PASTE]->setEnabled(on_list && list->CanPaste());
  actions_[ID_CONFIGURE_MODULE]->setEnabled(on_list && list->SelectedRow() >= 0);
  actions_[ID_GOTO_CHANNEL]->setEnabled(on_list);
  actions_[ID_EXPORT]->setEnabled(on_list);
  actions_[ID_NETWORK_MODULES]->setEnabled(on_list);
  // Print follows print_flag_, which OnPrint and PrintTo clear when the library or a print routine
  // is missing.
  actions_[ID_PRINT]->setEnabled(print_flag_);
  actions_[ID_IMPORT]->setEnabled(on_list && list->CanImport());
  actions_[ID_RECONFIGURE]->setEnabled(doc_->CanReconfigure(last_));
  actions_[ID_INITIALISE]->setEnabled(doc_->CanInitialise(last_));
  actions_[ID_RESET]->setEnabled(doc_->CanReset(last_));
  actions_[ID_ENABLE]->setEnabled(doc_->CanEnable(last_));
  actions_[ID_DISABLE]->setEnabled(doc_->CanDisable(last_));
  actions_[ID_DEBUG]->setEnabled(doc_->CanDebug(last_));
}

void CMainFrame::OnCommand(int id) {
  if (!doc_) return;
  // States are worked out first, so a shortcut for a command that has just become unavailable is
  // ignored. Only Exit and About run while disabled, and nothing runs before a document exists.
  UpdateCommandStates();
  if (QAction* a = actions_.value(id); a && !a->isEnabled() && id != ID_EXIT && id != ID_ABOUT) return;
  CModuleListView* list = tabs_->moduleList();
  Message failure;
  switch (id) {
    case ID_FILE_SAVE:
      QApplication::setOverrideCursor(Qt::WaitCursor);
      // A failure with empty text shows nothing, and the cursor is restored on both paths before
      // any message appears.
      if (doc_->SaveCommand(&failure) != 0) {
        QApplication::restoreOverrideCursor();
        if (!failure.text.empty()) prompter_->show(failure);
      } else {
        QApplication::restoreOverrideCursor();
      }
      break;
    case ID_COPY: list->OnCopy(); break;
    case ID_PASTE: list->OnPaste(*prompter_); break;
    case ID_CONFIGURE_MODULE: list->OnConfigureModule(*prompter_); break;
    case ID_GOTO_CHANNEL: list->OnGotoChannel(); break;
    case ID_EXPORT: list->OnExport(*prompter_); break;
    case ID_IMPORT: list->OnImport(*prompter_); break;
    case ID_NETWORK_MODULES: list->OnNetworkModules(*prompter_, [this] { return last_; }); break;
    case ID_RECONFIGURE:
      // The callback asks whether loggers should be disabled and re-enabled; it is the document
      // that decides whether to call it.
      doc_->Reconfigure(*prompter_, [this] {
        Message q;
        q.text = "Do you wish to disable and re-enable loggers";
        q.caption = "Reconfigure Loggers";
        q.icon = MessageIcon::question;
        return prompter_->ask(q, false) == Prompter::yes;
      });
      break;
    case ID_INITIALISE: doc_->Initialise(*prompter_); break;
    case ID_RESET: doc_->Reset(*prompter_); break;
    case ID_ENABLE:
    case ID_DISABLE:
      if (id == ID_ENABLE)
        doc_->Enable(*prompter_);
      else
        doc_->Disable(*prompter_);
      // After Enable or Disable the advanced form refreshes its auto-enable display.
      if (tabs_->advanced()) tabs_->advanced()->ShowAutoEnable();
      break;
    case ID_DEBUG: doc_->Debug(*prompter_); break;
    case ID_CHANNEL_MONITOR: doc_->ChannelMonitor(*prompter_); break;
    case ID_PRINT: OnPrint(); break;
    case ID_PRINT_SETUP: OnPrintSetup(); break;
    case ID_EXIT: close(); break;
    case ID_HELP:
    case ID_CONTEXT_HELP:
    case ID_HELP_INDEX:
      // Index opens index.html; F1 and Shift+F1 open this frame's page, which follows the current
      // tab.
      if (!(id == ID_HELP_INDEX ? open_help_page("index.html") : open_help_for(this))) {
        Message m;
        m.text = "The help pages are not installed in " + help_folder().toStdString() + ".";
        m.icon = MessageIcon::information;
        prompter_->show(m);
      }
      break;
    case ID_NEXT_PANE:
    case ID_PREV_PANE:
      if (tabs_->count() > 0)
        tabs_->setCurrentIndex((tabs_->currentIndex() + (id == ID_NEXT_PANE ? 1 : tabs_->count() - 1)) % tabs_->count());
      break;
    case ID_ABOUT:
      QMessageBox::about(this, QString::fromStdString(customize_product("About IMP Configuration")),
                         QString::fromStdString(customize_product(
                             "IMP Device Configuration\n\nConfigures the IMP measurement pods of a Kestrelpoint "
                             "server's device.")));
      break;
    default: break;
  }
  UpdateCommandStates();
}

void CMainFrame::OnPrintSetup() {
  // The printer is created on first use and kept, so the page setup carries over to later prints.
  if (!printer_) printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
  QPageSetupDialog dlg(printer_.get(), this);
  dlg.exec();
}

void CMainFrame::OnPrint() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The guard pops the wait cursor on every return from OnPrint.
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  if (!print_library_.loaded()) {
    // A missing library disables the Print command from then on.
    print_flag_ = false;
    Message m;
    m.text = fill_message(imp_string(IDS_PRINT_LIBRARY_MISSING), {kPrintLibraryName});
    m.icon = MessageIcon::error;
    prompter_->show(m);
    return;
  }
  if (!printer_) printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
  CConfPrintDlg dlg(this, *printer_, doc_->channel_count);
  // An arrow cursor is pushed over the wait cursor while the dialog is open and then popped,
  // leaving the wait cursor in place for printing.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  bool ok = dlg.exec() == QDialog::Accepted;
  QApplication::restoreOverrideCursor();
  if (!ok) return;
  PrintTo(*printer_, dlg.channels_only(), dlg.first(), dlg.last());
}

// Returns 0 on success and -1 after showing an error; once the painter has begun, each failure
// aborts the job and ends the painter.
int CMainFrame::PrintTo(QPrinter& printer, bool channels_only, int first, int last) {
  auto failed = [this](int id) {
    Message m;
    m.text = imp_string(id);
    m.icon = MessageIcon::error;
    prompter_->show(m);
    return -1;
  };
  PrintConfigFn print_config = print_library_.print_config();
  PrintAllConfigFn print_all = print_library_.print_all_config();
  printer.setDocName(windowTitle().left(260));
  QPainter painter;
  if (!painter.begin(&printer)) return failed(IDS_PRINT_FAILED);
  // The fixed-pitch font that puts 110 lines of 200 characters on a page.
  QRect area = painter.viewport();
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Example: a viewport 6600 pixels high gives 60-pixel characters. If 'M' is then 36 pixels wide
  // and the width is 5100, wanted is 25.5 and the stretch is 70, which narrows the font to fit 200
  // columns.
  font.setPixelSize(std::max(1, area.height() / 110));
  qreal advance = QFontMetricsF(font, &printer).horizontalAdvance('M');
  qreal wanted = static_cast<qreal>(area.width()) / 200;
  // The stretch is skipped when the advance is zero, and otherwise clamped to 1 to 4000.
  if (advance > 0) font.setStretch(std::clamp(static_cast<int>(100 * wanted / advance), 1, 4000));
  painter.setFont(font);
  // When the routine for the chosen mode is missing, the started job is aborted, the painter ended
  // and Print disabled.
  if ((channels_only && !print_config) || (!channels_only && !print_all)) {
    printer.abort();
    painter.end();
    print_flag_ = false;
    return failed(IDS_PRINT_ROUTINE_MISSING);
  }
  const StartupResult& s = app_.startup();
  ChanRecord* records = doc_->records.data();
  // Channel-only printing passes first, last and the record array. Full printing passes the
  // document's auto-enable and save settings and the address of the array pointer.
  int r = channels_only ? print_config(&painter, s.server.c_str(), &s.devcap, 0, first, last, &doc_->settings, records)
                        : print_all(&painter, s.server.c_str(), &s.devcap, doc_->auto_enable, doc_->save_outputs,
                                    doc_->save_by_tag, doc_->save_rate, &doc_->settings, &records);
  if (r < 0) {
    printer.abort();
    painter.end();
    return failed(IDS_PRINT_FAILED);
  }
  // end() can still fail after the routine succeeds, and that failure is reported the same way.
  if (!painter.end()) return failed(IDS_PRINT_FAILED);
  return 0;
}

void CMainFrame::UpdateStatePane(bool first) {
  bool enabled = last_.record.enabled != 0;
  bool running = last_.record.running != 0;
  // Unless this is the first update, the pane is rewritten only when the enabled or running flag
  // changes.
  if (!first && enabled == shown_enabled_ && running == shown_running_) return;
  shown_enabled_ = enabled;
  shown_running_ = running;
  // Enabled takes precedence; otherwise a running system shows "disabled", and anything else
  // "system disabled".
  int id = enabled ? IDS_ENABLED : running ? IDS_DISABLED : IDS_SYSTEM_DISABLED;
  state_pane_->setText(QString::fromStdString(imp_string(id)));
}

void CMainFrame::UpdateStatusText() {
  // The comparison uses at most 30 bytes, while the pane shows the whole text up to the field's
  // size. A change that lies only past byte 30 therefore leaves the pane as it is, and an empty
  // text shows the no-errors string.
  std::string text = cut30(last_.record.text);
  if (text == shown_text_) return;
  std::string full(last_.record.text, strnlen(last_.record.text, sizeof last_.record.text));
  text_pane_->setText(QString::fromStdString(full.empty() ? imp_string(IDS_NO_ERRORS) : full));
  shown_text_ = text;
}

void CMainFrame::OnTimer() {
  reap_started_programs();
  StatusSnapshot now = app_.poller() ? app_.poller()->Snapshot() : StatusSnapshot{};
  if (now.known()) {
    // A new result code resets shown_text_, so the pane is rewritten unless the new text matches
    // that string.
    if (now.result != last_.result) shown_text_ = imp_string(IDS_NO_ERRORS);
    last_ = now;
    UpdateStatePane(first_update_);
    UpdateStatusText();
  } else if (last_.known()) {
    last_ = StatusSnapshot{};
    shown_enabled_ = shown_running_ = false;
    state_pane_->setText(QString::fromStdString(imp_string(IDS_SYSTEM_DISABLED)));
    shown_text_ = imp_string(IDS_NOT_INSTALLED);
    text_pane_->setText(QString::fromStdString(shown_text_));
  }
  CheckConfigurationChange();
  UpdateCommandStates();
}

void CMainFrame::CheckConfigurationChange() {
  // No check is made without a document, while the document is busy, or while the server's
  // configuration time equals the remembered one.
  if (!doc_ || doc_->busy || doc_->CurrentConfigTime() == doc_->config_time()) return;
  // Stopping the timer keeps later ticks from asking again while the question is open.
  timer_.stop();
  bool was_modified = doc_->modified;
  Message q;
  q.text = imp_string(IDS_RELOAD_QUESTION);
  q.icon = MessageIcon::question;
  if (prompter_->ask(q, false) == Prompter::yes) {
    // Clearing modified drops the unsaved edits; if the reload then fails, close() runs without
    // being asked to save them.
    doc_->modified = false;
    if (!CreateDocument()) {
      close();
      return;
    }
  } else {
    doc_->modified = was_modified;
  }
  // Remembering the time after either answer means a declined change is not asked about again
  // until the configuration changes once more.
  doc_->RememberConfigTime();
  timer_.start(1000);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // The workspace is saved even when the close is then cancelled.
  save_workspace(this);
  // A false from SaveModified keeps the window open and the timer running.
  if (doc_ && !doc_->SaveModified(*prompter_)) {
    event->ignore();
    return;
  }
  timer_.stop();
  event->accept();
}

}  // namespace podconf
