/*
 * Builds printable reports of a device's configuration as lists of text lines. Each report starts
 * with a heading that holds the print name, the server and the local print time. The full report
 * adds the device settings and a table of the fitted modules. Both reports then give one line per
 * channel, plus a line of its texts when any text is set. The private heading() and channels()
 * helpers append to a shared output vector, which channel_report() and full_report() build up in
 * order. paginate_report() splits any such list into pages of kReportLinesPerPage lines, repeating
 * a heading and adding a page number.
 */
#include "config_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "imp/chan_hw.h"
#include "imp/channel_mode.h"
#include "imp/module_type.h"
#include "imp/transport.h"
#include "text_columns.h"

namespace podconf {

namespace {

// The record's text fields need not end in a NUL, so strnlen stops at the field's size. A full
// 32-byte field yields all 32 bytes.
std::string cstr(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than the buffer is cut to 1023 bytes by vsnprintf. The result always stays
// NUL-terminated.
std::string format(const char* fmt, ...) {
  char buf[1024];  // a 200-character line of UTF-8 texts takes more bytes
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

std::string rule(char c = '-') { return std::string(kReportColumns, c); }

const char* type_name(int type) {
  static const char* const names[] = {"AI", "DI", "AO", "DO", "CI"};
  return type >= 0 && type <= 4 ? names[type] : "??";
}

const char* yes_no(bool b) { return b ? "Yes" : "No"; }

// The prefix comes from the first range only and is at most 2 bytes, since the field need not be
// NUL-terminated.
std::string prefix_of(const ksp::DevCapRecord& d) { return cstr(d.ranges[0].prefix, 2); }

void heading(const ReportDevice& d, const char* title, std::vector<std::string>& out) {
  // localtime_r fills a caller-owned tm, so no static buffer is shared with other callers. An
  // empty server name prints as ".".
  time_t now = time(nullptr);
  char when[64];
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm_now);
  out.push_back(format("%s  -  %s (%s, device %d)  -  server %s  -  printed %s", title,
                       cstr(d.devcap.print_name, sizeof d.devcap.print_name).c_str(),
                       cstr(d.devcap.device_name, sizeof d.devcap.device_name).c_str(), d.devcap.device_number,
                       d.server.empty() ? "." : d.server.c_str(), when));
  out.push_back(rule('='));
}

std::string channel_columns() {
  return format("%-7s %-2s %-3s %-15s %-32s %-8s %11s %11s %-3s %11s %11s  %-24s %-24s %-3s %-5s", "CHANNEL", "TY",
                "EN", "TAG", "DESCRIPTION", "UNITS", "MINIMUM", "MAXIMUM", "SCL", "GAIN", "OFFSET",
                "LOW ALARM (PRI) / ALARM", "HIGH ALARM (PRI)", "EVT", "MODE");
}

// The heading of the texts' line below a channel's line.
std::string text_columns() { return format("%-7s %s", "", "TEXTS (analog: low and high alarm; digital: low and high state, alarm)"); }

// A real in the report's form (printed under the C numeric locale the
// program keeps), with `decimal` as its separator.
std::string real(const char* spec, float value, char decimal) {
  // The value is printed with '.' and then every '.' becomes `decimal`. For example, 1.5 with ','
  // under "%11.3f" gives "      1,500".
  std::string s = format(spec, static_cast<double>(value));
  for (char& c : s)
    if (c == '.') c = decimal;
  return s;
}

std::string limit_text(bool on, float value, int priority, char decimal) {
  // When on, the limit and priority are printed, e.g. 12.5 and 10 give "     12.500 ( 10)", 17
  // characters, which fit the 24-wide column. When off, only "-" is printed.
  return on ? real("%11.3f", value, decimal) + format(" (%3d)", priority) : std::string("-");
}

// A channel's texts, each whole (a field holds at most 32 bytes, so at most
// 32 characters): the line below its channel's line, or none when every
// text is empty.
std::string texts_line(const ChanRecord& r) {
  struct Field {
    const char* name;
    std::string text;
  };
  std::vector<Field> fields;
  // A digital record has three texts (low state, high state, alarm) and an analog one has two. The
  // field names are chosen to match.
  if (dm_ChanIsDigital(r))
    fields = {{"LOW STATE", cstr(r.d.LowStateText, 32)},
              {"HIGH STATE", cstr(r.d.HighStateText, 32)},
              {"ALARM TEXT", cstr(r.d.AlarmText, 32)}};
  else
    fields = {{"LOW ALARM TEXT", cstr(r.a.LowAlarmText, 32)}, {"HIGH ALARM TEXT", cstr(r.a.HighAlarmText, 32)}};
  bool any = false;
  for (const Field& f : fields) any = any || !f.text.empty();
  // No texts line is written when every text is empty, so channels without texts take one line.
  if (!any) return {};
  // Each field in a column of its own 32 characters wide, so the texts of
  // the channels below one another line up.
  std::string line(8, ' ');
  for (size_t i = 0; i < fields.size(); ++i) {
    // Each name gets a 17-wide label. Every text but the last is padded to 32 columns, and the
    // last is left unpadded so the line has no trailing spaces.
    line += format("%-17s", (std::string(fields[i].name) + ":").c_str());
    line += i + 1 < fields.size() ? fit_column(fields[i].text, 32) + "  " : fields[i].text;
  }
  return line;
}

std::string channel_line(const std::string& prefix, int n, const ChanRecord& r, char decimal) {
  std::string tag = dm_GetChanTag(&r);
  std::string description = dm_GetChanDescription(&r);
  std::string line;
  if (dm_ChanIsDigital(r)) {
    const ChanRecordDigital& d = r.d;
    std::string alarm = (d.Flags & DM_DF_ALARM_ENABLE)
                            ? format("on %s (%3d)", (d.Flags & DM_DF_ALARM_STATE) ? "HIGH" : "LOW", d.AlarmPriority)
                            : std::string("-");
    // The units, minimum, maximum, scaling, gain and offset columns are filled with blanks of
    // their widths so the digital line stays aligned with analog lines. The alarm column reads
    // e.g. "on HIGH (  5)".
    line = format("%-7s %-2s %-3s %s %s %-8s %11s %11s %-3s %11s %11s  %s %s %-3s %5d",
                  (prefix + std::to_string(n)).c_str(), type_name(d.Type), yes_no(d.Flags & DM_DF_ENABLE),
                  fit_column(tag, 15).c_str(), fit_column(description, 32).c_str(), "", "", "", "", "", "",
                  fit_column(alarm, 24).c_str(), fit_column("", 24).c_str(), yes_no(d.Flags & DM_DF_EVENT_ENABLE),
                  imp_mode_code(imp_digital_hw(&r)->DigitalMode));
  } else {
    const ChanRecordAnalog& a = r.a;
    // The tag, description, units and limit texts are fitted to fixed widths with fit_column. The
    // format's %s then keeps the column positions of channel_columns().
    line = format(
        "%-7s %-2s %-3s %s %s %s %s %s %-3s %s %s  %s %s %-3s %5d",
        (prefix + std::to_string(n)).c_str(), type_name(a.Type), yes_no(a.Flags & DM_AF_ENABLE),
        fit_column(tag, 15).c_str(), fit_column(description, 32).c_str(), fit_column(dm_GetChanUnits(&r), 8).c_str(),
        real("%11.3f", a.MinimumUnits, decimal).c_str(), real("%11.3f", a.MaximumUnits, decimal).c_str(),
        yes_no(a.Flags & DM_AF_SCALING_ENABLE), real("%11.6g", a.Gain, decimal).c_str(),
        real("%11.6g", a.Offset, decimal).c_str(),
        fit_column(limit_text(a.Flags & DM_AF_LOW_ALARM_ENABLE, a.LowAlarmLimit, a.LowAlarmPriority, decimal), 24)
            .c_str(),
        fit_column(limit_text(a.Flags & DM_AF_HIGH_ALARM_ENABLE, a.HighAlarmLimit, a.HighAlarmPriority, decimal), 24)
            .c_str(),
        yes_no(a.Flags & DM_AF_EVENT_ENABLE), imp_mode_code(imp_analogue_hw(&r)->Mode));
  }
  // The columns end before the page's 200th character; a number printed
  // wider than its column (a huge gain) is the only thing cut, never a text.
  return cut_to_characters(line, kReportColumns);
}

void channels(const ReportDevice& d, int first, int last, std::vector<std::string>& out) {
  // The count is capped by report_channel_count(). A request with first or last at 0 or below
  // means all channels. Otherwise the range is clamped, e.g. 5..2000 with a count of 1000 becomes
  // 5..1000.
  int count = report_channel_count(d.devcap);
  if (first <= 0 || last <= 0) first = 1, last = count;  // all, or the selection (there is none)
  first = std::max(first, 1);
  last = std::min(last, count);
  out.push_back(format("CHANNELS %d TO %d", first, last));
  out.push_back(channel_columns());
  out.push_back(text_columns());
  out.push_back(rule());
  std::string prefix = prefix_of(d.devcap);
  // With no records the section still gets its title and column heading, but no channel lines.
  // Channel n reads record n-1.
  for (int n = first; n <= last && d.records; ++n) {
    const ChanRecord& r = d.records[n - 1];
    out.push_back(channel_line(prefix, n, r, d.decimal));
    if (std::string texts = texts_line(r); !texts.empty()) out.push_back(texts);
  }
}

}  // namespace

// The channel count is the first range's count, capped at 1000.
int report_channel_count(const ksp::DevCapRecord& devcap) { return std::min<int>(devcap.ranges[0].count, 1000); }

std::vector<std::string> channel_report(const ReportDevice& d, int first, int last) {
  std::vector<std::string> out;
  heading(d, "IMP CHANNEL CONFIGURATION", out);
  channels(d, first, last, out);
  return out;
}

std::vector<std::string> full_report(const ReportDevice& d) {
  std::vector<std::string> out;
  heading(d, "IMP DEVICE CONFIGURATION", out);
  if (d.settings) {
    const ImpDeviceSettings& s = *d.settings;
    static const char* const interfaces[] = {"3595 4U USB Interface", "3595 4A/4B/4C PC SNet Card",
                                             "3595 9A/9B/9D Ethernet Interface"};
    // An interface type outside 0..2 prints as "unknown". The serial and host lines below appear
    // only for their own interface type.
    const char* interface = s.InterfaceType >= 0 && s.InterfaceType <= 2 ? interfaces[s.InterfaceType] : "unknown";
    out.push_back("DEVICE SETTINGS");
    out.push_back(rule());
    out.push_back(format("Interface            : %s", interface));
    if (s.InterfaceType == IMP_INTERFACE_USB)
      out.push_back(format("Serial port          : %s    Interface ID : %s    Check ID at start : %s",
                           cstr(s.PortName, sizeof s.PortName).c_str(), cstr(s.InterfaceId, 9).c_str(),
                           yes_no(s.CheckInterfaceId)));
    if (s.InterfaceType == IMP_INTERFACE_ETHERNET)
      out.push_back(format("Host                 : %s", cstr(s.HostName, sizeof s.HostName).c_str()));
    // The S-Net as the advanced form names it: 1 to 4 (stored 0 to 3).
    out.push_back(format("S-Net                : %d", s.SnetNumber + 1));
    out.push_back(format("Fast scan rate       : %d ms    Slow scan rate : %d ms    Loop resistance scan rate : %d ms",
                         s.FastScanRate, s.SlowScanRate, s.LoopResistanceScanRate));
    out.push_back(format("Temperature units    : %s    Integration time index : %d    Continuous scanning : %s",
                         s.TemperatureUnits ? "Fahrenheit" : "Centigrade", s.IntegrationTime,
                         yes_no(s.ContinuousScanning)));
    out.push_back(format("Auto enable          : %s    Save outputs : %s    Save by tag : %s    Save rate : %u ms",
                         yes_no(d.auto_enable), yes_no(d.save_outputs), yes_no(d.save_by_tag), d.save_rate));
    out.push_back("");
    out.push_back("MODULES");
    out.push_back(rule());
    out.push_back(format("%-8s %-10s %-15s %-6s %-22s %-12s %-8s", "ADDRESS", "MODULE", "TYPE", "LIST", "CHANNELS",
                         "INTERVAL", "TC CHECK"));
    std::string prefix = prefix_of(d.devcap);
    // Each address holds IMP_CHANNELS_PER_ADDRESS channels, so the address count follows from the
    // capped channel count. Address a uses ModuleWord[a-1] and ContinuousInterval[a-1].
    int addresses = report_channel_count(d.devcap) / IMP_CHANNELS_PER_ADDRESS;
    for (int a = 1; a <= addresses; ++a) {
      uint32_t word = s.ModuleWord[a - 1];
      const ImpModuleType& type = imp_module_type(imp_module_word_code(word));
      // An address whose module code maps to a type with an empty model name has no module and
      // gets no row.
      if (!type.model[0]) continue;
      static const char* const classes[] = {"ANALOG INPUT", "DIGITAL INPUT", "ANALOG OUTPUT"};
      // Address 3 starts at channel 2 * IMP_CHANNELS_PER_ADDRESS + 1. The range printed ends at
      // that start plus the type's channel count minus one.
      int first = (a - 1) * IMP_CHANNELS_PER_ADDRESS + 1;
      // The temporaries from the inner format() calls live until the end of this full expression,
      // so their c_str() pointers stay valid for the call. A class above 2 prints blank, and an
      // interval of 0 prints "-".
      out.push_back(format("%02d       %-10s %-15s %-6s %-22s %-12s %-8s", a, type.model,
                           type.module_class <= 2 ? classes[type.module_class] : "", (word & IMP_MODULE_FAST) ? "FAST" : "SLOW",
                           format("%s%d - %d", prefix.c_str(), first, first + type.channels - 1).c_str(),
                           s.ContinuousInterval[a - 1] ? format("%u ms", s.ContinuousInterval[a - 1]).c_str() : "-",
                           yes_no(word & IMP_MODULE_TC_CHECK)));
    }
    out.push_back("");
  }
  // Every channel is listed whether or not settings were given, since 0, 0 selects all.
  channels(d, 0, 0, out);
  return out;
}

std::vector<std::vector<std::string>> paginate_report(const std::vector<std::string>& lines,
                                                      const std::string& heading) {
  std::vector<std::vector<std::string>> pages;
  size_t at = 0;
  // The do-while always yields at least one page, so an empty list still gets a page holding only
  // its number.
  do {
    // Every page keeps two lines for the blank and the page number; pages
    // after the first repeat the heading.
    std::vector<std::string> page;
    size_t room = kReportLinesPerPage - 2;
    if (!pages.empty()) {
      page.push_back(heading);
      page.push_back("");
      room -= 2;
    }
    // The range [at, end) takes as many lines as fit, and `at` moves on to the first line not yet
    // placed.
    size_t end = std::min(lines.size(), at + room);
    page.insert(page.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    pages.push_back(std::move(page));
  } while (at < lines.size());
  for (size_t p = 0; p < pages.size(); ++p) {
    pages[p].push_back("");
    // The "Page p of n" text is right-aligned in a field kReportColumns/2+4 wide. Its end
    // therefore sits just past the middle of the page, which centres it roughly.
    pages[p].push_back(format("%*s", kReportColumns / 2 + 4, format("Page %zu of %zu", p + 1, pages.size()).c_str()));
  }
  return pages;
}

}  // namespace podconf
