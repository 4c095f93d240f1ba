#include "connection_manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "log.h"

namespace kspd {

namespace {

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

}  // namespace

void Connection::waiting() {
  manager_.set_deadline(id_, std::chrono::steady_clock::now() + std::chrono::milliseconds(manager_.limits_.idle_ms),
                        "idle");
}

void Connection::working() { manager_.set_deadline(id_, std::chrono::steady_clock::time_point::max(), ""); }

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
  close(listen_fd_);
  close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

size_t ConnectionManager::open_connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void ConnectionManager::wake() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
    log_line("WARN", "%s: cannot wake the acceptor: %s", name_.c_str(), strerror(errno));
}

void ConnectionManager::set_deadline(uint64_t id, Clock::time_point when, const char* reason) {
  bool nearer = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.deadline = when;
    it->second.reason = reason;
    nearer = when < next_wake_;
  }
  if (nearer) wake();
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
      log_line("WARN", "%s: connection of %s closed: %s", name_.c_str(), e.peer.c_str(),
               *e.reason == 'h' ? "handshake not done in time" : "idle too long");
      shutdown(e.shut_fd, SHUT_RDWR);
      e.deadline = Clock::time_point::max();
    } else if (e.deadline < next) {
      next = e.deadline;
    }
  }
  next_wake_ = next;
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void ConnectionManager::accept_loop() {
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
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      log_line("ERROR", "%s: no more connections accepted: %s", name_.c_str(), strerror(errno));
      return;
    }
    if (p[1].revents) {
      uint64_t n;
      if (read(wake_fd_, &n, sizeof n) < 0 && errno != EAGAIN)
        log_line("WARN", "%s: wake: %s", name_.c_str(), strerror(errno));
    }
    if (p[0].revents) accept_ready();
  }
}

void ConnectionManager::accept_ready() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log_line("WARN", "%s: accept: %s", name_.c_str(), strerror(errno));
      return;
    }
    std::string peer = peer_of(fd);
    std::lock_guard<std::mutex> guard(lock_);
    size_t& mine = per_peer_[peer];
    bool all_taken = entries_.size() >= limits_.max_connections;
    if (all_taken || mine >= limits_.max_per_peer) {
      // One line a second at most: a flood must not flood the log too.
      ++refused_unlogged_;
      auto now = Clock::now();
      if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
        log_line("WARN", "%s: %s refused: %zu %s open (%llu refused since the last report)", name_.c_str(),
                 peer.c_str(), all_taken ? entries_.size() : mine,
                 all_taken ? "connections" : "connections of this peer",
                 static_cast<unsigned long long>(refused_unlogged_));
        last_refusal_log_ = now;
        refused_unlogged_ = 0;
      }
      if (mine == 0) per_peer_.erase(peer);
      close(fd);
      continue;
    }
    int shut_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (shut_fd < 0) {
      log_line("WARN", "%s: %s refused: %s", name_.c_str(), peer.c_str(), strerror(errno));
      if (mine == 0) per_peer_.erase(peer);
      close(fd);
      continue;
    }
    uint64_t id = next_id_++;
    Entry& e = entries_[id];
    e.shut_fd = shut_fd;
    e.peer = peer;
    e.deadline = Clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
    e.reason = "handshake";
    ++mine;
    try {
      e.thread = std::thread([this, id, fd, peer] {
        Connection c(*this, id, fd, peer);
        run(&c);
      });
    } catch (const std::system_error& err) {
      log_line("WARN", "%s: %s refused: no thread: %s", name_.c_str(), peer.c_str(), err.what());
      close(shut_fd);
      close(fd);
      entries_.erase(id);
      if (--mine == 0) per_peer_.erase(peer);
    }
  }
}

void ConnectionManager::run(Connection* c) {
  serve_(*c);
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(c->id_);
    if (it != entries_.end()) {
      it->second.done = true;
      close(it->second.shut_fd);
      auto peer = per_peer_.find(c->peer_);
      if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
    }
  }
  wake();
}

}  // namespace kspd
