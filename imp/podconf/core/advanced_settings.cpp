/*
 * Moves the advanced settings between the document and the texts and choices of its dialog
 * controls, and formats the conversion-law list. fill_controls reads the document into
 * AdvancedControls. commit_controls first runs read_controls and writes the document only when
 * every edit passes. Numbers for display are printed under the C numeric locale and then given the
 * separator from user_number_format.
 */
#include "advanced_settings.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "period.h"

namespace podconf {

// Rows follow PeriodField order (fast, slow, loop, save rate) and columns are minutes, seconds and
// milliseconds, so read_controls can name the edit that failed.
const int kPeriodEditIds[4][3] = {{IDC_FAST_MIN, IDC_FAST_SEC, IDC_FAST_MS},
                                  {IDC_SLOW_MIN, IDC_SLOW_SEC, IDC_SLOW_MS},
                                  {IDC_LOOP_MIN, IDC_LOOP_SEC, IDC_LOOP_MS},
                                  {IDC_SAVE_MIN, IDC_SAVE_SEC, IDC_SAVE_MS}};

namespace {

// The platform's integer check: optional sign and spaces around digits.
bool parse_integer(const std::string& text, long* out) {
  // Only plain spaces are skipped, so a tab fails the text. Example: " -42 " gives -42, while "+"
  // and "4 2" fail.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  size_t digits = 0;
  long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Stopping once v passes 10^8 keeps v*10+9 well inside long, so texts longer than about ten
    // digits fail instead of overflowing.
    if (v > 100000000) return false;
    v = v * 10 + (text[i++] - '0');
    ++digits;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (digits == 0 || i != text.size()) return false;
  *out = negative ? -v : v;
  return true;
}

std::string text_of(long v) { return std::to_string(v); }

void show_period(std::string (&edits)[3], int64_t ms) {
  PeriodEntry e = period_shown(ms);
  edits[0] = text_of(e.minutes);
  edits[1] = text_of(e.seconds);
  edits[2] = text_of(e.milliseconds);
}

}  // namespace

bool read_controls(const AdvancedControls& c, AdvancedValues* values, Message* failure, int* failing_id) {
  // Each column has its own upper limit, one set for the scan periods and one for the save rate;
  // every part must also be at least 0.
  static const long scan_max[3] = {99999, 255, 65535};
  static const long save_max[3] = {35000, 59, 999};
  for (int p = 0; p < 4; ++p) {
    int parts[3];
    for (int k = 0; k < 3; ++k) {
      long v = 0;
      *failing_id = kPeriodEditIds[p][k];
      failure->icon = MessageIcon::warning;
      if (!parse_integer(c.period[p][k], &v)) {
        failure->text = imp_string(IDS_ENTER_INTEGER);
        return false;
      }
      long max = p == kSaveRate ? save_max[k] : scan_max[k];
      if (v < 0 || v > max) {
        failure->text = fill_message(imp_string(IDS_ENTER_RANGE), {"0", text_of(max)});
        return false;
      }
      parts[k] = static_cast<int>(v);
    }
    values->period[p] = PeriodEntry{parts[0], parts[1], parts[2]};
  }
  *failing_id = 0;
  return true;
}

AdvancedControls fill_controls(CImpDoc& doc) {
  ImpDeviceSettings& s = doc.settings;
  AdvancedControls c;
  c.auto_enable = doc.auto_enable != 0;
  // These defaults are written into the document itself. Example: fast 500, slow 0 and loop 0 make
  // slow 500, and then loop takes that 500; loop copies slow only after slow has been corrected.
  if (s.SlowScanRate == 0) s.SlowScanRate = s.FastScanRate;
  if (s.LoopResistanceScanRate == 0) s.LoopResistanceScanRate = s.SlowScanRate;
  show_period(c.period[kFast], s.FastScanRate);
  show_period(c.period[kSlow], s.SlowScanRate);
  show_period(c.period[kLoop], s.LoopResistanceScanRate);
  c.temperature = s.TemperatureUnits;
  c.integration = s.IntegrationTime;
  c.save_outputs = doc.save_outputs != 0;
  c.save_by_tag = doc.save_by_tag != 0;
  show_period(c.period[kSaveRate], doc.save_rate);
  c.continuous = s.ContinuousScanning != 0;
  c.interface_type = s.InterfaceType;
  doc.interface_choice = s.InterfaceType;
  // strnlen bounds the copy because the fixed array may be full with no terminator.
  doc.selected_port.assign(s.PortName, strnlen(s.PortName, sizeof s.PortName));
  c.port = doc.selected_port;
  c.host.assign(s.HostName, strnlen(s.HostName, sizeof s.HostName));
  c.snet = s.SnetNumber;
  return c;
}

bool commit_controls(const AdvancedControls& c, CImpDoc& doc, Message* failure, int* failing_id) {
  AdvancedValues v;
  // Because the checks run first, a failed edit leaves the document untouched.
  if (!read_controls(c, &v, failure, failing_id)) return false;
  ImpDeviceSettings& s = doc.settings;
  doc.auto_enable = c.auto_enable ? 1 : 0;
  auto fast = static_cast<int32_t>(period_entered(v.period[kFast]));
  auto slow = static_cast<int32_t>(period_entered(v.period[kSlow]));
  auto loop = static_cast<int32_t>(period_entered(v.period[kLoop]));
  // The three periods are corrected together, so the stored values can differ from what was
  // entered.
  correct_scan_periods(&fast, &slow, &loop);
  s.FastScanRate = fast;
  s.SlowScanRate = slow;
  s.LoopResistanceScanRate = loop;
  s.TemperatureUnits = static_cast<uint8_t>(c.temperature);
  s.IntegrationTime = static_cast<uint8_t>(c.integration);
  doc.save_outputs = c.save_outputs ? 1 : 0;
  doc.save_by_tag = c.save_by_tag ? 1 : 0;
  doc.save_rate = static_cast<uint32_t>(period_entered(v.period[kSaveRate]));
  s.InterfaceType = c.interface_type;
  // An empty port choice keeps the stored name. Otherwise the array is zeroed and at most its size
  // minus one bytes are copied, so a terminator remains.
  if (!c.port.empty()) {
    memset(s.PortName, 0, sizeof s.PortName);
    memcpy(s.PortName, c.port.data(), std::min(c.port.size(), sizeof s.PortName - 1));
  }
  // HostName holds 15 bytes and its terminator: a longer host is cut on a
  // character boundary.
  std::string host = cut_text(c.host, sizeof s.HostName - 1);
  memset(s.HostName, 0, sizeof s.HostName);
  memcpy(s.HostName, host.data(), host.size());
  s.SnetNumber = c.snet;
  s.ContinuousScanning = c.continuous ? 1 : 0;
  return true;
}

namespace {

// True when the bytes are well-formed UTF-8.
bool is_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte decides the length: below 0x80 one byte, C2..DF two, E0..EF three, F0..F4
    // four; any other lead byte is rejected.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4 : 0;
    // The check fails when a sequence runs past the end or a following byte is not of the form
    // 10xxxxxx.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string cut_text(const std::string& text, size_t size) {
  if (text.size() <= size) return text;
  size_t n = size;
  // text[n] is the first byte dropped. While it is a continuation byte, its character began before
  // the cut, so n moves back to that character's lead byte. Example: bytes 61 C3 A9 with size 2
  // give just "a".
  if (is_utf8(text))
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

NumberFormat user_number_format() {
  NumberFormat format;
  // The process keeps the C numeric locale; the user's separator comes
  // from the environment's locale without switching to it.
  if (locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr))) {
    const char* radix = nl_langinfo_l(RADIXCHAR, user);
    // Only a one-byte separator is taken; an empty or multibyte one leaves '.'.
    if (radix && radix[0] && !radix[1]) format.decimal = radix[0];
    freelocale(user);
  }
  return format;
}

namespace {

// snprintf under the C numeric locale, then the separator of `format`.
std::string formatted(const char* spec, int decimals, float value, char decimal) {
  char buf[64];
  snprintf(buf, sizeof buf, spec, decimals, static_cast<double>(value));
  std::string s = buf;
  for (char& c : s)
    if (c == '.') c = decimal;
  return s;
}

}  // namespace

std::string coefficient_short_text(double value, const NumberFormat& format) {
  float f = static_cast<float>(value);
  std::string fixed = formatted("%-8.*f", 5, f, format.decimal);
  // Five decimals are tried first, left-justified to 8. Example: 1.5 gives "1.50000 ", but 123.45
  // gives "123.45000", which is nine characters, so exponent form is tried.
  if (fixed.size() <= 8) {
    // Dropping the zero and adding a space keeps the width, so "0.50000 " becomes ".50000  ".
    // Negative values start with '-' and keep their zero.
    if (!format.leading_zero && std::fabs(f) < 1.0f && fixed.size() > 1 && fixed[0] == '0' &&
        fixed[1] == format.decimal)
      fixed = fixed.substr(1) + " ";
    return fixed;
  }
  std::string exp;
  // Decimals go down from 5 until the text fits in 8 characters; 123.45 fits at 2 as "1.23E+02".
  // If none fits, the 0-decimal text is returned.
  for (int decimals = 5; decimals >= 0; --decimals) {
    exp = formatted("%-8.*E", decimals, f, format.decimal);
    if (exp.size() <= 8) break;
  }
  return exp;
}

std::string law_line(const ConversionLaw& law, const NumberFormat& format) {
  char name[8] = {0};
  // At most 4 name bytes go into the zeroed 8-byte buffer, so the name stays terminated.
  memcpy(name, law.name, strnlen(law.name, 4));
  char buf[256];
  int n = snprintf(buf, sizeof buf, "%-8s\t\t", name);
  std::string line(buf, static_cast<size_t>(n));
  for (double c : {law.a, law.b, law.c, law.d, law.e, law.f}) {
    // %-8.8s pads or cuts each coefficient to exactly 8 characters, matching the columns of
    // law_heading.
    snprintf(buf, sizeof buf, "\t%-8.8s", coefficient_short_text(c, format).c_str());
    line += buf;
  }
  return line;
}

std::string law_heading() {
  char buf[256];
  int n = snprintf(buf, sizeof buf, "%-8s\t\t", "Name");
  std::string line(buf, static_cast<size_t>(n));
  for (const char* letter : {"a", "b", "c", "d", "e", "f"}) {
    snprintf(buf, sizeof buf, "\t%-8.8s", letter);
    line += buf;
  }
  return line;
}

std::vector<std::string> law_lines(const std::string& folder, const NumberFormat& format) {
  std::vector<ConversionLaw> laws;
  std::vector<std::string> lines;
  // Any nonzero result from reading the file gives an empty list.
  if (list_conversion_laws(folder, &laws) != 0) return lines;
  for (const auto& law : laws) lines.push_back(law_line(law, format));
  return lines;
}

const std::vector<std::string>& integration_items() {
  static const std::vector<std::string> items = {"20.00 ms for 50 Hz", "16.67 ms for 50 Hz ", "5.00 ms for 400 Hz",
                                                 "4.17 ms", "1.25 ms", "1.04 ms"};
  return items;
}
const std::vector<std::string>& temperature_items() {
  static const std::vector<std::string> items = {"DEGREES CENTIGRADE", "DEGREES FARENHEIT"};
  return items;
}
const std::vector<std::string>& snet_items() {
  static const std::vector<std::string> items = {"1", "2", "3", "4"};
  return items;
}

}  // namespace podconf
