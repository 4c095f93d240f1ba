// Window placement kept in the user's registry (HKEY_CURRENT_USER
// "Software\Velmarquist\Imp", value "ImpWnd"; for a main window also its
// tool bars "ImpBars" and whether its status bar shows "ImpStatusBar"), and
// the product word replacement applied to a window and everything in it.
#pragma once
#include <QWidget>

namespace podconf {

void save_workspace(QWidget* window);
// False when nothing was saved (the window keeps its size).
bool open_workspace(QWidget* window);

// Every window title, label, button, tab, action text and tool tip below
// `root` passes the product word replacement.
void customize_window(QWidget* root);

}  // namespace podconf
