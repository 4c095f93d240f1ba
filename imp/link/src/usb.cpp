// The USB interface: a virtual serial port speaking the interface's text
// protocol. Ten port slots; the path is the slot index.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "clock.h"
#include "dm/lasterror.h"
#include "dm/paths.h"
#include "imp/link.h"
#include "imp/transport.h"
#include "imp/wire.h"

using implink::sleep_ms;

namespace {

constexpr int kSlots = 10;
constexpr int kSilenceLimitMs = 1000;  // a reply must be complete by then
constexpr int kWriteTimeoutMs = 1000;
// One character on the line: 230400 baud, 8 data bits, parity, stop bit.
constexpr int64_t kCharNs = 11LL * 1000000000LL / 230400;
// The least a wait for the rest of a reply counts on, in characters.
constexpr size_t kMoreChars = 8;
// What the interface adds to the wire time before a reply's last bytes can
// be read: its turnaround and the hand-over to the port.
constexpr int64_t kTurnaroundNs = 200000;
// Characters of the replies whose length is known: "H1\r", "OK\r"; a block
// is STX, at least its data bytes, two checksum characters and CR.
constexpr size_t kShortReply = 3;
constexpr size_t kBlockFraming = 4;
// A reply is at most 262 bytes (a block: STX, 256 data characters, two
// checksum items, CR); the room is the tty's own input queue, so one read
// takes whatever is waiting.
constexpr size_t kReplyRoom = 4096;

// The bytes of the reply being read, kept whole up to the room; what comes
// beyond it is still judged, not kept. Text-terminated for the callers.
struct Reply {
  char bytes[kReplyRoom + 1];
  size_t n = 0;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes); }
};

// The majors of Unix98 pty slaves (/dev/pts/N).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

struct UsbSlot {
  char name[22];  // port name, empty = free slot
  int fd = -1;
  termios saved{};
  char id[10];
  // True when the last reply ended at its last line end with nothing else
  // read behind it: no bytes of an old reply can be waiting, so the next
  // write needs no check for them.
  bool clean = false;
  bool exclusive = false;  // TIOCEXCL set (a real port, not a pty)
  std::string request;  // reused: its room stays
  Reply reply;
  // Per IMP address: the length of its last block reply and the data length
  // it carried. The next block of the same length is expected to be as
  // long (escaped bytes included).
  uint16_t block_reply[IMP_MAX_ADDRESS + 1] = {};
  uint16_t block_data[IMP_MAX_ADDRESS + 1] = {};
};

// Exchanges and the system calls they made, for tests and benchmarks.
ImpUsbCallCounts g_counts{};

// Without a lock: the link layer is driven by one thread of a process (the
// scanner's command loop, the configuration program's window thread; the
// Ethernet receiver thread never touches USB), so opening, closing and the
// exchanges on a slot never overlap.
UsbSlot g_slots[kSlots];

UsbSlot* slot_of(const int16_t* path) {
  if (!path || *path < 0 || *path >= kSlots) return nullptr;
  UsbSlot& s = g_slots[*path];
  if (s.name[0] == '\0' || s.fd < 0) return nullptr;
  return &s;
}

// Failure of a system call: errno and the last error carry its code.
int fail_errno() {
  int e = errno ? errno : EIO;
  dm::set_last_error(e);
  errno = e;
  return -1;
}

int fail_code(int code) {
  dm::set_last_error(code);
  errno = code;
  return -1;
}

// <dev folder>/<name> when it exists (a link to the real device or a pty;
// port names compare without regard to case, as COM port names do), else
// /dev/<name>.
std::string device_path(const char* name) {
  const char* dev = dm_GetFolder("KSP_DEV");
  if (dev && *dev && !std::strchr(name, '/')) {
    std::string folder = dev;
    if (DIR* d = opendir(folder.c_str())) {
      std::string found;
      while (dirent* e = readdir(d))
        if (strcasecmp(e->d_name, name) == 0) {
          found = folder + "/" + e->d_name;
          break;
        }
      closedir(d);
      if (!found.empty()) return found;
    }
  }
  return std::string("/dev/") + name;
}

// Writes all bytes. Bytes still waiting from the interface belong to no
// request any more and are thrown away first; after a clean reply there
// are none to look for.
int port_write(UsbSlot& s, const void* data, size_t n) {
  const int fd = s.fd;
  if (!s.clean) {
    for (;;) {
      int waiting = 0;
      ++g_counts.system_calls;
      if (ioctl(fd, FIONREAD, &waiting) != 0) return fail_errno();
      if (waiting <= 0) break;
      ++g_counts.system_calls;
      if (tcflush(fd, TCIFLUSH) != 0) return fail_errno();
    }
  }
  // Until its reply has been read whole, the port is not known clean.
  s.clean = false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  const implink::Deadline deadline(kWriteTimeoutMs);
  while (done < n) {
    ++g_counts.system_calls;
    ssize_t w = write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return fail_errno();
    const int64_t left = deadline.left_ms();
    if (left <= 0) return fail_code(ETIMEDOUT);
    pollfd pfd{fd, POLLOUT, 0};
    ++g_counts.system_calls;
    if (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return fail_errno();
  }
  return 0;
}

// Sleeps until the monotonic clock reads at_ns; nothing when it has.
void sleep_until_ns(int64_t at_ns) {
  if (implink::now_ns() >= at_ns) return;
  const timespec at{static_cast<time_t>(at_ns / 1000000000), static_cast<long>(at_ns % 1000000000)};
  ++g_counts.system_calls;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) ++g_counts.system_calls;
}

// Where bytes beyond the reply's room are read to be judged.
char g_overflow[kReplyRoom];

// Reads a reply of `lines` lines (carriage returns that are not escaped)
// into s.reply. Each byte is judged once, as it arrives.
//
// A reply crosses the line at 230400 baud, a few bytes at a time: rather
// than waking for each few, the read waits until the request (`sent`
// characters, just written) and the reply it expects (`expect` characters)
// can have crossed, then takes what arrived in one read; when the reply is
// still short it waits for the rest's wire time again. Only when nothing
// has arrived does it wait on the port itself (the interface is slow to
// answer), up to the silence limit.
int read_reply(UsbSlot& s, int lines, size_t sent, size_t expect) {
  Reply& reply = s.reply;
  reply.n = 0;
  reply.bytes[0] = '\0';
  impwire::ReplyScan scan;
  const implink::Deadline silence(kSilenceLimitMs);
  int64_t wake_ns = implink::now_ns() + static_cast<int64_t>(sent + expect) * kCharNs + kTurnaroundNs;
  for (;;) {
    sleep_until_ns(wake_ns);
    // The port returns at once with what is there (VMIN and VTIME are 0).
    const bool kept = reply.n < kReplyRoom;
    char* into = kept ? reply.bytes + reply.n : g_overflow;
    const size_t room = kept ? kReplyRoom - reply.n : sizeof g_overflow;
    ++g_counts.system_calls;
    ssize_t got = read(s.fd, into, room);
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) return fail_errno();
      got = 0;
    }
    if (got == 0) {
      // Nothing yet: wait for the first bytes, then read them at once.
      const int64_t left = silence.left_ms();
      if (left <= 0) return fail_code(IMP_USB_SILENCE);
      pollfd pfd{s.fd, POLLIN, 0};
      ++g_counts.system_calls;
      const int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return fail_errno();
      if (ready > 0 && (pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) return fail_code(EIO);
      wake_ns = 0;
      continue;
    }
    scan.take(reinterpret_cast<const uint8_t*>(into), static_cast<size_t>(got));
    if (kept) {
      reply.n += static_cast<size_t>(got);
      reply.bytes[reply.n] = '\0';
    }
    // Clean: the reply's last line end is the last byte read, and the read
    // did not fill its room (which may have left bytes waiting).
    const bool clean = scan.ends_at_line() && static_cast<size_t>(got) < room;
    int code = 0;
    switch (scan.verdict(lines, &code)) {
      case impwire::Verdict::Refused:
        s.clean = clean;
        return fail_code(code);
      case impwire::Verdict::TooManyLines:
        return fail_code(IMP_USB_EXTRA_LINES);
      case impwire::Verdict::Complete:
        s.clean = clean;
        return 0;
      case impwire::Verdict::More:
        break;
    }
    // The rest: what was expected beyond what came, and never less than a
    // few characters.
    const size_t have = scan.size();
    const size_t rest = expect > have + kMoreChars ? expect - have : kMoreChars;
    wake_ns = implink::now_ns() + static_cast<int64_t>(rest) * kCharNs;
  }
}

// One request and its reply of `lines` lines, about `expect` characters
// long (0: not known).
int exchange(UsbSlot& s, const char* request, size_t n, int lines, size_t expect) {
  ++g_counts.exchanges;
  if (port_write(s, request, n) != 0) return -1;
  return read_reply(s, lines, n, expect);
}

// 230400 baud, 8 data bits, even parity, one stop bit, no flow control,
// binary, parity checked; reads return at once (the waits are poll's).
// Whether the port runs as `wanted` asks, parity aside: a pty has no
// parity and drops it.
bool port_settings_hold(int fd, const termios& wanted) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  const tcflag_t cflags = CSIZE | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  return (now.c_cflag & cflags) == (wanted.c_cflag & cflags) && (now.c_iflag & (IXON | IXOFF | ICRNL)) == 0 &&
         (now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (now.c_oflag & OPOST) == 0 &&
         now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == 0 && cfgetispeed(&now) == cfgetispeed(&wanted) &&
         cfgetospeed(&now) == cfgetospeed(&wanted);
}

int configure_port(int fd) {
  // Every setting is made here, so the port works whatever its last user
  // left (a scanner killed with SIGKILL never restores what it found).
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_iflag = INPCK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | PARENB | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B230400);
  cfsetospeed(&t, B230400);
  // tcsetattr reports EINVAL when the one change it could not make is the
  // parity (a pty already set up otherwise): what the port reports back
  // decides.
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    if (!port_settings_hold(fd, t)) {
      errno = e;
      return -1;
    }
  }
  // Raise RTS and DTR. A pty has no modem lines (ENOTTY): nothing to raise,
  // which is not a failure.
  int bits = TIOCM_RTS | TIOCM_DTR;
  if (ioctl(fd, TIOCMBIS, &bits) != 0 && errno != ENOTTY) return -1;
  // The read time-out of 10 ms and the write limit of 1000 ms are applied
  // by read_reply and port_write; the kernel's queues (4096 bytes and more)
  // stand in for the 5000/100-byte buffer sizes.
  return tcflush(fd, TCIOFLUSH);
}

void close_port(UsbSlot& s, bool restore) {
  if (s.fd < 0) return;
  if (restore) {
    tcflush(s.fd, TCIOFLUSH);
    tcsetattr(s.fd, TCSANOW, &s.saved);
  }
  if (s.exclusive) ioctl(s.fd, TIOCNXCL);  // the port may be opened again, by us or others
  close(s.fd);  // lets the flock go
  s.exclusive = false;
  s.fd = -1;
  s.clean = false;
}

extern "C" void usb_init(int16_t* present, int16_t* status, int16_t* path) {
  *status = -1;
  if (!path || *path < 0 || *path >= kSlots) return;
  UsbSlot& s = g_slots[*path];
  if (s.name[0] == '\0' || s.fd >= 0) return;

  std::string dev = device_path(s.name);
  int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fail_errno();
    *status = static_cast<int16_t>(-errno);
    return;
  }
  // The port is held by an flock of its descriptor, which the kernel lets
  // go when the holder dies (SIGKILL included), so the line recovers; a
  // program that holds it the same way (or opened it exclusively, above)
  // gives EBUSY. TIOCEXCL besides keeps out programs that open without
  // locking, but only on a real port: there the flag goes with the last
  // close, while a pty keeps it for as long as its master is open, and a
  // holder killed before clearing it would lock out every later opener.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    fail_errno();
    *status = static_cast<int16_t>(-errno);
    close(fd);
    return;
  }
  struct stat st;
  const bool pty = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveMajorFirst &&
                   major(st.st_rdev) <= kPtySlaveMajorLast;
  s.exclusive = !pty && ioctl(fd, TIOCEXCL) == 0;
  if (tcflush(fd, TCIOFLUSH) != 0 || tcgetattr(fd, &s.saved) != 0) {
    fail_errno();
    *status = static_cast<int16_t>(-errno);
    close(fd);
    return;
  }
  s.fd = fd;
  s.clean = false;
  std::strcpy(s.id, "Unknown");

  bool ok = configure_port(fd) == 0 || (fail_errno(), false);
  if (ok) {
    static const char kIdQuery[] = {0x03, 'I', 'D', '?', 0x0D, 0x05};
    ok = port_write(s, kIdQuery, sizeof kIdQuery) == 0 && read_reply(s, 2, sizeof kIdQuery, 0) == 0;
  }
  if (ok) {
    std::string id = impwire::identifier_of(s.reply.data(), s.reply.n);
    if (!id.empty()) std::snprintf(s.id, sizeof s.id, "%s", id.c_str());
    ok = port_write(s, "\rRU\r", 4) == 0;
    sleep_ms(100);
  }
  if (ok && present) {
    std::string cmd = "I_IP";
    for (int i = 0; i < IMP_MAX_ADDRESS; ++i) cmd.push_back(present[i] ? '1' : '0');
    cmd.push_back('\r');
    ok = port_write(s, cmd.data(), cmd.size()) == 0;
    if (ok) {
      sleep_ms(2000);
      ok = read_reply(s, 2, 0, 0) == 0;
    }
  }
  if (!ok) {
    int e = dm::last_error();
    close_port(s, true);
    *status = static_cast<int16_t>(e ? -e : -1);
    errno = e;
    return;
  }
  *status = 0;
}

extern "C" void usb_tx(int16_t* address, const char* data, int16_t* status, int16_t* length, int16_t* path) {
  *status = 1;
  UsbSlot* s = slot_of(path);
  if (!s || !data || !length || *length < 0) return;
  const size_t n = static_cast<size_t>(*length);
  std::string& request = s->request;
  if (n >= 2 && (data[0] == 'I' || data[0] == 'i') && data[1] == '_') {
    request.assign(data, n);
  } else {
    char head[16];
    std::snprintf(head, sizeof head, "I_CM%02d", *address);
    request.assign(head);
    impwire::escape_append(request, data, n);
    request.push_back('\r');
  }
  if (exchange(*s, request.data(), request.size(), 1, kShortReply) == 0) *status = 0;
}

extern "C" void usb_test(int16_t* address, int16_t* block, int16_t* result, int16_t* path) {
  *result = 1;
  UsbSlot* s = slot_of(path);
  if (!s) return;
  char request[24];
  const int n = std::snprintf(request, sizeof request, "I_ST%02d%d\r", *address, *block);
  if (exchange(*s, request, static_cast<size_t>(n), 1, kShortReply) != 0) {
    *result = dm::last_error() == IMP_USB_NOTHING ? 0 : -1;
    return;
  }
  const Reply& reply = s->reply;
  *result = (reply.n > 1 && reply.bytes[0] == 'H' && std::strtol(reply.bytes + 1, nullptr, 10) != 0) ? 1 : 0;
}

extern "C" void usb_string(int16_t* address, int16_t* block, char* buffer, int16_t* length, int16_t* status,
                           int16_t* path) {
  *status = 1;
  UsbSlot* s = slot_of(path);
  if (!s || !length || *length < 0) return;
  char request[24];
  const int n = *length > 99 ? std::snprintf(request, sizeof request, "I_SB%02d%1d%03d\r", *address, *block, *length)
                             : std::snprintf(request, sizeof request, "I_SB%02d%1d%02d\r", *address, *block, *length);
  // As long as this address's last block of the same length, else its
  // least.
  const int a = *address >= 1 && *address <= IMP_MAX_ADDRESS ? *address : 0;
  const size_t expect =
      s->block_data[a] == *length ? s->block_reply[a] : static_cast<size_t>(*length) + kBlockFraming;
  if (exchange(*s, request, static_cast<size_t>(n), 1, expect) != 0) {
    *status = dm::last_error() == IMP_USB_NOTHING ? 2 : 1;
    return;
  }
  s->block_data[a] = static_cast<uint16_t>(*length);
  s->block_reply[a] = static_cast<uint16_t>(s->reply.n < 0xFFFF ? s->reply.n : 0xFFFF);
  *status = static_cast<int16_t>(impwire::decode_block(s->reply.data(), s->reply.n, reinterpret_cast<uint8_t*>(buffer),
                                                       static_cast<size_t>(*length)));
}

extern "C" void usb_numeric(int16_t* address, int16_t* block, int16_t* count, int16_t* status, float* values,
                            int16_t* value_status, int16_t* path) {
  *status = 1;
  if (!count || *count < 0 || *count > 64) return;
  uint8_t raw[256];
  int16_t len = static_cast<int16_t>(*count * 4);
  usb_string(address, block, reinterpret_cast<char*>(raw), &len, status, path);
  if (*status != 0) return;
  for (int i = 0; i < *count; ++i) {
    uint8_t b[4] = {raw[i * 4 + 3], raw[i * 4 + 2], raw[i * 4 + 1], raw[i * 4]};
    std::memcpy(&values[i], b, 4);
    value_status[i] = values[i] != values[i] ? 255 : 5;
  }
}

extern "C" void usb_val_to_byte(void*, void*) {}

extern "C" void usb_connect(const void* name, int16_t* path) {
  const char* text = static_cast<const char*>(name);
  *path = -1;
  if (!text || !*text || std::strlen(text) > 21) return;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].name[0] && strcasecmp(g_slots[i].name, text) == 0) {
      *path = static_cast<int16_t>(i);
      return;
    }
  }
  for (int i = 0; i < kSlots; ++i) {
    if (!g_slots[i].name[0]) {
      std::snprintf(g_slots[i].name, sizeof g_slots[i].name, "%s", text);
      g_slots[i].fd = -1;
      *path = static_cast<int16_t>(i);
      return;
    }
  }
}

extern "C" void usb_disconnect(int16_t* path) {
  if (!path || *path < 0 || *path >= kSlots) return;
  UsbSlot& s = g_slots[*path];
  close_port(s, true);
  s.name[0] = '\0';
  s.id[0] = '\0';
}

extern "C" int16_t usb_card_in_use() { return 0; }
extern "C" void usb_dll_version(void*) {}
extern "C" void usb_dll_delay(int16_t ticks) { sleep_ms(static_cast<int64_t>(ticks) * 10); }

extern "C" void usb_power_off(int16_t* path) {
  UsbSlot* s = slot_of(path);
  if (!s) return;
  exchange(*s, "I_PO\r", 5, 1, kShortReply);
}

}  // namespace

const ImpTransport imp_usb_transport = {
    .Imp_Init = usb_init,
    .Imp_Tx = usb_tx,
    .Imp_Test = usb_test,
    .Imp_String = usb_string,
    .Imp_Numeric = usb_numeric,
    .Imp_ValToByte = usb_val_to_byte,
    .Imp_Connect = usb_connect,
    .Imp_Disconnect = usb_disconnect,
    .Imp_CardInUse = usb_card_in_use,
    .Imp_DLLVersion = usb_dll_version,
    .Imp_DLLDelay = usb_dll_delay,
    .Imp_PowerOff = usb_power_off,
};

ImpUsbCallCounts imp_usb_call_counts() { return g_counts; }

const char* imp_usb_interface_id(int path) {
  if (path < 0 || path >= kSlots) return nullptr;
  const UsbSlot& s = g_slots[path];
  if (!s.name[0] || s.fd < 0) return nullptr;
  return s.id;
}
