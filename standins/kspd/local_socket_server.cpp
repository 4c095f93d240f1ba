/*
 * Serves the request service over a local SOCK_SEQPACKET socket. start refuses when a live server
 * already answers on the path, removes a stale socket file, binds, sets the mode and records the
 * socket's group. It then hands the listening descriptor to a ConnectionManager that runs serve
 * for each connection. serve checks the peer's credentials and answers each message with one reply
 * until the peer leaves; stop removes the socket file once the manager has ended.
 */
#include "local_socket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dm/paths.h"
#include "ksp/request_client.h"
#include "log.h"
#include "request_service.h"

namespace kspd {

namespace {

// A zero-timeout check: a hang-up, an error, a peer whose write side is shut, or a failing poll
// all count as the end.
bool ended(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int r = poll(&p, 1, 0);
  return r < 0 || (r == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

}  // namespace

int LocalSocketServer::start(std::string* error) {
  path_ = ksp::local_pipe_path();
  std::string folder = path_.substr(0, path_.rfind('/'));
  int listen_fd = -1;
  // listen_fd is captured by reference, so a failure after the socket exists also closes it.
  auto failed = [&](const std::string& what) {
    *error = what + " " + path_ + ": " + strerror(errno);
    if (listen_fd >= 0) close(listen_fd);
    return -1;
  };
  if (dm_MakeFolders(folder.c_str()) != 0) return failed("cannot make the folder of");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminator, hence >=.
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return failed("socket path");
  }
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return failed("socket for");
  // A socket that still answers belongs to another running server: keep it.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    errno = EADDRINUSE;
    return failed("another server answers on");
  }
  // This is reached only when the connect probe failed, so the file left behind is not in use.
  unlink(path_.c_str());  // left by a server that ended without removing it
  struct stat st;
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("cannot bind");
  // The group read back after chmod is the one that peer_allowed admits.
  if (chmod(path_.c_str(), dm_GetOpenSecurity()->file_mode) != 0 || stat(path_.c_str(), &st) != 0)
    return failed("cannot set the mode of");
  socket_group_ = st.st_gid;
  if (listen(listen_fd, SOMAXCONN) != 0) return failed("cannot listen on");
  connections_ = std::make_unique<ConnectionManager>("local socket", limits_, [this](Connection& c) { serve(c); });
  if (connections_->start(listen_fd) != 0) {
    connections_.reset();
    return failed("cannot accept on");
  }
  log_line("INFO", "requests served on %s", path_.c_str());
  return 0;
}

void LocalSocketServer::stop() {
  if (!connections_) return;
  connections_->stop();
  connections_.reset();
  unlink(path_.c_str());
}

bool LocalSocketServer::peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // These are the credentials the peer had when it connected.
  if (cred.uid == geteuid() || cred.uid == 0 || cred.gid == socket_group_) return true;
  gid_t groups[256];
  len = sizeof groups;
  // SO_PEERGROUPS fails with ERANGE when the peer has more than 256 groups; then only its primary
  // group was compared.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
    size_t n = len / sizeof(gid_t);
    if (std::find(groups, groups + n, socket_group_) != groups + n) return true;
  }
  log_line("WARN", "request from pid %d (uid %u) refused: not the server's user, root or group %u", cred.pid,
           cred.uid, socket_group_);
  return false;
}

void LocalSocketServer::serve(Connection& c) {
  int fd = c.fd();
  if (!peer_allowed(fd) || !c.authenticated()) {
    close(fd);
    return;
  }
  // One byte more than the largest legal request shows an over-long one;
  // the kernel drops the rest of that message.
  std::vector<char> buffer(kMaxRequest + 1);
  for (;;) {
    c.waiting();
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Each recvmsg returns exactly one message, and one longer than the buffer sets MSG_TRUNC.
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // A zero-length message and the end of the connection both read as 0
    // bytes; only the end leaves the peer's side shut.
    if (n == 0 && ended(fd)) break;
    c.working();
    std::string reply;
    if (n == 0) {
      reply = error_reply(kErrBadRequest);
    } else if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > kMaxRequest) {
      log_line("WARN", "over-long request refused");
      reply = error_reply(kErrBadRequest);
    } else {
      reply = service_.handle(buffer.data(), static_cast<size_t>(n));
    }
    // A failed send ends the connection, and MSG_NOSIGNAL keeps a departed peer from raising
    // SIGPIPE.
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  close(fd);
}

}  // namespace kspd
