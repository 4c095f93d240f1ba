#include "debug_output.h"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dm/paths.h"
#include "dm/registry.h"

namespace {

constexpr size_t kLineBufferMax = 4999;
constexpr int kConsole = 1, kFile = 2, kDebugger = 4;

const char* const kCounterNames[DEBUG_COUNTERS] = {
    "_DebugRxCount",          "_DebugRxTimeoutCount", "_DebugRxCommErrorCount", "_DebugRxCRCErrorCount",
    "_DebugRxGoodPacketCount", "_DebugTxCount",       "_DebugTxTimeoutCount",   "_DebugTxCommErrorCount",
    "_DebugTxCRCErrorCount",  "_DebugTxGoodPacketCount"};

struct DebugOutput {
  bool active = false;
  std::string device;
  std::string key;  // SOFTWARE\Velmarquist\<product>
  int notify_fd = -1;
  int64_t next_check_ms = 0;  // the registry's change notice is looked at no sooner
  int on = 0;
  int flags = 0;
  int file_fd = -1;
  std::string file_name;  // the file file_fd was opened as
  std::string line;  // debugger line buffer
  DebugChannel counters[DEBUG_COUNTERS] = {};
};

DebugOutput g_out;

// Reads a text value of the key into a 261-byte buffer; "" when absent.
std::string read_value(const char* suffix) {
  char buf[261] = {0};
  uint32_t type = 0, size = sizeof buf - 1;
  std::string name = g_out.device + suffix;
  dm_hkey key = nullptr;
  if (dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, g_out.key.c_str(), DM_KEY_QUERY_VALUE, &key) != 0) return "";
  int e = dm_RegQueryValue(key, name.c_str(), &type, buf, &size);
  dm_RegCloseKey(key);
  if (e != 0 || type != DM_REG_SZ) return "";
  return std::string(buf, strnlen(buf, size));
}

void read_options() {
  std::string on = read_value("_Debug");
  // "ON" over the first two characters, any case, switches it on ("ONLY"
  // too); "OFF", anything else or nothing leaves it off.
  int now_on = strncasecmp(on.c_str(), "ON", 2) == 0 ? 1 : 0;
  if (now_on != g_out.on) {
    g_out.on = now_on;
    if (now_on) {
      g_out.flags = kDebugger;
      g_out.line.clear();
    } else {
      g_out.flags = 0;
    }
  }
  if (g_out.on) {
    std::string type = read_value("_DebugType");
    if (type.find("CON") != std::string::npos) g_out.flags |= kConsole;
    else g_out.flags &= ~kConsole;
    if (type.find("FILE") != std::string::npos) {
      g_out.flags |= kFile;
      // Another file named (kspctl trace on <file>): the lines go there now.
      const std::string file = read_value("_DebugFile");
      if (g_out.file_fd >= 0 && file != g_out.file_name) {
        close(g_out.file_fd);
        g_out.file_fd = -1;
      }
      if (g_out.file_fd < 0 && !file.empty()) {
        g_out.file_fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
        g_out.file_name = file;
      }
    } else {
      g_out.flags &= ~kFile;
    }
  }
  if (!(g_out.flags & kFile) && g_out.file_fd >= 0) {
    close(g_out.file_fd);
    g_out.file_fd = -1;
  }
  for (auto& c : g_out.counters) c = DebugChannel{};
  if (g_out.on)
    for (int i = 0; i < DEBUG_COUNTERS; ++i) parse_debug_channel(read_value(kCounterNames[i]).c_str(), &g_out.counters[i]);
}

// Milliseconds of the coarse monotonic clock: read without a system call.
int64_t coarse_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A changed debug option takes effect within kCheckMs: looking at the
// change notice before every line cost a system call per line, dozens a
// pass.
constexpr int64_t kCheckMs = 50;

void reread_if_changed() {
  if (g_out.notify_fd < 0) return;
  const int64_t now = coarse_ms();
  if (now < g_out.next_check_ms) return;
  g_out.next_check_ms = now + kCheckMs;
  pollfd p{g_out.notify_fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && dm_RegNotifyConsume(g_out.notify_fd)) read_options();
}

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

bool parse_debug_channel(const char* text, DebugChannel* out) {
  *out = DebugChannel{};
  size_t n = strlen(text);
  if (n == 0 || n > 7 || !isalpha(static_cast<unsigned char>(text[0]))) return false;
  size_t letters = 0;
  while (letters < n && isalpha(static_cast<unsigned char>(text[letters]))) ++letters;
  if (letters > 2 || letters == n) return false;
  for (size_t i = letters; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  int number = atoi(text + letters);
  if (number < 1 || number > 10000) return false;
  out->prefix[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  out->prefix[1] = letters == 2 ? static_cast<char>(toupper(static_cast<unsigned char>(text[1]))) : 0;
  out->number = number;
  return true;
}

const DebugChannel& debug_counter_channel(DebugCounter c) { return g_out.counters[c]; }

void debug_open(const char* device_name) {
  // A scanner opened again in the same process (a test's next case) gives
  // back the change watch and the file of the opening before.
  if (g_out.notify_fd >= 0) close(g_out.notify_fd);
  if (g_out.file_fd >= 0) close(g_out.file_fd);
  g_out = DebugOutput{};
  g_out.device = device_name;
  g_out.key = std::string("SOFTWARE\\Velmarquist\\") + dm_GetProductName();
  dm_hkey key = nullptr;
  if (!dm_GetOpenSecurity() ||
      dm_RegCreateKey(DM_HKEY_LOCAL_MACHINE, g_out.key.c_str(), DM_KEY_ALL_ACCESS, dm_GetOpenSecurity(), &key,
                      nullptr) != 0)
    return;  // inactive: nothing is ever written
  dm_RegCloseKey(key);
  g_out.notify_fd = dm_RegNotifyOpen(DM_HKEY_LOCAL_MACHINE);
  g_out.active = true;
  read_options();
}

bool debug_on() {
  if (!g_out.active) return false;
  reread_if_changed();
  return g_out.flags != 0;
}

void debug_write(const char* text) {
  if (!g_out.active) return;
  reread_if_changed();
  if (!g_out.flags) return;
  size_t n = strlen(text);
  if (g_out.flags & kConsole) write_all(STDERR_FILENO, text, n);
  if ((g_out.flags & kFile) && g_out.file_fd >= 0) write_all(g_out.file_fd, text, n);
  if (g_out.flags & kDebugger) {
    if (g_out.line.empty()) g_out.line = g_out.device + " : ";
    size_t room = kLineBufferMax > g_out.line.size() ? kLineBufferMax - g_out.line.size() : 0;
    g_out.line.append(n > room ? text + (n - room) : text, n > room ? room : n);
    if (n > 0 && text[n - 1] == '\n') {
      if (g_out.line.size() > 2 && g_out.line.back() != '\n') g_out.line.replace(g_out.line.size() - 2, 2, "\r\n");
      syslog(LOG_DEBUG, "%s", g_out.line.c_str());
      g_out.line.clear();
    }
  }
}

void debug_print(const char* format, ...) {
  if (!debug_on()) return;
  char line[100];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  debug_write(line);
}
