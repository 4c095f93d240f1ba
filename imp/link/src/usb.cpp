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
// The terminal's read timer counts tenths of a second: the silence limit
// is the wait for a reply's first bytes; once bytes come, a gap of a tenth
// between them ends a read that gathers the rest.
constexpr cc_t kSilenceTenths = kSilenceLimitMs / 100;
constexpr cc_t kGapTenths = 1;
static_assert(kSilenceLimitMs % 100 == 0 && kSilenceLimitMs / 100 <= 255, "VTIME holds the silence limit");
// The terminal gathers the rest of a reply (VMIN) only when at least this
// many more characters must come: fewer are read as they arrive.
constexpr size_t kGatherChars = 8;
constexpr size_t kMostGathered = 255;  // VMIN is a byte
// The fewest items of the replies whose length is known: "H1\r", "OK\r";
// a block is STX, its data bytes, two checksum items and CR.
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
  // Two open descriptions of the port: writes and the look for waiting
  // bytes never block (fd); replies are read where the terminal waits
  // (rfd, the same line without O_NONBLOCK, so that VMIN and VTIME act).
  int fd = -1;
  int rfd = -1;
  termios saved{};
  termios now{};  // the port's settings as made; reads change VMIN and VTIME
  // VMIN and VTIME as last set.
  cc_t vmin = 0;
  cc_t vtime = 0;
  char id[10];
  // True when the last reply ended at its last line end with nothing else
  // read behind it: no bytes of an old reply can be waiting, so the next
  // write needs no check for them.
  bool clean = false;
  bool exclusive = false;  // TIOCEXCL set (a real port, not a pty)
  std::string request;  // reused: its room stays
  Reply reply;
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

// Where bytes beyond the reply's room are read to be judged.
char g_overflow[kReplyRoom];

// How a read of the reply waits: VMIN characters, VTIME tenths. Set only
// when it changes.
int read_mode(UsbSlot& s, cc_t vmin, cc_t vtime) {
  if (s.vmin == vmin && s.vtime == vtime) return 0;
  termios t = s.now;
  t.c_cc[VMIN] = vmin;
  t.c_cc[VTIME] = vtime;
  ++g_counts.system_calls;
  if (tcsetattr(s.rfd, TCSANOW, &t) != 0) return fail_errno();
  s.vmin = vmin;
  s.vtime = vtime;
  return 0;
}

// Reads a reply of `lines` lines, at least `least` items (bytes and line
// ends, an escape pair counting one) long when whole, into s.reply. Each
// byte is judged once, as it arrives.
//
// The terminal does the waiting. The first read waits for the reply's
// first bytes up to the silence limit (VMIN 0, VTIME the limit) and takes
// all that has arrived: the whole reply, mostly. When the reply is still
// short and at least a few characters must follow, the terminal gathers
// them in one read (VMIN the characters still due, at most 255 a read;
// VTIME a gap between bytes that ends it early), begun once poll has seen
// the first of them within the silence limit; a reply that may be a
// refusal (it starts with 'S') is never gathered, so that its end is seen
// as it arrives. Otherwise the rest is awaited by poll and read as it
// comes.
int read_reply(UsbSlot& s, int lines, size_t least) {
  Reply& reply = s.reply;
  reply.n = 0;
  reply.bytes[0] = '\0';
  impwire::ReplyScan scan;
  const implink::Deadline silence(kSilenceLimitMs);
  if (read_mode(s, 0, kSilenceTenths) != 0) return -1;
  for (bool first = true;; first = false) {
    if (!first) {
      // Each item still due is at least one character.
      const size_t have = scan.items();
      const size_t due = least > have ? least - have : 0;
      const bool gather = due >= kGatherChars && reply.bytes[0] != 'S';
      if (gather ? read_mode(s, static_cast<cc_t>(due < kMostGathered ? due : kMostGathered), kGapTenths)
                 : read_mode(s, 0, kSilenceTenths))
        return -1;
      const int64_t left = silence.left_ms();
      if (left <= 0) return fail_code(IMP_USB_SILENCE);
      pollfd pfd{s.rfd, POLLIN, 0};
      ++g_counts.system_calls;
      const int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return fail_errno();
      if (ready <= 0) continue;
      if ((pfd.revents & POLLHUP) && !(pfd.revents & POLLIN)) return fail_code(EIO);
    }
    const bool kept = reply.n < kReplyRoom;
    char* into = kept ? reply.bytes + reply.n : g_overflow;
    const size_t room = kept ? kReplyRoom - reply.n : sizeof g_overflow;
    ++g_counts.system_calls;
    const ssize_t got = read(s.rfd, into, room);
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) return fail_errno();
      continue;
    }
    // Nothing: the silence limit passed (or the line hung up), which the
    // next round tells apart.
    if (got == 0) continue;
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
  }
}

// One request and its reply of `lines` lines, at least `least` items
// long.
int exchange(UsbSlot& s, const char* request, size_t n, int lines, size_t least) {
  ++g_counts.exchanges;
  if (port_write(s, request, n) != 0) return -1;
  return read_reply(s, lines, least);
}

// 230400 baud, 8 data bits, even parity, one stop bit, no flow control,
// binary, parity checked; a read waits up to the silence limit for its
// first bytes and returns what has arrived (VMIN 0, VTIME the limit).
// Whether the port runs as `wanted` asks, parity aside: a pty has no
// parity and drops it.
bool port_settings_hold(int fd, const termios& wanted) {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  const tcflag_t cflags = CSIZE | CSTOPB | CREAD | CLOCAL | CRTSCTS;
  return (now.c_cflag & cflags) == (wanted.c_cflag & cflags) && (now.c_iflag & (IXON | IXOFF | ICRNL)) == 0 &&
         (now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (now.c_oflag & OPOST) == 0 &&
         now.c_cc[VMIN] == wanted.c_cc[VMIN] && now.c_cc[VTIME] == wanted.c_cc[VTIME] && cfgetispeed(&now) == cfgetispeed(&wanted) &&
         cfgetospeed(&now) == cfgetospeed(&wanted);
}

int configure_port(UsbSlot& s) {
  const int fd = s.fd;
  // Every setting is made here, so the port works whatever its last user
  // left (a scanner killed with SIGKILL never restores what it found).
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_iflag = INPCK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | PARENB | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kSilenceTenths;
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
  // What the port took is what the reads change VMIN and VTIME of.
  if (tcgetattr(fd, &s.now) != 0) return -1;
  s.vmin = s.now.c_cc[VMIN];
  s.vtime = s.now.c_cc[VTIME];
  // Raise RTS and DTR. A pty has no modem lines (ENOTTY): nothing to raise,
  // which is not a failure.
  int bits = TIOCM_RTS | TIOCM_DTR;
  if (ioctl(fd, TIOCMBIS, &bits) != 0 && errno != ENOTTY) return -1;
  // The reply's limits are the terminal's (read_reply), the write limit of
  // 1000 ms is port_write's; the kernel's queues (4096 bytes and more)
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
  if (s.rfd >= 0) close(s.rfd);
  close(s.fd);  // lets the flock go
  s.exclusive = false;
  s.fd = -1;
  s.rfd = -1;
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
  // The reading description, opened before TIOCEXCL would refuse it, and
  // checked to be the same line; opened without waiting for a carrier, it
  // blocks once open.
  const int rfd = open(dev.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat rst;
  const bool same = rfd >= 0 && fstat(rfd, &rst) == 0 && rst.st_rdev == st.st_rdev && S_ISCHR(rst.st_mode);
  const int rflags = same ? fcntl(rfd, F_GETFL) : -1;
  if (!same || rflags < 0 || fcntl(rfd, F_SETFL, rflags & ~O_NONBLOCK) != 0) {
    if (!same && rfd >= 0) errno = ENODEV;  // the name now leads elsewhere
    fail_errno();
    *status = static_cast<int16_t>(-errno);
    if (rfd >= 0) close(rfd);
    close(fd);
    return;
  }
  s.exclusive = !pty && ioctl(fd, TIOCEXCL) == 0;
  if (tcflush(fd, TCIOFLUSH) != 0 || tcgetattr(fd, &s.saved) != 0) {
    fail_errno();
    *status = static_cast<int16_t>(-errno);
    if (s.exclusive) ioctl(fd, TIOCNXCL);
    s.exclusive = false;
    close(rfd);
    close(fd);
    return;
  }
  s.fd = fd;
  s.rfd = rfd;
  s.clean = false;
  std::strcpy(s.id, "Unknown");

  bool ok = configure_port(s) == 0 || (fail_errno(), false);
  if (ok) {
    static const char kIdQuery[] = {0x03, 'I', 'D', '?', 0x0D, 0x05};
    ok = port_write(s, kIdQuery, sizeof kIdQuery) == 0 && read_reply(s, 2, 0) == 0;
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
      ok = read_reply(s, 2, 0) == 0;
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

// Request texts. The fields of a pass's requests (an address 0..99, a
// block digit, a length up to 999) are put by hand; anything else goes
// through snprintf, which gives the same text.
char* put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// "I_ST" address block CR.
size_t test_request(char* out, size_t size, int address, int block) {
  if (address < 0 || address > 99 || block < 0 || block > 9)
    return static_cast<size_t>(std::snprintf(out, size, "I_ST%02d%d\r", address, block));
  std::memcpy(out, "I_ST", 4);
  char* at = put_digits(out + 4, static_cast<unsigned>(address), 2);
  at = put_digits(at, static_cast<unsigned>(block), 1);
  *at++ = '\r';
  return static_cast<size_t>(at - out);
}

// "I_SB" address block length CR: the length in two digits up to 99, else
// three.
size_t block_request(char* out, size_t size, int address, int block, int length) {
  if (address < 0 || address > 99 || block < 0 || block > 9 || length < 0 || length > 999)
    return static_cast<size_t>(length > 99 ? std::snprintf(out, size, "I_SB%02d%1d%03d\r", address, block, length)
                                           : std::snprintf(out, size, "I_SB%02d%1d%02d\r", address, block, length));
  std::memcpy(out, "I_SB", 4);
  char* at = put_digits(out + 4, static_cast<unsigned>(address), 2);
  at = put_digits(at, static_cast<unsigned>(block), 1);
  at = put_digits(at, static_cast<unsigned>(length), length > 99 ? 3 : 2);
  *at++ = '\r';
  return static_cast<size_t>(at - out);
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
    size_t h = 0;
    if (*address >= 0 && *address <= 99) {
      std::memcpy(head, "I_CM", 4);
      h = static_cast<size_t>(put_digits(head + 4, static_cast<unsigned>(*address), 2) - head);
    } else {
      h = static_cast<size_t>(std::snprintf(head, sizeof head, "I_CM%02d", *address));
    }
    request.assign(head, h);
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
  const size_t n = test_request(request, sizeof request, *address, *block);
  if (exchange(*s, request, n, 1, kShortReply) != 0) {
    *result = dm::last_error() == IMP_USB_NOTHING ? 0 : -1;
    return;
  }
  const Reply& reply = s->reply;
  *result = impwire::test_reply_waits(reply.bytes, reply.n) ? 1 : 0;
}

extern "C" void usb_string(int16_t* address, int16_t* block, char* buffer, int16_t* length, int16_t* status,
                           int16_t* path) {
  *status = 1;
  UsbSlot* s = slot_of(path);
  if (!s || !length || *length < 0) return;
  char request[24];
  const size_t n = block_request(request, sizeof request, *address, *block, *length);
  if (exchange(*s, request, n, 1, static_cast<size_t>(*length) + kBlockFraming) != 0) {
    *status = dm::last_error() == IMP_USB_NOTHING ? 2 : 1;
    return;
  }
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
