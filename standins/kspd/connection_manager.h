// Accepting and keeping the connections of one request listener: a cap on
// open connections and a lower one per peer (address, or user on the local
// socket), a whole deadline for the handshake, an idle timeout while a
// connection waits for its next request, and an orderly stop that ends
// every connection and joins its thread. The transport only serves one
// accepted connection at a time on the thread it is given.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kspd {

struct ConnectionLimits {
  size_t max_connections = 64;
  size_t max_per_peer = 16;  // below max_connections: one peer cannot take every slot
  int handshake_ms = 5000;   // from accept to the end of the handshake, whole
  int idle_ms = 300000;      // waiting for the next request (or its rest)
};

class ConnectionManager;

// One accepted connection, as its serving thread sees it. The socket
// belongs to the transport, which closes it; the manager ends a connection
// past its deadline by shutting the socket down.
class Connection {
 public:
  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  // Waiting for a request: the idle timeout runs (this also ends the handshake).
  void waiting();
  // A request is being answered: no deadline.
  void working();

 private:
  friend class ConnectionManager;
  Connection(ConnectionManager& manager, uint64_t id, int fd, std::string peer)
      : manager_(manager), id_(id), fd_(fd), peer_(std::move(peer)) {}
  ConnectionManager& manager_;
  uint64_t id_;
  int fd_;
  std::string peer_;
};

class ConnectionManager {
 public:
  using Serve = std::function<void(Connection&)>;
  // `name` starts the log lines ("TLS", "SOAP", "local socket").
  ConnectionManager(std::string name, ConnectionLimits limits, Serve serve);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Takes over the listening socket and starts accepting. 0, or -1 with errno.
  int start(int listen_fd);
  // Stops accepting, ends every connection, joins their threads and closes
  // the listening socket.
  void stop();
  size_t open_connections();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::thread thread;
    int shut_fd = -1;  // a duplicate of the connection's socket, to shut it down
    std::string peer;
    Clock::time_point deadline = Clock::time_point::max();
    const char* reason = "";  // what the deadline is for
    bool done = false;
  };
  friend class Connection;

  void accept_loop();
  void accept_ready();
  void run(Connection* connection);
  void set_deadline(uint64_t id, Clock::time_point when, const char* reason);
  void wake();
  void reap_locked(std::list<std::thread>* finished);
  int expire_locked(Clock::time_point now);  // poll timeout until the next deadline, -1 none

  std::string name_;
  ConnectionLimits limits_;
  Serve serve_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a thread ended, a deadline came nearer, or stop
  std::thread acceptor_;
  std::mutex lock_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::map<std::string, size_t> per_peer_;
  Clock::time_point next_wake_ = Clock::time_point::max();
  Clock::time_point last_refusal_log_{};
  uint64_t refused_unlogged_ = 0;
};

}  // namespace kspd
