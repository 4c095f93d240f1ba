// libimpdrvr.so: the PC S-Net card's driver library, simulated. Each of the
// twelve exports becomes one request to the simulator over the Unix socket
// named by KSP_IMPSIM_CARD; the simulated card answers only at the I/O
// address its plant gives it.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "impsim/card_protocol.h"

using impsim::CardAnswer;
using impsim::CardOp;
using impsim::CardRequest;

namespace {

std::mutex g_lock;
int g_sock = -1;
int g_connect_error = 0;
std::string g_connected_to;  // the socket path of g_sock

void disconnect() {
  if (g_sock >= 0) close(g_sock);
  g_sock = -1;
}

bool ensure_connected() {
  const char* path = std::getenv(impsim::kCardSocketEnv);
  // Another simulator named since (a new test world): connect to that one.
  if (g_sock >= 0 && path && g_connected_to == path) return true;
  disconnect();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (!path || !*path || std::strlen(path) >= sizeof a.sun_path) {
    g_connect_error = ENOENT;
    return false;
  }
  std::strcpy(a.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    g_connect_error = errno;
    if (fd >= 0) close(fd);
    return false;
  }
  timeval tv{5, 0};  // a simulator that stops answering is an error, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  g_sock = fd;
  g_connected_to = path;
  return true;
}

// One request and its answer; false when the simulator cannot be reached.
// A request that could not be sent (the simulator ended since, a new one
// may listen at the path) is sent once more on a new connection; one sent
// but not answered is not repeated.
bool call(CardRequest& q, CardAnswer& r) {
  std::lock_guard<std::mutex> l(g_lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_connected()) return false;
    if (send(g_sock, &q, sizeof q, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q)) {
      g_connect_error = errno ? errno : EIO;
      disconnect();
      continue;
    }
    if (recv(g_sock, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      g_connect_error = errno ? errno : EIO;
      disconnect();
      return false;
    }
    return true;
  }
  return false;
}

CardRequest request(CardOp op, const int16_t* path) {
  CardRequest q{};
  q.op = static_cast<uint32_t>(op);
  q.path = path ? *path : -1;
  return q;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Imp_Init(int16_t* /*present*/, int16_t* status, int16_t* path) {
  CardRequest q = request(CardOp::Init, path);
  CardAnswer r{};
  *status = call(q, r) ? static_cast<int16_t>(r.status) : static_cast<int16_t>(-g_connect_error);
}

__attribute__((visibility("default"))) void Imp_Tx(int16_t* address, const char* data, int16_t* status,
                                                   int16_t* length, int16_t* path) {
  *status = 1;
  if (!length || *length < 0 || *length > 256) return;
  CardRequest q = request(CardOp::Tx, path);
  q.address = *address;
  q.length = *length;
  std::memcpy(q.data, data, static_cast<size_t>(*length));
  CardAnswer r{};
  if (call(q, r)) *status = static_cast<int16_t>(r.status);
}

__attribute__((visibility("default"))) void Imp_Test(int16_t* address, int16_t* block, int16_t* result,
                                                     int16_t* path) {
  CardRequest q = request(CardOp::Test, path);
  q.address = *address;
  q.block = *block;
  CardAnswer r{};
  *result = call(q, r) ? static_cast<int16_t>(r.status) : static_cast<int16_t>(-g_connect_error);
}

__attribute__((visibility("default"))) void Imp_String(int16_t* address, int16_t* block, char* buffer,
                                                       int16_t* length, int16_t* status, int16_t* path) {
  *status = 1;
  if (!length || *length < 0 || *length > 256) return;
  CardRequest q = request(CardOp::String, path);
  q.address = *address;
  q.block = *block;
  q.length = *length;
  CardAnswer r{};
  if (!call(q, r)) return;
  *status = static_cast<int16_t>(r.status);
  if (r.status == 0 && r.length == *length) std::memcpy(buffer, r.data, static_cast<size_t>(*length));
}

__attribute__((visibility("default"))) void Imp_Numeric(int16_t* address, int16_t* block, int16_t* count,
                                                        int16_t* status, float* values, int16_t* value_status,
                                                        int16_t* path) {
  *status = 1;
  if (!count || *count < 0 || *count > 64) return;
  uint8_t raw[256];
  int16_t len = static_cast<int16_t>(*count * 4);
  Imp_String(address, block, reinterpret_cast<char*>(raw), &len, status, path);
  if (*status != 0) return;
  for (int i = 0; i < *count; ++i) {
    uint8_t b[4] = {raw[i * 4 + 3], raw[i * 4 + 2], raw[i * 4 + 1], raw[i * 4]};
    std::memcpy(&values[i], b, 4);
    value_status[i] = values[i] != values[i] ? 255 : 5;
  }
}

__attribute__((visibility("default"))) void Imp_ValToByte(void*, void*) {}

__attribute__((visibility("default"))) void Imp_Connect(const void* name, int16_t* path) {
  CardRequest q = request(CardOp::Connect, nullptr);
  q.card_address = name ? static_cast<uint16_t>(*static_cast<const int16_t*>(name)) : 0;
  CardAnswer r{};
  // Without the simulator the path is still claimed; Imp_Init reports why
  // nothing answers there.
  *path = call(q, r) ? static_cast<int16_t>(r.status) : 0;
}

__attribute__((visibility("default"))) void Imp_Disconnect(int16_t* path) {
  CardRequest q = request(CardOp::Disconnect, path);
  CardAnswer r{};
  call(q, r);
}

__attribute__((visibility("default"))) int16_t Imp_CardInUse(void) { return 0; }
__attribute__((visibility("default"))) void Imp_DLLVersion(void*) {}

__attribute__((visibility("default"))) void Imp_DLLDelay(int16_t ticks) {
  if (ticks <= 0) return;
  timespec ts{ticks / 100, (ticks % 100) * 10000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

#ifndef IMPDRVR_WITHOUT_POWEROFF
__attribute__((visibility("default"))) void Imp_PowerOff(int16_t* path) {
  CardRequest q = request(CardOp::PowerOff, path);
  CardAnswer r{};
  call(q, r);
}
#endif

}  // extern "C"
