// The program's one string table (id -> text), the %1 %2 argument filling of
// its messages, the product word replacement, and the message record that
// the document hands to whatever shows it.
#pragma once
#include <initializer_list>
#include <string>

namespace podconf {

// Ids of the texts that the code names (the table holds more: prompts).
enum StringId : int {
  IDS_ANALOG_INPUT = 3, IDS_DIGITAL_INPUT = 4, IDS_ANALOG_OUTPUT = 5, IDS_DIGITAL_OUTPUT = 6,
  IDS_COUNTER_INPUT = 7, IDS_INACTIVE = 8, IDS_ENABLED = 9, IDS_DISABLED = 10, IDS_SYSTEM_DISABLED = 11,
  IDS_NO_ERRORS = 12, IDS_DEVICE_DISABLED = 13, IDS_CANT_CONTROL = 14, IDS_PASTE_CAPTION = 15,
  IDS_WARN_EVENT_LIMITS = 20, IDS_WARN_ALARM_LIMITS = 21, IDS_CHANNEL_TITLE = 37, IDS_WARN_HIGH_WARNING = 48,
  IDS_WARN_LOW_WARNING = 49, IDS_INACTIVE_CHANNEL = 104,
  IDS_PASTE_QUESTION = 17, IDS_INPUT = 18, IDS_OUTPUT = 19, IDS_NOT_INSTALLED = 30, IDS_NEW_DOC_FAILED = 38,
  IDS_CONNECT_SERVER = 39, IDS_READ_CONFIG = 40, IDS_RELOAD_QUESTION = 41, IDS_DEVICE_ENABLED = 47,
  IDS_GET_DEVICE_INFO = 63, IDS_DEVICE_NOT_FOUND = 64, IDS_NO_MEMORY_THREAD = 65, IDS_UNKNOWN_EXCEPTION = 66,
  IDS_READ_CHANNELS = 83, IDS_NO_MEMORY_CHANNELS = 84, IDS_CONNECT_FOLDER = 85, IDS_SAVE_FAILED = 86,
  IDS_READ_STATUS = 87, IDS_SELECT_CHANNEL = 102, IDS_CANT_DEBUG = 248, IDS_CANT_MONITOR = 249,
  IDS_APP_TITLE = 57344, IDS_STATUS_PANE_WIDTH = 59142, IDS_SAVE_CHANGES = 61699,
  // Texts of our own (no id in the resources they stand for).
  IDS_BAD_PROGRAM_NAME = 90001, IDS_ENTER_INTEGER = 90002, IDS_ENTER_RANGE = 90003,
  IDS_MAIN_TITLE = 90004, IDS_ACHIEVED_SCAN_TIME = 90005,
  IDS_NO_AUTO_SCALE = 90006, IDS_LAW_NEEDS_NAME = 90007, IDS_LAW_ADD_FAILED = 90008,
  IDS_LAW_MODIFY_FAILED = 90009, IDS_LAW_DELETE_FAILED = 90010, IDS_NO_LAW_SELECTED = 90011,
  IDS_LAW_EXISTS = 90012, IDS_ENTER_NUMBER = 90013, IDS_TEXT_TOO_LONG = 90014, IDS_LAW_BAD_NAME = 90015,
  // S-Net tools, calibration, automatic scaling and printing.
  IDS_HIGH_MEASURED = 26, IDS_HIGH_ENGINEERING = 27, IDS_PREVIEW_DISABLED = 31, IDS_PREVIEW_ERROR = 32,
  IDS_PREVIEW_DIGITAL = 33, IDS_PREVIEW_RECONFIGURE = 34, IDS_CANT_GET_CHANNEL = 35, IDS_PREVIEW_ENABLE = 36,
  IDS_PRINT_FAILED = 42, IDS_PRINT_LIBRARY_MISSING = 43, IDS_PRINT_ROUTINE_MISSING = 44, IDS_REMOTE_SNET = 62,
  IDS_NO_RESULTS_MODULE = 105, IDS_CANT_OPEN_PATH = 106, IDS_NO_MEMORY_LIST = 107, IDS_DEVICE_IS_ENABLED = 109,
  IDS_NO_IMP_SELECTED = 224, IDS_IMP_NOT_ACTIVE = 225, IDS_IMP_NOT_CALIBRATABLE = 226,
  IDS_CAL_20MV = 90101, IDS_CAL_200MV = 90102, IDS_CAL_2V = 90103, IDS_CAL_10V = 90104, IDS_CAL_THERMISTOR = 90105,
  IDS_CAL_RESISTANCE = 90106, IDS_CAL_GAUGE_4MA = 90107, IDS_CAL_GAUGE_08MA = 90108,
};

// The text of an id; empty for an unknown id.
const std::string& imp_string(int id);
// Replaces %1, %2 ... by the arguments.
std::string fill_message(const std::string& text, std::initializer_list<std::string> args);
// The product word "Kestrelpoint" replaced by the installation's product
// name (every text the program shows passes through it).
std::string customize_product(const std::string& text);

enum class MessageIcon { none, error, warning, question, information };

struct Message {
  std::string text;
  MessageIcon icon = MessageIcon::none;
  std::string caption;  // empty = the application title
};

}  // namespace podconf
