#include "ksp/devcap.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>

#include "dm/platform.h"

namespace ksp {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A whole decimal number within [lo, hi]; false otherwise.
bool number_in(const std::string& s, long lo, long hi, int* out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  long v = std::stol(s);
  if (v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// No legal line comes near this: eight fields of at most 24 characters,
// with room for generous spacing.
constexpr size_t kMaxLineChars = 1024;
constexpr size_t kQuotedChars = 200;

struct Field {
  std::string text;
  size_t begin, end;  // position in the line
};

std::vector<Field> split(const std::string& line) {
  std::vector<Field> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    size_t end = comma == std::string::npos ? line.size() : comma;
    fields.push_back({trim(line.substr(start, end - start)), start, end});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

}  // namespace

std::string DevCapEntry::folder_name() const { return upper(device_name + "_" + std::to_string(number)); }

int parse_devcap(const std::string& text, const std::string& path, std::vector<DevCapEntry>* out,
                 std::string* error) {
  std::vector<DevCapEntry> entries;
  std::set<std::string> names, prints, prefixes;
  std::istringstream in(text);
  std::string line;
  int line_no = 0;
  auto fail = [&](const char* message, const Field* field) {
    std::string marked = line;
    if (field) marked = line.substr(0, field->begin) + ">" + line.substr(field->begin, field->end - field->begin) + "<" +
                        line.substr(field->end);
    // The line is quoted, but never more of it than a legal line holds.
    if (marked.size() > kQuotedChars) marked = marked.substr(0, kQuotedChars) + "...";
    char head[512];
    snprintf(head, sizeof head, "Can't Parse %s\nLine %d : **** %s ****\n", path.c_str(), line_no, message);
    if (error) *error = head + marked + "\nError : 1\n";
    return -2;
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '*') continue;
    // Refused before any field is looked at: splitting a line of millions
    // of commas costs seconds and gigabytes.
    if (line.size() > kMaxLineChars) return fail("line too long", nullptr);
    std::vector<Field> f = split(line);
    DevCapEntry e;
    if (f[0].text.empty()) return fail("no device name specified", &f[0]);
    if (f[0].text.size() > 8) return fail("device name too long", &f[0]);
    // The name becomes a folder and a program name: letters, digits and '_'
    // only, so no name reaches outside the configuration or program folder.
    for (char c : f[0].text)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return fail("invalid device name", &f[0]);
    e.device_name = f[0].text;
    if (f.size() < 2 || f[1].text.empty()) return fail("no device number specified", f.size() > 1 ? &f[1] : nullptr);
    if (!number_in(f[1].text, 1, 99, &e.number)) return fail("invalid device number", &f[1]);
    if (f.size() < 3 || f[2].text.empty()) return fail("no print name specified", f.size() > 2 ? &f[2] : nullptr);
    if (f[2].text.size() > 24) return fail("print name too long", &f[2]);
    e.print_name = upper(f[2].text);
    std::string key = upper(e.device_name) + "_" + std::to_string(e.number);
    if (!names.insert(key).second) return fail("duplicate device name and number", &f[0]);
    if (!prints.insert(e.print_name).second) return fail("duplicate print name", &f[2]);
    if (f.size() < 4) return fail("no channel range(s) defined", nullptr);
    if (f.size() > 9) return fail("invalid channel prefix", &f[9]);
    bool any = false;
    for (size_t i = 3; i < f.size(); ++i) {
      ChannelRange r;
      if (!f[i].text.empty()) {  // an empty field: no table of this kind
        size_t colon = f[i].text.find(':');
        std::string prefix = colon == std::string::npos ? f[i].text : trim(f[i].text.substr(0, colon));
        if (colon == std::string::npos || prefix.empty() || prefix.size() > 2 ||
            !isalpha(static_cast<unsigned char>(prefix[0])) ||
            (prefix.size() == 2 && !isalpha(static_cast<unsigned char>(prefix[1]))))
          return fail("invalid channel prefix", &f[i]);
        if (!number_in(trim(f[i].text.substr(colon + 1)), 1, 62500, &r.channels))
          return fail("invalid number of channels", &f[i]);
        r.prefix = upper(prefix);
        // The prefix names the shared table: two ranges with one prefix
        // would write into each other's channels.
        if (!prefixes.insert(r.prefix).second) return fail("duplicate channel prefix", &f[i]);
        any = true;
      }
      e.ranges.push_back(r);
    }
    if (!any) return fail("no channel range(s) defined", nullptr);
    entries.push_back(e);
  }
  if (out) *out = entries;
  return 0;
}

int read_devcap(const std::string& path, std::vector<DevCapEntry>* out, std::string* error) {
  std::string text;
  if (dm_ReadRegularFile(path.c_str(), &text) != 0) {
    if (error) *error = "Can't open " + path;
    return -1;
  }
  return parse_devcap(text, path, out, error);
}

}  // namespace ksp
