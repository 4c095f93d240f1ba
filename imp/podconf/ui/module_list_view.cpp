/*
 * Shows the device's modules as a five-column list and runs module-level commands on the selected
 * row. ModuleRowModel holds rows built from the document by build_module_rows. The view rebuilds
 * them after commands that may change the document and reselects by position or module address.
 * Configure, export, import, network modules and go-to raise doc_.busy while their dialog runs and
 * lower it afterwards. Enter and double-click open the module dialog, and the context menu passes
 * the chosen command id to command_handler_.
 */
#include "module_list_view.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressDialog>

#include <cstring>

#include "command_ids.h"
#include "dmods_dlg.h"
#include "goto_dlg.h"
#include "import_export_dlg.h"
#include "qt_prompter.h"

namespace podconf {

namespace {

// Titles and widths are in the same column order as the fields in ModuleRowModel::data.
const char* const kTitles[5] = {"Channel Range", "Module Name", "Module Type", "Address", "Rate"};
const int kWidths[5] = {200, 200, 200, 100, 400};

// The row image: a small module drawn in the class's colour.
QIcon module_icon(const std::string& type) {
  // The colour is chosen by comparing the row's type text with the inactive, digital input and
  // analog output strings. Any other type is drawn blue.
  QColor colour = type == imp_string(IDS_INACTIVE) ? QColor(170, 170, 170)
                  : type == imp_string(IDS_DIGITAL_INPUT) ? QColor(60, 140, 70)
                  : type == imp_string(IDS_ANALOG_OUTPUT) ? QColor(190, 110, 30)
                                                          : QColor(40, 100, 180);
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(colour.darker(140));
  p.setBrush(colour);
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
  p.setPen(Qt::white);
  // Three white pins, at x 4, 7 and 10.
  for (int x = 4; x <= 11; x += 3) p.drawLine(x, 6, x, 10);
  return QIcon(pixmap);
}

}  // namespace

// A model reset drops the view's selection, which is why BuildRows saves the selected row
// beforehand.
void ModuleRowModel::setRows(std::vector<ModuleRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// A flat list: only the invisible root has rows or columns.
int ModuleRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int ModuleRowModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant ModuleRowModel::data(const QModelIndex& index, int role) const {
  // Rows past the end give an empty value. The column is trusted to lie in 0..4 because
  // columnCount reports 5.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const ModuleRow& r = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    const std::string* cols[5] = {&r.range, &r.name, &r.type, &r.address, &r.rate};
    return QString::fromStdString(*cols[index.column()]);
  }
  // Only the first column carries the module icon.
  if (role == Qt::DecorationRole && index.column() == 0) return module_icon(r.type);
  return {};
}

QVariant ModuleRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 5)
    return QString(kTitles[section]);
  return {};
}

CModuleListView::CModuleListView(CImpDoc& doc, ModuleClipboard& clipboard, bool writable, QWidget* parent)
    : QTreeView(parent), doc_(doc), clipboard_(clipboard), writable_(writable), model_(this) {
  setObjectName("ModuleList");
  setModel(&model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  header()->setStretchLastSection(true);
  header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  for (int c = 0; c < 5; ++c) setColumnWidth(c, kWidths[c]);
  connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { ConfigureRow(index.row()); });
}

// The old position is clamped to the new last row. For example, keep 7 with 5 rows selects row 4.
// With no rows left, min gives -1 and SelectRow ignores it.
void CModuleListView::BuildRows() {
  int keep = SelectedRow();
  model_.setRows(build_module_rows(doc_));
  if (keep >= 0) SelectRow(std::min(keep, model_.rowCount() - 1));
}

int CModuleListView::SelectedRow() const {
  QModelIndexList sel = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
  return sel.isEmpty() ? -1 : sel.first().row();
}

void CModuleListView::SelectRow(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  QModelIndex index = model_.index(row, 0);
  selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  setCurrentIndex(index);
  scrollTo(index);
}

// The document address of the selected module, or -1 when no row is selected.
int CModuleListView::SelectedAddress() const {
  int row = SelectedRow();
  return row < 0 ? -1 : model_.rows()[static_cast<size_t>(row)].address_index;
}

bool CModuleListView::CanCopy() const { return SelectedRow() >= 0 && writable_; }
// Paste also needs a module copied earlier.
bool CModuleListView::CanPaste() const { return clipboard_.filled && SelectedRow() >= 0 && writable_; }

void CModuleListView::OnCopy() {
  if (!CanCopy()) return;
  copy_module(doc_, SelectedAddress(), &clipboard_);
}

void CModuleListView::OnPaste(Prompter& prompter) {
  if (!CanPaste()) return;
  int address = SelectedAddress();
  if (!paste_module(doc_, address, clipboard_, prompter)) return;
  // Rows are rebuilt and the pasted module is found again by its address rather than its old
  // position.
  model_.setRows(build_module_rows(doc_));
  SelectRow(row_of_address(model_.rows(), address));
}

void CModuleListView::OnConfigureModule(Prompter& prompter) {
  int row = SelectedRow();
  if (row < 0) {
    Message m;
    m.text = imp_string(IDS_SELECT_CHANNEL);
    prompter.show(m);
    return;
  }
  ConfigureRow(row);
}

void CModuleListView::ConfigureRow(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  int address = model_.rows()[static_cast<size_t>(row)].address_index;
  // Without a module dialog handler, the user is told rather than the click being ignored.
  if (!module_dialog_) {
    // Said rather than ignored: this build has no module dialog yet.
    Message m;
    m.text = "The module dialog is not part of this version of the program.";
    m.icon = MessageIcon::information;
    show_message(this, m);
    return;
  }
  // The module is taken out as a ModuleEdit and put back only on OK. A failing put_module leaves
  // the rows as they were. Either way the row holding the same address is reselected.
  ModuleEdit edit = take_module(doc_, address);
  doc_.busy = true;
  bool ok = module_dialog_(this, edit);
  doc_.busy = false;
  if (ok && put_module(doc_, edit)) model_.setRows(build_module_rows(doc_));
  setFocus();
  SelectRow(row_of_address(model_.rows(), address));
}

void CModuleListView::OnExport(Prompter& prompter) {
  doc_.busy = true;
  CImportExportDlg dlg(
      this, CImportExportDlg::export_channels, exchange_options_,
      [this, &prompter] {
        Message m;
        m.icon = MessageIcon::error;
        if (doc_.channel_prefix.empty()) {
          m.text = "This device has no channel prefix: its channels cannot be exported.";
          prompter.show(m);
          return false;
        }
        std::string why;
        if (export_channels(exchange_options_, ExportMode::replace, doc_.channel_prefix, 1, doc_.channel_count,
                            doc_.records.data(), locale_decimal_point(), &why) == 0)
          return true;
        if (why.empty()) why = strerror(errno);
        m.text = "The channels were not exported to " + std::string(exchange_options_.file) + ":\n" + why;
        prompter.show(m);
        return false;
      },
      &prompter);
  dlg.exec();
  doc_.busy = false;
}

bool CModuleListView::OnImport(Prompter& prompter) {
  // Reports false without opening the dialog when CanImport refuses.
  if (!CanImport()) return false;
  doc_.busy = true;
  CImportExportDlg dlg(
      this, CImportExportDlg::import_channels, exchange_options_,
      [this, &prompter] {
        if (doc_.channel_prefix.empty()) {
          Message m;
          m.icon = MessageIcon::error;
          m.text = "This device has no channel prefix: no channels can be imported.";
          prompter.show(m);
          return false;
        }
        // Read into a copy: the document takes it only when a line was taken.
        std::vector<ChanRecord> records = doc_.records;
        ImportReport report;
        QProgressDialog progress("Importing channels...", "Cancel", 0, 1000, this);
        progress.setObjectName(widget_id(IDC_IE_PROGRESS));
        progress.setWindowTitle("Import Channel Configuration");
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(500);
        // Progress is scaled to 0..1000: 3 of 8 lines gives 375. Returning false once Cancel is
        // pressed is how the import learns to stop.
        report.progress = [this, &progress](long long done, long long total) {
          if (total > 0) progress.setValue(static_cast<int>(std::min<long long>(1000, done * 1000 / total)));
          if (progress_watch_) progress_watch_(&progress);
          return !progress.wasCanceled();
        };
        import_channels(exchange_options_, doc_.channel_prefix, 1, doc_.channel_count, records.data(),
                        locale_decimal_point(), &report);
        progress.reset();
        if (report.taken > 0) doc_.records = std::move(records);
        Message m;
        m.caption = "Import Channel Configuration";
        m.text = import_report_text(report, exchange_options_.file);
        // The icon is an error when nothing was taken, information when nothing was skipped or
        // stopped, and a warning otherwise.
        m.icon = report.taken == 0 ? MessageIcon::error
                 : report.skipped.empty() && report.stopped.empty() ? MessageIcon::information
                                                                    : MessageIcon::warning;
        prompter.show(m);
        return report.taken > 0;
      },
      &prompter);
  // Only an accepted dialog marks the document modified and rebuilds the rows. The configuration
  // time is remembered in both cases.
  bool ok = dlg.exec() == QDialog::Accepted;
  if (ok) {
    doc_.modified = true;
    BuildRows();
  }
  doc_.RememberConfigTime();
  doc_.busy = false;
  return ok;
}

void CModuleListView::OnNetworkModules(Prompter& prompter, std::function<StatusSnapshot()> status) {
  doc_.busy = true;
  // Clearing modified lets this dialog's own changes be detected, so rows are rebuilt only when it
  // changed something. The earlier flag is then OR'd back so it is not lost.
  bool was_modified = doc_.modified;
  doc_.modified = false;
  {
    CDModsDlg dlg(this, doc_, prompter, std::move(status));
    // The dialog is shown only when Interrogate succeeds. The scope destroys it before the rows
    // are rebuilt.
    if (dlg.Interrogate()) dlg.exec();
  }
  if (doc_.modified) BuildRows();
  doc_.modified = doc_.modified || was_modified;
  doc_.busy = false;
}

void CModuleListView::OnGotoChannel() {
  CGotoDlg dlg(doc_.channel_count, this);
  doc_.busy = true;
  bool ok = dlg.exec() == QDialog::Accepted;
  doc_.busy = false;
  if (!ok) return;
  // A channel that maps to no row does nothing. Otherwise its module is selected and opened for
  // configuring.
  int row = row_of_channel(model_.rows(), doc_, dlg.channel());
  if (row < 0) return;
  SelectRow(row);
  ConfigureRow(row);
}

void CModuleListView::ShowContextMenu(const QPoint& global) {
  QMenu menu(this);
  struct Item {
    const char* text;
    int id;
  } items[] = {{"&Copy", ID_COPY}, {"&Paste", ID_PASTE}, {nullptr, 0}, {"Configure &Module", ID_CONFIGURE_MODULE},
               {"&Network Modules", ID_NETWORK_MODULES}};
  for (const Item& item : items) {
    if (!item.text) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(item.text);
    a->setData(item.id);
    a->setEnabled(item.id == ID_COPY ? CanCopy() : item.id == ID_PASTE ? CanPaste() : true);
  }
  QAction* chosen = menu.exec(global);
  // The menu does not run commands itself; the id goes to command_handler_, if one is set.
  if (chosen && command_handler_) command_handler_(chosen->data().toInt());
}

void CModuleListView::keyPressEvent(QKeyEvent* event) {
  // Enter configures the selected module, then still passes on to QTreeView below.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && SelectedRow() >= 0) {
    ConfigureRow(SelectedRow());
  }
  // Shift+F10 opens the context menu as the menu key does, at the selected row.
  if (event->key() == Qt::Key_F10 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier) {
    QModelIndex at = currentIndex();
    QPoint point = at.isValid() ? visualRect(at).bottomLeft() + QPoint(5, 0) : QPoint(5, 5);
    ShowContextMenu(viewport()->mapToGlobal(point));
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

void CModuleListView::contextMenuEvent(QContextMenuEvent* event) {
  // A menu raised from the keyboard opens near the viewport's top-left corner; a mouse-raised menu
  // opens at the pointer.
  QPoint at = event->reason() == QContextMenuEvent::Keyboard ? viewport()->mapToGlobal(QPoint(5, 5))
                                                              : event->globalPos();
  ShowContextMenu(at);
}

}  // namespace podconf
