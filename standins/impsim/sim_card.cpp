// The simulator's card interface: datagrams of the simulated card library.
#include "sim_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/registry.h"
#include "imp/wire.h"
#include "impsim/card_protocol.h"

namespace impsim {

// ---- card ---------------------------------------------------------------

// A folder of cards: each simulator serves its card's socket there and
// makes the card's lock file, which the card library flocks while a process
// uses the card. The lock file stays when the simulator ends, so that a
// process still holding the card keeps it against a simulator started anew.
// Whoever may enter the folder may hold or take any card in it: a folder
// that others may enter is refused.
int Simulator::setup_card_folder() {
  const std::string& folder = options_.card_folder;
  struct stat st {};
  if (dm_MakeFolders(folder.c_str()) != 0 || stat(folder.c_str(), &st) != 0) {
    std::fprintf(stderr, "impsim: cannot make the card folder %s: %s\n", folder.c_str(), std::strerror(errno));
    return -1;
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    std::fprintf(stderr, "impsim: the card folder %s is open to others (mode %04o); only the group may enter it\n",
                 folder.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  uint16_t address = 0;
  for (auto& s : snets_)
    if (s->card) address = s->card_address;
  const std::string lock = card_file(folder, address, "lock");
  const int fd = dm_OpenCreate(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "impsim: cannot make the card's lock file %s: %s\n", lock.c_str(), std::strerror(errno));
    return -1;
  }
  close(fd);
  options_.card_socket = card_file(folder, address, "sock");
  return 0;
}

int Simulator::setup_card() {
  card_listener_ = listen_unix(options_.card_socket, SOCK_SEQPACKET);
  if (card_listener_ < 0) return -1;
  const std::string& found_in = options_.card_folder.empty() ? options_.card_socket : options_.card_folder;
  for (auto& s : snets_)
    if (s->card)
      std::printf("card: S-Net %d at I/O address 0x%04X; export %s=%s\n", s->number, s->card_address, kCardSocketEnv,
                  found_in.c_str());
  return 0;
}

void Simulator::on_card(int fd) {
  CardRequest q{};
  ssize_t n = recv(fd, &q, sizeof q, 0);
  if (n <= 0) {
    close(fd);
    card_clients_.erase(std::remove(card_clients_.begin(), card_clients_.end(), fd), card_clients_.end());
    // A client that ended without disconnecting (a killed process) gives
    // its paths back, as a card driver does when its handle closes.
    for (auto it = card_owner_.begin(); it != card_owner_.end();) {
      if (it->second != fd) {
        ++it;
        continue;
      }
      card_paths_.erase(it->first);
      card_ready_.erase(it->first);
      it = card_owner_.erase(it);
    }
    return;
  }
  CardAnswer r = card_request(&q, static_cast<size_t>(n), fd);
  send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

CardAnswer Simulator::card_request(const void* datagram, size_t n, int client) {
  CardRequest q{};
  std::memcpy(&q, datagram, std::min(n, sizeof q));
  CardAnswer r{};
  r.status = 1;
  Snet* s = nullptr;
  for (auto& sn : snets_)
    if (sn->card) s = sn.get();
  const bool valid = static_cast<size_t>(n) == sizeof q;
  const bool ready = valid && card_ready_.count(q.path) && card_ready_[q.path];
  switch (valid ? static_cast<CardOp>(q.op) : CardOp{}) {
    case CardOp::Connect: {
      int path = 0;
      while (card_paths_.count(path)) ++path;
      if (path >= 16) {
        r.status = -1;
        break;
      }
      card_paths_[path] = static_cast<uint16_t>(q.card_address);
      card_ready_[path] = false;
      card_owner_[path] = client;
      r.status = path;
      break;
    }
    case CardOp::Init: {
      auto it = card_paths_.find(q.path);
      bool answers = it != card_paths_.end() && s && s->card_address == it->second;
      log(s ? s->number : 0, 0, "card init " + std::to_string(it == card_paths_.end() ? 0 : it->second));
      if (it != card_paths_.end()) card_ready_[q.path] = answers;  // only paths handed out are kept
      r.status = answers ? 0 : -ENXIO;  // no card at that I/O address
      break;
    }
    case CardOp::Tx: {
      if (!ready || !s || q.length < 0 || q.length > 256 || q.address < 0 || q.address > 50) break;
      std::string data(reinterpret_cast<const char*>(q.data), static_cast<size_t>(q.length));
      r.status = 0;
      advance_all(now_ms());
      for (auto& [addr, m] : s->modules) {
        if ((q.address != 0 && addr != q.address) || m->faults().absent) continue;
        for (const auto& c : impwire::split_commands(data)) {
          log(s->number, addr, c);
          if (m->command(c, Via::Card, now_ms()) != 0) r.status = 1;
        }
      }
      break;
    }
    case CardOp::Test: {
      if (!ready || !s) {
        r.status = -ENXIO;
        break;
      }
      advance_all(now_ms());
      Module* m = module(*s, q.address);
      r.status = m && m->has_reply(q.block) ? 1 : 0;
      break;
    }
    case CardOp::String: {
      if (!ready || !s || q.length < 0 || q.length > 256) break;
      advance_all(now_ms());
      Module* m = module(*s, q.address);
      if (!m || !m->has_reply(q.block)) {
        r.status = 2;
        break;
      }
      auto data = m->take(q.block, static_cast<size_t>(q.length));
      std::memcpy(r.data, data.data(), data.size());
      r.length = q.length;
      r.status = 0;
      break;
    }
    case CardOp::PowerOff:
      if (s) log(s->number, 0, "card power off");
      r.status = 0;
      break;
    case CardOp::Disconnect:
      card_owner_.erase(q.path);
      card_paths_.erase(q.path);
      card_ready_.erase(q.path);
      r.status = 0;
      break;
    default:
      r.status = -EINVAL;
  }
  return r;
}

}  // namespace impsim
