// The request service on the local socket <run>/pipe/kestrelpoint
// (SOCK_SEQPACKET: one request per message, one reply per message). Only
// the server's own user, root and members of the socket's group are
// served; the socket has mode 0660.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

#include "connection_manager.h"

namespace kspd {

class RequestService;

class LocalSocketServer {
 public:
  LocalSocketServer(RequestService& service, ConnectionLimits limits) : service_(service), limits_(limits) {}
  ~LocalSocketServer() { stop(); }
  // Binds the socket and starts accepting. 0, or -1 with `error`.
  int start(std::string* error);
  // Stops accepting, ends every connection and removes the socket.
  void stop();

 private:
  void serve(Connection& connection);
  bool peer_allowed(int fd);

  RequestService& service_;
  ConnectionLimits limits_;
  std::string path_;
  gid_t socket_group_ = 0;
  std::unique_ptr<ConnectionManager> connections_;
};

}  // namespace kspd
