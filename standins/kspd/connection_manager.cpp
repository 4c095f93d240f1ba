#include "connection_manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include "log.h"

namespace kspd {

namespace {

constexpr const char* kHandshakeLate = "handshake not done in time";
constexpr const char* kRequestLate = "request not received in time";
constexpr const char* kIdle = "idle too long";
constexpr int kAcceptsPerWake = 64;  // then the silent ones are looked at again
constexpr int kLongestAcceptPause = 1000;

// The address of a network peer, or the user of a local one.
std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  if (addr.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t n = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return "?";
    return "uid " + std::to_string(cred.uid);
  }
  char host[NI_MAXHOST] = "?";
  getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

int ms_until(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

// The peer closed its side and sent nothing before (on the local socket an
// empty message from a peer still there is a request).
bool hung_up_without_a_word(int fd) {
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int earlier(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// Milliseconds since the peer last sent data on a TCP connection; -1 when
// not known (the local socket).
long quiet_ms(int fd) {
  tcp_info info{};
  socklen_t n = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 || n < offsetof(tcp_info, tcpi_last_data_recv) + 4)
    return -1;
  return info.tcpi_last_data_recv;
}

}  // namespace

bool LogRate::due(uint64_t* since) {
  std::lock_guard<std::mutex> guard(lock_);
  ++unlogged_;
  auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) return false;
  *since = unlogged_;
  unlogged_ = 0;
  last_ = now;
  return true;
}

const ConnectionLimits& Connection::limits() const { return manager_.limits_; }

bool Connection::authenticated(const std::string& identity) { return manager_.authenticate(id_, identity); }

void Connection::waiting() {
  manager_.set_deadline(id_, std::chrono::steady_clock::now() + std::chrono::milliseconds(manager_.limits_.idle_ms),
                        kIdle, true);
}

void Connection::expecting(int ms) {
  manager_.set_deadline(id_, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), kRequestLate, false);
}

void Connection::working() { manager_.set_deadline(id_, std::chrono::steady_clock::time_point::max(), "", false); }

ConnectionManager::ConnectionManager(std::string name, ConnectionLimits limits, Serve serve)
    : name_(std::move(name)), limits_(limits), serve_(std::move(serve)) {}

ConnectionManager::~ConnectionManager() { stop(); }

int ConnectionManager::start(int listen_fd) {
  int flags = fcntl(listen_fd, F_GETFL);
  if (flags < 0 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return -1;
  listen_fd_ = listen_fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return 0;
}

void ConnectionManager::stop() {
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake();
  if (acceptor_.joinable()) acceptor_.join();
  for (const Silent& s : silent_) close(s.fd);
  silent_.clear();
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, e] : entries_) {
      if (!e.done) shutdown(e.shut_fd, SHUT_RDWR);
      threads.push_back(std::move(e.thread));
    }
  }
  for (auto& t : threads) t.join();
  entries_.clear();
  per_peer_.clear();
  handshakes_ = authenticated_ = threads_ = 0;
  close(listen_fd_);
  close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void ConnectionManager::wake() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
    log_line("WARN", "%s: cannot wake the acceptor: %s", name_.c_str(), strerror(errno));
}

void ConnectionManager::set_deadline(uint64_t id, Clock::time_point when, const char* reason, bool idle) {
  bool nearer = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.stage == Stage::gone) return;  // ended, refused or given way: no deadline of its own any more
    e.deadline = when;
    e.reason = reason;
    e.idle = idle;
    if (when == Clock::time_point::max() && e.stage == Stage::authenticated) e.served = true;
    nearer = when < next_wake_;
  }
  if (nearer) wake();
}

void ConnectionManager::leave_locked(Entry& e) {
  if (e.stage == Stage::unauthenticated) {
    --handshakes_;
  } else if (e.stage == Stage::authenticated) {
    --authenticated_;
    auto peer = per_peer_.find(e.holder);
    if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
  }
  e.stage = Stage::gone;
}

void ConnectionManager::end_locked(Entry& e, const char* why) {
  if (why) log_line("WARN", "%s: connection of %s closed: %s", name_.c_str(), e.peer.c_str(), why);
  shutdown(e.shut_fd, SHUT_RDWR);
  leave_locked(e);
  e.deadline = Clock::time_point::max();
  e.idle = false;
}

bool ConnectionManager::authenticate(uint64_t id, const std::string& identity) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.stage != Stage::unauthenticated) return false;  // dropped meanwhile
  Entry& e = it->second;
  leave_locked(e);
  // A certificate is one client wherever it connects from: its connections
  // count together, and only its own idle ones give way to it.
  e.holder = identity.empty() ? e.peer : identity;
  // The oldest connection that has been served and now idles gives way.
  auto idle_victim = [&](bool same_peer) -> Entry* {
    Entry* oldest = nullptr;
    for (auto& [other_id, o] : entries_)
      if (o.stage == Stage::authenticated && o.served && o.idle && !o.done && (!same_peer || o.holder == e.holder) &&
          (!oldest || o.deadline < oldest->deadline))
        oldest = &o;
    return oldest;
  };
  auto mine = [&] {
    auto p = per_peer_.find(e.holder);
    return p == per_peer_.end() ? size_t{0} : p->second;
  };
  for (bool per_peer : {true, false}) {
    size_t open = per_peer ? mine() : authenticated_;
    if (open < (per_peer ? limits_.max_per_peer : limits_.max_connections)) continue;
    if (Entry* victim = idle_victim(per_peer)) {
      end_locked(*victim, nullptr);
      log_line("INFO", "%s: idle connection of %s closed for a new one of %s", name_.c_str(), victim->peer.c_str(),
               e.peer.c_str());
      continue;
    }
    uint64_t since = 0;
    if (refusals_.due(&since))
      log_line("WARN", "%s: %s refused: %zu %s open (%llu refused since the last report)", name_.c_str(),
               e.peer.c_str(), open, per_peer ? "connections of this peer" : "connections",
               static_cast<unsigned long long>(since));
    e.deadline = Clock::time_point::max();
    return false;
  }
  e.stage = Stage::authenticated;
  ++authenticated_;
  ++per_peer_[e.holder];
  return true;
}

bool ConnectionManager::has_room() {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_ < limits_.max_handshakes + limits_.max_connections;
}

void ConnectionManager::reap_locked(std::list<std::thread>* finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.done) {
      finished->push_back(std::move(it->second.thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

int ConnectionManager::expire_locked(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto& [id, e] : entries_) {
    if (e.done) continue;
    if (e.deadline <= now) {
      end_locked(e, e.reason);
    } else if (e.deadline < next) {
      next = e.deadline;
    }
  }
  next_wake_ = next;
  return next == Clock::time_point::max() ? -1 : ms_until(next, now);
}

void ConnectionManager::accept_loop() {
  std::vector<pollfd> p;
  std::vector<std::list<Silent>::iterator> polled;
  for (;;) {
    int timeout;
    std::list<std::thread> finished;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      reap_locked(&finished);
      timeout = expire_locked(Clock::now());
    }
    for (auto& t : finished) t.join();  // they have ended; joining takes no time
    auto now = Clock::now();
    // Silent connections past the handshake deadline (oldest first), those
    // that spoke and still wait for a thread included.
    while (!silent_.empty() && now - silent_.front().accepted >= std::chrono::milliseconds(limits_.handshake_ms)) {
      uint64_t since = 0;
      if (drops_.due(&since))
        log_line("WARN", "%s: connection of %s closed: %s in time (%llu silent connections closed since the last "
                         "report)",
                 name_.c_str(), silent_.front().peer.c_str(),
                 silent_.front().spoke ? "no handshake slot" : "nothing sent", static_cast<unsigned long long>(since));
      close(silent_.front().fd);
      silent_.pop_front();
    }
    if (!silent_.empty())
      timeout = earlier(timeout, ms_until(silent_.front().accepted + std::chrono::milliseconds(limits_.handshake_ms), now));
    // Those that spoke get their threads; the wait for a handshake to give
    // way, or a thread's end, wakes this loop.
    timeout = earlier(timeout, take_on_spoken());
    bool accepting = now >= accept_paused_until_;
    if (!accepting) timeout = earlier(timeout, ms_until(accept_paused_until_, now));
    if (accepting && silent_.size() >= limits_.max_silent) {
      // A full silent budget: accept only once a connection may give way.
      int retry = -1;
      accepting = silent_room(&retry, false);
      if (!accepting) timeout = earlier(timeout, retry);
    }
    p.assign({{accepting ? listen_fd_ : -1, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    polled.clear();
    for (auto it = silent_.begin(); it != silent_.end(); ++it) {
      if (it->spoke) continue;  // it waits for a thread: polling it again would return at once
      p.push_back({it->fd, POLLIN, 0});
      polled.push_back(it);
    }
    if (poll(p.data(), p.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log_line("ERROR", "%s: no more connections accepted: %s", name_.c_str(), strerror(errno));
      return;
    }
    if (p[1].revents) {
      uint64_t n;
      if (read(wake_fd_, &n, sizeof n) < 0 && errno != EAGAIN)
        log_line("WARN", "%s: wake: %s", name_.c_str(), strerror(errno));
    }
    for (size_t k = 0; k < polled.size(); ++k)
      if (p[k + 2].revents) spoke(polled[k]);
    take_on_spoken();
    if (p[0].revents) accept_ready();
  }
}

void ConnectionManager::spoke(std::list<Silent>::iterator it) {
  if (hung_up_without_a_word(it->fd)) {
    close(it->fd);  // nothing to serve: no thread for it
    silent_.erase(it);
    return;
  }
  it->spoke = true;
}

void ConnectionManager::accept_ready() {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    int retry = -1;
    // Nothing is accepted while no silent connection may give way to it:
    // the newcomer waits in the backlog, with what it sends.
    if (silent_.size() >= limits_.max_silent && !silent_room(&retry, false)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: the connection stays queued, and the
      // listener is left alone for a while instead of waking at once again.
      int error = errno;
      accept_backoff_ms_ = std::min(kLongestAcceptPause, std::max(50, accept_backoff_ms_ * 2));
      accept_paused_until_ = Clock::now() + std::chrono::milliseconds(accept_backoff_ms_);
      uint64_t since = 0;
      if (accept_errors_.due(&since))
        log_line("WARN", "%s: accept: %s (%llu failures since the last report; retried in %d ms)", name_.c_str(),
                 strerror(error), static_cast<unsigned long long>(since), accept_backoff_ms_);
      return;
    }
    accept_backoff_ms_ = 0;
    silent_.push_back({fd, peer_of(fd), Clock::now()});
    if (silent_.size() > limits_.max_silent) silent_room(&retry, true);
  }
}

bool ConnectionManager::silent_room(int* retry_ms, bool close_one) {
  if (close_one) {
    // What has spoken meanwhile moves on, or at least is not closed.
    std::vector<pollfd> p;
    std::vector<std::list<Silent>::iterator> polled;
    for (auto it = silent_.begin(); it != silent_.end(); ++it)
      if (!it->spoke) {
        p.push_back({it->fd, POLLIN, 0});
        polled.push_back(it);
      }
    if (!p.empty() && poll(p.data(), p.size(), 0) > 0)
      for (size_t k = 0; k < polled.size(); ++k)
        if (p[k].revents) spoke(polled[k]);
    take_on_spoken();
    if (silent_.size() < limits_.max_silent) return true;
  }
  // The oldest of the peer that holds the most, among those that have had
  // judge_ms to speak and have not: a flood from some addresses does not
  // push out the others' connections, nor a flood from a client's own
  // address a connection whose first bytes are on their way.
  auto now = Clock::now();
  const auto judge = std::chrono::milliseconds(limits_.judge_ms);
  std::map<std::string, size_t> held;
  for (const Silent& q : silent_) ++held[q.peer];
  auto victim = silent_.end();
  Clock::time_point next = Clock::time_point::max();
  for (auto it = silent_.begin(); it != silent_.end(); ++it) {
    if (it->spoke) continue;
    if (now - it->accepted < judge) {
      next = std::min(next, it->accepted + judge);
      continue;
    }
    if (victim == silent_.end() || held[it->peer] > held[victim->peer]) victim = it;  // the oldest on a tie
  }
  if (victim == silent_.end()) {
    *retry_ms = next == Clock::time_point::max() ? -1 : ms_until(next, now);
    return false;
  }
  if (!close_one) return true;
  uint64_t since = 0;
  if (drops_.due(&since))
    log_line("WARN", "%s: connection of %s closed: %zu silent connections, %zu of them from there (%llu closed "
                     "since the last report)",
             name_.c_str(), victim->peer.c_str(), silent_.size(), held[victim->peer],
             static_cast<unsigned long long>(since));
  close(victim->fd);
  silent_.erase(victim);
  return true;
}

int ConnectionManager::take_on_spoken() {
  auto now = Clock::now();
  for (auto it = silent_.begin(); it != silent_.end();) {
    if (!it->spoke) {
      ++it;
      continue;
    }
    if (!has_room()) return -1;  // a thread's end wakes the loop
    int retry = -1;
    if (!take_on(*it, now, &retry)) return retry;  // the first in line waits, so do the others
    it = silent_.erase(it);
  }
  return -1;
}

bool ConnectionManager::take_on(Silent& s, Clock::time_point now, int* retry_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (handshakes_ >= limits_.max_handshakes) {
    // A handshake that has had judge_ms and whose client has sent nothing
    // for as long gives way: of the peer with the most handshakes, its
    // oldest. A younger one, or one whose client still answers, may belong
    // to a client that is about to finish.
    std::map<std::string, size_t> held;
    for (const auto& [id, e] : entries_)
      if (e.stage == Stage::unauthenticated && !e.done) ++held[e.peer];
    const auto judge = std::chrono::milliseconds(limits_.judge_ms);
    Entry* victim = nullptr;
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, e] : entries_) {
      if (e.stage != Stage::unauthenticated || e.done) continue;
      if (now - e.taken_on < judge) {
        next = std::min(next, e.taken_on + judge);
        continue;
      }
      long quiet = quiet_ms(e.shut_fd);
      if (quiet >= 0 && quiet < limits_.judge_ms) {
        next = std::min(next, now + std::chrono::milliseconds(limits_.judge_ms - quiet));
        continue;
      }
      if (!victim || held[e.peer] > held[victim->peer] ||
          (held[e.peer] == held[victim->peer] && e.taken_on < victim->taken_on))
        victim = &e;
    }
    if (!victim) {
      *retry_ms = next == Clock::time_point::max() ? -1 : ms_until(next, now);
      return false;
    }
    uint64_t since = 0;
    if (drops_.due(&since))
      log_line("WARN", "%s: connection of %s closed: %zu handshakes in progress, %zu of them from there, its client "
                       "silent for %d ms (%llu closed since the last report)",
               name_.c_str(), victim->peer.c_str(), handshakes_, held[victim->peer], limits_.judge_ms,
               static_cast<unsigned long long>(since));
    end_locked(*victim, nullptr);
  }
  int shut_fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
  if (shut_fd < 0) {
    log_line("WARN", "%s: %s refused: %s", name_.c_str(), s.peer.c_str(), strerror(errno));
    close(s.fd);
    return true;
  }
  uint64_t id = next_id_++;
  Entry& e = entries_[id];
  e.shut_fd = shut_fd;
  e.peer = s.peer;
  e.started = s.accepted;
  e.taken_on = now;
  e.deadline = s.accepted + std::chrono::milliseconds(limits_.handshake_ms);
  e.reason = kHandshakeLate;
  ++handshakes_;
  ++threads_;
  if (e.deadline < next_wake_) next_wake_ = e.deadline;
  try {
    e.thread = std::thread([this, id, fd = s.fd, peer = s.peer] {
      Connection c(*this, id, fd, peer);
      run(&c);
    });
  } catch (const std::system_error& err) {
    log_line("WARN", "%s: %s refused: no thread: %s", name_.c_str(), s.peer.c_str(), err.what());
    close(shut_fd);
    close(s.fd);
    leave_locked(e);
    --threads_;
    entries_.erase(id);
  }
  return true;
}

void ConnectionManager::run(Connection* c) {
  serve_(*c);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(c->id_);
    if (it != entries_.end()) {
      it->second.done = true;
      close(it->second.shut_fd);
      leave_locked(it->second);
      --threads_;
    }
  }
  wake();
}

}  // namespace kspd
