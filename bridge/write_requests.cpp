/*
 * Turns MQTT set requests into guarded channel writes. parse_set_topic takes the device and
 * channel from the topic, and parse_set_payload turns a bare or JSON payload into a value text.
 * The caller fills a WriteRequest from both, then calls WriteGate::perform. perform checks the
 * allow list and device ownership before handing the upper-cased channel to kspctl::write_channel.
 */
#include "write_requests.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "table_view.h"

namespace bridge {

namespace {

// Checked on the raw payload before trimming, so surrounding blanks count towards the limit.
constexpr size_t kLongestPayload = 128;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

}  // namespace

// Example: base "plant" and topic "plant/imp1/AO3/set" give device "imp1" and channel "AO3". An
// empty device or channel is refused, and so is an extra level: in "plant/a/b/c/set",
// rest.substr(b) is "/c/set", which is not "/set".
bool parse_set_topic(const std::string& base, const std::string& topic, WriteRequest* out) {
  const std::string head = base + "/";
  if (topic.compare(0, head.size(), head) != 0) return false;
  const std::string rest = topic.substr(head.size());
  const size_t a = rest.find('/');
  if (a == std::string::npos || a == 0) return false;
  const size_t b = rest.find('/', a + 1);
  if (b == std::string::npos || b == a + 1 || rest.substr(b) != "/set") return false;
  out->device = rest.substr(0, a);
  out->channel = rest.substr(a + 1, b - a - 1);
  return true;
}

namespace {

// A JSON value of a request: a number, true/false (a digital state) or a
// state text. A number goes as a JSON number, never as a text.
bool json_value(const nlohmann::json& v, std::string* value, std::string* reason) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
      *reason = "the number is too large for a channel value (beyond +-3.4e38)";
      return false;
    }
    *value = v.dump();
  } else if (v.is_boolean()) {
    // A state, as "on"/"off": an analogue channel refuses it.
    *value = v.get<bool>() ? "on" : "off";
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // As the bare form: a request of nothing but blanks is none.
    if (trimmed(text).empty()) {
      *reason = "empty request";
      return false;
    }
    float ignored = 0;
    // A quoted text that reads as a number is refused, so "12.5" in quotes cannot slip through as
    // a state text. The message quotes at most 32 characters.
    if (kspctl::parse_number(text, &ignored) != kspctl::NumberText::not_a_number) {
      *reason = "a number goes without quotes (\"" + text.substr(0, 32) + "\" is a text)";
      return false;
    }
    *value = text;
  } else {
    *reason = "value must be a number, a boolean or a state text";
    return false;
  }
  return true;
}

}  // namespace

bool parse_set_payload(const std::string& payload, std::string* value, std::string* reason) {
  if (payload.size() > kLongestPayload) {
    *reason = "request longer than " + std::to_string(kLongestPayload) + " bytes";
    return false;
  }
  const std::string text = trimmed(payload);
  if (text.empty()) {
    *reason = "empty request";
    return false;
  }
  // Anything not starting with { or " is passed on as given, e.g. 12.5 or on; this function does
  // not check it further.
  if (text[0] != '{' && text[0] != '"') {
    *value = text;
    return true;
  }
  // JSON: {"value": ...}, or a bare JSON text ("on"), under the same rules.
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    // The parser's only range error: a number beyond a double.
    *reason = "the number is too large for a channel value (beyond +-3.4e38)";
    return false;
  } catch (const nlohmann::json::exception&) {
    j = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // A bare JSON text such as "on" in quotes goes through the same rules as a "value" field.
  if (j.is_string()) return json_value(j, value, reason);
  // Exactly one key, "value", is accepted: {"value":1,"x":2} is refused.
  if (j.is_discarded() || !j.is_object() || !j.contains("value") || j.size() != 1) {
    *reason = "expected a value, or {\"value\": ...} and nothing else";
    return false;
  }
  return json_value(j["value"], value, reason);
}

WriteGate::WriteGate(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {
  // The list is upper-cased once, and allowed() upper-cases its argument, so "ao3" matches "AO3".
  for (auto& a : allowed_) a = upper(a);
}

bool WriteGate::allowed(const std::string& channel) const {
  const std::string c = upper(channel);
  return std::find(allowed_.begin(), allowed_.end(), c) != allowed_.end();
}

// The checks run in this order, so the reason given is the first one that fails: writes off, then
// the allow list, then ownership.
int WriteGate::perform(const WriteRequest& r, bool owner_ok, std::string* message) const {
  if (!enabled()) {
    *message = "writes are off (no channel is on the bridge's allow list)";
    return -1;
  }
  if (!allowed(r.channel)) {
    *message = "channel " + r.channel + " is not on the bridge's allow list";
    return -1;
  }
  if (!owner_ok) {
    *message = "channel " + r.channel + " does not belong to device " + r.device;
    return -1;
  }
  return kspctl::write_channel(upper(r.channel), r.value, message);
}

}  // namespace bridge
