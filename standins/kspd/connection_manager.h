// Accepting and keeping the connections of one request listener, in three
// budgets so that peers that have not proved who they are cannot starve
// those that have:
// - silent: accepted, nothing received yet; no thread, only a socket. When
//   the budget is full, those that have meanwhile sent something are taken
//   on, then the oldest of the peer that holds the most is closed.
// - unauthenticated: a thread runs the transport's handshake (TLS) or peer
//   check. When the budget is full, the oldest of the peer that holds the
//   most is closed.
// - authenticated: in all and per peer (address, or user on the local
//   socket), counting only connections that passed the transport's check.
//   When a budget is full, the oldest connection of that budget that has
//   been served and now waits idle for its next request gives way;
//   otherwise the new one is refused.
// Threads are at most max_handshakes + max_connections: at that cap a
// connection that has sent something waits among the silent ones until a
// thread ends. A whole deadline runs from accept to the end of the
// handshake, a shorter one for a request that has begun (and for the first
// one), and the idle timeout between requests. A stop ends every
// connection and joins its thread. The transport serves one connection on
// the thread it is given.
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
  size_t max_connections = 64;  // authenticated, in all
  size_t max_per_peer = 16;     // authenticated, of one peer: below max_connections
  size_t max_handshakes = 16;   // threads on connections not yet authenticated
  size_t max_silent = 64;       // accepted connections that have sent nothing yet
  int handshake_ms = 5000;      // from accept to the end of the handshake, whole
  int request_ms = 5000;        // for the rest of a request, and for the first one
  int idle_ms = 300000;         // between requests
};

class ConnectionManager;

// One accepted connection, as its serving thread sees it. The socket
// belongs to the transport, which closes it; the manager ends a connection
// past its deadline, or one that gives way, by shutting the socket down.
class Connection {
 public:
  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  const ConnectionLimits& limits() const;
  // The transport's check passed (handshake or peer check): takes an
  // authenticated slot. False when none is free; the transport then closes.
  bool authenticated();
  // Waiting for the next request after one was served: the idle timeout
  // runs and the connection may give way to a new one.
  void waiting();
  // Waiting for the first request or the rest of one: ended after `ms`.
  void expecting(int ms);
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

// At most one log line a second for a repeated event, with the number of
// times it happened since the last line.
class LogRate {
 public:
  // True when a line may be written now; *since gets the count it covers.
  bool due(uint64_t* since);

 private:
  std::chrono::steady_clock::time_point last_{};
  uint64_t unlogged_ = 0;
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

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { unauthenticated, authenticated, gone };
  struct Entry {
    std::thread thread;
    int shut_fd = -1;  // a duplicate of the connection's socket, to shut it down
    std::string peer;
    Clock::time_point started;
    Clock::time_point deadline = Clock::time_point::max();
    const char* reason = "";  // what the deadline is for
    Stage stage = Stage::unauthenticated;
    bool served = false;  // a request was answered (then it may idle and give way)
    bool idle = false;
    bool done = false;
  };
  struct Silent {
    int fd;
    std::string peer;
    Clock::time_point accepted;
  };
  friend class Connection;

  void accept_loop();
  void accept_ready();
  void take_on_readable();
  void take_on(Silent s);
  bool has_room();  // fewer threads than max_handshakes + max_connections
  void run(Connection* connection);
  bool authenticate(uint64_t id);
  void set_deadline(uint64_t id, Clock::time_point when, const char* reason, bool idle);
  void wake();
  void reap_locked(std::list<std::thread>* finished);
  int expire_locked(Clock::time_point now);  // poll timeout until the next deadline, -1 none
  void end_locked(Entry& e, const char* why);  // shut down, counted as gone
  void leave_locked(Entry& e);                 // no longer counted in its budget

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
  std::list<Silent> silent_;  // oldest first; the acceptor's own
  size_t handshakes_ = 0, authenticated_ = 0;
  size_t threads_ = 0;  // serving threads not yet ended, whatever their budget
  std::map<std::string, size_t> per_peer_;  // authenticated
  Clock::time_point next_wake_ = Clock::time_point::max();
  Clock::time_point accept_paused_until_{};  // after a failed accept (no descriptors, no memory)
  int accept_backoff_ms_ = 0;
  LogRate refusals_, drops_, accept_errors_;
};

}  // namespace kspd
