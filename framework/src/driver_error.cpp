// Driver error entry: the error table (386-byte entries, or 57-byte ones
// when the table has only those) and the SYSER digital channel whose
// description is the driver's name.
#include "dm/driver_error.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dm/log.h"
#include "dm/tables.h"
#include "dm/value_writers.h"
#include "process_caches.h"

namespace {

// Channel record fields used here (digital layout).
constexpr size_t kDescPiece1 = 8, kDescPiece2 = 142, kHighStateText = 32, kAlarmText = 97;
// Length of each state-text field in a channel record, at kHighStateText and at kAlarmText.
constexpr size_t kStateTextSize = 32;

// Points into the shared table: a kind byte, the name field, then the message field right after
// the name.
struct ErrorEntry {
  void* table = nullptr;
  uint8_t* kind = nullptr;
  char* name = nullptr;
  char* message = nullptr;
  size_t name_size = 0, message_size = 0;
};

// Guards g_entry, g_claimed, g_syser and g_channel for every thread.
std::mutex g_lock;
ErrorEntry g_entry;
bool g_claimed = false;
std::string g_syser;  // prefix of the SYSER tables, empty when none
int g_channel = 0;    // 1-based error status channel
// Per-thread copy returned by dm_CurrentDriverError, so its pointer stays valid after the lock is
// released.
thread_local char t_current[256];

// Entries: E counts; the 386-byte entries follow the 57-byte ones unless
// the data is exactly 57 x E.
bool entry_at(void* table, int i, ErrorEntry* out) {
  // Layout: a 4-byte count n, then n 57-byte entries (kind 1, name 25, message 31), then
  // optionally n 386-byte ones (1 + 130 + 255). With n = 2, small_end is 118 and the large entries
  // need at least 890 bytes of data.
  const auto* h = static_cast<const TableHeader*>(table);
  uint8_t* data = dm_TableData(table);
  if (h->data_size < 4) return false;
  int32_t n;
  memcpy(&n, data, 4);
  if (n <= 0 || i >= n) return false;
  uint64_t small_end = 4 + 57ULL * static_cast<uint64_t>(n);
  bool large = h->data_size != 57ULL * static_cast<uint64_t>(n) && h->data_size >= small_end + 386ULL * static_cast<uint64_t>(n);
  // The short layout still needs 4 + 57n bytes.
  if (!large && h->data_size < small_end) return false;
  uint8_t* e = large ? data + small_end + 386 * static_cast<size_t>(i) : data + 4 + 57 * static_cast<size_t>(i);
  out->table = table;
  out->kind = e;
  out->name = reinterpret_cast<char*>(e + 1);
  out->name_size = large ? 130 : 25;
  out->message = out->name + out->name_size;
  out->message_size = large ? 255 : 31;
  return true;
}

// Reads at most n bytes and stops at the first NUL, so full fields without a terminator are read
// safely.
std::string fixed_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The operator's log hears of each error and each clear once, at the change.
void log_change(const std::string& before, const char* after) {
  std::string ident = "driver " + fixed_text(g_entry.name, g_entry.name_size);
  if (after[0])
    dm_Log(DM_LOG_ERR, ident.c_str(), "%s", after);  // the level says it is an error
  else if (!before.empty())
    dm_Log(DM_LOG_NOTICE, ident.c_str(), "error cleared (was: %s)", before.c_str());
}

// 16 bytes at kDescPiece1, continued by 16 bytes at kDescPiece2 only when the first piece fills
// all 16, so up to 32 characters.
std::string description(const uint8_t* record) {
  return fixed_text(reinterpret_cast<const char*>(record + kDescPiece1), 16) +
         (strnlen(reinterpret_cast<const char*>(record + kDescPiece1), 16) == 16
              ? fixed_text(reinterpret_cast<const char*>(record + kDescPiece2), 16)
              : std::string());
}

// Leaves g_syser empty and g_channel 0 when there is no SYSER processor, no tables or no matching
// description; the name is compared case-insensitively, cut to 47 characters.
void find_error_channel(const char* name) {
  g_syser.clear();
  g_channel = 0;
  ProcessorRecord* p = dm_FindProcessor("SYSER");
  if (!p || !p->TablePrefix[0]) return;
  char prefix[3] = {p->TablePrefix[0], p->TablePrefix[1], 0};
  void* values = dm_ValueTable(prefix);
  void* conf = dm_ConfTable(prefix);
  if (!values || !conf) return;
  const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(values));
  const auto* ch = static_cast<const TableHeader*>(conf);
  std::string wanted(name, strnlen(name, 47));
  int n = v->Channels;
  // The channel count is cut to the whole records that fit in the configuration table.
  if (uint64_t{ch->data_size} < uint64_t(n) * DM_CHAN_RECORD_SIZE) n = static_cast<int>(ch->data_size / DM_CHAN_RECORD_SIZE);
  for (int i = 0; i < n; ++i) {
    const uint8_t* record = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(i);
    if (strcasecmp(description(record).c_str(), wanted.c_str()) == 0) {
      g_syser = prefix;
      g_channel = i + 1;
      return;
    }
  }
}

// Sets the state of the error channel through the digital writer, which
// also publishes it as the SYSER table asks.
void write_error_state(int state) {
  const uint32_t word = state ? 1u : 0u;
  dm_WriteDigitals(g_syser.c_str(), g_channel, g_channel, &word);
}

// Nothing is written when the table lock fails.
void set_message(const std::string& text) {
  if (dm_LockTable(g_entry.table) != 0) return;
  memset(g_entry.message, 0, g_entry.message_size);
  // Texts of 80 or more characters keep their first 80 bytes (the short
  // entries their first 30).
  size_t limit = g_entry.message_size == 255 ? 80 : 30;
  memcpy(g_entry.message, text.data(), text.size() < limit ? text.size() : limit);
  dm_NotifyTable(g_entry.table, 0);
  dm_UnlockTable(g_entry.table);
}

}  // namespace

namespace dm {

// Drops the claim, so later reports and clears do nothing until the driver registers again.
void forget_driver_entry() {
  std::lock_guard<std::mutex> l(g_lock);
  g_claimed = false;
  g_entry = ErrorEntry{};
  g_syser.clear();
  g_channel = 0;
}

}  // namespace dm

// errno is restored on every path. A matching kind and name is reused first, else the first entry
// with an empty name; when neither exists the driver stays unclaimed.
void dm_RegisterDriver(int kind, const char* name) {
  int saved = errno;
  std::lock_guard<std::mutex> l(g_lock);
  g_claimed = false;
  void* table = dm_OpenSharedTable("dm_errors");
  if (!table || dm_LockTable(table) != 0) {
    errno = saved;
    return;
  }
  ErrorEntry e, free_entry;
  bool found = false, have_free = false;
  for (int i = 0; entry_at(table, i, &e); ++i) {
    std::string stored = fixed_text(e.name, e.name_size);
    if (*e.kind == kind && strncasecmp(stored.c_str(), name, e.name_size - 1) == 0 &&
        stored.size() == std::min(strlen(name), e.name_size - 1)) {
      found = true;
      break;
    }
    if (!have_free && stored.empty()) {
      free_entry = e;
      have_free = true;
    }
  }
  if (!found && have_free) {
    e = free_entry;
    found = true;
  }
  if (found) {
    // The entry's own text, whole: the channel's state text below is its
    // first 32 characters only.
    const std::string before = fixed_text(e.message, e.message_size);
    *e.kind = static_cast<uint8_t>(kind);
    memset(e.name, 0, e.name_size);
    memcpy(e.name, name, std::min(strlen(name), e.name_size - 1));
    memset(e.message, 0, e.message_size);
    g_entry = e;
    g_claimed = true;
    find_error_channel(name);
    if (!g_syser.empty()) {
      void* values = dm_ValueTable(g_syser.c_str());
      uint32_t status;
      // The status words are 4 bytes each, right after the ValueTableData header, at index
      // g_channel - 1.
      memcpy(&status, dm_TableData(values) + sizeof(ValueTableData) + 4 * static_cast<size_t>(g_channel - 1), 4);
      // Bit 0 set means the channel still shows an error, so its high-state text is brought back
      // as the message.
      if (status & 1) {
        const uint8_t* record = dm_TableData(dm_ConfTable(g_syser.c_str())) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(g_channel - 1);
        std::string text = fixed_text(reinterpret_cast<const char*>(record + kHighStateText), kStateTextSize);
        // A restarted driver shows its last error as it was, not cut.
        if (!text.empty() && before.size() > text.size() && before.compare(0, text.size(), text) == 0) text = before;
        // At most message_size - 1 bytes are copied into the zeroed field, so it stays terminated.
        memcpy(e.message, text.data(), std::min(text.size(), e.message_size - 1));
      }
    }
  }
  dm_UnlockTable(table);
  errno = saved;
}

void dm_ReportDriverError(const char* format, int a, int b, int c) {
  if (!format) return;
  int saved = errno;
  char text[121];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The result is cut to 120 characters.
  snprintf(text, sizeof text, format, a, b, c);
#pragma GCC diagnostic pop
  dm_ReportDriverText(text);
  errno = saved;
}

void dm_ReportDriverText(const char* full) {
  int saved = errno;
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_claimed || !full) {
    errno = saved;
    return;
  }
  char text[121];
  snprintf(text, sizeof text, "%s", full);
  std::string current = fixed_text(g_entry.message, g_entry.message_size);
  // A text that differs only in case, at the same length, counts as unchanged: nothing is logged
  // or written.
  if (strcasecmp(current.c_str(), text) == 0 && current.size() == strlen(text)) {
    errno = saved;
    return;
  }
  log_change(current, text);
  if (!text[0]) {
    // An empty text clears the entry.
    if (g_entry.message[0]) {
      set_message("");
      if (!g_syser.empty()) write_error_state(0);
    }
    errno = saved;
    return;
  }
  set_message(text);
  if (!g_syser.empty()) {
    void* conf = dm_ConfTable(g_syser.c_str());
    if (conf && dm_LockTable(conf) == 0) {
      uint8_t* record = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * static_cast<size_t>(g_channel - 1);
      // The high-state and alarm texts each take the first 32 characters of the message.
      for (size_t off : {kHighStateText, kAlarmText}) {
        memset(record + off, 0, kStateTextSize);
        memcpy(record + off, text, std::min(strlen(text), kStateTextSize));
      }
      dm_NotifyTable(conf, 0);
      dm_UnlockTable(conf);
    }
    void* values = dm_ValueTable(g_syser.c_str());
    if (values && dm_LockTable(values) == 0) {
      // The configuration time is updated so that readers of the value table see that the
      // channel's texts changed.
      reinterpret_cast<ValueTableData*>(dm_TableData(values))->ConfigTime = dm_Now();
      dm_UnlockTable(values);
    }
    write_error_state(1);
  }
  errno = saved;
}

void dm_ClearDriverError() {
  int saved = errno;
  std::lock_guard<std::mutex> l(g_lock);
  // Does nothing when there is no claim or the message is already empty, so a clear is logged only
  // once.
  if (g_claimed && g_entry.message[0]) {
    log_change(fixed_text(g_entry.message, g_entry.message_size), "");
    set_message("");
    if (!g_syser.empty()) write_error_state(0);
  }
  errno = saved;
}

const char* dm_CurrentDriverError() {
  std::lock_guard<std::mutex> l(g_lock);
  if (!g_claimed) return "";
  std::string m = fixed_text(g_entry.message, g_entry.message_size);
  // The message is copied into this thread's buffer, at most 255 characters.
  snprintf(t_current, sizeof t_current, "%s", m.c_str());
  return t_current;
}
