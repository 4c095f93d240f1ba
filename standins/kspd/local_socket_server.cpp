#include "local_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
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

constexpr size_t kMaxConnections = 64;

}  // namespace

int LocalSocketServer::start(std::string* error) {
  path_ = ksp::local_pipe_path();
  std::string folder = path_.substr(0, path_.rfind('/'));
  auto failed = [&](const std::string& what) {
    *error = what + " " + path_ + ": " + strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  };
  if (dm_MakeFolders(folder.c_str()) != 0) return failed("cannot make the folder of");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return failed("socket path");
  }
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return failed("socket for");
  // A socket that still answers belongs to another running server: keep it.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    errno = EADDRINUSE;
    return failed("another server answers on");
  }
  unlink(path_.c_str());  // left by a server that ended without removing it
  struct stat st;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("cannot bind");
  if (chmod(path_.c_str(), dm_GetOpenSecurity()->file_mode) != 0 || stat(path_.c_str(), &st) != 0)
    return failed("cannot set the mode of");
  socket_group_ = st.st_gid;
  if (listen(listen_fd_, 16) != 0) return failed("cannot listen on");
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return failed("eventfd for");
  acceptor_ = std::thread([this] { accept_loop(); });
  log_line("INFO", "requests served on %s", path_.c_str());
  return 0;
}

void LocalSocketServer::stop() {
  if (listen_fd_ < 0) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) log_line("WARN", "request service stop: %s", strerror(errno));
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    ended_.wait(guard, [this] { return connections_.empty(); });
  }
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  unlink(path_.c_str());
}

bool LocalSocketServer::peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == geteuid() || cred.uid == 0 || cred.gid == socket_group_) return true;
  gid_t groups[256];
  len = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
    size_t n = len / sizeof(gid_t);
    if (std::find(groups, groups + n, socket_group_) != groups + n) return true;
  }
  log_line("WARN", "request from pid %d (uid %u) refused: not the server's user, root or group %u", cred.pid,
           cred.uid, socket_group_);
  return false;
}

void LocalSocketServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_line("ERROR", "request service: %s", strerror(errno));
      return;
    }
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_allowed(fd)) {
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (connections_.size() >= kMaxConnections) {
      log_line("WARN", "request service: %zu connections open; one more refused", connections_.size());
      close(fd);
      continue;
    }
    connections_.push_back(fd);
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void LocalSocketServer::serve(int fd) {
  // One byte more than the largest legal request shows an over-long one;
  // the kernel drops the rest of that message.
  std::vector<char> buffer(kMaxRequest + 1);
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string reply;
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > kMaxRequest) {
      log_line("WARN", "over-long request refused");
      reply = error_reply(kErrBadRequest);
    } else {
      reply = service_.handle(buffer.data(), static_cast<size_t>(n));
    }
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::lock_guard<std::mutex> guard(lock_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  close(fd);
  ended_.notify_all();
}

}  // namespace kspd
