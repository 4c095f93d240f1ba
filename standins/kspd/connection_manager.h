// Accepting and keeping the connections of one request listener, in three
// budgets so that peers that have not proved who they are cannot starve
// those that have:
// - silent: accepted, nothing received yet; no thread, only a socket. A
//   connection that has sent something (a ClientHello) waits there, in the
//   order of acceptance, for a handshake slot and is never closed for a
//   newcomer. When the budget is full, the oldest connection that has sent
//   nothing for judge_ms of the peer that holds the most silent ones is
//   closed; when there is none (all are younger, or have spoken), nothing
//   more is accepted until there is one: newcomers wait in the listen
//   backlog, where what they send is kept.
// - unauthenticated: a thread runs the transport's handshake (TLS) or peer
//   check. When the budget is full, of the handshakes that have run for
//   judge_ms and whose client has sent nothing for as long (TCP_INFO), the
//   oldest of the peer that holds the most handshakes is closed; when there
//   is none, the connection waits among the silent ones. A client that
//   answers each step of its handshake within judge_ms is served whatever
//   a flood that never finishes does.
// - authenticated: in all and per peer, counting only connections that
//   passed the transport's check; the peer is the client certificate when
//   one was shown (whatever the address), else the address (or user on the
//   local socket). When a budget is full, the oldest connection of that
//   budget that has been served and now waits idle for its next request
//   gives way; otherwise the new one is refused.
// Threads are at most max_handshakes + max_connections: at that cap a
// connection that has sent something waits among the silent ones until a
// thread ends. A whole deadline runs from accept to the end of the
// handshake, a shorter one for a request that has begun (and for the first
// one), and the idle timeout between requests. A stop ends every
// connection and joins its thread. The transport serves one connection on
// the thread it is given.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kspd {

struct ConnectionLimits {
  size_t max_connections = 64;  // authenticated, in all
  size_t max_per_peer = 16;     // authenticated, of one peer: below max_connections
  size_t max_handshakes = 16;   // threads on connections not yet authenticated
  size_t max_silent = 64;       // accepted connections that have sent nothing yet
  int handshake_ms = 5000;      // from accept to the end of the handshake, whole
  int request_ms = 5000;        // for the rest of a request, and for the first one
  int idle_ms = 300000;         // between requests
  int judge_ms = 300;           // a newcomer closes no silent connection or handshake younger than this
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
  // authenticated slot, counted for `identity` (the client certificate's)
  // or, when that is empty, for the peer. False when none is free; the
  // transport then closes.
  bool authenticated(const std::string& identity = "");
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
// times it happened since the last line. Safe to share between threads.
class LogRate {
 public:
  // True when a line may be written now; *since gets the count it covers.
  bool due(uint64_t* since);

 private:
  std::mutex lock_;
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
    std::string holder;  // whom an authenticated slot is counted for: certificate or peer
    Clock::time_point started;
    Clock::time_point taken_on;  // when its thread began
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
    bool spoke = false;  // sent something: waits for a thread, never closed for a newcomer
  };
  friend class Connection;

  void accept_loop();
  void accept_ready();
  // A silent connection sent something (or hung up: closed at once).
  void spoke(std::list<Silent>::iterator it);
  // Spoken connections get threads in the order they were accepted while
  // there is room. The poll timeout until a handshake may give way (-1:
  // none, or a thread's end will wake the acceptor).
  int take_on_spoken();
  // Whether a silent connection may give way to a newcomer (with
  // `close_one`, after those that spoke moved on, one is closed). When
  // none may yet, *retry_ms says when one may (-1 unknown).
  bool silent_room(int* retry_ms, bool close_one);
  // True taken on (or closed: nothing to serve); false no handshake slot
  // yet, *retry_ms until one may give way.
  bool take_on(Silent& s, Clock::time_point now, int* retry_ms);
  bool has_room();  // fewer threads than max_handshakes + max_connections
  void run(Connection* connection);
  bool authenticate(uint64_t id, const std::string& identity);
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
  std::map<std::string, size_t> per_peer_;  // authenticated, by holder
  Clock::time_point next_wake_ = Clock::time_point::max();
  Clock::time_point accept_paused_until_{};  // after a failed accept (no descriptors, no memory)
  int accept_backoff_ms_ = 0;
  LogRate refusals_, drops_, accept_errors_;
};

}  // namespace kspd
