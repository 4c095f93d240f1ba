// libimpdrvr.so: the PC S-Net card's driver library, simulated. Each of the
// twelve exports becomes one request to a simulator. KSP_IMPSIM_CARD names
// either one simulator's socket, whose card answers only at the I/O address
// its plant gives it, or a folder of cards, one simulator per card
// (card_folder.h), where a process takes a card for itself at Imp_Init.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "card_exchange.h"
#include "card_folder.h"
#include "impsim/card_protocol.h"

using impdrvr::Exchange;
using impsim::CardAnswer;
using impsim::CardOp;
using impsim::CardRequest;

namespace {

// The one simulator named by KSP_IMPSIM_CARD when that is a socket.
std::mutex g_lock;
int g_sock = -1;
thread_local int g_connect_error = 0;  // why the last request of this thread failed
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
  g_sock = impdrvr::connect_simulator(path);
  if (g_sock < 0) {
    g_connect_error = errno;
    return false;
  }
  g_connected_to = path;
  return true;
}

// One request and its answer; false when the simulator cannot be reached.
// A request that could not be sent (the simulator ended since, a new one
// may listen at the path) is sent once more on a new connection; one sent
// but not answered is not repeated. A path of a folder of cards goes to its
// card's own simulator instead.
bool call(CardRequest& q, CardAnswer& r) {
  if (impdrvr::is_folder_path(q.path)) {
    if (impdrvr::folder_call(static_cast<int16_t>(q.path), q, r)) return true;
    g_connect_error = errno;
    return false;
  }
  std::lock_guard<std::mutex> l(g_lock);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ensure_connected()) return false;
    const Exchange done = impdrvr::exchange(g_sock, q, r);
    if (done == Exchange::Answered) return true;
    g_connect_error = errno;
    disconnect();
    if (done == Exchange::NotAnswered) return false;
  }
  return false;
}

// The folder of cards KSP_IMPSIM_CARD names, or empty when it names none.
std::string card_folder() {
  const char* path = std::getenv(impsim::kCardSocketEnv);
  struct stat st {};
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return path;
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
  if (path && impdrvr::is_folder_path(*path)) {
    *status = static_cast<int16_t>(impdrvr::folder_init(*path));
    return;
  }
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
  if (const std::string folder = card_folder(); !folder.empty()) {
    *path = impdrvr::folder_connect(folder, static_cast<uint16_t>(q.card_address));
    return;
  }
  CardAnswer r{};
  // Without the simulator the path is still claimed; Imp_Init reports why
  // nothing answers there.
  *path = call(q, r) ? static_cast<int16_t>(r.status) : 0;
}

__attribute__((visibility("default"))) void Imp_Disconnect(int16_t* path) {
  if (path && impdrvr::is_folder_path(*path)) {
    impdrvr::folder_disconnect(*path);
    return;
  }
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
