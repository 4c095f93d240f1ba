// The request service on the local socket <run>/pipe/kestrelpoint
// (SOCK_SEQPACKET: one request per message, one reply per message). Only
// the server's own user, root and members of the socket's group are
// served; the socket has mode 0660.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kspd {

class RequestService;

class LocalSocketServer {
 public:
  explicit LocalSocketServer(RequestService& service) : service_(service) {}
  ~LocalSocketServer() { stop(); }
  // Binds the socket and starts accepting. 0, or -1 with `error`.
  int start(std::string* error);
  // Stops accepting, ends every connection and removes the socket.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  bool peer_allowed(int fd);

  RequestService& service_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once stop() begins
  gid_t socket_group_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable ended_;  // a connection's thread has ended
  std::vector<int> connections_;   // one detached thread each
};

}  // namespace kspd
