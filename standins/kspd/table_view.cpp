#include "table_view.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dm/alarm_message.h"
#include "dm/signals.h"
#include "dm/tables.h"

namespace kspctl {

namespace {

std::string fixed(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

std::string stamp_text(TimeStamp t) {
  if (t.seconds == 0 && t.milliseconds == 0) return "-";
  struct tm tm;
  dm_StampToSystemTime(t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, t.milliseconds);
  return buf;
}

// The error table's entries as its count and size allow: the large
// entries (kind, name 130, message 255) after the small ones when the
// table holds both, else the small ones (kind, name 25, message 31). Any
// process of the group can write the table: a count that does not fit its
// size gives no entries and the reason.
struct ErrorEntries {
  const uint8_t* first = nullptr;
  int count = 0;
  size_t stride = 0, name_size = 0, message_size = 0;
  std::string damage;
};

ErrorEntries error_entries(const void* t) {
  ErrorEntries out;
  const auto* h = static_cast<const TableHeader*>(t);
  const uint8_t* data = dm_TableData(const_cast<void*>(t));
  if (h->data_size < 4) {
    out.damage = "error table too small for its count";
    return out;
  }
  int32_t n;
  memcpy(&n, data, 4);
  const uint64_t size = h->data_size, entries = n < 0 ? 0 : static_cast<uint64_t>(n);
  if (n >= 0 && size >= 4 + 443 * entries) {
    out = {data + 4 + 57 * entries, n, 386, 130, 255, ""};
  } else if (n >= 0 && size >= 4 + 57 * entries) {
    out = {data + 4, n, 57, 25, 31, ""};
  } else {
    out.damage = "error table damaged: it claims " + std::to_string(n) + " entries, its " + std::to_string(size) +
                 " bytes hold at most " + std::to_string((size - 4) / 57);
  }
  return out;
}

}  // namespace

// Message of the error entry whose name is `name`, "" when none.
std::string error_text_of(const std::string& name) {
  void* t = dm_OpenSharedTable("dm_errors");
  if (!t || name.empty()) return "";
  const ErrorEntries entries = error_entries(t);
  for (int i = 0; i < entries.count; ++i) {
    const uint8_t* e = entries.first + entries.stride * static_cast<size_t>(i);
    if (strncasecmp(fixed(e + 1, entries.name_size).c_str(), name.c_str(), entries.name_size) == 0)
      return fixed(e + 1 + entries.name_size, entries.message_size);
  }
  return "";
}

std::string decode_status(uint32_t s, bool digital) {
  std::string r;
  auto add = [&](const char* t) {
    if (!r.empty()) r += ' ';
    r += t;
  };
  if (s & DM_ST_INVALID) add("INV");
  if (s & DM_ST_ALARM) add((s & DM_ST_ALARM_HIGH) ? "ALM-H" : "ALM-L");
  if (s & DM_ST_WARNING) add((s & DM_ST_WARNING_HIGH) ? "WRN-H" : "WRN-L");
  if (s & DM_ST_EVENT) add((s & DM_ST_EVENT_HIGH) ? "EVT-H" : "EVT-L");
  if (s & DM_ST_CONFIRMED) add("CONF");
  if (!digital && (s & DM_ST_SIGCHANGE)) add("SIG");
  if (s & DM_ST_OUTPUT) add("OUT");
  return r.empty() ? "-" : r;
}

std::string device_list() {
  if (dm_AttachDeviceTable() != 0) return std::string("no device table: ") + strerror(errno) + " (is kspd running?)\n";
  std::string out;
  char line[512];
  snprintf(line, sizeof line, "%-3s %-12s %-24s %-4s %-4s %-8s %-8s %-12s %s\n", "NO", "DEVICE", "NAME", "RUN",
           "LOAD", "PID", "SCAN ms", "NEXT SCAN", "ERROR");
  out += line;
  void* table = dm_OpenSharedTable("dm_device");
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    dm_LockTable(table);
    DeviceRecord d = *dm_DeviceAt(i);
    dm_UnlockTable(table);
    std::string object = fixed(d.ObjectName, sizeof d.ObjectName);
    snprintf(line, sizeof line, "%-3d %-12s %-24s %-4s %-4s %-8d %-8d %-12s %s\n", d.DeviceNumber,
             fixed(d.DeviceName, sizeof d.DeviceName).c_str(), object.c_str(), d.Running ? "yes" : "no",
             d.Loaded ? "yes" : "no", d.ProcessId, d.LastScanDuration, stamp_text(d.NextScanDue).c_str(),
             error_text_of(object).c_str());
    out += line;
  }
  return out;
}

std::string error_list() {
  void* t = dm_OpenSharedTable("dm_errors");
  if (!t) return std::string("no error table: ") + strerror(errno) + "\n";
  const ErrorEntries entries = error_entries(t);
  if (!entries.damage.empty()) return entries.damage + "\n";
  std::string out;
  for (int i = 0; i < entries.count; ++i) {
    const uint8_t* e = entries.first + entries.stride * static_cast<size_t>(i);
    std::string name = fixed(e + 1, entries.name_size);
    if (name.empty()) continue;
    out += name + " (kind " + std::to_string(e[0]) + "): " + fixed(e + 1 + entries.name_size, entries.message_size) + "\n";
  }
  return out.empty() ? "no driver has an error entry\n" : out;
}

std::string channel_table(const std::string& prefix, int first, int last) {
  void* t = dm_ValueTable(prefix.c_str());
  if (!t) return "no value table " + prefix + ": " + strerror(errno) + "\n";
  void* conf = dm_ConfTable(prefix.c_str());
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(t));
  int n = v->Channels;
  bool digital = v->BytesPerChannel == 4;
  if (first < 1) first = 1;
  if (last < 1 || last > n) last = n;
  std::string out;
  char line[256];
  dm_LockTable(t);
  snprintf(line, sizeof line, "table %.2s: %d channels, driver status %d, last scan %d ms, configured %s\n",
           v->Prefix, n, v->DriverStatus, v->ScanDuration, stamp_text(v->ConfigTime).c_str());
  out += line;
  snprintf(line, sizeof line, "%-7s %-15s %-32s %14s  %-10s %s\n", "CHANNEL", "TAG", "DESCRIPTION", "VALUE",
           "STATUS", "FLAGS");
  out += line;
  const uint8_t* statuses = dm_TableData(t) + sizeof(ValueTableData);
  const uint8_t* values = statuses + 4 * static_cast<size_t>(n);
  for (int i = first; i <= last; ++i) {
    uint32_t s;
    memcpy(&s, statuses + 4 * static_cast<size_t>(i - 1), 4);
    std::string tag, desc;
    // A digital channel of an 8-byte table (the driver status states) shows
    // its state too.
    bool state = digital;
    if (conf && static_cast<TableHeader*>(conf)->data_size >= DM_CHAN_RECORD_SIZE * static_cast<size_t>(i)) {
      const uint8_t* r = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i - 1);
      tag = fixed(r, 8) + fixed(r + 138, 4) + fixed(r + 158, 3);
      desc = fixed(r + 8, 16) + fixed(r + 142, 16);
      state = state || (r[24] & 1) != 0;
    }
    char value[32];
    if (state) {
      snprintf(value, sizeof value, "%s", (s & 1) ? "1 (high)" : "0 (low)");
    } else {
      float f;
      memcpy(&f, values + 4 * static_cast<size_t>(i - 1), 4);
      snprintf(value, sizeof value, "%.6g", static_cast<double>(f));
    }
    char prefix[3] = {v->Prefix[0], v->Prefix[1], 0};
    snprintf(line, sizeof line, "%s%-5d %-15s %-32s %14s  0x%08x %s\n", prefix, i, tag.c_str(), desc.c_str(), value, s,
             decode_status(s, state).c_str());
    out += line;
  }
  dm_UnlockTable(t);
  return out;
}

}  // namespace kspctl

namespace kspctl {

namespace {

bool parse_reference(const std::string& reference, char prefix[3], int* channel) {
  if (reference.size() < 3 || reference.size() > 8 || !isalpha(static_cast<unsigned char>(reference[0])) ||
      !isalpha(static_cast<unsigned char>(reference[1])))
    return false;
  int n = 0;
  for (size_t i = 2; i < reference.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(reference[i]))) return false;
    n = n * 10 + (reference[i] - '0');
  }
  prefix[0] = static_cast<char>(toupper(static_cast<unsigned char>(reference[0])));
  prefix[1] = static_cast<char>(toupper(static_cast<unsigned char>(reference[1])));
  prefix[2] = 0;
  *channel = n;
  return n >= 1;
}

bool parse_state(const std::string& text, uint32_t* state) {
  static const struct {
    const char* text;
    uint32_t state;
  } kStates[] = {{"0", 0}, {"1", 1}, {"low", 0}, {"high", 1}, {"off", 0}, {"on", 1}};
  for (const auto& s : kStates)
    if (strcasecmp(text.c_str(), s.text) == 0) {
      *state = s.state;
      return true;
    }
  return false;
}

bool parse_value(const std::string& text, float* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  float v = strtof(text.c_str(), &end);
  if (errno != 0 || *end != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

int write_channel(const std::string& reference, const std::string& value, std::string* message) {
  char prefix[3];
  int channel = 0;
  if (!parse_reference(reference, prefix, &channel)) {
    *message = "not a channel: " + reference + " (two letters and a channel number, as AO3)";
    return -1;
  }
  void* t = dm_ValueTable(prefix);
  if (!t) {
    *message = std::string("no value table ") + prefix + ": " + strerror(errno);
    return -1;
  }
  void* conf = dm_ConfTable(prefix);
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(t));
  if (dm_LockTable(t) != 0) {
    *message = std::string("cannot lock table ") + prefix + ": " + strerror(errno);
    return -1;
  }
  const int n = v->Channels;
  if (channel > n) {
    dm_UnlockTable(t);
    *message = std::string("table ") + prefix + " has " + std::to_string(n) + " channels";
    return -1;
  }
  bool digital = v->BytesPerChannel < 8;
  if (conf && static_cast<TableHeader*>(conf)->data_size >= DM_CHAN_RECORD_SIZE * static_cast<size_t>(channel)) {
    const auto* r = reinterpret_cast<const ChanRecord*>(dm_TableData(conf) +
                                                        DM_CHAN_RECORD_SIZE * static_cast<size_t>(channel - 1));
    digital = digital || dm_ChanIsDigital(*r);
  }
  uint8_t* statuses = dm_TableData(t) + sizeof(ValueTableData);
  const size_t i = static_cast<size_t>(channel - 1);
  char line[128];
  if (digital) {
    uint32_t state = 0;
    if (!parse_state(value, &state)) {
      dm_UnlockTable(t);
      *message = "not a state: " + value + " (0, 1, low, high, off or on)";
      return -1;
    }
    uint32_t s;
    memcpy(&s, statuses + 4 * i, 4);
    s = (s & ~1u) | state;
    memcpy(statuses + 4 * i, &s, 4);
    snprintf(line, sizeof line, "%s%d = %u", prefix, channel, state);
  } else {
    float f = 0;
    if (!parse_value(value, &f)) {
      dm_UnlockTable(t);
      *message = "not a value: " + value;
      return -1;
    }
    memcpy(statuses + 4 * static_cast<size_t>(n) + 4 * i, &f, 4);
    snprintf(line, sizeof line, "%s%d = %.6g", prefix, channel, static_cast<double>(f));
  }
  dm_TouchTable(t);
  dm_UnlockTable(t);
  *message = line;
  int owner = dm_TableOwnerPid(prefix);
  if (owner > 0) {
    if (dm_SendSignal(owner, DM_SIGNAL_VALUES_WRITTEN) != 0) {
      *message += std::string("; cannot signal the owner, pid ") + std::to_string(owner) + ": " + strerror(errno);
      return -1;
    }
    *message += ", owner pid " + std::to_string(owner) + " signalled";
  }
  return 0;
}

}  // namespace kspctl
