// Command ids of the menus, accelerators and tool bar, kept as the data of
// their QAction; and the ids of the status bar panes.
//
// Widgets that tests and the views look up by id carry the id in decimal as
// their objectName (control 1030 is objectName "1030"); see widget_id().
#pragma once
#include <QString>

namespace podconf {

enum CommandId : int {
  ID_RECONFIGURE = 32768, ID_INITIALISE = 32769, ID_RESET = 32770, ID_GOTO_CHANNEL = 32771, ID_ENABLE = 32772,
  ID_DISABLE = 32773, ID_CONFIGURE_MODULE = 32781, ID_IMPORT = 32782, ID_EXPORT = 32783, ID_NETWORK_MODULES = 32784,
  ID_DEBUG = 32786, ID_CHANNEL_MONITOR = 32789, ID_FILE_SAVE = 57603, ID_PRINT_SETUP = 57606, ID_PRINT = 57607,
  ID_COPY = 57634, ID_PASTE = 57637, ID_ABOUT = 57664, ID_EXIT = 57665, ID_HELP_INDEX = 57666,
  ID_CONTEXT_HELP = 57669, ID_HELP = 57670, ID_NEXT_PANE = 57680, ID_PREV_PANE = 57681,
  ID_VIEW_TOOLBAR = 59392, ID_VIEW_STATUS_BAR = 59393,
  ID_PANE_STATUS_TEXT = 59142, ID_PANE_DEVICE_STATE = 59143,
};

inline QString widget_id(int id) { return QString::number(id); }

}  // namespace podconf
