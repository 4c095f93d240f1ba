// The advanced configuration's data: the values its controls hold, filled
// from the document and committed back with the checks and the scan-period
// corrections; the law list lines.
#pragma once
#include <string>
#include <vector>

#include "imp/conversion_law.h"
#include "imp_doc.h"
#include "period.h"

namespace podconf {

// Control ids of the form (object names of the widgets).
enum AdvancedControlId : int {
  IDC_AUTO_ENABLE = 400, IDC_SCAN_TIME = 401, IDC_SNET_LABEL = 426, IDC_USB = 1048, IDC_CARD = 1049,
  IDC_ETHERNET = 1050, IDC_PORT = 1030, IDC_CHECK_ID = 1061, IDC_HOST = 421, IDC_SNET = 1031,
  IDC_CONTINUOUS = 105, IDC_FAST_MIN = 410, IDC_FAST_SEC = 412, IDC_FAST_MS = 414, IDC_FAST_LABEL = 409,
  IDC_SLOW_MIN = 403, IDC_SLOW_SEC = 405, IDC_SLOW_MS = 407, IDC_SLOW_LABEL = 402, IDC_LOOP_MIN = 419,
  IDC_LOOP_SEC = 422, IDC_LOOP_MS = 424, IDC_LOOP_LABEL = 418, IDC_SAVE_OUTPUTS = 104, IDC_BY_TAG = 107,
  IDC_SAVE_MIN = 106, IDC_SAVE_SEC = 109, IDC_SAVE_MS = 108, IDC_SAVE_MIN_LABEL = 110, IDC_SAVE_SEC_LABEL = 111,
  IDC_SAVE_MS_LABEL = 112, IDC_INTEGRATION = 1045, IDC_TEMPERATURE = 417, IDC_LAWS = 1003, IDC_LAW_ADD = 3,
  IDC_LAW_DEL = 4,
};

enum PeriodField { kFast = 0, kSlow = 1, kLoop = 2, kSaveRate = 3 };
// The minutes, seconds and milliseconds edits of each period.
extern const int kPeriodEditIds[4][3];

struct AdvancedControls {
  bool auto_enable = false;
  bool save_outputs = false;
  bool save_by_tag = false;
  bool continuous = false;
  int interface_type = 0;
  std::string port;  // chosen item of the port list; empty = none chosen
  std::string host;
  int snet = 0;
  int integration = 0;
  int temperature = 0;
  std::string period[4][3];  // edit texts, [PeriodField][minutes, seconds, ms]
};

// The period edits as numbers after the platform's checks.
struct AdvancedValues {
  PeriodEntry period[4];
};

// Reads and checks the edits: integers (message "Please enter an integer."),
// save-rate parts within 0..35000, 0..59, 0..999, scan-period seconds
// within 0..255 and milliseconds within 0..65535. On failure: false, the
// message and the id of the edit to give the focus.
bool read_controls(const AdvancedControls& controls, AdvancedValues* values, Message* failure, int* failing_id);

// Fill: the controls from the document (a slow period of 0 takes the fast,
// then a loop period of 0 the slow, in the document without marking it
// modified; the interface choice and the selected port name follow).
AdvancedControls fill_controls(CImpDoc& doc);
// Commit: checks, then the document from the controls with the scan-period
// corrections. Does not set the modified flag. False (nothing changed) when
// a check fails.
bool commit_controls(const AdvancedControls& controls, CImpDoc& doc, Message* failure, int* failing_id);

// At most `size` bytes of `text`; a text in UTF-8 is cut before the
// character that would not fit whole (other bytes are cut where they are).
std::string cut_text(const std::string& text, size_t size);

// Law list line: "%-8s\t\t" of the name (4 characters), then "\t%-8.8s" of
// each coefficient's short text, a to f.
// The number format of the user's locale: its decimal separator, and
// whether values below 1 keep their leading zero (no Linux locale asks for
// none, so the program's own format always keeps it).
struct NumberFormat {
  char decimal = '.';
  bool leading_zero = true;
};
NumberFormat user_number_format();
std::string law_line(const ConversionLaw& law, const NumberFormat& format = user_number_format());
std::string coefficient_short_text(double value, const NumberFormat& format = user_number_format());
// The column headings laid out as the lines are: Name, a .. f.
std::string law_heading();
// The law list of a folder's CALIB.TXT, one line per law (empty when the
// file cannot be read), the numbers with the decimal separator of `format`
// (the program passes the user's, the one its dialogs take).
std::vector<std::string> law_lines(const std::string& folder, const NumberFormat& format = NumberFormat{});

// The items of the fixed lists.
const std::vector<std::string>& integration_items();
const std::vector<std::string>& temperature_items();
const std::vector<std::string>& snet_items();

}  // namespace podconf
