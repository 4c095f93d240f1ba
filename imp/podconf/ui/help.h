// The program's help: one HTML page per window and dialog (installed beside
// the program), shown in the program's own help window (the pages'
// contents beside the page, links, Back and Forward), so that a plant PC
// without a web browser has its help. F1 opens the page of the
// window or dialog the key was pressed in (the main window's page follows
// its current tab), as does Shift+F1; Help > Index opens the contents.
#pragma once
#include <QString>
#include <QUrl>
#include <functional>

class QApplication;
class QWidget;

namespace podconf {

// The folder of the pages: "imp_cf-help" beside the program, else
// "../share/kestrelpoint/imp_cf-help" from it.
QString help_folder();
// The page's file name for a window or dialog ("index.html" when it has
// none of its own).
QString help_page_name(const QWidget* window);
// Opens a page of the folder; false (and nothing opened) when the page is
// not there.
bool open_help_page(const QString& name);
// Opens the page of the window `w` belongs to.
bool open_help_for(const QWidget* w);
// What opens a page (the help window by default, also for an empty
// function; tests record).
void set_help_opener(std::function<bool(const QUrl&)> opener);
// The help window's title for a page's title: "IMP Configuration Help -
// <page>", the pages' own " - IMP Configuration help" left out.
QString help_window_title(const QString& page_title);
// F1 and Shift+F1 anywhere in the application.
void install_help_keys(QApplication* app);

}  // namespace podconf
