// The paths of a folder of simulated cards: one slot per path with the
// card's lock file and its simulator connection.
#include "card_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "card_exchange.h"

using impsim::CardAnswer;
using impsim::CardOp;
using impsim::CardRequest;

namespace impdrvr {
namespace {

struct Slot {
  bool claimed = false;
  std::string folder;
  uint16_t address = 0;
  int lock_fd = -1;  // holds the card's flock while open
  int sock = -1;     // connection to the card's simulator
  int32_t sim_path = -1;
};

std::mutex g_slots_lock;
Slot g_slots[kFolderPaths];

Slot* slot_of(int16_t path) {
  if (!is_folder_path(path)) return nullptr;
  Slot& s = g_slots[path - kFolderPathBase];
  return s.claimed ? &s : nullptr;
}

// Closing the connection makes the simulator forget the paths it handed
// out on it; closing the lock file drops the flock.
void release(Slot& s) {
  if (s.sock >= 0) close(s.sock);
  if (s.lock_fd >= 0) close(s.lock_fd);
  s.sock = s.lock_fd = -1;
  s.sim_path = -1;
}

// The card's flock, not waited for: 0 or minus the reason.
int take_lock(Slot& s) {
  const int fd = open(impsim::card_file(s.folder, s.address, "lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -ENXIO : -errno;  // no simulator ever served a card there
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return -e;
  }
  s.lock_fd = fd;
  return 0;
}

// The simulator's own Connect and Init of the card address: 0 or the
// failing status.
int open_simulator(Slot& s) {
  const std::string socket_path = impsim::card_file(s.folder, s.address, "sock");
  s.sock = connect_simulator(socket_path.c_str());
  if (s.sock < 0) return errno == ENOENT || errno == ECONNREFUSED ? -ENXIO : -errno;  // its simulator has ended
  CardRequest q{};
  CardAnswer r{};
  q.op = static_cast<uint32_t>(CardOp::Connect);
  q.path = -1;
  q.card_address = s.address;
  if (exchange(s.sock, q, r) != Exchange::Answered) return -errno;
  if (r.status < 0) return -EAGAIN;  // the simulator has no path left
  s.sim_path = r.status;
  q = CardRequest{};
  q.op = static_cast<uint32_t>(CardOp::Init);
  q.path = s.sim_path;
  if (exchange(s.sock, q, r) != Exchange::Answered) return -errno;
  return r.status;
}

}  // namespace

int16_t folder_connect(const std::string& folder, uint16_t address) {
  std::lock_guard<std::mutex> l(g_slots_lock);
  for (int i = 0; i < kFolderPaths; ++i) {
    Slot& s = g_slots[i];
    if (s.claimed) continue;
    s = Slot{};
    s.claimed = true;
    s.folder = folder;
    s.address = address;
    return static_cast<int16_t>(kFolderPathBase + i);
  }
  return -1;
}

int folder_init(int16_t path) {
  std::lock_guard<std::mutex> l(g_slots_lock);
  Slot* s = slot_of(path);
  if (!s) return -EBADF;
  // An Init again opens the simulator afresh; a card already held stays held.
  if (s->sock >= 0) close(s->sock);
  s->sock = -1;
  s->sim_path = -1;
  int status = s->lock_fd >= 0 ? 0 : take_lock(*s);
  if (status == 0) status = open_simulator(*s);
  if (status != 0) release(*s);
  return status;
}

bool folder_call(int16_t path, CardRequest& q, CardAnswer& r) {
  std::lock_guard<std::mutex> l(g_slots_lock);
  Slot* s = slot_of(path);
  if (!s || s->sim_path < 0) {
    errno = ENXIO;
    return false;
  }
  q.path = s->sim_path;
  return exchange(s->sock, q, r) == Exchange::Answered;
}

void folder_disconnect(int16_t path) {
  std::lock_guard<std::mutex> l(g_slots_lock);
  Slot* s = slot_of(path);
  if (!s) return;
  release(*s);
  *s = Slot{};
}

}  // namespace impdrvr
