// The Ethernet interface: TCP port 1234, command texts in frames of at most
// 255 bytes, replies pushed by the interface into four reply blocks per IMP
// address, which a receiver thread keeps; or, when the caller watches the
// socket in its own idle wait (imp_set_signal_watch), the caller's thread
// alone.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "dm/lasterror.h"
#include "imp/link.h"
#include "imp/transport.h"
#include "imp/wire.h"

using implink::now_ms;
using implink::sleep_ms;

namespace {

constexpr uint16_t kPort = 1234;
constexpr int kBodyWaitMs = 1000;  // a frame whose rest stalls longer is dropped
constexpr int kSendWaitMs = 1000;
constexpr size_t kMaxFrame = impwire::kHeaderSize + impwire::kLongBody;
// After a thread waited for a reply, the receiver leaves the socket to the
// waiters for this long: the next exchange of a pass follows within it.
constexpr int64_t kOwnedMs = 100;

struct EthState {
  char host[33] = "";
  int snet = 0;
  int sock = -1;
  // No receiver thread: the caller reads the socket between exchanges.
  bool single = false;
  int wake = -1;  // eventfd: the disconnect writes it to end the receiver
  std::thread receiver;
  std::mutex lock;  // reply blocks, the frame being assembled, the slot last tested
  std::condition_variable replied;  // with lock: a reply block was stored
  std::string frame;
  bool batch = false;
  impwire::ReplyBlocks blocks{};
  // The reply block that Imp_Test looked at last: Imp_DLLDelay waits for it.
  int tested_address = 0, tested_block = -1;
  // The socket's reading side, taken by the receiver thread or by a thread
  // that waits for a reply: the frame being assembled and whether the peer
  // closed the connection.
  std::mutex read_lock;
  uint8_t in[4 * kMaxFrame];
  size_t have = 0;
  int64_t partial_since = 0;
  // Also read under `lock` alone: a reply wait ends once the peer is gone.
  std::atomic<bool> closed{false};
  // Ownership of the socket: while a thread waits for a reply (owners > 0)
  // and for kOwnedMs after the last one left (owned_until), the waiters
  // read it and the receiver sleeps without watching it, so a frame wakes
  // one thread, not two that then contend for read_lock.
  std::atomic<int> owners{0};
  std::atomic<int64_t> owned_until{0};
  std::mutex park_lock;
  std::condition_variable parked;  // with park_lock: the disconnect ends the receiver's sleep
  bool stopping = false;
};

EthState g;

// The caller's descriptors that the waits also watch (imp_set_signal_watch).
pollfd g_watch[2];
int g_watch_n = 0;
void (*g_watch_take)() = nullptr;

// poll() of `own` that, while a watch is set, also watches it and calls
// its take() when it is readable, waiting on for the time left. The number
// of `own` ready, 0 at the time, -1 with errno.
int poll_own(pollfd* own, int n, int64_t timeout_ms) {
  if (g_watch_n == 0) return poll(own, static_cast<nfds_t>(n), static_cast<int>(timeout_ms));
  const implink::Deadline deadline(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[4];
    for (int i = 0; i < n; ++i) p[i] = own[i];
    for (int i = 0; i < g_watch_n; ++i) p[n + i] = g_watch[i];
    const int r = poll(p, static_cast<nfds_t>(n + g_watch_n), timeout_ms < 0 ? -1 : static_cast<int>(deadline.left_ms()));
    if (r < 0) return -1;
    int mine = 0;
    for (int i = 0; i < n; ++i) {
      own[i].revents = p[i].revents;
      if (p[i].revents) ++mine;
    }
    bool took = false;
    for (int i = 0; i < g_watch_n; ++i) took = took || p[n + i].revents != 0;
    if (took && g_watch_take) g_watch_take();
    if (mine > 0) return mine;
    if (r == 0 || (timeout_ms >= 0 && deadline.reached())) return 0;
  }
}

// A pause of the interface's own (power-up, close) during which the
// caller's watch is still served.
void pause_ms(int64_t ms) {
  if (g_watch_n == 0) return sleep_ms(ms);
  poll_own(nullptr, 0, ms);
}

bool starts_with_ci(const char* d, size_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  if (n < k) return false;
  for (size_t i = 0; i < k; ++i)
    if (std::tolower(static_cast<unsigned char>(d[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

int set_error(int e) {
  dm::set_last_error(e);
  errno = e;
  return -1;
}

// Sends all bytes of one frame; the socket is non-blocking.
int send_all(int sock, const std::string& bytes) {
  size_t done = 0;
  const implink::Deadline deadline(kSendWaitMs);
  while (done < bytes.size()) {
    ssize_t w = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return set_error(errno);
    const int64_t left = deadline.left_ms();
    if (left <= 0) return set_error(ETIMEDOUT);
    pollfd pfd{sock, POLLOUT, 0};
    poll_own(&pfd, 1, left);
  }
  return 0;
}

int send_text(const std::string& text) {
  if (g.sock < 0) return set_error(ENOTCONN);
  std::string f = impwire::frame(text);
  if (f.empty()) return set_error(EMSGSIZE);
  return send_all(g.sock, f);
}

// Stores the complete frames at the front of buf[0..have) and returns how
// many bytes they took.
size_t store_frames(const uint8_t* buf, size_t have) {
  size_t pos = 0;
  bool stored = false;
  {
    std::lock_guard<std::mutex> l(g.lock);
    while (have - pos >= impwire::kHeaderSize) {
      const size_t len = impwire::body_length(buf + pos);
      if (have - pos - impwire::kHeaderSize < len) break;
      impwire::store_body(g.blocks, buf + pos + impwire::kHeaderSize, len);
      pos += impwire::kHeaderSize + len;
      stored = true;
    }
  }
  if (stored) g.replied.notify_all();
  return pos;
}

// Reads what the socket holds once and stores the complete frames; notes
// a closed connection (read_lock held). Whether anything was read (or the
// close seen).
bool take_input() {
  ssize_t r = recv(g.sock, g.in + g.have, sizeof g.in - g.have, MSG_DONTWAIT);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
    g.closed = true;  // nothing will arrive any more
    g.have = 0;
    // A thread waiting for a reply learns it now, not at its time-out.
    { std::lock_guard<std::mutex> l(g.lock); }
    g.replied.notify_all();
    return true;
  }
  if (r < 0) return false;
  if (g.have == 0) g.partial_since = now_ms();
  g.have += static_cast<size_t>(r);
  const size_t used = store_frames(g.in, g.have);
  if (used > 0) {
    std::memmove(g.in, g.in + used, g.have - used);
    g.have -= used;
    g.partial_since = now_ms();
  }
  return true;
}

// How long the rest of a partly read frame may still take: -1 for no
// partial frame, 0 when it stalled (read_lock held).
int stall_left() {
  if (g.have == 0) return -1;
  return static_cast<int>(std::max<int64_t>(0, kBodyWaitMs - (now_ms() - g.partial_since)));
}

// A frame whose rest stalled is dropped (read_lock held).
void drop_stalled() {
  if (stall_left() == 0) g.have = 0;
}

bool owned() { return g.owners.load() > 0 || now_ms() < g.owned_until.load(); }

// Sleeps while the waiters own the socket; false once the disconnect asks
// the receiver to end. While a waiter is in its wait the socket stays owned
// for at least kOwnedMs more (it is owned that long after the wait ends),
// so the receiver sleeps that long, not a millisecond at a time past an
// owned_until of the waiter's last wait.
bool sleep_while_owned() {
  std::unique_lock<std::mutex> pl(g.park_lock);
  for (;;) {
    if (g.stopping) return false;
    if (!owned()) return true;
    const int64_t left =
        g.owners.load() > 0 ? kOwnedMs : std::clamp<int64_t>(g.owned_until.load() - now_ms(), 1, kOwnedMs);
    g.parked.wait_for(pl, std::chrono::milliseconds(left));
  }
}

// The receiver keeps the reply blocks filled while nobody waits for a
// reply: it sleeps in poll on the socket and the wake-up eventfd, costing
// nothing while nothing arrives. While a thread waits for a reply it reads
// the socket itself (eth_dll_delay) and the receiver only sleeps; a frame
// that woke it just as a waiter took over is left to that waiter. After
// the peer closed the connection only the wake-up is awaited.
void receive_loop(int sock, int wake) {
  for (;;) {
    if (!sleep_while_owned()) return;
    int timeout;
    bool closed;
    {
      std::lock_guard<std::mutex> rl(g.read_lock);
      timeout = stall_left();
      closed = g.closed;
    }
    pollfd pfd[2] = {{wake, POLLIN, 0}, {closed ? -1 : sock, POLLIN, 0}};
    int ready = poll(pfd, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (pfd[0].revents) return;
    if (ready > 0 && owned()) continue;
    std::lock_guard<std::mutex> rl(g.read_lock);
    if (ready == 0)
      drop_stalled();
    else if (pfd[1].revents && !g.closed)
      take_input();
  }
}

extern "C" void eth_disconnect(int16_t*);

extern "C" void eth_init(int16_t* /*present*/, int16_t* status, int16_t* /*path*/) {
  *status = -1;
  eth_disconnect(nullptr);

  // "host:port" reaches an interface on another port than 1234.
  char name[sizeof g.host];
  std::snprintf(name, sizeof name, "%s", g.host);
  uint16_t port = kPort;
  if (char* colon = std::strrchr(name, ':'); colon && colon[1]) {
    char* end = nullptr;
    const long p = std::strtol(colon + 1, &end, 10);
    if (*end == 0 && p > 0 && p < 65536) {
      port = static_cast<uint16_t>(p);
      *colon = 0;
    }
  }
  const char* host = std::strcmp(name, ".") == 0 ? "localhost" : name;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  } else if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    set_error(EHOSTUNREACH);
    *status = -EHOSTUNREACH;
    return;
  }

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    set_error(errno);
    *status = static_cast<int16_t>(-errno);
    return;
  }
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close(sock);
      set_error(e);
      *status = static_cast<int16_t>(-e);
      return;
    }
    pollfd pfd{sock, POLLOUT, 0};
    int ready = poll_own(&pfd, 1, 1000);
    int err = 0;
    socklen_t len = sizeof err;
    if (ready > 0) getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready <= 0 || err) {
      int e = ready <= 0 ? ETIMEDOUT : err;
      close(sock);
      set_error(e);
      *status = static_cast<int16_t>(-e);
      return;
    }
  }
  // Frames are small and each waits for its reply: send them at once.
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  g.sock = sock;
  g.frame.clear();
  g.batch = false;
  std::memset(&g.blocks, 0, sizeof g.blocks);
  g.have = 0;
  g.closed = false;
  g.owned_until = 0;
  g.single = g_watch_n > 0;
  {
    std::lock_guard<std::mutex> pl(g.park_lock);
    g.stopping = false;
  }

  char text[16];
  std::snprintf(text, sizeof text, "I_SP%1d1", g.snet);
  bool ok = send_text(text) == 0;
  if (ok) {
    pause_ms(3000);  // the interface powers the S-Net up
    std::snprintf(text, sizeof text, "I_IR%1d", g.snet);
    ok = send_text(text) == 0;
  }
  if (!ok) {
    int e = errno;
    close(g.sock);
    g.sock = -1;
    *status = static_cast<int16_t>(-e);
    return;
  }

  if (g.single) {
    *status = 0;
    return;
  }
  g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g.wake < 0) {
    int e = errno;
    close(g.sock);
    g.sock = -1;
    set_error(e);
    *status = static_cast<int16_t>(-e);
    return;
  }
  g.receiver = std::thread(receive_loop, g.sock, g.wake);
  *status = 0;
}

// Sends the frame assembled so far (lock held).
int flush_frame() {
  int rc = g.frame.empty() ? 0 : send_text(g.frame);
  g.frame.clear();
  return rc;
}

extern "C" void eth_tx(int16_t* address, const char* data, int16_t* status, int16_t* length, int16_t* /*path*/) {
  *status = 1;
  if (!data || !length || *length < 0) return;
  const size_t n = static_cast<size_t>(*length);
  std::lock_guard<std::mutex> l(g.lock);
  char text[48];
  if (starts_with_ci(data, n, "ST")) {
    // The IMP's replies go to block 3, and it gets the ST command; alone.
    std::snprintf(text, sizeof text, "I_RC%1d%02d3;I_IA%1d%02d;ST", g.snet, *address, g.snet, *address);
    if (send_text(text) == 0) *status = 0;
    return;
  }
  // A frame's text has a one-byte length: at most 255 bytes (frame() refuses
  // more, so a miscount fails a send and never cuts a command). A batch
  // joins commands while the text, the ';' and the next command stay a few
  // bytes under that (data + 5 within 256); closing it adds the 14 bytes of
  // ";I_FB;I_RCsaa0", so it needs the text + 19 within 256: the same margin.
  if (g.batch && g.frame.size() + n + 5 > 256) {
    if (flush_frame() != 0) return;
  } else if (g.batch) {
    g.frame.push_back(';');
  }
  if (g.frame.empty() && !starts_with_ci(data, n, "I_")) {
    std::snprintf(text, sizeof text, "I_IA%1d%02d;", g.snet, *address);
    g.frame += text;
  }
  g.frame.append(data, n);
  if (starts_with_ci(data, n, "RE")) g.batch = true;
  if (starts_with_ci(data, n, "AR")) {
    if (g.frame.size() + 19 > 256 && flush_frame() != 0) {
      g.batch = false;
      return;
    }
    std::snprintf(text, sizeof text, "%sI_FB;I_RC%1d%02d0", g.frame.empty() ? "" : ";", g.snet, *address);
    g.frame += text;
    g.batch = false;
  }
  if (!g.batch && flush_frame() != 0) return;
  *status = 0;
}

bool valid_slot(const int16_t* address, const int16_t* block) {
  return address && block && *address >= 1 && *address <= 50 && *block >= 0 && *block <= 3;
}

// Reads what the socket holds, unless the receiver or a waiter is reading
// it at this moment (their store lands in the blocks all the same).
void read_if_free() {
  std::unique_lock<std::mutex> rl(g.read_lock, std::try_to_lock);
  if (rl.owns_lock() && g.sock >= 0 && !g.closed) take_input();
}

extern "C" void eth_test(int16_t* address, int16_t* block, int16_t* result, int16_t* /*path*/) {
  const bool valid = valid_slot(address, block);
  auto available = [&] { return valid && g.blocks.block[*address - 1][*block].available > 0; };
  bool found;
  {
    std::lock_guard<std::mutex> l(g.lock);
    g.tested_address = valid ? *address : 0;
    g.tested_block = valid ? *block : -1;
    found = available();
  }
  // While the waiters own the socket the receiver does not read it: a reply
  // that came in since is read here, so a test sees what has arrived.
  if (valid && !found) read_if_free();
  std::lock_guard<std::mutex> l(g.lock);
  *result = available() ? 1 : 0;
  // After the peer closed the connection no reply can come: the test fails
  // at once, so that the device is initialised again without waiting.
  if (*result == 0 && g.closed) *result = -1;
}

extern "C" void eth_string(int16_t* address, int16_t* block, char* buffer, int16_t* length, int16_t* status,
                           int16_t* /*path*/) {
  std::lock_guard<std::mutex> l(g.lock);
  *status = 1;
  if (!valid_slot(address, block) || !length || *length < 0) return;
  impwire::ReplyBlock& b = g.blocks.block[*address - 1][*block];
  if (b.available < *length) return;
  b.available = 0;
  std::memcpy(buffer, b.data, static_cast<size_t>(*length));
  *status = 0;
}

extern "C" void eth_numeric(int16_t* address, int16_t* block, int16_t* count, int16_t* status, float* values,
                            int16_t* value_status, int16_t* path) {
  *status = 1;
  if (!count || *count < 0 || *count > 33) return;
  uint8_t raw[impwire::kBlockSize];
  int16_t len = static_cast<int16_t>(*count * 4);
  eth_string(address, block, reinterpret_cast<char*>(raw), &len, status, path);
  if (*status != 0) return;
  for (int i = 0; i < *count; ++i) {
    uint8_t b[4] = {raw[i * 4 + 3], raw[i * 4 + 2], raw[i * 4 + 1], raw[i * 4]};
    std::memcpy(&values[i], b, 4);
    value_status[i] = 5;
  }
}

extern "C" void eth_val_to_byte(void*, void*) {}

extern "C" void eth_connect(const void* name, int16_t* path) {
  const char* host = static_cast<const char*>(name);
  if (!host || !*host) {
    *path = static_cast<int16_t>(g.snet);
    return;
  }
  std::snprintf(g.host, sizeof g.host, "%s", host);
  g.snet = *path;
  *path = 0;
}

extern "C" void eth_disconnect(int16_t*) {
  if (g.receiver.joinable()) {
    {
      std::lock_guard<std::mutex> pl(g.park_lock);
      g.stopping = true;
    }
    g.parked.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(g.wake, &one, sizeof one);  // a counter of 1 cannot overflow
    g.receiver.join();
  }
  if (g.wake >= 0) {
    close(g.wake);
    g.wake = -1;
  }
  if (g.sock >= 0) {
    close(g.sock);
    g.sock = -1;
    pause_ms(1000);  // let the interface notice the closed connection
  }
}

extern "C" int16_t eth_card_in_use() { return 0; }
extern "C" void eth_dll_version(void*) {}
// Waits ticks x 10 milliseconds, or less: the wait ends as soon as the reply
// block that Imp_Test looked at last holds a reply. The waiting thread owns
// the socket meanwhile and reads it itself, so a reply is taken when it
// arrives, without a hand-over between threads; the receiver sleeps.
extern "C" void eth_dll_delay(int16_t ticks) {
  const implink::Deadline deadline(static_cast<int64_t>(ticks) * 10);
  struct Ownership {
    Ownership() { ++g.owners; }
    ~Ownership() {
      g.owned_until = now_ms() + kOwnedMs;
      --g.owners;
    }
  } owning;
  int a, b;
  {
    std::lock_guard<std::mutex> l(g.lock);
    a = g.tested_address;
    b = g.tested_block;
  }
  auto replied = [&] { return b >= 0 && g.blocks.block[a - 1][b].available > 0; };
  for (;;) {
    const int64_t left = deadline.left_ms();
    {
      std::unique_lock<std::mutex> l(g.lock);
      if (replied() || left <= 0 || g.closed) return;
    }
    std::unique_lock<std::mutex> rl(g.read_lock, std::try_to_lock);
    if (rl.owns_lock() && g.sock >= 0 && !g.closed) {
      const int stall = stall_left();
      pollfd pfd{g.sock, POLLIN, 0};
      const int ready = poll_own(&pfd, 1, stall >= 0 ? std::min<int64_t>(stall, left) : left);
      if (ready > 0)
        take_input();
      else if (ready == 0)
        drop_stalled();
      continue;
    }
    if (rl.owns_lock()) rl.unlock();
    // The receiver is storing what it read (or nothing can arrive): its
    // store wakes us.
    std::unique_lock<std::mutex> l(g.lock);
    g.replied.wait_for(l, std::chrono::milliseconds(left), [&] { return replied() || g.closed; });
  }
}

extern "C" void eth_power_off(int16_t*) {
  std::lock_guard<std::mutex> l(g.lock);
  char text[16];
  std::snprintf(text, sizeof text, "I_SP%1d0", g.snet);
  send_text(text);
}

}  // namespace

void imp_set_signal_watch(const pollfd* fds, int n, void (*take)()) {
  g_watch_n = fds && take ? std::clamp(n, 0, 2) : 0;
  for (int i = 0; i < g_watch_n; ++i) g_watch[i] = fds[i];
  g_watch_take = g_watch_n > 0 ? take : nullptr;
}

int imp_idle_watch(int* due_ms) {
  std::lock_guard<std::mutex> rl(g.read_lock);
  *due_ms = -1;
  if (!g.single || g.sock < 0 || g.closed) return -1;
  *due_ms = stall_left();
  return g.sock;
}

int imp_idle_input(int* due_ms) {
  {
    // As the receiver: what arrived is stored; with nothing arrived, a
    // frame whose rest stalled is dropped.
    std::lock_guard<std::mutex> rl(g.read_lock);
    if (g.single && g.sock >= 0 && !g.closed && !take_input()) drop_stalled();
  }
  return imp_idle_watch(due_ms);
}

bool imp_ethernet_connected() {
  if (g.sock < 0) return false;
  read_if_free();
  return !g.closed;
}

const ImpTransport imp_ethernet_transport = {
    .Imp_Init = eth_init,
    .Imp_Tx = eth_tx,
    .Imp_Test = eth_test,
    .Imp_String = eth_string,
    .Imp_Numeric = eth_numeric,
    .Imp_ValToByte = eth_val_to_byte,
    .Imp_Connect = eth_connect,
    .Imp_Disconnect = eth_disconnect,
    .Imp_CardInUse = eth_card_in_use,
    .Imp_DLLVersion = eth_dll_version,
    .Imp_DLLDelay = eth_dll_delay,
    .Imp_PowerOff = eth_power_off,
};
