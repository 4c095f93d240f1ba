// CMainFrame: the main window. Menus, accelerators and tool bar with the
// command ids as their actions' data; status bar panes for the device state
// and status text; a one-second timer that shows the poller's status and
// watches the configuration file for other writers (message 41).
#pragma once
#include <QLabel>
#include <QMainWindow>
#include <QPrinter>
#include <QMap>
#include <QTimer>
#include <memory>

#include "conf_chan_dlg.h"
#include "imp_doc.h"
#include "imp_tabbed_view.h"
#include "print_library.h"
#include "qt_prompter.h"

namespace podconf {

class CImpApp;

class CMainFrame : public QMainWindow {
 public:
  explicit CMainFrame(CImpApp& app);
  ~CMainFrame() override;

  // Creates (or re-creates) the document and its views. False when the
  // document could not be loaded (its message shown).
  bool CreateDocument();
  void OnCommand(int id);
  void OnTimer();
  void UpdateCommandStates();
  // The View menu's Toolbar and Status Bar follow what shows (after the
  // kept window state was restored).
  void SyncViewActions();

  CImpDoc* document() { return doc_.get(); }
  CImpTabbedView* tabs() { return tabs_; }
  StatusSnapshot status() const { return last_; }
  QAction* action(int id) const { return actions_.value(id); }
  QLabel* pane(int id) const;
  // The one who answers the questions (message boxes unless replaced).
  // Messages and questions go to `prompter` (message boxes when null), the
  // advanced form's too.
  void setPrompter(Prompter* prompter);
  Prompter& prompter() { return *prompter_; }
  // Given to every channel dialog's "Auto Scale..." (none: not available).
  AutoScaleRunner auto_scale;
  // Printing: the print library loaded at start-up; false in the print
  // flag disables Print for good.
  PrintLibrary& printLibrary() { return print_library_; }
  bool printFlag() const { return print_flag_; }
  void OnPrint();
  void OnPrintSetup();
  // Draws the configuration on a chosen printer (the print job). 0, or -1
  // after its message was shown.
  int PrintTo(QPrinter& printer, bool channels_only, int first, int last);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateMenus();
  void UpdateStatePane(bool first);
  void UpdateStatusText();
  void CheckConfigurationChange();

  CImpApp& app_;
  std::unique_ptr<CImpDoc> doc_;
  CImpTabbedView* tabs_ = nullptr;
  QMap<int, QAction*> actions_;
  QLabel* state_pane_;
  QLabel* text_pane_;
  QTimer timer_;
  StatusSnapshot last_;
  bool shown_enabled_ = false;
  bool shown_running_ = false;
  bool first_update_ = true;
  std::string shown_text_;
  QtPrompter box_prompter_;
  Prompter* prompter_;
  PrintLibrary print_library_;
  bool print_flag_ = true;
  std::unique_ptr<QPrinter> printer_;
};

}  // namespace podconf
