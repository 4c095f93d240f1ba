// The IMP command exchange over the process-wide transport table.
#include "imp/link.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "dm/lasterror.h"
#include "imp/link_sink.h"

int imp_bind_card(ImpTransport* table);  // card.cpp

namespace {

ImpTransport g_table{};
int g_type = -1;
int g_imp_count = 0;
int16_t g_path = -1;
const std::atomic<int>* g_running = nullptr;
// Reply blocks whose wait timed out or was stopped: a reply that arrives
// there later belongs to that request, not to the next one.
bool g_late[IMP_MAX_ADDRESS][IMP_REPLY_BLOCKS] = {};

constexpr int kMaxCommand = 255;
constexpr int kTransactTimeoutMs = 5000;
// A reply wait on Ethernet sleeps in one Imp_DLLDelay until the reply is
// stored there (the interface's delay ends as soon as the tested block
// holds one), at most this many 10 ms ticks at a time, so that a stop is
// still seen between them; the other interfaces test every tick.
constexpr int64_t kEthernetWaitTicks = 10;
constexpr uint16_t kFixedCardAddresses[] = {0xCA00, 0xA000, 0xD000};

bool running() { return !g_running || g_running->load() != 0; }

// errno carries the exchange's code. The last error keeps the reason the
// interface gave, when it gave one during this operation (the USB
// interface's S63 tells the scanner to program the module again), and
// otherwise carries the code too.
int fail(int code) {
  errno = code;
  if (dm::last_error() == 0) dm::set_last_error(code);
  return -1;
}

// Code for a reply that was not read: 3000 + s, or 4000 + |s| for s < 0.
int read_code(int s) { return s < 0 ? IMP_ERR_READ_NEGATIVE - s : IMP_ERR_READ_STATUS + s; }

// One connection attempt; the path, or -1 with errno.
int attempt(const void* name, int16_t path_in, int16_t* present, bool* no_path = nullptr) {
  int16_t path = path_in;
  g_table.Imp_Connect(name, &path);
  imp_debug("Connect %d\n", path);
  if (path < 0) {
    if (no_path) *no_path = true;
    dm::fail(-path);
    return -1;
  }
  int16_t status = -1;
  g_table.Imp_Init(present, &status, &path);
  imp_debug("Init %d\n", status);
  if (status == 0) return path;
  int e = status < 0 ? -status : status;
  g_table.Imp_Disconnect(&path);
  dm::fail(e);
  return -1;
}

int16_t tx(int16_t path, int address, const char* data, int length) {
  int16_t a = static_cast<int16_t>(address), status = 1, len = static_cast<int16_t>(length);
  dm::set_last_error(0);
  g_table.Imp_Tx(&a, data, &status, &len, &path);
  return status;
}

int16_t test(int16_t path, int address, int block) {
  int16_t a = static_cast<int16_t>(address), b = static_cast<int16_t>(block), result = -1;
  dm::set_last_error(0);
  g_table.Imp_Test(&a, &b, &result, &path);
  return result;
}

int16_t read_string(int16_t path, int address, int block, void* buffer, int length) {
  int16_t a = static_cast<int16_t>(address), b = static_cast<int16_t>(block), len = static_cast<int16_t>(length),
          status = 1;
  dm::set_last_error(0);
  g_table.Imp_String(&a, &b, static_cast<char*>(buffer), &len, &status, &path);
  return status;
}

// The transaction counters of one send.
void count_send(int address, int bytes, bool ok, bool row, bool errors_on_row) {
  imp_count(ImpCounter::DebugTxCount, address, static_cast<uint32_t>(bytes));
  if (row) imp_count(ImpCounter::RowTB, address, static_cast<uint32_t>(bytes));
  if (ok) {
    imp_count(ImpCounter::DebugTxGoodPacketCount, address, 1);
    if (row) imp_count(ImpCounter::RowTP, address, 1);
  } else {
    imp_count(ImpCounter::DebugTxCRCErrorCount, address, 1);
    if (errors_on_row) imp_count(ImpCounter::RowTE, address, 1);
  }
}

// Before a new request to an address (0: all), throws away the late replies
// that arrived in blocks whose wait was given up. Only where the reply
// blocks are kept on this side (Ethernet, card): testing a USB block is an
// exchange with the interface, and the USB reading cycle drains its block
// before every trigger anyway.
void discard_late_replies(int address) {
  const int first = address == 0 ? 1 : address, last = address == 0 ? IMP_MAX_ADDRESS : address;
  if (g_type == IMP_INTERFACE_USB || first < 1 || last > IMP_MAX_ADDRESS) return;
  for (int a = first; a <= last; ++a) {
    for (int b = 0; b < IMP_REPLY_BLOCKS; ++b) {
      if (!g_late[a - 1][b]) continue;
      g_late[a - 1][b] = false;
      char byte;
      if (test(g_path, a, b) == 1) read_string(g_path, a, b, &byte, 1);
    }
  }
}

void mark_late(int address, int block) {
  if (address >= 1 && address <= IMP_MAX_ADDRESS && block >= 0 && block < IMP_REPLY_BLOCKS)
    g_late[address - 1][block] = true;
}

}  // namespace

ImpTransport* imp_transport() { return &g_table; }

int imp_bind_transport(int type, ImpTransport* table) {
  switch (type) {
    case IMP_INTERFACE_USB:
      *table = imp_usb_transport;
      return 0;
    case IMP_INTERFACE_ETHERNET:
      *table = imp_ethernet_transport;
      return 0;
    case IMP_INTERFACE_CARD:
      return imp_bind_card(table);
    default:
      errno = EINVAL;
      return -1;
  }
}

void imp_set_imp_count(int count) { g_imp_count = count; }
void imp_set_running_flag(const std::atomic<int>* flag) { g_running = flag; }
int imp_current_path() { return g_path; }

bool imp_path_answers(int path) {
  if (path == -1 || path != g_path || g_type < 0) return false;
  if (g_type == IMP_INTERFACE_ETHERNET) return imp_ethernet_connected();
  return test(g_path, 1, 3) >= 0;
}

int imp_open_path(int type, const char* port_name, const char* host_name, int snet_number) {
  int16_t present[IMP_MAX_ADDRESS];
  for (int i = 0; i < IMP_MAX_ADDRESS; ++i) present[i] = i < g_imp_count ? 1 : 0;

  ImpTransport bound{};
  if (imp_bind_transport(type, &bound) != 0) {
    int e = errno;
    imp_debug("Imp Driver not Installed %d\n", e);
    return dm::fail(e);
  }
  g_table = bound;
  g_type = type;
  std::memset(g_late, 0, sizeof g_late);

  int path = -1;
  uint16_t card_address = 0xC800;
  if (type == IMP_INTERFACE_CARD) {
    for (uint16_t a : kFixedCardAddresses) {
      card_address = a;
      int16_t arg = static_cast<int16_t>(a);
      path = attempt(&arg, -1, present);
      if (path >= 0) break;
    }
  } else if (type == IMP_INTERFACE_USB) {
    path = attempt(port_name ? port_name : "", -1, present);
  } else {
    path = attempt(host_name ? host_name : "", static_cast<int16_t>(snet_number), present);
  }
  if (path >= 0) {
    imp_debug("Card Address %x\n", static_cast<unsigned>(card_address));
    g_path = static_cast<int16_t>(path);
    return path;
  }

  if (type == IMP_INTERFACE_CARD) {
    for (unsigned a = 0xC800; a <= 0xDFE0; a += 0x100) {
      int16_t arg = static_cast<int16_t>(a);
      bool no_path = false;
      path = attempt(&arg, -1, present, &no_path);
      if (no_path) break;  // no path could be claimed: stop searching
      if (path >= 0) {
        imp_debug("Card Address\n");
        g_path = static_cast<int16_t>(path);
        return path;
      }
    }
  }
  int e = errno;
  imp_debug("Card Not Found %d\n", e);
  return dm::fail(e);
}

void imp_close_path(int path) {
  if (path == -1 || g_type < 0) return;
  int16_t p = static_cast<int16_t>(path);
  g_table.Imp_PowerOff(&p);
  g_table.Imp_Disconnect(&p);
  if (g_path == path) g_path = -1;
}

int imp_send_command(int address, const char* format, ...) {
  char command[kMaxCommand + 2];
  int n = -1;
  if (!std::strchr(format, '%')) {
    // A plain command ("TR" each pass) is its own text.
    const size_t len = std::strlen(format);
    n = len > static_cast<size_t>(kMaxCommand) ? kMaxCommand + 1 : static_cast<int>(len);  // too long: refused below
    if (len <= static_cast<size_t>(kMaxCommand)) std::memcpy(command, format, len + 1);
  } else {
    va_list ap;
    va_start(ap, format);
    n = vsnprintf(command, sizeof command, format, ap);
    va_end(ap);
  }
  if (n < 0 || n > kMaxCommand) {
    // A command the interfaces cannot carry is not sent at all.
    count_send(address, 0, false, true, false);
    dm::set_last_error(0);
    return fail(IMP_ERR_NOT_SENT);
  }
  imp_debug("%02d %s\r\n", address, command);
  discard_late_replies(address);
  bool ok = tx(g_path, address, command, n) == 0;
  count_send(address, n, ok, true, false);
  return ok ? 0 : fail(IMP_ERR_NOT_SENT);
}

int imp_send_data(int address, const void* bytes, int length) {
  // The first six bytes as text, never reading past the data.
  char head[7] = {};
  if (bytes && length > 0) std::memcpy(head, bytes, length < 6 ? static_cast<size_t>(length) : 6);
  imp_debug("%02d %1.6s\r\n", address, head);
  bool ok = length >= 0 && tx(g_path, address, static_cast<const char*>(bytes), length) == 0;
  count_send(address, length > 0 ? length : 0, ok, false, false);
  return ok ? 0 : fail(IMP_ERR_NOT_SENT);
}

int imp_read_reply(int path, int address, int timeout_ms, int block, void* buffer, int length) {
  auto failed = [&](int code) {
    imp_count(ImpCounter::DebugRxCommErrorCount, address, 1);
    imp_count(ImpCounter::RowRE, address, 1);
    return code ? fail(code) : -1;
  };
  int16_t p = static_cast<int16_t>(path);
  if (timeout_ms > 0) {
    const implink::Deadline deadline(timeout_ms);
    for (;;) {
      if (!running()) {
        mark_late(address, block);
        return failed(0);
      }
      int16_t r = test(p, address, block);
      if (r == 1) break;
      if (r != 0) {
        imp_debug("\nError: %d\n", r);
        return failed(read_code(r));
      }
      if (deadline.reached()) {
        imp_debug("\nTimeout: %d\n", timeout_ms);
        mark_late(address, block);
        failed(0);
        errno = ETIMEDOUT;  // not what a transport's last call left there
        return -1;
      }
      int64_t ticks = 1;
      if (g_type == IMP_INTERFACE_ETHERNET)
        ticks = std::clamp<int64_t>((deadline.left_ms() + 9) / 10, 1, kEthernetWaitTicks);
      g_table.Imp_DLLDelay(static_cast<int16_t>(ticks));
    }
  } else if (timeout_ms == 0) {
    int16_t r = test(p, address, block);
    if (r != 1) {
      imp_debug("\nError: %d\n", r);
      return failed(read_code(r));
    }
  }
  int16_t s = read_string(p, address, block, buffer, length);
  if (s != 0) {
    imp_debug("\nError: %d\n", s);
    return failed(read_code(s));
  }
  imp_count(ImpCounter::DebugRxGoodPacketCount, address, 1);
  imp_count(ImpCounter::RowRP, address, 1);
  imp_count(ImpCounter::DebugRxCount, address, static_cast<uint32_t>(length));
  imp_count(ImpCounter::RowRB, address, static_cast<uint32_t>(length));
  return 1;
}

int imp_transact(int path, int address, const char* command, int block, void* buffer, int length) {
  imp_debug("%02d %s\n", address, command);
  int n = static_cast<int>(std::strlen(command));
  discard_late_replies(address);
  bool ok = n <= kMaxCommand && tx(static_cast<int16_t>(path), address, command, n) == 0;
  count_send(address, n, ok, true, true);
  if (!ok) return fail(IMP_ERR_NOT_SENT);
  return imp_read_reply(path, address, kTransactTimeoutMs, block, buffer, length);
}

int imp_drain_block(int path, int address, int block) {
  int16_t p = static_cast<int16_t>(path);
  for (;;) {
    int16_t r = test(p, address, block);
    if (r == 0) return 0;
    if (r < 0) {
      imp_debug("\nError: %d\n", r);
      return fail(IMP_ERR_TEST - r);
    }
    char byte;
    int16_t s = read_string(p, address, block, &byte, 1);
    if (s != 0) {
      // A block that reports a reply but cannot be read would be tested
      // for ever: stop with the reading error.
      imp_debug("\nError: %d\n", s);
      return fail(read_code(s));
    }
    g_table.Imp_DLLDelay(10);
  }
}

int imp_poll_block(int path, int address, int block) {
  int16_t r = test(static_cast<int16_t>(path), address, block);
  if (r >= 0) return r;
  imp_debug("\nError: %d\n", r);
  return fail(IMP_ERR_TEST - r);
}

int imp_send_to_present(const uint8_t* present, const char* command, uint16_t block) {
  const bool no_block = (block & 0x8000) != 0;
  int count = 0;
  for (int a = 1; a <= IMP_MAX_ADDRESS; ++a) {
    if (!present[a - 1]) continue;
    discard_late_replies(a);
    if (!no_block && block <= 3 && imp_drain_block(g_path, a, block) != 0) return -1;
    ++count;
  }
  if (count == 0) return 0;
  imp_debug("%02d %s\r\n", 0, command);
  const int n = static_cast<int>(std::strlen(command));

  if (g_type != IMP_INTERFACE_ETHERNET) {
    for (int a = 1; a <= IMP_MAX_ADDRESS; ++a) {
      if (!present[a - 1]) continue;
      tx(g_path, a, command, n);
      count_send(a, n, true, true, false);
    }
    return 0;
  }

  int16_t snet = 0;
  g_table.Imp_Connect(nullptr, &snet);
  for (int phase = no_block ? 1 : 0; phase <= 1; ++phase) {
    std::string text;
    int pieces = 0, last_address = 0;
    size_t piece_len = 0;
    for (int a = 1; a <= IMP_MAX_ADDRESS; ++a) {
      if (present[a - 1]) {
        char piece[kMaxCommand + 16];
        if (phase == 0)
          std::snprintf(piece, sizeof piece, "I_RC%1d%02d%1d", snet, a, block);
        else
          std::snprintf(piece, sizeof piece, "I_IA%1d%02d;%s", snet, a, command);
        if (pieces) text.push_back(';');
        text += piece;
        piece_len = std::strlen(piece);
        ++pieces;
        last_address = a;
      }
      if (pieces && (text.size() + piece_len >= 256 || a == IMP_MAX_ADDRESS)) {
        bool ok = tx(g_path, last_address, text.c_str(), static_cast<int>(text.size())) == 0;
        count_send(last_address, static_cast<int>(text.size()), ok, true, true);
        if (!ok) return fail(IMP_ERR_NOT_SENT);
        text.clear();
        pieces = 0;
      }
    }
  }
  return 0;
}

int imp_read_status(int path, int index, int* module_code, int timeout_ms) {
  char r[12];
  std::memset(r, '0', sizeof r);
  if (imp_read_reply(path, index + 1, timeout_ms, 3, r, 12) != 1) return -1;
  int code = 0;
  if (r[0] >= '0' && r[0] <= '9') {
    code = r[0] - '0';
    if (r[1] >= '0' && r[1] <= '9') code = code * 10 + (r[1] - '0');
  }
  if (code == 3 && r[1] == 'Q') code = 40;
  if (module_code) *module_code = code;
  imp_debug("ST for %d returned Imp Code %c%c Block Code %c Bit Func %c %c Retries %x FR %c %x Sw No %c%c Firmware "
            "%c%c\r\n",
            index + 1, r[0], r[1], r[2], r[3], r[4], static_cast<unsigned>(static_cast<uint8_t>(r[5])), r[6],
            static_cast<unsigned>(static_cast<uint8_t>(r[7])), r[8], r[9], r[10], r[11]);
  return 0;
}

const char* imp_interface_id(int path) {
  if (g_type != IMP_INTERFACE_USB) return nullptr;
  return imp_usb_interface_id(path);
}
