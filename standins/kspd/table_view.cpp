/*
 * Reads the shared device, error and value tables into rows and formats them as text for kspctl,
 * and writes one channel value back into a value table. device_rows copies each device record
 * under its table lock and adds the message of the matching error entry, found through
 * error_entries. error_entries decides the error table's layout from its count and size.
 * channel_rows and write_channel both lock the value table, accept its channel count only within
 * what its size or channel count allows, and address the statuses and then the values that follow
 * all of them. write_channel checks that the table's owner is alive before locking, writes under
 * the lock, and signals the owner only after unlocking.
 */
#include "table_view.h"

#include <signal.h>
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

// Takes at most n bytes, stopping at the first NUL, so a field that fills its whole width without
// a terminator still yields n characters and nothing past it.
std::string fixed(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

std::string stamp_text(TimeStamp t) {
  // A zero stamp reads as "-". device_rows compares against "-" to tell whether a restart time was
  // left in the record.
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
  // first points at entry 0 of the chosen layout, and entry i starts stride * i bytes after it.
  // When damage is set, count stays 0, so loops over the entries do nothing.
  const uint8_t* first = nullptr;
  int count = 0;
  size_t stride = 0, name_size = 0, message_size = 0;
  std::string damage;
};

ErrorEntries error_entries(const void* t) {
  ErrorEntries out;
  const auto* h = static_cast<const TableHeader*>(t);
  const uint8_t* data = dm_TableData(const_cast<void*>(t));
  // The count itself needs 4 bytes. Past this check size - 4 cannot wrap in the damage message
  // below.
  if (h->data_size < 4) {
    out.damage = "error table too small for its count";
    return out;
  }
  int32_t n;
  memcpy(&n, data, 4);
  const uint64_t size = h->data_size, entries = n < 0 ? 0 : static_cast<uint64_t>(n);
  // A large entry (1 + 130 + 255 = 386 bytes) and a small one (1 + 25 + 31 = 57) take 443
  // together. With n = 2 the table needs 890 bytes, and the large entries start at data + 4 + 114.
  // A negative n fails both tests.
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
  // A damaged table gives count 0 here, so the lookup quietly returns "" rather than the damage
  // text.
  if (!t || name.empty()) return "";
  const ErrorEntries entries = error_entries(t);
  for (int i = 0; i < entries.count; ++i) {
    const uint8_t* e = entries.first + entries.stride * static_cast<size_t>(i);
    // Case-insensitive, and at most name_size characters are compared.
    if (strncasecmp(fixed(e + 1, entries.name_size).c_str(), name.c_str(), entries.name_size) == 0)
      return fixed(e + 1 + entries.name_size, entries.message_size);
  }
  return "";
}

// Each set bit adds one word, with the high or low variant chosen by its companion bit. For
// example, an alarm with its high bit plus confirmed gives "ALM-H CONF". SIG is left out for
// digital channels, and no bits give "-".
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

int device_rows(std::vector<DeviceRow>* out) {
  out->clear();
  // Without the attached device table there is nothing to count, so -1 is returned before any row
  // is built.
  if (dm_AttachDeviceTable() != 0) return -1;
  void* table = dm_OpenSharedTable("dm_device");
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    // The record is copied under the lock so a writer cannot change it halfway. The lock is
    // released before the slower error-table lookup.
    dm_LockTable(table);
    DeviceRecord d = *dm_DeviceAt(i);
    dm_UnlockTable(table);
    DeviceRow r;
    r.number = d.DeviceNumber;
    r.device = fixed(d.DeviceName, sizeof d.DeviceName);
    r.name = fixed(d.ObjectName, sizeof d.ObjectName);
    r.running = d.Running != 0;
    r.loaded = d.Loaded != 0;
    r.initialised = r.running && r.loaded && !d.CommandInProgress;
    r.pid = d.ProcessId;
    r.scan_ms = d.LastScanDuration;
    // No scanner: the server left the time it starts one again there.
    const bool waiting = !r.running && r.pid == 0;
    // While no scanner runs, NextScanDue holds the restart time, so the NEXT SCAN column shows
    // "-". The restart goes into its own field only when the stamp is not zero.
    r.next_scan = waiting ? "-" : stamp_text(d.NextScanDue);
    if (waiting && stamp_text(d.NextScanDue) != "-") r.restart = stamp_text(d.NextScanDue);
    r.error = error_text_of(r.name);
    out->push_back(r);
  }
  return 0;
}

std::string device_list(const std::vector<DeviceRow>& rows, bool header) {
  std::string out;
  char line[512];
  if (header) {
    snprintf(line, sizeof line, "%-3s %-12s %-24s %-4s %-4s %-4s %-8s %-8s %-12s %s\n", "NO", "DEVICE", "NAME", "RUN",
             "LOAD", "INIT", "PID", "SCAN ms", "NEXT SCAN", "ERROR");
    out += line;
  }
  for (const DeviceRow& r : rows) {
    // When a restart is pending, it is appended to the error text after "; ", or stands alone.
    // snprintf cuts a row at 511 characters.
    snprintf(line, sizeof line, "%-3d %-12s %-24s %-4s %-4s %-4s %-8d %-8d %-12s %s\n", r.number, r.device.c_str(),
             r.name.c_str(), r.running ? "yes" : "no", r.loaded ? "yes" : "no", r.initialised ? "yes" : "no", r.pid,
             r.scan_ms, r.next_scan.c_str(),
             r.restart.empty() ? r.error.c_str()
                               : (r.error + (r.error.empty() ? "" : "; ") + "scanner restarts at " + r.restart).c_str());
    out += line;
  }
  return out;
}

int error_rows(std::vector<ErrorRow>* out, std::string* reason) {
  out->clear();
  void* t = dm_OpenSharedTable("dm_errors");
  if (!t) {
    // errno is saved before strerror and restored, so the caller sees the open's error.
    const int e = errno;
    *reason = std::string("no error table: ") + strerror(e);
    errno = e;
    return -1;
  }
  const ErrorEntries entries = error_entries(t);
  // Unlike error_text_of, a damaged table is reported to the caller with its reason.
  if (!entries.damage.empty()) {
    *reason = entries.damage;
    return -1;
  }
  for (int i = 0; i < entries.count; ++i) {
    const uint8_t* e = entries.first + entries.stride * static_cast<size_t>(i);
    std::string name = fixed(e + 1, entries.name_size);
    // An entry with an empty name is an unused slot and is skipped.
    if (name.empty()) continue;
    out->push_back({name, e[0], fixed(e + 1 + entries.name_size, entries.message_size)});
  }
  return 0;
}

std::string error_list(const std::vector<ErrorRow>& rows) {
  std::string out;
  for (const ErrorRow& r : rows) out += r.name + " (kind " + std::to_string(r.kind) + "): " + r.message + "\n";
  return out.empty() ? "no driver has an error entry\n" : out;
}

int channel_rows(const std::string& prefix, const ChannelFilter& filter, TableHead* head,
                 std::vector<ChannelRow>* out, std::string* reason) {
  out->clear();
  void* t = dm_ValueTable(prefix.c_str());
  if (!t) {
    *reason = "no value table " + prefix + ": " + strerror(errno);
    return -1;
  }
  void* conf = dm_ConfTable(prefix.c_str());
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(t));
  // The lock is held until the last row is built, so all rows come from one state of the table.
  dm_LockTable(t);
  // Any process of the group can write the header: the channel count is
  // believed only as far as the table's size carries it.
  const int n = v->Channels;
  // Each channel takes 4 status bytes plus 4 value bytes. For example, 10 channels need
  // sizeof(ValueTableData) + 80 bytes of data.
  const uint64_t need = sizeof(ValueTableData) + 8ULL * static_cast<uint64_t>(n < 0 ? 0 : n);
  if (n < 0 || static_cast<const TableHeader*>(t)->data_size < need) {
    dm_UnlockTable(t);
    *reason = "value table " + prefix + " damaged: it claims " + std::to_string(n) + " channels";
    return -1;
  }
  const bool digital = v->BytesPerChannel == 4;
  head->prefix = std::string(v->Prefix, strnlen(v->Prefix, 2));
  head->channels = n;
  head->driver_status = v->DriverStatus;
  head->scan_ms = v->ScanDuration;
  head->configured = stamp_text(v->ConfigTime);
  const int first = filter.first < 1 ? 1 : filter.first;
  // A first below 1 becomes 1, and a last below 1 or beyond n becomes n. A first greater than last
  // gives no rows.
  const int last = filter.last < 1 || filter.last > n ? n : filter.last;
  const uint8_t* statuses = dm_TableData(t) + sizeof(ValueTableData);
  // All n statuses come first, then all n values. write_channel uses the same layout.
  const uint8_t* values = statuses + 4 * static_cast<size_t>(n);
  for (int i = first; i <= last; ++i) {
    ChannelRow r;
    r.id = head->prefix + std::to_string(i);
    r.number = i;
    memcpy(&r.status, statuses + 4 * static_cast<size_t>(i - 1), 4);
    // A digital channel of an 8-byte table (the driver status states) shows
    // its state too.
    r.state = digital;
    // Channel i has a configuration record only when the configuration table's data holds at least
    // i records. Otherwise the channel stays unconfigured and has no tag.
    if (conf && static_cast<TableHeader*>(conf)->data_size >= DM_CHAN_RECORD_SIZE * static_cast<size_t>(i)) {
      const uint8_t* rec = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i - 1);
      r.tag = fixed(rec, 8) + fixed(rec + 138, 4) + fixed(rec + 158, 3);
      r.description = fixed(rec + 8, 16) + fixed(rec + 142, 16);
      // A record with bit 0 of byte 24 set also shows the channel as a state.
      r.state = r.state || (rec[24] & 1) != 0;
      r.configured = dm_ChanIsEnabled(*reinterpret_cast<const ChanRecord*>(rec));
    }
    if (filter.configured_only && !r.configured) continue;
    // A state channel's value is never read. Its shown value comes from status bit 0.
    if (!r.state) memcpy(&r.value, values + 4 * static_cast<size_t>(i - 1), 4);
    r.flags = decode_status(r.status, r.state);
    out->push_back(r);
  }
  dm_UnlockTable(t);
  return 0;
}

std::string channel_table(const TableHead& head, const std::vector<ChannelRow>& rows, bool header) {
  std::string out;
  char line[256];
  if (header) {
    snprintf(line, sizeof line, "table %s: %d channels, driver status %d, last scan %d ms, configured %s\n",
             head.prefix.c_str(), head.channels, head.driver_status, head.scan_ms, head.configured.c_str());
    out += line;
    snprintf(line, sizeof line, "%-7s %-15s %-32s %14s  %-10s %s\n", "CHANNEL", "TAG", "DESCRIPTION", "VALUE",
             "STATUS", "FLAGS");
    out += line;
  }
  for (const ChannelRow& r : rows) {
    char value[32];
    if (r.state)
      snprintf(value, sizeof value, "%s", (r.status & 1) ? "1 (high)" : "0 (low)");
    else
      snprintf(value, sizeof value, "%.6g", static_cast<double>(r.value));
    snprintf(line, sizeof line, "%-7s %-15s %-32s %14s  0x%08x %s\n", r.id.c_str(), r.tag.c_str(),
             r.description.c_str(), value, r.status, r.flags.c_str());
    out += line;
  }
  return out;
}

}  // namespace kspctl

namespace kspctl {

namespace {

// A request as it can be shown in a message: control bytes as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes below 0x20 and 0x7f become \xNN, so "1\n" shows as 1\x0a. Bytes of 0x80 and above pass
    // unchanged.
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A process that runs: it exists and has not ended (a zombie whose parent
// has not collected it yet has ended).
bool process_alive(int pid) {
  // Only ESRCH proves the process is gone. An EPERM answer still means it exists.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "re");
  // Without a readable /proc entry, the process counts as alive.
  if (!f) return true;
  char stat[256] = {};
  const size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  // "pid (name) S ...": the state follows the last ')'.
  const char* close = strrchr(stat, ')');
  return !(n > 0 && close && close[1] == ' ' && close[2] == 'Z');
}

bool parse_reference(const std::string& reference, char prefix[3], int* channel) {
  // Two letters and one to six digits, so the number cannot overflow an int. "ao3" gives prefix
  // "AO" and channel 3. Channel 0 fails the final test even though the prefix was already filled
  // in.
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
  // strcasecmp stops at a NUL, so "on" followed by a NUL and more text would otherwise match "on".
  if (text.find('\0') != std::string::npos) return false;
  for (const auto& s : kStates)
    if (strcasecmp(text.c_str(), s.text) == 0) {
      *state = s.state;
      return true;
    }
  return false;
}

}  // namespace

// The grammar is checked before strtof: an optional sign, digits with an optional fraction holding
// at least one digit, and an optional exponent with digits, with nothing else. That rules out
// "inf", "nan", hex forms and surrounding spaces.
NumberText parse_number(const std::string& text, float* value) {
  size_t i = 0;
  const size_t n = text.size();
  auto digits = [&] {
    const size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return NumberText::not_a_number;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return NumberText::not_a_number;
  }
  if (i != n) return NumberText::not_a_number;
  char* end = nullptr;
  errno = 0;
  const float v = strtof(text.c_str(), &end);
  if (end != text.c_str() + n) return NumberText::not_a_number;
  // strtof sets ERANGE for a value too small as well: that one reads as 0
  // or a denormal, which a channel holds.
  if (!std::isfinite(v) || (errno == ERANGE && std::fabs(v) > 1.0f)) return NumberText::too_large;
  *value = v;
  return NumberText::ok;
}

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
  // A request written while the owner is gone would wait in the table and
  // be taken by whoever owns it next, long after it was refused: the owner
  // must be alive before anything is written.
  const int owner = dm_TableOwnerPid(prefix);
  // An owner of 0 or below skips both this check and the signal at the end.
  if (owner > 0 && !process_alive(owner)) {
    *message = std::string("the owner of table ") + prefix + " (pid " + std::to_string(owner) +
               ") is not running: nothing was written";
    return -1;
  }
  if (dm_LockTable(t) != 0) {
    *message = std::string("cannot lock table ") + prefix + ": " + strerror(errno);
    return -1;
  }
  const int n = v->Channels;
  // parse_reference already guarantees channel >= 1, so only the upper bound is checked here.
  if (channel > n) {
    dm_UnlockTable(t);
    *message = std::string("table ") + prefix + " has " + std::to_string(n) + " channels";
    return -1;
  }
  // Fewer than 8 bytes per channel means a status-only table. A configuration record can also mark
  // the channel digital.
  bool digital = v->BytesPerChannel < 8;
  // The engineering range of an analogue record; none when it gives no
  // proper range (both 0, as a record that never set one).
  float lowest = 0, highest = 0;
  if (conf && static_cast<TableHeader*>(conf)->data_size >= DM_CHAN_RECORD_SIZE * static_cast<size_t>(channel)) {
    const auto* r = reinterpret_cast<const ChanRecord*>(dm_TableData(conf) +
                                                        DM_CHAN_RECORD_SIZE * static_cast<size_t>(channel - 1));
    digital = digital || dm_ChanIsDigital(*r);
    if (!digital) {
      lowest = r->a.MinimumUnits;
      highest = r->a.MaximumUnits;
    }
  }
  // Both bounds must be finite and in order. The 0-to-0 range of a record that never set one
  // leaves values unchecked.
  const bool ranged = std::isfinite(lowest) && std::isfinite(highest) && lowest < highest;
  uint8_t* statuses = dm_TableData(t) + sizeof(ValueTableData);
  const size_t i = static_cast<size_t>(channel - 1);
  char line[128];
  if (digital) {
    uint32_t state = 0;
    if (!parse_state(value, &state)) {
      dm_UnlockTable(t);
      *message = "not a state: " + printable(value) + " (0, 1, low, high, off or on)";
      return -1;
    }
    uint32_t s;
    memcpy(&s, statuses + 4 * i, 4);
    // Only bit 0 is replaced and the other status bits are kept. For example, status 0x10 with
    // state 1 becomes 0x11.
    s = (s & ~1u) | state;
    memcpy(statuses + 4 * i, &s, 4);
    snprintf(line, sizeof line, "%s%d = %u", prefix, channel, state);
  } else {
    float f = 0;
    const NumberText parsed = parse_number(value, &f);
    uint32_t state = 0;
    if (parsed == NumberText::too_large) {
      dm_UnlockTable(t);
      *message = printable(value) + " is too large for a channel value (beyond +-3.4e38)";
      return -1;
    }
    // A word such as "on" is not a number, but it gets its own message telling the user that it
    // belongs to digital channels.
    if (parsed != NumberText::ok && parse_state(value, &state)) {
      dm_UnlockTable(t);
      *message = "a state (" + printable(value) + ") is for digital channels; " + reference + " takes a number";
      return -1;
    }
    if (parsed != NumberText::ok) {
      dm_UnlockTable(t);
      *message = "not a value: " + printable(value) + " (a bare decimal number)";
      return -1;
    }
    if (ranged && (f < lowest || f > highest)) {
      dm_UnlockTable(t);
      char range[96];
      snprintf(range, sizeof range, " is outside the channel's range %g to %g", static_cast<double>(lowest),
               static_cast<double>(highest));
      *message = printable(value) + range;
      return -1;
    }
    // The value slot lies past all n statuses, at statuses + 4n + 4(channel - 1).
    memcpy(statuses + 4 * static_cast<size_t>(n) + 4 * i, &f, 4);
    snprintf(line, sizeof line, "%s%d = %.6g", prefix, channel, static_cast<double>(f));
  }
  // The table is marked changed while still locked, together with the write.
  dm_TouchTable(t);
  dm_UnlockTable(t);
  *message = line;
  if (owner > 0) {
    // The owner is signalled after the unlock. If the signal fails, the value stays written and
    // the message says so with -1.
    if (dm_SendSignal(owner, DM_SIGNAL_VALUES_WRITTEN) != 0) {
      *message += std::string("; cannot signal the owner, pid ") + std::to_string(owner) + ": " + strerror(errno);
      return -1;
    }
    *message += ", owner pid " + std::to_string(owner) + " signalled";
  }
  return 0;
}

}  // namespace kspctl
