// The capability lookup from DEVCAP.TXT when the server does not answer.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"
#include "ksp/devcap.h"
#include "list_fallbacks.h"
#include "ksp/reply_fields.h"

namespace ksp {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The identifier is a print name, or the device name and number as
// "name,number"; a device name equal to the identifier's first five
// characters also matches.
bool matches(const DevCapEntry& e, const std::string& id) {
  if (strcasecmp(e.print_name.c_str(), id.c_str()) == 0) return true;
  // Identifier "METER,3" matches device name "METER" by its first five characters whatever the
  // number; "IMP,3" falls through to the comma test.
  if (strcasecmp(e.device_name.c_str(), id.substr(0, 5).c_str()) == 0) return true;
  size_t comma = id.find(',');
  if (comma == std::string::npos) return false;
  // The part after the comma must be all digits: "imp,02" matches device IMP number 2.
  std::string number = id.substr(comma + 1);
  return strcasecmp(e.device_name.c_str(), id.substr(0, comma).c_str()) == 0 && !number.empty() &&
         number.find_first_not_of("0123456789") == std::string::npos && atoi(number.c_str()) == e.number;
}

}  // namespace

int devcap_fallback(const std::string& server, const std::string& device_identifier, DevCapRecord* out,
                    std::string* parse_error) {
  std::string path = server_folder(server, "KSP_CURRENT_CONFIG") + "/DEVCAP.TXT";
  std::vector<DevCapEntry> entries;
  std::string error;
  int r = read_devcap(path, &entries, &error);
  // An unopenable file fails with the error its read left in errno.
  if (r == -1) return client_fail(errno);
  if (r == -2) {
    if (parse_error) *parse_error = error;
    return -2;
  }
  // The first matching entry in file order is used and the count is always 1, even when later
  // entries also match.
  for (const auto& e : entries) {
    if (!matches(e, device_identifier)) continue;
    if (out) {
      DevCapRecord rec{};
      // The device name goes in lower case; each text is NUL-padded and cut to its field's width.
      copy_fixed(rec.device_name, sizeof rec.device_name, lower(e.device_name));
      rec.device_number = static_cast<int16_t>(e.number);
      copy_fixed(rec.print_name, sizeof rec.print_name, e.print_name);
      copy_fixed(rec.folder_name, sizeof rec.folder_name, e.folder_name());
      for (size_t k = 0; k < e.ranges.size() && k < 6; ++k) {
        // Prefixes are copied without a terminator; a range left empty in the file keeps the
        // zeroed prefix and a count of 0.
        memcpy(rec.ranges[k].prefix, e.ranges[k].prefix.data(), e.ranges[k].prefix.size() < 2 ? e.ranges[k].prefix.size() : 2);
        rec.ranges[k].count = static_cast<uint16_t>(e.ranges[k].channels);
      }
      *out = rec;
    }
    return 1;
  }
  return 0;
}

}  // namespace ksp
