/*
 * Builds the JSON texts the bridge publishes. Most payloads go through nlohmann::json and text_of,
 * which replaces bytes that are not UTF-8 instead of failing. channel_payload writes its text
 * directly with ChannelWriter, keeping the member order and number texts the library would give.
 * Times are filetimes turned into ISO text by utc_text. Alarm payloads come from tab-separated
 * key=value journal lines, typed against a fixed field table.
 */
#include "payload.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "dm/alarm_message.h"
#include "dm/timestamp.h"
#include "imp_state.h"

using nlohmann::json;

namespace bridge {

namespace {

// Table texts and journal fields may hold bytes that are not UTF-8: they
// are replaced, never allowed to fail the message.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Journal fields and how they are typed in the payload.
enum class Field { text, integer, flag, number };
struct JournalField {
  const char* key;
  Field type;
};
// Keys found here are typed and any other key is kept as text; the lookup scans all twelve entries
// in turn.
constexpr JournalField kJournalFields[] = {
    {"time", Field::text},         {"kind", Field::text},    {"event", Field::text},       {"channel", Field::text},
    {"side", Field::text},         {"invalid", Field::flag}, {"priority", Field::integer}, {"delay", Field::integer},
    {"drive_common", Field::flag}, {"value", Field::number}, {"computer", Field::text},    {"user", Field::text},
};

const JournalField* journal_field(const std::string& key) {
  for (const auto& f : kJournalFields)
    if (key == f.key) return &f;
  return nullptr;
}

// Strict: the whole text is a decimal integer.
bool parse_long(const std::string& text, long* out) {
  // An empty text is refused here; *end must be the terminator, so "12a" fails, and errno catches
  // values beyond the range of long.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0) return false;
  *out = v;
  return true;
}

}  // namespace

// The number goes through the JSON library so that its text matches what json documents print.
std::string number_text(double d) { return json(d).dump(); }

// to_chars of a float gives the shortest text that reads back the same, and the buffer keeps a
// byte for the terminator. Example: 0.1f becomes "0.1", read back as the double 0.1, which prints
// as 0.1 and not 0.10000000149011612.
double shortest_double(float f) {
  // The shortest text that reads back as the same float, read as a double:
  // the JSON writer prints that double with the same few digits.
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text - 1, f);
  *r.ptr = 0;
  return strtod(text, nullptr);
}

// Milliseconds are cut from tv_nsec, not rounded: 123999999 ns gives .123.
std::string utc_text(uint64_t filetime) {
  const timespec ts = dm_FileTimeToUnix(filetime);
  struct tm t;
  gmtime_r(&ts.tv_sec, &t);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000) % 1000);
  return buf;
}

namespace {

// A channel message is written straight into one string, its members in
// the order the JSON library keeps (by name) and each value as the library
// writes it: a value change costs no document tree, and a text that needs
// no escaping is copied as it is.
class ChannelWriter {
 public:
  // out_ refers to the caller's string, and key() takes a size of 1 (only the brace) as the first
  // member, so the string must be empty when the writer starts.
  explicit ChannelWriter(std::string* out) : out_(*out) { out_.push_back('{'); }
  void key(const char* k) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void text(std::string_view t) {
    if (plain(t)) {
      out_ += '"';
      out_ += t;
      out_ += '"';
    } else {
      // Texts with control, non-ASCII, quote or backslash characters go through the library for
      // escaping and UTF-8 replacement.
      out_ += text_of(json(std::string(t)));
    }
  }
  void side(bool active, bool high) { out_ += !active ? "null" : high ? "\"high\"" : "\"low\""; }
  void flag(bool b) { out_ += b ? "true" : "false"; }
  void integer(long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
  }
  void raw(std::string_view t) { out_ += t; }
  void end() { out_ += '}'; }

 private:
  // Printable ASCII without a quote or a backslash: the same text in JSON.
  static bool plain(std::string_view t) {
    for (const char c : t)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
  }
  std::string& out_;
};

// The time text of the last reading: the channels of a pass share it.
const std::string& utc_text_cached(uint64_t filetime) {
  // Kept per thread, so threads never share it; the empty check makes the first call build the
  // text even when filetime is 0.
  static thread_local uint64_t last = 0;
  static thread_local std::string text;
  if (text.empty() || filetime != last) {
    text = utc_text(filetime);
    last = filetime;
  }
  return text;
}

}  // namespace

// Members must come in alphabetical order to match the library, so a new member goes in its sorted
// place. Status bits choose what appears: confirmed only during an alarm, error only when the
// reading is invalid and has an error reading, significant_change and units only for analog
// channels, state_text only for digital ones with a text.
std::string channel_payload(const ChannelReading& r, uint64_t now_filetime, bool historical) {
  const uint32_t s = r.status;
  const ChannelInfo& info = r.info();
  const bool on = s & DM_ST_SIGCHANGE;
  const std::string_view state_text = info.digital ? (on ? info.high_text() : info.low_text()) : std::string_view();
  std::string out;
  out.reserve(224 + info.tag().size() + info.description().size() + info.units().size() + state_text.size());
  ChannelWriter w(&out);
  w.key("alarm");
  w.side(s & DM_ST_ALARM, s & DM_ST_ALARM_HIGH);
  if (s & DM_ST_ALARM) {
    w.key("confirmed");
    w.flag((s & DM_ST_CONFIRMED) != 0);
  }
  w.key("description");
  w.text(info.description());
  if ((s & DM_ST_INVALID) && r.error_reading) {
    w.key("error");
    w.text(decode_error_text(r.error_code));
    w.key("error_code");
    w.integer(r.error_code);
  }
  w.key("event");
  w.side(s & DM_ST_EVENT, s & DM_ST_EVENT_HIGH);
  if (historical) {
    w.key("historical");
    w.flag(true);
  }
  if (!info.digital) {
    w.key("significant_change");
    w.flag(on);
  }
  if (!state_text.empty()) {
    w.key("state_text");
    w.text(state_text);
  }
  w.key("status");
  w.integer(s);
  w.key("tag");
  w.text(info.tag());
  w.key("time");
  w.raw("\"");
  // A reading without its own time takes now_filetime.
  w.raw(utc_text_cached(r.filetime ? r.filetime : now_filetime));
  w.raw("\"");
  if (!info.digital) {
    w.key("units");
    w.text(info.units());
  }
  w.key("valid");
  w.flag((s & DM_ST_INVALID) == 0);
  w.key("value");
  // A digital value is 1 or 0 from the significant-change bit; analog infinities and NaN become
  // null, which JSON can carry.
  if (info.digital)
    w.integer(on ? 1 : 0);
  else if (std::isfinite(r.value))
    w.raw(number_text(shortest_double(r.value)));
  else
    w.raw("null");
  w.key("warning");
  w.side(s & DM_ST_WARNING, s & DM_ST_WARNING_HIGH);
  w.end();
  return out;
}

// nlohmann::json orders members by name, so the text does not follow the order of these
// assignments.
std::string state_payload(const DeviceInfo& d, const DeviceState& s, uint64_t now_filetime) {
  json j;
  j["device"] = d.name;
  j["name"] = d.print_name;
  j["driver"] = d.driver;
  j["number"] = d.number;
  j["running"] = s.running;
  j["loaded"] = s.loaded;
  j["pid"] = s.pid;
  j["error"] = s.error;
  j["time"] = utc_text(now_filetime);
  return text_of(j);
}

std::string journal_channel(const std::string& line) {
  size_t at = line.find("\tchannel=");
  if (at == std::string::npos) return "";
  // Skips the nine characters of "\tchannel="; the search includes the tab before the key, so it
  // finds only a field after the first.
  at += 9;
  size_t end = line.find('\t', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string alarm_payload(const std::string& line, const std::string& device, const ChannelInfo* info,
                          JournalPosition position, bool historical) {
  json j;
  j["device"] = device;
  size_t at = 0;
  // A trailing tab or an empty line gives an empty field without '=', which rejects the line. So
  // does any field without '=', an integer field that is not decimal, or a flag other than 0 or 1.
  // A number that is "none", empty, only partly numeric or not finite becomes null.
  while (at <= line.size()) {
    size_t end = line.find('\t', at);
    if (end == std::string::npos) end = line.size();
    const std::string field = line.substr(at, end - at);
    at = end + 1;
    const size_t eq = field.find('=');
    if (eq == std::string::npos) return "";
    // A key that appears twice keeps its last value.
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    const JournalField* f = journal_field(key);
    if (!f) {
      j[key] = value;  // a field a later journal adds: kept as text
      continue;
    }
    long n = 0;
    switch (f->type) {
      case Field::text:
        j[key] = value;
        break;
      case Field::integer:
        if (!parse_long(value, &n)) return "";
        j[key] = n;
        break;
      case Field::flag:
        if (value != "0" && value != "1") return "";
        j[key] = value == "1";
        break;
      case Field::number: {
        char* end_num = nullptr;
        const double v = strtod(value.c_str(), &end_num);
        if (value == "none" || value.empty() || *end_num != 0 || !std::isfinite(v))
          j[key] = nullptr;
        else
          j[key] = v;
        break;
      }
    }
  }
  // The four required keys must all be there; the position and channel texts are added only after
  // the line is accepted.
  if (!j.contains("time") || !j.contains("channel") || !j.contains("kind") || !j.contains("event")) return "";
  j["journal_file"] = journal_file_text(position.file);
  j["journal_inode"] = position.inode;
  j["journal_offset"] = position.offset;
  j["journal_seq"] = position.seq;
  if (info) {
    j["tag"] = std::string(info->tag());
    j["description"] = std::string(info->description());
    if (!info->digital) j["units"] = std::string(info->units());
  }
  if (historical) j["historical"] = true;
  return text_of(j);
}

std::string refusal_payload(const std::string& topic, const std::string& value, const std::string& reason,
                            uint64_t now_filetime) {
  json j;
  j["topic"] = topic;
  j["request"] = value;
  j["error"] = reason;
  j["time"] = utc_text(now_filetime);
  return text_of(j);
}

std::string journal_file_text(uint64_t fingerprint) {
  char text[17];
  // 17 bytes hold the 16 digits of a 64-bit value plus the terminator.
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fingerprint));
  return text;
}

std::string presence_payload(bool online, uint64_t now_filetime, int writes) {
  json j;
  j["online"] = online;
  // A negative writes leaves the member out; 0 gives false and any positive value true.
  if (writes >= 0) j["writes"] = writes != 0;
  if (now_filetime) j["time"] = utc_text(now_filetime);
  return text_of(j);
}

}  // namespace bridge
