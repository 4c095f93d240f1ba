/*
 * Turns one request message into one reply string. handle cuts off the two-letter operation: a
 * "WF" message goes whole to the configuration-file writer, and any other text ends at its zero
 * byte and has its comma-separated arguments handed to a Handler, whose run picks the answer by
 * operation. Replies are text: a count or "1" on success, "-1,<n>" from error_reply on failure, or
 * binary_reply data at a fixed offset. Handler copies each device, logger or channel record out of
 * its shared table under the table's lock before building the reply.
 */
#include "request_service.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config_file_write.h"
#include "dm/chanrecord.h"
#include "dm/signal_codes.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "ksp/reply_fields.h"
#include "log.h"
#include "supervisor.h"
#include "table_view.h"

namespace kspd {

namespace {

constexpr int kSignalScan = DM_SIGNAL_SCAN;
constexpr int kSignalReconfigure = DM_SIGNAL_RECONFIGURE;
constexpr int kSignalResetCounters = DM_SIGNAL_RESET_COUNTERS;
constexpr int kSignalInitialiseValues = DM_SIGNAL_INITIALISE_VALUES;
constexpr size_t kSettingsSize = sizeof(DeviceRecord::Settings);

// Only one to nine decimal digits pass, so no sign, blank or overflowing value ever reaches
// strtol; with range 1..100, "0042" gives 42, while "-1", "1e3" and "" are refused.
bool whole_number(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  long v = strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}


// A text field of a list reply: no separators inside.
std::string field_text(std::string s) {
  // Commas and semicolons separate fields and records in list replies, and control bytes would
  // break the text, so each becomes a space: "a,b;c" gives "a b c".
  for (char& c : s)
    if (c == ',' || c == ';' || static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A binary reply: the result, a comma, zeros up to `offset`, then `data`.
std::string binary_reply(size_t offset, const void* data, size_t size) {
  // "1," fills two bytes and resize pads with zeros up to `offset`: with offset 8 the data starts
  // after "1," and six zero bytes; with offset 2 it follows the comma directly.
  std::string r = "1,";
  r.resize(offset, '\0');
  r.append(static_cast<const char*>(data), size);
  return r;
}

class Handler {
 public:
  Handler(const ServiceContext& ctx, std::string op, std::vector<std::string> args)
      : ctx_(ctx), op_(std::move(op)), args_(std::move(args)) {}

  // An operation is the request's first two characters; anything not listed answers
  // kErrUnknownRequest. QL and RS take no arguments: QL answers the configured logger count, RS
  // just "1".
  std::string run() {
    if (op_ == "IE") return device_list(true);
    if (op_ == "TE") return device_list(false);
    if (op_ == "CE") return control();
    if (op_ == "EE" || op_ == "DE") return enable(op_ == "EE");
    if (op_ == "QL") return args_.empty() ? std::to_string(ctx_.loggers) : error_reply(kErrBadRequest);
    if (op_ == "TL") return logger_list();
    if (op_ == "DL" || op_ == "EL") return logger_switch(op_ == "EL");
    if (op_ == "CV" || op_ == "RV") return channel(op_ == "CV");
    if (op_ == "RS") return args_.empty() ? "1" : error_reply(kErrBadRequest);
    if (op_ == "SE") return settings();
    return error_reply(kErrUnknownRequest);
  }

 private:
  // The devices an identifier names: a print name, "name,number", or
  // the folder name; an empty identifier names them all.
  std::vector<size_t> find_devices(const std::string& id) const {
    // Comparisons ignore case, and each device is added at most once even when several forms
    // match. The index returned is also the device's index in the shared device table and the
    // supervisor's process list.
    std::vector<size_t> found;
    for (size_t i = 0; i < ctx_.devices.size(); ++i) {
      const auto& d = ctx_.devices[i];
      bool match = id.empty() || strcasecmp(d.print_name.c_str(), id.c_str()) == 0 ||
                   strcasecmp(d.folder_name().c_str(), id.c_str()) == 0 ||
                   strcasecmp((d.device_name + "," + std::to_string(d.number)).c_str(), id.c_str()) == 0;
      if (match) found.push_back(i);
    }
    return found;
  }
  // The one device a print name names; -1 when none.
  long find_device(const std::string& print_name) const {
    for (size_t i = 0; i < ctx_.devices.size(); ++i)
      if (strcasecmp(ctx_.devices[i].print_name.c_str(), print_name.c_str()) == 0) return static_cast<long>(i);
    return -1;
  }
  // The arguments were split on commas, which also split "name,number"; joining them again
  // restores it, so {"drv","3"} gives "drv,3".
  std::string identifier() const {
    std::string id;
    for (size_t i = 0; i < args_.size(); ++i) id += (i ? "," : "") + args_[i];
    return id;
  }
  // A snapshot of device record `i` taken under the table's lock.
  static bool device_record(size_t i, DeviceRecord* out) {
    // False when the table cannot be opened or attached, or `i` lies beyond its live device count;
    // `out` is then left untouched.
    void* table = dm_OpenSharedTable("dm_device");
    if (!table || dm_AttachDeviceTable() != 0 || static_cast<int>(i) >= dm_DeviceCount()) return false;
    dm_LockTable(table);
    *out = *dm_DeviceAt(static_cast<int>(i));
    dm_UnlockTable(table);
    return true;
  }
  bool enabled(size_t i) const {
    // With no supervisor every device counts as disabled.
    if (!ctx_.supervisor) return false;
    auto procs = ctx_.supervisor->processes();
    return i < procs.size() && procs[i].enabled;
  }

  // The reply is the count, a comma, then one record per device separated by ';'. IE gives the
  // lowercased driver name, number, print name, folder and always six range fields
  // ("prefix:channels" or empty). TE gives the enabled flag, a constant 1, the last scan duration
  // (0 when the record could not be read), the first 30 characters of the error text, and the
  // whole text only when it is longer than 30.
  std::string device_list(bool capabilities) {
    std::vector<size_t> found = find_devices(identifier());
    if (found.empty()) return "0";
    std::string out = std::to_string(found.size()) + ",";
    for (size_t k = 0; k < found.size(); ++k) {
      const auto& d = ctx_.devices[found[k]];
      if (k) out += ";";
      if (capabilities) {
        out += lower(d.device_name) + "," + std::to_string(d.number) + "," + d.print_name + "," + d.folder_name();
        for (size_t r = 0; r < 6; ++r) {
          out += ",";
          if (r < d.ranges.size() && !d.ranges[r].prefix.empty())
            out += d.ranges[r].prefix + ":" + std::to_string(d.ranges[r].channels);
        }
      } else {
        DeviceRecord rec{};
        device_record(found[k], &rec);
        std::string text = field_text(kspctl::error_text_of(d.print_name));
        out += std::string(enabled(found[k]) ? "1" : "0") + ",1," + std::to_string(rec.LastScanDuration) + "," +
               text.substr(0, 30) + "," + (text.size() > 30 ? text : "");
      }
    }
    return out;
  }

  std::string control() {
    if (args_.size() != 2) return error_reply(kErrBadRequest);
    long i = find_device(args_[0]);
    if (i < 0) return error_reply(kErrNotFound);
    long code = 0;
    const std::string& c = args_[1];
    if (c == "C") code = kSignalReconfigure;
    else if (c == "I") code = kSignalInitialiseValues;
    else if (c == "R") code = kSignalResetCounters;
    else if (!whole_number(c, 256, 99999, &code) ||
             (code != kSignalScan && code != kSignalReconfigure && code != kSignalResetCounters &&
              code != kSignalInitialiseValues))
      return error_reply(kErrBadRequest);
    // A disabled device answers "0", not an error; one with no running scanner, or a failed send,
    // answers kErrNotReady.
    if (!enabled(static_cast<size_t>(i))) return "0";
    DeviceRecord rec{};
    if (!device_record(static_cast<size_t>(i), &rec) || !rec.Running || rec.ProcessId <= 0)
      return error_reply(kErrNotReady);
    if (dm_SendSignal(rec.ProcessId, static_cast<int32_t>(code)) != 0) return error_reply(kErrNotReady);
    log_line("INFO", "%s: %s (signal %ld) sent on request", ctx_.devices[static_cast<size_t>(i)].folder_name().c_str(),
             dm_SignalName(static_cast<int32_t>(code)), code);
    return "1";
  }

  std::string enable(bool on) {
    if (args_.size() != 1) return error_reply(kErrBadRequest);
    long i = find_device(args_[0]);
    if (i < 0) return error_reply(kErrNotFound);
    if (!ctx_.supervisor) return error_reply(kErrNotReady);
    // A non-negative result is sent back as text; a negative one maps errno: ENOENT to
    // kErrPathNotFound, ENOEXEC to kErrNotReady, anything else to kErrWriteFault.
    int r = ctx_.supervisor->set_enabled(static_cast<size_t>(i), on, ctx_.grace_ms);
    if (r < 0)
      return error_reply(errno == ENOENT ? kErrPathNotFound : errno == ENOEXEC ? kErrNotReady : kErrWriteFault);
    return std::to_string(r);
  }

  // Logger `index` of the table, or nullptr when the table is too small to hold it.
  static LoggerRecord* logger(void* table, long index) {
    // Records follow a 4-byte lead in the table data, and `end` is the byte just past record
    // `index`: index 2 needs 4 + 3 records' worth of data and starts at 4 + 2 records.
    size_t end = 4 + sizeof(LoggerRecord) * (static_cast<size_t>(index) + 1);
    if (index < 0 || static_cast<const TableHeader*>(table)->data_size < end) return nullptr;
    return reinterpret_cast<LoggerRecord*>(dm_TableData(table) + end - sizeof(LoggerRecord));
  }

  static std::string table_too_small(long loggers) {
    log_line("WARN", "the loggers table holds fewer than %ld loggers", loggers);
    return error_reply(kErrNotFound);
  }

  std::string logger_list() {
    long wanted = 0;
    // Takes "*" and a count from 0 to 2000. The reply names at most the configured number of
    // loggers: asking for 5 with 3 configured lists LOGGER1 to LOGGER3, each with its active flag
    // and three zeros.
    if (args_.size() != 2 || args_[0] != "*" || !whole_number(args_[1], 0, 2000, &wanted))
      return error_reply(kErrBadRequest);
    long n = std::min<long>(wanted, ctx_.loggers);
    if (n == 0) return "0";
    void* table = dm_OpenSharedTable("dm_loggers");
    if (!table) return error_reply(kErrNotReady);
    // Records lie in order, so a table large enough for the last one holds all of them.
    if (!logger(table, n - 1)) return table_too_small(n);
    std::string out = std::to_string(n) + ",";
    dm_LockTable(table);
    for (long k = 0; k < n; ++k) {
      if (k) out += ';';
      out += "LOGGER";
      out += std::to_string(k + 1);
      out += logger(table, k)->Active ? ",1,0,0,0" : ",0,0,0,0";
    }
    dm_UnlockTable(table);
    return out;
  }

  std::string logger_switch(bool on) {
    // Takes a logger name and the requester, who is only logged; a wrong argument count is a bad
    // request, a name without the LOGGER prefix is not found.
    if (args_.size() != 2 || args_[0].compare(0, 6, "LOGGER") != 0) return error_reply(args_.size() != 2 ? kErrBadRequest : kErrNotFound);
    long k = 0;
    // "LOGGER3" gives k = 3 and so record index 2; a number outside 1..loggers is not found.
    if (!whole_number(args_[0].substr(6), 1, ctx_.loggers, &k)) return error_reply(kErrNotFound);
    void* table = dm_OpenSharedTable("dm_loggers");
    if (!table) return error_reply(kErrNotReady);
    LoggerRecord* record = logger(table, k - 1);
    if (!record) return table_too_small(k);
    dm_LockTable(table);
    record->Active = on ? 1 : 0;
    dm_UnlockTable(table);
    log_line("INFO", "%s %s by %s", args_[0].c_str(), on ? "enabled" : "disabled", field_text(args_[1]).c_str());
    return "1";
  }

  std::string channel(bool record) {
    long number = 0;
    // Takes a two-letter table prefix and a channel number from 1 to 62500. CV answers the
    // channel's configuration record and RV its status and value, both at offset 8.
    if (args_.size() != 2 || args_[0].size() != 2 || !whole_number(args_[1], 1, 62500, &number))
      return error_reply(kErrBadRequest);
    void* values = dm_ValueTable(args_[0].c_str());
    if (!values) return error_reply(kErrNotFound);
    auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(values));
    if (number > head->Channels) return error_reply(kErrNotFound);
    size_t n = head->Channels, k = static_cast<size_t>(number - 1);
    // The channel count is believed only as far as the table's size carries it.
    if (static_cast<const TableHeader*>(values)->data_size <
        sizeof(ValueTableData) + (head->BytesPerChannel == 8 ? 8 : 4) * n)
      return error_reply(kErrNotFound);
    if (record) {
      void* conf = dm_ConfTable(args_[0].c_str());
      // The configuration table must hold a record for each of the value table's channels before
      // record k is copied.
      if (!conf || static_cast<const TableHeader*>(conf)->data_size < DM_CHAN_RECORD_SIZE * n)
        return error_reply(kErrNotFound);
      uint8_t copy[DM_CHAN_RECORD_SIZE];
      dm_LockTable(conf);
      memcpy(copy, dm_TableData(conf) + DM_CHAN_RECORD_SIZE * k, sizeof copy);
      dm_UnlockTable(conf);
      return binary_reply(8, copy, sizeof copy);
    }
    // n 4-byte status words come first; 8-byte channels then have n 4-byte floats. With n = 10 and
    // k = 3, status is at byte 12 and value at 40 + 12 = 52. For 4-byte channels the value is
    // status bit 0 as 0.0 or 1.0.
    uint8_t* data = dm_TableData(values) + sizeof(ValueTableData);
    uint32_t status;
    float value;
    dm_LockTable(values);
    memcpy(&status, data + 4 * k, 4);
    if (head->BytesPerChannel == 8)
      memcpy(&value, data + 4 * n + 4 * k, 4);
    else
      value = static_cast<float>(status & 1u);
    dm_UnlockTable(values);
    uint8_t out[8];
    memcpy(out, &status, 4);
    memcpy(out + 4, &value, 4);
    return binary_reply(8, out, sizeof out);
  }

  std::string settings() {
    long length = 0;
    // The length, 1 up to the size of the settings copy, sets how many leading bytes are returned
    // right after "1,"; the device must be running and loaded.
    if (args_.size() != 2 || !whole_number(args_[1], 1, static_cast<long>(kSettingsSize), &length))
      return error_reply(kErrBadRequest);
    long i = find_device(args_[0]);
    if (i < 0) return error_reply(kErrNotFound);
    DeviceRecord rec{};
    if (!device_record(static_cast<size_t>(i), &rec) || !rec.Running || !rec.Loaded) return error_reply(kErrNotReady);
    return binary_reply(2, rec.Settings, static_cast<size_t>(length));
  }

  const ServiceContext& ctx_;
  std::string op_;
  std::vector<std::string> args_;
};

}  // namespace

// kErrNotFound gives "-1,1168".
std::string error_reply(int error) { return "-1," + std::to_string(error); }

long request_extent(const char* data, size_t have) {
  // No more than kMaxRequest bytes are ever examined. For "WF" the header ends just past the ninth
  // tab, and the total is that position plus the named data length: a header ending at byte 40
  // with length 5 gives 45 once 45 bytes are in. A text request ends with its zero byte, so "QL\0"
  // gives 3.
  size_t limit = have < kMaxRequest ? have : kMaxRequest;
  if (limit >= 3 && memcmp(data, "WF,", 3) == 0) {
    // The header's nine tab-terminated fields; the second is the data length.
    size_t tabs = 0, pos = 3, length_start = 0;
    long length = -1;
    for (; pos < limit && tabs < 9; ++pos) {
      if (data[pos] == '\0') return -1;  // no field of the header holds one: never a legal request
      if (data[pos] != '\t') continue;
      if (++tabs == 1) length_start = pos + 1;
      if (tabs == 2) {
        std::string field(data + length_start, pos - length_start);
        if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos) return -1;
        length = strtol(field.c_str(), nullptr, 10);
      }
    }
    // A header still short of nine tabs waits for more bytes, unless a full kMaxRequest is already
    // buffered.
    if (tabs < 9) return have >= kMaxRequest ? -1 : 0;
    size_t total = pos + static_cast<size_t>(length);
    if (total > kMaxRequest) return -1;
    return have >= total ? static_cast<long>(total) : 0;
  }
  const void* zero = memchr(data, 0, limit);
  if (zero) return static_cast<const char*>(zero) - data + 1;
  return have >= kMaxRequest ? -1 : 0;
}

std::string RequestService::handle(const void* request, size_t length) {
  const char* text = static_cast<const char*>(request);
  // Fewer than two bytes cannot hold an operation.
  if (length > kMaxRequest || length < 2) return error_reply(length < 2 ? kErrUnknownRequest : kErrBadRequest);
  std::string op(text, 2);
  if (op == "WF") {
    FileWrite w;
    // A non-negative result from the writer is sent back as text; a refusal or failure sends its
    // error number and logs the path with separators replaced.
    if (length < 3 || text[2] != ',' || !parse_file_write(text + 3, length - 3, &w)) return error_reply(kErrBadRequest);
    int error = 0;
    long n = write_config_file(ctx_.config_folder, w, &error);
    if (n < 0) {
      log_line("WARN", "refused or failed write of %s (error %d)", field_text(w.path).c_str(), error);
      return error_reply(error);
    }
    return std::to_string(n);
  }
  // Text requests end at their terminating zero (or the message's end).
  size_t end = strnlen(text, length);
  // A zero byte among the first two characters leaves no operation.
  if (end < 2) return error_reply(kErrUnknownRequest);
  std::string body(text + 2, end - 2);
  std::vector<std::string> args;
  if (!body.empty()) {
    // Anything after the operation must start with a comma: "QLx" is unknown, while "TE,drv,3"
    // gives the arguments "drv" and "3".
    if (body[0] != ',') return error_reply(kErrUnknownRequest);
    args = ksp::split_text(body.substr(1), ',');
  }
  return Handler(ctx_, op, std::move(args)).run();
}

}  // namespace kspd
