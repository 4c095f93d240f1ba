// The device requests: capability lookup ("IE", with the DEVCAP.TXT
// fallback), status ("TE"), enable and disable ("EE", "DE"), the running
// system ("RS") and the running device's settings block ("SE").
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"
#include "ksp/request_client.h"
#include "list_fallbacks.h"
#include "ksp/reply_fields.h"

namespace ksp {

namespace {

// Reply buffer for the list requests "IE" and "TE".
constexpr size_t kListReply = 32768;
// These read only the leading result.
constexpr size_t kShortReply = 16;
constexpr size_t kMaxSettingsReply = 32765;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// One "IE" record into `out`; false when it has fewer than 9 fields.
bool parse_devcap_record(const std::string& record, DevCapRecord* out) {
  // Fields: device name, number, print name, folder name, then range fields such as "AI:64"; at
  // least five range fields are required.
  std::vector<std::string> f = split_text(record, ',');
  if (f.size() < 9) return false;
  DevCapRecord r{};
  copy_fixed(r.device_name, sizeof r.device_name, lower(f[0]));
  r.device_number = static_cast<int16_t>(atoi(f[1].c_str()));
  copy_fixed(r.print_name, sizeof r.print_name, f[2]);
  copy_fixed(r.folder_name, sizeof r.folder_name, f[3]);
  // At most six ranges, from fields 4 to 9; a field without a colon leaves its slot zeroed, and
  // "AI:64" gives prefix AI with count 64.
  for (size_t k = 4; k < f.size() && k - 4 < 6; ++k) {
    auto& range = r.ranges[k - 4];
    size_t colon = f[k].find(':');
    if (f[k].empty() || colon == std::string::npos) continue;
    std::string prefix = f[k].substr(0, colon);
    memcpy(range.prefix, prefix.data(), prefix.size() < 2 ? prefix.size() : 2);
    range.count = static_cast<uint16_t>(atoi(f[k].c_str() + colon + 1));
  }
  *out = r;
  return true;
}

}  // namespace

int lookup_device(const std::string& server, const std::string& device_identifier, DevCapRecord* out,
                  std::string* parse_error) {
  std::string reply;
  int r = send_server_text(server, "IE," + device_identifier, &reply, kListReply);
  // Any failure, from the transport or a "-1,<n>" reply, falls back to DEVCAP.TXT, whose result
  // (count, 0, -1 or -2) is returned instead.
  if (r == -1) return devcap_fallback(server, device_identifier, out, parse_error);
  // A zero or other negative result is returned as is, leaving out untouched.
  if (r <= 0) return r;
  std::string payload;
  if (!reply_payload(reply, &payload)) return client_fail(KSP_ERR_EMPTY_REPLY);
  std::vector<std::string> records = split_text(payload, ';');
  for (const auto& rec : records) {
    DevCapRecord parsed;
    // Every record must parse; when a later one does not, out may already hold the first.
    if (!parse_devcap_record(rec, &parsed)) return client_fail(EINVAL);
    // Only the first record is copied; the result tells how many there were.
    if (&rec == &records.front() && out) *out = parsed;
  }
  return r;
}

int query_device_status(const std::string& server, const std::string& device_identifier, DeviceStatusRecord* out) {
  std::string reply;
  int r = send_server_text(server, "TE," + device_identifier, &reply, kListReply);
  if (r <= 0) return r;
  std::string payload;
  if (!reply_payload(reply, &payload)) return client_fail(KSP_ERR_EMPTY_REPLY);
  std::vector<std::string> records = split_text(payload, ';');
  for (const auto& rec : records) {
    std::vector<std::string> f = split_text(rec, ',');
    if (f.size() < 3) return client_fail(EINVAL);
    if (&rec != &records.front() || !out) continue;
    DeviceStatusRecord s{};
    s.enabled = atoi(f[0].c_str()) != 0;
    s.running = atoi(f[1].c_str()) != 0;
    s.scan_time = atoi(f[2].c_str());
    // The text is field 3 cut to 30 characters, replaced by field 4 when that is present and
    // non-empty.
    std::string text = f.size() > 3 ? f[3].substr(0, 30) : "";
    if (f.size() > 4 && !f[4].empty()) text = f[4];
    // One byte short of the field, so its last byte stays the zero from s{}.
    copy_fixed(s.text, sizeof s.text - 1, text);
    *out = s;
  }
  return r;
}

int enable_device(const std::string& server, const std::string& print_name) {
  return send_server_text(server, "EE," + print_name, nullptr, kShortReply);
}

int disable_device(const std::string& server, const std::string& print_name) {
  return send_server_text(server, "DE," + print_name, nullptr, kShortReply);
}

int server_running(const std::string& server) { return send_server_text(server, "RS", nullptr, kShortReply); }

int read_server_settings(const std::string& server, const std::string& print_name, void* block, size_t length) {
  // Keeps the reply buffer within 32765 bytes, so length may be at most 32762.
  if (length + 3 > kMaxSettingsReply) return client_fail(EMSGSIZE);
  std::string reply;
  // The reply buffer is the block plus 3 bytes; a 704-byte IMP block sends "SE,<name>,704" with a
  // 707-byte buffer.
  int r = send_server_text(server, "SE," + print_name + "," + std::to_string(length), &reply, length + 3);
  if (r <= 0) return r;
  if (reply.size() < 2 + length) return client_fail(KSP_ERR_EMPTY_REPLY);
  memcpy(block, reply.data() + 2, length);
  return r;
}

}  // namespace ksp
