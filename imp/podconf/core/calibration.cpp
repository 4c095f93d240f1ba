/*
 * Lists the calibration ranges of each module model, turns the result character of a reply into
 * text, and runs one calibration exchange over a path opened from the device settings.
 */
#include "calibration.h"

#include <cerrno>
#include <cstdio>

#include "dm/lasterror.h"
#include "imp/link.h"

namespace podconf {

// Any model not named here leaves ids empty, so the list is empty.
std::vector<std::string> calibration_ranges(const std::string& model) {
  std::vector<int> ids;
  if (model == "35951A" || model == "35951C" || model == "35951E")
    ids = {IDS_CAL_20MV, IDS_CAL_200MV, IDS_CAL_2V, IDS_CAL_10V, IDS_CAL_THERMISTOR};
  else if (model == "35951B")
    ids = {IDS_CAL_20MV, IDS_CAL_200MV, IDS_CAL_2V, IDS_CAL_10V, IDS_CAL_RESISTANCE, IDS_CAL_GAUGE_4MA,
           IDS_CAL_GAUGE_08MA, IDS_CAL_GAUGE_08MA};
  std::vector<std::string> texts;
  for (int id : ids) texts.push_back(imp_string(id));
  return texts;
}

std::string calibration_result_text(char result) {
  switch (result) {
    case '0': return "Calibration completed all OK";
    case '1': return "Analog overload error";
    case '5': return "Transducer error";
    case '6': return "Current source error";
    case 'A': return "System zero error";
    case 'D': return "Invalid range";
    case 'E': return "EEPROM fault (no 25V to EEPROM)";
    case 'F': return "Input out of range";
    default: break;
  }
  // A character the table has no text for is still reported.
  char buf[64];
  // Printable characters are shown quoted; others are shown as two hex digits.
  if (result >= 0x20 && result < 0x7F) snprintf(buf, sizeof buf, "Calibration result '%c'", result);
  else snprintf(buf, sizeof buf, "Calibration result 0x%02X", static_cast<unsigned char>(result));
  return buf;
}

bool calibrate_module(const ImpDeviceSettings& s, int address, int item, std::string* text, Message* failure) {
  int path = imp_open_path(s.InterfaceType, s.PortName, s.HostName, s.SnetNumber);
  if (path < 0) {
    char number[16];
    // The error number is reduced modulo 4096 and printed as four digits.
    snprintf(number, sizeof number, "%04d", errno % 4096);
    failure->text = fill_message(imp_string(IDS_CANT_OPEN_PATH), {number});
    failure->icon = MessageIcon::error;
    return false;
  }
  char command[16];
  snprintf(command, sizeof command, "CA%d", item);
  char reply[3] = {};
  // Both error sources are cleared first so that a code left by an earlier call is not reported.
  errno = 0;
  dm::set_last_error(0);
  // The result character is the third byte of the three-byte reply.
  if (imp_transact(path, address, command, 3, reply, 3) >= 0) {
    *text = calibration_result_text(reply[2]);
  } else {
    // A reply that never came leaves no code of its own: the time-out.
    int e = errno ? errno : dm::last_error() ? dm::last_error() : ETIMEDOUT;
    char buf[96];
    snprintf(buf, sizeof buf, "Calibration incomplete\n ERROR : %d", e);
    *text = buf;
  }
  // The path is closed on both outcomes, and an incomplete calibration still returns true with its
  // text.
  imp_close_path(path);
  return true;
}

}  // namespace podconf
