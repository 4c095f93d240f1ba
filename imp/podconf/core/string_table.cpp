/*
 * Holds every text of the program in one static map from id to text, and provides the lookup, the
 * filling of %1..%9 markers with arguments, and the replacement of the product word by the
 * installation's product name. imp_string hands out references into the map, and fill_message and
 * customize_product take any text, table texts included, and return new strings.
 */
#include "string_table.h"

#include <map>

#include "dm/paths.h"

namespace podconf {
namespace {

// Built on first use as a function-local static, which C++ initialises once even with several
// threads, and never changed afterwards, so references from imp_string stay valid for the whole
// run.
const std::map<int, std::string>& table() {
  // The ids are not listed in numeric order; the map sorts them, and were an id listed twice, the
  // map constructor would keep its first text only. Texts with '\n' break into lines when shown,
  // and %1, %2 mark where fill_message puts its arguments.
  static const std::map<int, std::string> t = {
      {3, "ANALOG INPUT"},
      {4, "DIGITAL INPUT"},
      {5, "ANALOG OUTPUT"},
      {6, "DIGITAL OUTPUT"},
      {7, "COUNTER INPUT"},
      {8, "INACTIVE"},
      {9, "Enabled"},
      {10, "Disabled"},
      {11, "System Disabled"},
      {12, "No Errors"},
      {13, "Error - Device Is Currently Disabled. Error : %1"},
      {14, "Error - Can't Control Device. Error : %1"},
      {15, "Paste %1 IMP Module"},
      {20, "Warning - Low Event Checking Limit >= High Event Checking Limit"},
      {21, "Warning - Low Alarm Limit >= High Alarm Limit"},
      {37, "CONFIGURE %1 CHANNEL - %2"},
      {48, "Warning: High Warning Limit >= High Alarm Limit.\nHigh Warning on this channel has been disabled."},
      {49, "Warning: Low Warning Limit <= Low Alarm Limit.\nLow Warning on this channel has been disabled."},
      {104, "Error - Can Not Configure A Channel For An Inactive Module.\nChange The Module Type And Try Again."},
      {17, "Current Module Configuration Will Be Lost.\nAre You Sure ?"},
      {18, "INPUT"},
      {19, "OUTPUT"},
      {30, "Error - Not Installed On This Machine"},
      {38, "Error - Failed To Create New Configuration Document.\nExiting Application."},
      {39, "Error - Could Not Connect To Server : %1.\nError : %2.\nExiting Application."},
      {40, "Error - Could Not Read IMP Configuration\nError : %1.\nExiting Application."},
      {41, "The Imp configuration has been written to by another user.\nDo you wish to reload the changed "
           "configuration ?"},
      {47, "Error - Device Is Currently Enabled. Error : %1"},
      {63, "Error - Could Not Get Device Information From Server : %1.\nError : %2.\nExiting Application."},
      {64, "Error - Device Not Found On Server : %1.\nError : %2.\nExiting Application."},
      {65, "Error - Not Enough Memory To Create Status Update Thread.\nExiting Application"},
      {66, "Error - An unknown Kestrelpoint exception occurred while trying to initialise the device.\nExiting "
           "Application."},
      {83, "Error - Failed To Read Channel Configuration.\nError : %1\nExiting Application."},
      {84, "Error - Could Not Allocate Enough Memory For Channel Configuration.\nExiting Application."},
      {85, "Error - Could Not Connect To Configuration Directory : %1.\nError : %2.\nExiting Application."},
      {86, "Error - Could Not Save IMP Configuration.\nError : %1."},
      {87, "Error - Failed To Read Status.\nError : %1\nExiting Application."},
      {102, "Select A Channel To Configure !"},
      {248, "Error - Can Not Debug Device.\nError : %1."},
      {249, "Error - Can Not Run Channel Monitor.\nError : %1."},
      // Command prompts: status bar text, a newline, the tool tip.
      {32768, "Reconfigure the device on the server\nReconfigure"},
      {32769, "Initialise the device's channel values\nInitialise"},
      {32770, "Reset the device's counters\nReset"},
      {32771, "Go to a channel\nGo To Channel"},
      {32772, "Enable the device on the server\nEnable"},
      {32773, "Disable the device on the server\nDisable"},
      {32781, "Configure the selected module\nConfigure Module"},
      {32782, "Import a channel configuration\nImport"},
      {32783, "Export the channel configuration\nExport"},
      {32784, "List the modules present on the S-Net\nNetwork Modules"},
      {32786, "Show the device's debug output\nDebug"},
      {32789, "Show the live channel values\nChannel Monitor"},
      {57344, "IMP Device Configuration "},
      {57603, "Save the configuration\nSave"},
      {57606, "Change the printer and printing options\nPrint Setup"},
      {57607, "Print the channel configuration\nPrint"},
      {57634, "Copy the selected module's configuration\nCopy"},
      {57637, "Paste the copied module configuration\nPaste"},
      {57664, "Display program information, version number and copyright\nAbout"},
      {57665, "Quit the application; prompts to save the configuration\nExit"},
      {57666, "List the help topics\nHelp Index"},
      {57669, "Display help for clicked buttons, menus and windows\nHelp"},
      {59142, "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"},
      {59392, "Show or hide the toolbar\nToggle ToolBar"},
      {59393, "Show or hide the status bar\nToggle StatusBar"},
      {61699, "Save changes to %1?"},
      {90001, "Error parsing device name.\nExpected format was <device>_cf.exe.\nActual Name was %1.\nExiting "
              "Application."},
      {90002, "Please enter an integer."},
      {90003, "Please enter an integer between %1 and %2."},
      {90004, "Configure %1 - %2"},
      {90005, "ACHIEVED SCAN TIME : %1 (ms)"},
      {90006, "Automatic scaling is not available in this version of the program."},
      {90007, "The calibration polynomial must have a valid name."},
      {90008, "Unable to add Calibration law"},
      {90009, "Unable to modify Calibration law"},
      {90010, "Unable to delete calibration law"},
      {90011, "No law selected!"},
      {90012, "Conversion Law already exists\nDo you wish to overwite it?"},
      {90013, "Please enter a number."},
      {90014, "Please enter no more than %1 bytes (a letter outside ASCII takes two or more)."},
      {90015, "A law name is made of letters, digits and signs, without spaces."},
      // S-Net tools, calibration, automatic scaling and printing.
      {26, "Error - High Measured Value Must Not Be Less Than Or Equal To Low Measured Value."},
      {27, "Error - High Engineering Value Must Not Be Less Than Or Equal To Low Engineering Value."},
      {31, "*** DISABLED ***"},
      {32, "*** ERROR ***"},
      {33, "*** DIGITAL ***"},
      {34, "- RECONFIGURE -"},
      {35, "Can't Get Channel"},
      {36, "- ENABLE SYSTEM -"},
      {42, "Error Printing Channel Configuration."},
      {43, "Cannot print, %1 not found."},
      {44, "Could not find print routine in the DLL.\nCheck your device DLL version."},
      {62, "Error - Can not interrogate IMP Network via remote machine.\nEnable the device on the remote machine and "
           "try again."},
      {105, "Error - Can't Access Results Module.\nError No  : %1"},
      {106, "Error - Can't Open Path to Device\nError No : %1"},
      {107, "Error - Not Enough Memory To Display Module List. \nError No  : %1"},
      {109, "Error - The Device Is Currently Enabled.\nError No : %1"},
      {224, "No IMP selected"},
      {225, "IMP not active on the S-Net"},
      {226, "IMP must be of type 35951A,\n35951C, 35952A"},
      {90101, "20 mV"},
      {90102, "200 mV"},
      {90103, "2 V"},
      {90104, "10 V"},
      {90105, "Thermistor drive current"},
      {90106, "Resistence"},
      {90107, "4 mA strain gauge (magnitude check)"},
      {90108, "0.8 mA strain gauge (matching check)"},
  };
  return t;
}

}  // namespace

// An unknown id returns a reference to one static empty string rather than to a temporary, so the
// returned reference never dangles.
const std::string& imp_string(int id) {
  static const std::string empty;
  auto it = table().find(id);
  return it == table().end() ? empty : it->second;
}

// Builds a new string in one pass; the arguments are copied in and never scanned again, so a "%1"
// inside an argument stays as it is. Example: "Error : %1" with {"5"} gives "Error : 5", and with
// no arguments "Error : ".
std::string fill_message(const std::string& text, std::initializer_list<std::string> args) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only one digit 1..9 after '%' makes a marker: "%10" is marker 1 followed by a plain '0', and
    // a '%' followed by anything else, or ending the text, is copied.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t n = static_cast<size_t>(text[i + 1] - '1');
      // A marker beyond the argument count is dropped, and ++i skips its digit either way.
      if (n < args.size()) out += *(args.begin() + n);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The search is case sensitive and resumes after the inserted name, so a product name that itself
// contains the word is not replaced again. The word has 12 letters, so a 3-letter name shortens
// the text by 9 for each match.
std::string customize_product(const std::string& text) {
  static const std::string old_word = "Kestrelpoint";
  std::string product = dm_GetProductName();
  // An empty product name, or one equal to the word, returns the text unchanged without copying it
  // through the loop.
  if (product.empty() || product == old_word) return text;
  std::string out = text;
  for (size_t at = out.find(old_word); at != std::string::npos; at = out.find(old_word, at + product.size()))
    out.replace(at, old_word.size(), product);
  return out;
}

}  // namespace podconf
