#include "channel_exchange.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace podconf {

const char* const kExportColumnNames[kExportColumns] = {
    "CHANNEL", "TYPE",     "ENABLE",   "TAG",      "DESC",    "MAX",     "MIN",      "UNITS",   "SCALE",
    "SLOPE",   "OFFSET",   "EVENT",    "EV_HIGH",  "EV_LOW",  "SIGCHG",  "SIGVAL",   "REF",     "ALM_LO",
    "AL_VAL",  "AL_PRIOR", "AL_WARN",  "AL_WLIM",  "AL_HYST", "AL_HYVAL", "AL_DCOM", "AL_MSG",  "AL_DELAY",
    "ALM_HI",  "AH_VAL",   "AH_PRIOR", "AH_WARN",  "AH_WLIM", "AH_HYST", "AH_HYVAL", "AH_DCOM", "AH_MSG",
    "AH_DELAY", "LO_DESC", "HI_DESC",  "AL_ERR",   "AE_DCOM", "AE_PRIOR", "AE_DELAY"};

namespace {

constexpr size_t kReadWindow = 3073;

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

struct Cell {
  Kind kind = Kind::zero;
  uint32_t bit = 0;
  size_t offset = 0;
  int width = 0;
  size_t size = 0;
};

constexpr Cell zero() { return {}; }
constexpr Cell blank(int w) { return {Kind::blank, 0, 0, w, 0}; }
constexpr Cell flag(uint32_t bit) { return {Kind::flag, bit, 0, 0, 0}; }
constexpr Cell u8(size_t at) { return {Kind::u8, 0, at, 0, 1}; }
constexpr Cell u16(size_t at) { return {Kind::u16, 0, at, 0, 2}; }
constexpr Cell real(size_t at) { return {Kind::real, 0, at, 0, 4}; }
constexpr Cell text32(size_t at) { return {Kind::text, 0, at, 32, 32}; }

#define A(field) offsetof(ChanRecordAnalog, field)
#define D(field) offsetof(ChanRecordDigital, field)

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

bool analog_type(int type) { return type == DM_CHAN_AI || type == DM_CHAN_AO || type == DM_CHAN_CI; }

std::string cstr(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string padded(std::string text, int width) {
  if (static_cast<int>(text.size()) > width) text.resize(static_cast<size_t>(width));
  text.append(static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

// Fixed-point in the width with the decimals, right-aligned, with the
// locale's decimal separator.
std::string format_real(float value, int width, int decimals, char decimal_point) {
  char buf[128];
  int precision = decimals < 0 ? 0 : decimals > 30 ? 30 : decimals;
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, precision);
  std::string s = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
  for (char& c : s)
    if (c == '.') c = decimal_point;
  if (width > 0 && static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

long parse_integer(const std::string& field) {
  std::string t = trimmed(field);
  const char* p = t.c_str();
  if (*p == '+') ++p;
  long v = 0;
  std::from_chars(p, t.c_str() + t.size(), v);
  return v;
}

float parse_real(const std::string& field, char decimal_point) {
  std::string t = trimmed(field);
  for (char& c : t)
    if (c == decimal_point) c = '.';
  const char* p = t.c_str();
  if (*p == '+') ++p;
  double v = 0;
  std::from_chars(p, t.c_str() + t.size(), v);
  return static_cast<float>(v);
}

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
  return "0";
}

void read_cell(const Cell& cell, const std::string& field, ChanRecord* r, char dp) {
  switch (cell.kind) {
    case Kind::zero:
    case Kind::blank: return;
    case Kind::flag:
      if (parse_integer(field) & 1) r->a.Flags |= cell.bit;
      else r->a.Flags &= ~cell.bit;
      return;
    case Kind::u8: r->bytes[cell.offset] = static_cast<uint8_t>(parse_integer(field)); return;
    case Kind::u16: {
      auto v = static_cast<uint16_t>(parse_integer(field));
      memcpy(r->bytes + cell.offset, &v, 2);
      return;
    }
    case Kind::real: {
      float v = parse_real(field, dp);
      memcpy(r->bytes + cell.offset, &v, 4);
      return;
    }
    default: break;
  }
  // Texts lose their trailing spaces and are cut to their field.
  std::string t = field;
  t.erase(t.find_last_not_of(' ') + 1);
  switch (cell.kind) {
    case Kind::text: {
      char* dst = reinterpret_cast<char*>(r->bytes + cell.offset);
      memset(dst, 0, cell.size);
      memcpy(dst, t.data(), std::min(t.size(), cell.size));
      return;
    }
    case Kind::tag: dm_SetChanTag(r, t.c_str()); return;
    case Kind::description: dm_SetChanDescription(r, t.c_str()); return;
    case Kind::units: dm_SetChanUnits(r, t.c_str()); return;
    default: return;
  }
}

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

std::string export_line(const ImportExportOptions& o, const std::string& prefix, int channel, const ChanRecord& r,
                        char decimal_point) {
  std::string sep = cstr(o.separator, sizeof o.separator);
  bool analog = analog_type(r.a.Type);
  std::string line = prefix.substr(0, 2) + std::to_string(channel);
  line += sep + std::to_string(r.a.Type);
  for (const Column& c : kColumns) line += sep + write_cell(analog ? c.analog : c.digital, r, o, decimal_point);
  return line;
}

int export_channels(const ImportExportOptions& o, ExportMode mode, const std::string& prefix, int first, int last,
                    const ChanRecord* records, char decimal_point) {
  if (last < first || first < 1) {
    errno = EINVAL;
    return -1;
  }
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == ExportMode::replace ? O_TRUNC : O_APPEND);
  int fd = ::open(cstr(o.file, sizeof o.file).c_str(), flags, 0666);
  if (fd < 0) return -1;
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  std::string out;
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
  int rc = write_all(fd, out);
  int saved = errno;
  if (::close(fd) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

bool import_line(const std::string& line, const std::string& separator, ChanRecord* r, char decimal_point) {
  std::vector<std::string> fields = split(line, separator);
  if (fields.size() < 2) return false;
  long type = parse_integer(fields[1]);
  if (type < 0 || type > DM_CHAN_CI) return false;
  r->a.Type = static_cast<uint8_t>(type);
  bool analog = analog_type(r->a.Type);
  // Fields missing at the end of a short line leave their values as they are.
  for (size_t i = 0; i < kExportColumns - 2 && i + 2 < fields.size(); ++i)
    read_cell(analog ? kColumns[i].analog : kColumns[i].digital, fields[i + 2], r, decimal_point);
  return true;
}

int import_channels(const ImportExportOptions& o, const std::string& prefix, int first, int last,
                    ChanRecord* records, char decimal_point) {
  std::string sep = cstr(o.separator, sizeof o.separator);
  std::string end = cstr(o.line_end, sizeof o.line_end);
  // An empty line end could not advance the reading.
  if (last < first || sep.empty() || end.empty() || sep == end || first < 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::open(cstr(o.file, sizeof o.file).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> window(kReadWindow);
  off_t offset = 0;
  int rc = 0;
  for (;;) {
    ssize_t n = ::pread(fd, window.data(), window.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    std::string_view bytes(window.data(), static_cast<size_t>(n));
    size_t at = bytes.find(end);
    if (at == std::string_view::npos) {
      errno = ENODATA;
      rc = -1;
      break;
    }
    std::string line(bytes.substr(0, at));
    offset += static_cast<off_t>(at + end.size());
    if (line.size() >= 7 && strncasecmp(line.c_str(), "CHANNEL", 7) == 0) continue;
    size_t digit = line.find_first_of("0123456789");
    if (digit == std::string::npos) continue;
    size_t prefix_length = std::min<size_t>(digit, 2);
    if (line.compare(0, prefix_length, prefix.substr(0, 2)) != 0 || prefix_length != std::min<size_t>(prefix.size(), 2))
      continue;
    long number = 0;
    const char* from = line.c_str() + prefix_length;
    auto parsed = std::from_chars(from, line.c_str() + line.size(), number);
    if (parsed.ec != std::errc() || number < first || number > last) continue;
    import_line(line, sep, &records[number - 1], decimal_point);
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace podconf
