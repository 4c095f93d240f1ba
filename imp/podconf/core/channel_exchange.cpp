/*
 * Writes a module's channel records as lines of separated fields and reads such lines back into
 * the records. The kColumns table maps each column after CHANNEL and TYPE to a cell of the analog
 * or the digital record layout, and the record's type picks the layout; write_cell and read_cell
 * turn one cell into text and back. export_channels checks the separator and every exported text
 * first, then either replaces the file whole or appends to it. import_channels reads the file one
 * line per window into a copy of the records, skips lines it cannot use, and refuses the whole
 * file for a wrong line end, numbers with the other decimal separator or a cancel. It copies the
 * lines back only when the file was not refused, and fills an ImportReport that import_report_text
 * turns into the message shown.
 */
#include "channel_exchange.h"

#include "channel_limits.h"
#include "dm/kept_file.h"
#include "dm/platform.h"
#include "string_table.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace podconf {

// Column names in file order; kColumns[i] belongs to name i + 2. A header line joins them with the
// separator, and import treats any line starting with "CHANNEL" in any case as a header.
const char* const kExportColumnNames[kExportColumns] = {
    "CHANNEL", "TYPE",     "ENABLE",   "TAG",      "DESC",    "MAX",     "MIN",      "UNITS",   "SCALE",
    "SLOPE",   "OFFSET",   "EVENT",    "EV_HIGH",  "EV_LOW",  "SIGCHG",  "SIGVAL",   "REF",     "ALM_LO",
    "AL_VAL",  "AL_PRIOR", "AL_WARN",  "AL_WLIM",  "AL_HYST", "AL_HYVAL", "AL_DCOM", "AL_MSG",  "AL_DELAY",
    "ALM_HI",  "AH_VAL",   "AH_PRIOR", "AH_WARN",  "AH_WLIM", "AH_HYST", "AH_HYVAL", "AH_DCOM", "AH_MSG",
    "AH_DELAY", "LO_DESC", "HI_DESC",  "AL_ERR",   "AE_DCOM", "AE_PRIOR", "AE_DELAY"};

namespace {

// Bytes read by each pread. A line and its line end must fit in it, so with "\r\n" the longest
// line is 3071 bytes.
constexpr size_t kReadWindow = 3073;

// The other decimal separator than the program's.
char other_decimal(char decimal_point) { return decimal_point == ',' ? '.' : ','; }

// How one cell of a line is written and read.
enum class Kind : uint8_t {
  zero,     // "0", not read
  blank,    // spaces of `width`, not read
  flag,     // bit `bit` of Flags as 0 or 1
  u8,       // integer in a byte at `offset`
  u16,      // integer in two bytes at `offset`
  real,     // float at `offset`
  text,     // fixed text of `size` bytes at `offset`, written in `width`
  tag,      // the split texts
  description,
  units,
};

// Which members matter depends on kind: bit only for flag, offset for u8, u16, real and text,
// width for blank, text and the split texts, size for text.
struct Cell {
  Kind kind = Kind::zero;
  uint32_t bit = 0;
  size_t offset = 0;
  // The padded width of a written text; for tag, description and units it is also the most bytes
  // accepted on read (15, 32, 8).
  int width = 0;
  size_t size = 0;
};

constexpr Cell zero() { return {}; }
constexpr Cell blank(int w) { return {Kind::blank, 0, 0, w, 0}; }
constexpr Cell flag(uint32_t bit) { return {Kind::flag, bit, 0, 0, 0}; }
constexpr Cell u8(size_t at) { return {Kind::u8, 0, at, 0, 1}; }
constexpr Cell u16(size_t at) { return {Kind::u16, 0, at, 0, 2}; }
constexpr Cell real(size_t at) { return {Kind::real, 0, at, 0, 4}; }
// A 32-byte text field, written padded to 32 characters.
constexpr Cell text32(size_t at) { return {Kind::text, 0, at, 32, 32}; }

// Byte offsets within the analog and digital views; the cells apply them to r.bytes, so each
// counts from the start of the record.
#define A(field) offsetof(ChanRecordAnalog, field)
#define D(field) offsetof(ChanRecordDigital, field)

// One column in both layouts. A zero or blank cell on one side means that layout has no field
// there: it is written as filler and ignored on read.
struct Column {
  Cell analog;
  Cell digital;
};

// Columns 3 to 43 (CHANNEL and TYPE are handled before them).
const Column kColumns[kExportColumns - 2] = {
    {flag(DM_AF_ENABLE), flag(DM_DF_ENABLE)},
    {{Kind::tag, 0, 0, 15, 0}, {Kind::tag, 0, 0, 15, 0}},
    {{Kind::description, 0, 0, 32, 0}, {Kind::description, 0, 0, 32, 0}},
    {real(A(MaximumUnits)), zero()},
    {real(A(MinimumUnits)), zero()},
    {{Kind::units, 0, 0, 8, 0}, blank(8)},
    {flag(DM_AF_SCALING_ENABLE), zero()},
    {real(A(Gain)), zero()},
    {real(A(Offset)), zero()},
    {flag(DM_AF_EVENT_ENABLE), flag(DM_DF_EVENT_ENABLE)},
    {real(A(HighEventLimit)), flag(DM_DF_EVENT_STATE)},
    {real(A(LowEventLimit)), zero()},
    {flag(DM_AF_SIG_CHANGE_ENABLE), zero()},
    {real(A(SigChangeValue)), zero()},
    {flag(DM_AF_REFERENCE_ENABLE), zero()},
    {flag(DM_AF_LOW_ALARM_ENABLE), flag(DM_DF_ALARM_ENABLE)},
    {real(A(LowAlarmLimit)), flag(DM_DF_ALARM_STATE)},
    {u8(A(LowAlarmPriority)), u8(D(AlarmPriority))},
    {flag(DM_AF_LOW_WARNING_ENABLE), zero()},
    {real(A(LowWarningLimit)), zero()},
    {flag(DM_AF_LOW_ALARM_DEADBAND_ENABLE), zero()},
    {real(A(LowAlarmDeadband)), zero()},
    {flag(DM_AF_LOW_ALARM_DRIVE_COMMON), flag(DM_DF_ALARM_DRIVE_COMMON)},
    {text32(A(LowAlarmText)), text32(D(AlarmText))},
    {u16(A(LowAlarmDelay)), u16(D(AlarmDelay))},
    {flag(DM_AF_HIGH_ALARM_ENABLE), zero()},
    {real(A(HighAlarmLimit)), zero()},
    {u8(A(HighAlarmPriority)), zero()},
    {flag(DM_AF_HIGH_WARNING_ENABLE), zero()},
    {real(A(HighWarningLimit)), zero()},
    {flag(DM_AF_HIGH_ALARM_DEADBAND_ENABLE), zero()},
    {real(A(HighAlarmDeadband)), zero()},
    {flag(DM_AF_HIGH_ALARM_DRIVE_COMMON), zero()},
    {text32(A(HighAlarmText)), blank(32)},
    {u16(A(HighAlarmDelay)), zero()},
    {blank(32), text32(D(LowStateText))},
    {blank(32), text32(D(HighStateText))},
    {flag(DM_AF_ERROR_ALARM_ENABLE), flag(DM_DF_ERROR_ALARM_ENABLE)},
    {flag(DM_AF_ERROR_ALARM_DRIVE_COMMON), flag(DM_DF_ERROR_ALARM_DRIVE_COMMON)},
    {u8(A(ErrorAlarmPriority)), u8(D(ErrorAlarmPriority))},
    {u16(A(ErrorAlarmDelay)), u16(D(ErrorAlarmDelay))},
};

#undef A
#undef D

// AI, AO and CI records use the analog cells; every other type uses the digital ones.
bool analog_type(int type) { return type == DM_CHAN_AI || type == DM_CHAN_AO || type == DM_CHAN_CI; }

// Stops at the first zero byte or after size bytes, so a field that fills its whole size still
// ends in bounds.
std::string cstr(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Cuts to width, then fills with spaces: "TEMP" in 8 becomes "TEMP    ".
std::string padded(std::string text, int width) {
  if (static_cast<int>(text.size()) > width) text.resize(static_cast<size_t>(width));
  text.append(static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// Fixed-point in the width with the decimals, right-aligned, with the
// locale's decimal separator.
std::string format_real(float value, int width, int decimals, char decimal_point) {
  char buf[128];
  // Precision is held within 0..30. Example: 12.5 with width 8, 3 decimals and ',' gives "12.500",
  // then "12,500", then "  12,500".
  int precision = decimals < 0 ? 0 : decimals > 30 ? 30 : decimals;
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, precision);
  // A value to_chars cannot write comes out as an unpadded "0".
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
  for (char& c : s)
    if (c == '.') c = decimal_point;
  if (width > 0 && static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

// Removes spaces and tabs at both ends; a field of only blanks gives an empty text.
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The whole field as a decimal integer within low..high.
bool parse_integer(const std::string& field, long low, long high, long* value) {
  std::string t = trimmed(field);
  const char* p = t.c_str();
  const char* end = p + t.size();
  // from_chars refuses a leading '+', so it is stepped over. An empty text reads its terminating
  // zero here, not '+'.
  if (*p == '+') ++p;
  long v = 0;
  auto r = std::from_chars(p, end, v);
  // The whole trimmed text must be the number: " 7x" fails on r.ptr, and "" or a lone "+" fails on
  // p == end.
  if (r.ec != std::errc() || r.ptr != end || p == end || v < low || v > high) return false;
  *value = v;
  return true;
}

// The whole field as a finite real number a float can hold, written with
// `decimal_point`.
bool parse_real(const std::string& field, char decimal_point, float* value) {
  std::string t = trimmed(field);
  // The other separator does not belong in a number of this locale.
  if (decimal_point != '.' && t.find('.') != std::string::npos) return false;
  // from_chars reads only '.', so the program's separator becomes '.' before parsing.
  for (char& c : t)
    if (c == decimal_point) c = '.';
  const char* p = t.c_str();
  const char* end = p + t.size();
  if (*p == '+') ++p;
  double v = 0;
  // Plain and exponent forms are read: "1.5e3" gives 1500.
  auto r = std::from_chars(p, end, v, std::chars_format::fixed | std::chars_format::scientific);
  // A value beyond the float range, such as "1e39", is refused here rather than turning into
  // infinity on the cast below.
  if (r.ec != std::errc() || r.ptr != end || p == end || !std::isfinite(v) ||
      std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    return false;
  *value = static_cast<float>(v);
  return true;
}

// A field that is a number once its other decimal separator is read as the
// program's: a file written on a computer with the other separator.
bool number_with_other_decimal(const std::string& field, char decimal_point) {
  // Example: the program uses ',' and the field is "12.5". parse_real refuses it for its '.', but
  // "12,5" parses, so the caller can report the separator instead of "not a number".
  std::string t = trimmed(field);
  char other = other_decimal(decimal_point);
  if (t.find(other) == std::string::npos) return false;
  for (char& c : t)
    if (c == other) c = decimal_point;
  float v = 0;
  return parse_real(t, decimal_point, &v);
}

// Flag cells of both layouts read the flag word through r.a. Byte cells print as numbers, and
// memcpy reads fields at offsets that may not be aligned.
std::string write_cell(const Cell& cell, const ChanRecord& r, const ImportExportOptions& o, char dp) {
  switch (cell.kind) {
    case Kind::zero: return "0";
    case Kind::blank: return std::string(static_cast<size_t>(cell.width), ' ');
    case Kind::flag: return (r.a.Flags & cell.bit) ? "1" : "0";
    case Kind::u8: return std::to_string(r.bytes[cell.offset]);
    case Kind::u16: {
      uint16_t v;
      memcpy(&v, r.bytes + cell.offset, 2);
      return std::to_string(v);
    }
    case Kind::real: {
      float v;
      memcpy(&v, r.bytes + cell.offset, 4);
      return format_real(v, o.width, o.decimals, dp);
    }
    case Kind::text:
      return padded(cstr(reinterpret_cast<const char*>(r.bytes + cell.offset), cell.size), cell.width);
    case Kind::tag: return padded(dm_GetChanTag(&r), cell.width);
    case Kind::description: return padded(dm_GetChanDescription(&r), cell.width);
    case Kind::units: return padded(dm_GetChanUnits(&r), cell.width);
  }
  // Reached only for a kind outside the enum.
  return "0";
}

// Reads one field into the record; "" or why it was refused.
std::string read_cell(const Cell& cell, const char* name, const std::string& field, ChanRecord* r, char dp,
                      bool* other_decimal_seen) {
  // The column name and the trimmed field for a refusal, e.g. AL_PRIOR "300".
  auto quoted = [&] { return std::string(name) + " \"" + trimmed(field) + "\""; };
  switch (cell.kind) {
    case Kind::zero:
    case Kind::blank: return {};
    case Kind::flag: {
      long v = 0;
      // Only 0 or 1 is taken; "2" is refused rather than read as set.
      if (!parse_integer(field, 0, 1, &v)) return quoted() + " is not 0 or 1";
      if (v) r->a.Flags |= cell.bit;
      else r->a.Flags &= ~cell.bit;
      return {};
    }
    case Kind::u8: {
      long v = 0;
      if (!parse_integer(field, 0, 255, &v)) return quoted() + " is not a whole number from 0 to 255";
      r->bytes[cell.offset] = static_cast<uint8_t>(v);
      return {};
    }
    case Kind::u16: {
      long v = 0;
      if (!parse_integer(field, 0, 65535, &v)) return quoted() + " is not a whole number from 0 to 65535";
      auto u = static_cast<uint16_t>(v);
      memcpy(r->bytes + cell.offset, &u, 2);
      return {};
    }
    case Kind::real: {
      float v = 0;
      // The separator mismatch is told apart from other bad numbers; other_decimal_seen lets
      // import_channels refuse the whole file.
      if (!parse_real(field, dp, &v)) {
        if (number_with_other_decimal(field, dp)) {
          *other_decimal_seen = true;
          return quoted() + " is written with \"" + std::string(1, other_decimal(dp)) +
                 "\" where this computer's numbers have \"" + std::string(1, dp) + "\"";
        }
        return quoted() + " is not a number";
      }
      memcpy(r->bytes + cell.offset, &v, 4);
      return {};
    }
    default: break;
  }
  // Texts lose their trailing spaces; one longer than its field is refused
  // as the channel dialog refuses it.
  std::string t = field;
  // Removes the padding export adds. When the field is all spaces, npos + 1 wraps to 0 and the
  // text becomes empty; leading spaces stay.
  t.erase(t.find_last_not_of(' ') + 1);
  // The record field's size for text cells; the written width for tag, description and units.
  size_t size = cell.kind == Kind::text ? cell.size : static_cast<size_t>(cell.width);
  // The record holds bytes (UTF-8): a letter outside ASCII takes two or more.
  if (t.size() > size) return std::string(name) + " is longer than " + std::to_string(size) + " bytes";
  // A zero byte would cut the stored text short, so it is refused.
  if (t.find('\0') != std::string::npos) return std::string(name) + " holds a zero byte";
  switch (cell.kind) {
    case Kind::text: {
      char* dst = reinterpret_cast<char*>(r->bytes + cell.offset);
      // The field is cleared first so a shorter text leaves none of the old bytes behind.
      memset(dst, 0, cell.size);
      memcpy(dst, t.data(), t.size());
      break;
    }
    case Kind::tag: dm_SetChanTag(r, t.c_str()); break;
    case Kind::description: dm_SetChanDescription(r, t.c_str()); break;
    case Kind::units: dm_SetChanUnits(r, t.c_str()); break;
    default: break;
  }
  return {};
}

// The texts of a record that a line carries, with their column names.
std::vector<std::pair<const char*, std::string>> line_texts(const ChanRecord& r) {
  // Collects the texts of the layout the record's type selects; export_refusal searches them for
  // the separator and line ends before anything is written.
  bool analog = analog_type(r.a.Type);
  std::vector<std::pair<const char*, std::string>> texts;
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    const Cell& cell = analog ? kColumns[i].analog : kColumns[i].digital;
    const char* name = kExportColumnNames[i + 2];
    switch (cell.kind) {
      case Kind::text: texts.emplace_back(name, cstr(reinterpret_cast<const char*>(r.bytes + cell.offset), cell.size)); break;
      case Kind::tag: texts.emplace_back(name, dm_GetChanTag(&r)); break;
      case Kind::description: texts.emplace_back(name, dm_GetChanDescription(&r)); break;
      case Kind::units: texts.emplace_back(name, dm_GetChanUnits(&r)); break;
      default: break;
    }
  }
  return texts;
}

// Names invisible characters in messages: a tab separator shows as "Tab", "\n" as "LF".
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\t' ? std::string("Tab") : c == '\r' ? std::string("CR") : c == '\n' ? std::string("LF")
                           : std::string(1, c);
  return out;
}

// "CR LF", "LF", "CR" for a line end.
std::string line_end_name(const std::string& end) {
  // Any other end is named character by character, e.g. "\r" as "CR".
  if (end == "\r\n") return "CR LF";
  return printable(end);
}

// Loops over short writes and retries on EINTR. A write of zero bytes counts as failure with EIO,
// so the loop cannot spin.
int write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Each occurrence of the whole separator ends a field: "a;;b" with ";" gives "a", "", "b", and a
// line without it gives one field.
std::vector<std::string> split(const std::string& line, const std::string& separator) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t next = line.find(separator, at);
    if (next == std::string::npos) {
      fields.push_back(line.substr(at));
      return fields;
    }
    fields.push_back(line.substr(at, next - at));
    at = next + separator.size();
  }
}

}  // namespace

// The first field is the first two characters of the prefix and the channel number ("AI" and 21
// give "AI21"), the second the type number, then one cell per column in the type's layout.
std::string export_line(const ImportExportOptions& o, const std::string& prefix, int channel, const ChanRecord& r,
                        char decimal_point) {
  std::string sep = cstr(o.separator, sizeof o.separator);
  bool analog = analog_type(r.a.Type);
  std::string line = prefix.substr(0, 2) + std::to_string(channel);
  line += sep + std::to_string(r.a.Type);
  for (const Column& c : kColumns) line += sep + write_cell(analog ? c.analog : c.digital, r, o, decimal_point);
  return line;
}

// Checks run in order and the first failure is returned. A separator with '.', a digit or a sign
// is refused whatever the decimal separator, because these occur in numbers.
std::string separator_refusal(const ImportExportOptions& o, char decimal_point) {
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  if (sep.empty()) return "The separator is empty.";
  if (end.empty()) return "The line end is empty.";
  if (sep.find(' ') != std::string::npos)
    return "A space cannot separate the fields: texts are padded with spaces.";
  if (sep.find(decimal_point) != std::string::npos)
    return "The separator \"" + printable(sep) + "\" is the decimal separator of the numbers; choose another.";
  if (sep.find_first_of("0123456789+-.") != std::string::npos)
    return "The separator \"" + printable(sep) + "\" can occur in a number.";
  if (sep.find_first_of(end) != std::string::npos || sep.find_first_of("\r\n") != std::string::npos)
    return "The separator \"" + printable(sep) + "\" shares a character with the line end.";
  return {};
}

std::string export_refusal(const ImportExportOptions& o, int first, int last, const ChanRecord* records,
                           char decimal_point) {
  // Texts are checked only once the separator itself is acceptable.
  std::string why = separator_refusal(o, decimal_point);
  if (!why.empty()) return why;
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  for (int n = first; n <= last; ++n) {
    const ChanRecord& r = records[n - 1];
    // Records above DM_CHAN_CI are skipped here as export_channels skips them.
    if (r.a.Type > DM_CHAN_CI) continue;
    // A text holding the separator would split into extra fields on import, and one holding a line
    // end would split the line.
    for (const auto& [name, text] : line_texts(r)) {
      if (text.find(sep) != std::string::npos)
        return "Channel " + std::to_string(n) + ": " + name + " \"" + text + "\" holds the separator \"" +
               printable(sep) + "\"; choose another separator.";
      if (text.find_first_of("\r\n") != std::string::npos || text.find(end) != std::string::npos)
        return "Channel " + std::to_string(n) + ": " + name + " holds a line end character.";
    }
  }
  return {};
}

int export_channels(const ImportExportOptions& o, ExportMode mode, const std::string& prefix, int first, int last,
                    const ChanRecord* records, char decimal_point, std::string* why) {
  // Channels are numbered from 1; channel n is records[n - 1].
  if (last < first || first < 1) {
    if (why) *why = "No channels to export.";
    errno = EINVAL;
    return -1;
  }
  std::string refusal = export_refusal(o, first, last, records, decimal_point);
  if (!refusal.empty()) {
    if (why) *why = refusal;
    errno = EINVAL;
    return -1;
  }
  const std::string file = cstr(o.file, sizeof o.file);
  // A FIFO, device or folder under the name is refused: it would block or
  // take the lines somewhere else than a file.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link passes here; a missing file also passes and
  // is created below.
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (why) *why = file + " is not a regular file.";
    errno = EINVAL;
    return -1;
  }
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  std::string out;
  // Appends get no header, so the column names are not repeated in the middle of a file.
  if (mode == ExportMode::replace && o.header) {
    for (int i = 0; i < kExportColumns; ++i) out += (i ? sep : std::string()) + kExportColumnNames[i];
    out += end;
  }
  for (int n = first; n <= last; ++n) {
    const ChanRecord& r = records[n - 1];
    // A record of another type (5, 6: not used by the IMP) is left out.
    if (r.a.Type > DM_CHAN_CI) continue;
    out += export_line(o, prefix, n, r, decimal_point) + end;
  }
  // A new export replaces the file whole (a failed write leaves the old
  // one as it was); an append adds to a regular file.
  if (mode == ExportMode::replace) return dm_KeepFile(file.c_str(), out.data(), out.size());
  int fd = dm_OpenRegularFile(file.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return -1;
  int rc = write_all(fd, out);
  // The write's errno survives the close; a failing close counts only when the write succeeded.
  int saved = errno;
  if (::close(fd) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

namespace {

// The line must have exactly kExportColumns fields and a TYPE of 0 to DM_CHAN_CI. Cells are read
// into a copy that starts from the current record, so zero and blank cells keep what was there.
// The first refused cell ends the line, and *record changes only when every cell was taken.
std::string read_line(const std::string& line, const std::string& separator, ChanRecord* record,
                      char decimal_point, std::vector<int>* warnings, bool* other_decimal_seen) {
  std::vector<std::string> fields = split(line, separator);
  if (fields.size() != kExportColumns)
    return "it has " + std::to_string(fields.size()) + " fields, " + std::to_string(kExportColumns) + " expected";
  long type = 0;
  if (!parse_integer(fields[1], 0, DM_CHAN_CI, &type)) return "TYPE \"" + trimmed(fields[1]) + "\" is not 0 to 4";
  ChanRecord r = *record;
  r.a.Type = static_cast<uint8_t>(type);
  bool analog = analog_type(r.a.Type);
  for (size_t i = 0; i < kExportColumns - 2; ++i) {
    std::string why = read_cell(analog ? kColumns[i].analog : kColumns[i].digital, kExportColumnNames[i + 2],
                                fields[i + 2], &r, decimal_point, other_decimal_seen);
    if (!why.empty()) return why;
  }
  // The limits the channel dialog would not keep are switched off as it
  // switches them off.
  std::vector<int> switched_off = check_channel_limits(r);
  // check_channel_limits switches conflicting limits off in r; the ids of its warnings go to the
  // caller.
  if (warnings) *warnings = std::move(switched_off);
  *record = r;
  return {};
}

// A limit warning on one line, with what was switched off.
// The channel dialog's warning as one report line in the report's own
// words: what contradicts, then what was switched off ("Low Alarm Limit >=
// High Alarm Limit: both alarms switched off.").
std::string switched_off_text(int id) {
  std::string text = imp_string(id);
  text = text.substr(0, text.find('\n'));
  for (const char* lead : {"Warning - ", "Warning: "})
    if (text.rfind(lead, 0) == 0) text.erase(0, strlen(lead));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // Ids other than these four are reported as "the check".
  const char* off = id == IDS_WARN_EVENT_LIMITS   ? "event checking"
                    : id == IDS_WARN_ALARM_LIMITS ? "both alarms"
                    : id == IDS_WARN_HIGH_WARNING ? "the high warning"
                    : id == IDS_WARN_LOW_WARNING  ? "the low warning"
                                                  : "the check";
  return text + ": " + off + " switched off.";
}

// Count and word: plural(1, "line", "lines") gives "1 line".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// One line without the file-wide refusal: a separator mismatch comes back only as this line's
// refusal text.
std::string import_line(const std::string& line, const std::string& separator, ChanRecord* record,
                        char decimal_point, std::vector<int>* warnings) {
  bool other_decimal_seen = false;
  return read_line(line, separator, record, decimal_point, warnings, &other_decimal_seen);
}

// A line and its end must fit the read window: "\r\n" leaves 3071 bytes.
size_t longest_import_line(const std::string& line_end) { return kReadWindow - line_end.size(); }

// The first CR or LF decides: LF alone is "\n", CR followed by LF within the bytes is "\r\n", any
// other CR is "\r"; no CR or LF gives an empty text.
std::string detect_line_end(std::string_view bytes) {
  size_t at = bytes.find_first_of("\r\n");
  if (at == std::string_view::npos) return {};
  if (bytes[at] == '\n') return "\n";
  return at + 1 < bytes.size() && bytes[at + 1] == '\n' ? "\r\n" : "\r";
}

std::string import_report_text(const ImportReport& report, const std::string& file) {
  // Each list shows at most 15 entries, then how many more there are.
  constexpr size_t kShown = 15;
  // taken counts lines, so taken minus repeated gives channels: 10 taken with 2 repeated read "(8
  // channels, 2 repeated)".
  std::string text = "Import of " + file + ":\n" + plural(static_cast<size_t>(report.lines), "line", "lines") +
                     " read: " +
                     (report.headers ? std::to_string(report.headers) + " of column names, " : std::string()) +
                     std::to_string(report.taken) + " taken" +
                     (report.repeated.empty()
                          ? std::string()
                          : " (" +
                                plural(static_cast<size_t>(report.taken) - report.repeated.size(), "channel",
                                       "channels") +
                                ", " + std::to_string(report.repeated.size()) + " repeated)") +
                     ", " + std::to_string(report.skipped.size()) + " skipped.";
  if (!report.stopped.empty()) text += "\n\nThe import stopped: " + report.stopped;
  // The copy of the records was not written back, or held nothing new.
  if (report.taken == 0) text += "\n\nNothing was taken: the configuration is unchanged.";
  if (!report.adjusted.empty()) {
    text += "\n\nTaken with checks switched off, as the channel dialog does:";
    for (size_t i = 0; i < report.adjusted.size() && i < kShown; ++i) text += "\n" + report.adjusted[i];
    if (report.adjusted.size() > kShown)
      text += "\n... and " + std::to_string(report.adjusted.size() - kShown) + " more.";
  }
  if (!report.repeated.empty()) {
    text += "\n\n" + plural(report.repeated.size(), "line repeats a channel", "lines repeat a channel") +
            " read before; each replaced the earlier line:";
    for (size_t i = 0; i < report.repeated.size() && i < kShown; ++i) text += "\n" + report.repeated[i];
    if (report.repeated.size() > kShown)
      text += "\n... and " + std::to_string(report.repeated.size() - kShown) + " more.";
  }
  if (!report.skipped.empty()) {
    text += "\n\nSkipped:";
    for (size_t i = 0; i < report.skipped.size() && i < kShown; ++i) text += "\n" + report.skipped[i];
    if (report.skipped.size() > kShown) text += "\n... and " + std::to_string(report.skipped.size() - kShown) + " more.";
  }
  return text;
}

int import_channels(const ImportExportOptions& o, const std::string& prefix, int first, int last,
                    ChanRecord* records, char decimal_point, ImportReport* report) {
  // The report is optional; without one the reasons go to a local copy.
  ImportReport scratch;
  ImportReport& rep = report ? *report : scratch;
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  // An empty line end could not advance the reading.
  if (last < first || sep.empty() || end.empty() || sep == end || first < 1) {
    // A bad channel range is reported before the separator; the fixed text covers a refusal that
    // comes back empty.
    rep.stopped = last < first || first < 1 ? "No channels to import." : separator_refusal(o, decimal_point);
    if (rep.stopped.empty()) rep.stopped = "The separator is the line end.";
    errno = EINVAL;
    return -1;
  }
  std::string refusal = separator_refusal(o, decimal_point);
  if (!refusal.empty()) {
    rep.stopped = refusal;
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(cstr(o.file, sizeof o.file).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    rep.stopped = std::string("Cannot open the file: ") + strerror(saved) + ".";
    errno = saved;
    return -1;
  }
  struct stat st {};
  // The file size, used only for progress; 0 when fstat fails.
  long long total = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  // One window reused for every read; offset moves past each line, so each pass reads from the
  // start of the next line.
  std::vector<char> window(kReadWindow);
  off_t offset = 0;
  int rc = 0;
  // The lines are read into a copy: a refusal of the whole file or a
  // cancel leaves the records as they were.
  std::vector<ChanRecord> work(records + (first - 1), records + last);
  // The line each channel was last taken from (0: none yet).
  std::vector<int> taken_on_line(work.size(), 0);
  // Becomes false when the whole file is refused; the records are then left as they were.
  bool keep = true;
  bool first_line = true;
  // Drops what was taken, adjusted and repeated, since none of it will be kept; the skipped lines
  // stay in the report.
  auto refuse_file = [&](const std::string& why, int error) {
    rep.stopped = why;
    rep.taken = 0;
    rep.adjusted.clear();
    rep.repeated.clear();
    keep = false;
    errno = error;
    rc = -1;
  };
  std::string own = prefix.substr(0, 2);
  // rep.lines has already counted the current line, so the number given is that line's.
  auto skip = [&](const std::string& why) { rep.skipped.push_back("line " + std::to_string(rep.lines) + ": " + why); };
  for (;;) {
    ssize_t n = ::pread(fd, window.data(), window.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rep.stopped = std::string("Reading failed: ") + strerror(errno) + ".";
      rc = -1;
      break;
    }
    // End of file. Every line that had its line end has been used.
    if (n == 0) break;
    std::string_view bytes(window.data(), static_cast<size_t>(n));
    // A byte order mark that an editor put before the first line.
    if (offset == 0 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      offset = 3;
      continue;
    }
    // A file whose lines end otherwise would be read as garbled lines.
    if (first_line) {
      first_line = false;
      std::string found = detect_line_end(bytes);
      if (!found.empty() && found != end) {
        refuse_file("the file's lines end with " + line_end_name(found) + ", not with " + line_end_name(end) +
                        ": choose the line end " + line_end_name(found) + ".",
                    EINVAL);
        break;
      }
    }
    size_t at = bytes.find(end);
    // Either the line does not fit the window or the file ends without a line end. Reading stops,
    // but keep stays true, so lines already taken are still copied back.
    if (at == std::string_view::npos) {
      rep.stopped = "line " + std::to_string(rep.lines + 1) +
                    (static_cast<size_t>(n) == kReadWindow
                         ? " is longer than " + std::to_string(longest_import_line(end)) + " bytes before its line end " +
                               line_end_name(end) + " (" + std::to_string(kReadWindow) + " bytes with it)"
                         : " has no line end " + line_end_name(end)) +
                    "; the lines after it were not read.";
      errno = ENODATA;
      rc = -1;
      break;
    }
    std::string line(bytes.substr(0, at));
    offset += static_cast<off_t>(at + end.size());
    ++rep.lines;
    // Progress is reported every 1000 lines; a false return cancels and refuses the whole file.
    if (rep.progress && rep.lines % 1000 == 0 && !rep.progress(static_cast<long long>(offset), total)) {
      refuse_file("cancelled.", ECANCELED);
      break;
    }
    // Header lines are counted and skipped wherever they appear.
    if (line.size() >= 7 && strncasecmp(line.c_str(), "CHANNEL", 7) == 0) {
      ++rep.headers;
      continue;
    }
    // The prefix is what comes before the first digit, two characters at most.
    size_t digit = line.find_first_of("0123456789");
    if (digit == std::string::npos) {
      skip("no channel number");
      continue;
    }
    // Example with own "AI": "AI21" has prefix "AI" and passes; "DI21" differs and "A21" has a
    // prefix of length 1, so both are skipped.
    size_t prefix_length = std::min<size_t>(digit, 2);
    // The first field, up to the separator, names the line in messages.
    std::string reference = line.substr(0, std::min(line.find(sep), line.size()));
    if (line.compare(0, prefix_length, own) != 0 || prefix_length != own.size()) {
      skip("\"" + reference + "\" is not a channel of this device (prefix \"" + own + "\")");
      continue;
    }
    long number = 0;
    const char* from = line.c_str() + prefix_length;
    // from_chars stops at the separator. With channels 1 to 20, "AI21" is skipped as out of range.
    auto parsed = std::from_chars(from, line.c_str() + line.size(), number);
    if (parsed.ec != std::errc() || number < first || number > last) {
      skip("channel \"" + reference + "\" is not between " + std::to_string(first) + " and " + std::to_string(last));
      continue;
    }
    std::vector<int> warnings;
    bool other_decimal_seen = false;
    // Reads into the channel's slot of the copy; a later line for the same channel reads over it.
    std::string why = read_line(line, sep, &work[static_cast<size_t>(number - first)], decimal_point, &warnings,
                                &other_decimal_seen);
    if (other_decimal_seen) {
      // Said once for the file, not once per line.
      refuse_file(std::string("the file writes its numbers with \"") + other_decimal(decimal_point) +
                      "\" where this computer expects \"" + decimal_point + "\" (first on line " +
                      std::to_string(rep.lines) + ", " + reference + "). Export the file again with this " +
                      "computer's settings, or import it on one whose numbers use \"" +
                      other_decimal(decimal_point) + "\".",
                  EINVAL);
      break;
    }
    if (!why.empty()) {
      skip(reference + ": " + why);
      continue;
    }
    // Each limit the line's values made switch off is listed with the line and channel.
    for (int id : warnings)
      rep.adjusted.push_back("line " + std::to_string(rep.lines) + ": " + reference + ": " + switched_off_text(id));
    // The line that last filled this channel; a nonzero value means this line replaces it, and
    // both lines are counted as taken.
    int& taken_on = taken_on_line[static_cast<size_t>(number - first)];
    if (taken_on)
      rep.repeated.push_back("line " + std::to_string(rep.lines) + ": " + reference + " again, replacing line " +
                             std::to_string(taken_on));
    taken_on = rep.lines;
    ++rep.taken;
  }
  // A last call so the progress shown reaches the final offset.
  if (rep.progress && keep) rep.progress(static_cast<long long>(offset), total);
  // Stops for a read error, an over-long line or a missing line end still copy back what was taken
  // before them.
  if (keep) std::copy(work.begin(), work.end(), records + (first - 1));
  // errno of the import's own result is kept across the close.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace podconf
