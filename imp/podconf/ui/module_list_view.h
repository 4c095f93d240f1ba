// CModuleListView: the "Module Configuration" tab. A report view with the
// five columns over the document's module rows; copy, paste, go to channel,
// the context menu and the module dialog round trip.
#pragma once
#include <QAbstractTableModel>
#include <QProgressDialog>
#include <QTreeView>
#include <functional>
#include <vector>

#include "channel_exchange.h"
#include "imp_doc.h"
#include "module_list.h"

namespace podconf {

class ModuleRowModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void setRows(std::vector<ModuleRow> rows);
  const std::vector<ModuleRow>& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<ModuleRow> rows_;
};

// The module dialog (a later addition): edits the module's data in place
// and returns true on OK. Without one, the round trip ends as on Cancel.
using ModuleDialogRunner = std::function<bool(QWidget* parent, ModuleEdit& edit)>;

class CModuleListView : public QTreeView {
 public:
  CModuleListView(CImpDoc& doc, ModuleClipboard& clipboard, bool writable, QWidget* parent = nullptr);

  void BuildRows();
  int SelectedRow() const;
  void SelectRow(int row);
  int SelectedAddress() const;

  bool CanCopy() const;
  bool CanPaste() const;
  void OnCopy();
  void OnPaste(Prompter& prompter);
  void OnConfigureModule(Prompter& prompter);
  void OnGotoChannel();
  void ConfigureRow(int row);
  // Export and import of the channel configuration through the options
  // dialog (the options are kept for the next use). A failed export is
  // said and the dialog stays open; an import reports what it read, took
  // and skipped, and returns true (the document then marked modified) only
  // when it took a line.
  bool CanImport() const { return writable_; }
  void OnExport(Prompter& prompter);
  bool OnImport(Prompter& prompter);
  ImportExportOptions& exchangeOptions() { return exchange_options_; }
  // Sees the import's progress window at each step (tests press its Cancel).
  void setImportProgressWatcher(std::function<void(QProgressDialog*)> watch) { progress_watch_ = std::move(watch); }
  // "IMP Modules": the S-Net beside the configuration (the rows are rebuilt
  // when modules were adopted).
  void OnNetworkModules(Prompter& prompter, std::function<StatusSnapshot()> status);

  void setModuleDialog(ModuleDialogRunner runner) { module_dialog_ = std::move(runner); }
  // The context menu's commands go to the main window's handler.
  void setCommandHandler(std::function<void(int)> handler) { command_handler_ = std::move(handler); }
  void ShowContextMenu(const QPoint& global);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  CImpDoc& doc_;
  ModuleClipboard& clipboard_;
  bool writable_;
  ModuleRowModel model_;
  ModuleDialogRunner module_dialog_;
  std::function<void(int)> command_handler_;
  ImportExportOptions exchange_options_;
  std::function<void(QProgressDialog*)> progress_watch_;
};

}  // namespace podconf
