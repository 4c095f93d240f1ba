// The "named pipe" transport: the local server's SOCK_SEQPACKET socket
// <run>/pipe/kestrelpoint. One request is one message, the reply one
// message. A remote machine's pipe does not exist on this platform.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_internal.h"
#include "dm/paths.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

constexpr int kTimedOut = KSP_ERR_TIMEOUT;

class PipeTransport : public Transport {
 public:
  explicit PipeTransport(int fd) : fd_(fd) {}
  ~PipeTransport() override { close(fd_); }

  int exchange(const void* request, size_t length, void* reply, size_t* reply_size, int timeout_ms) override {
    if (send(fd_, request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return client_fail(errno ? errno : EIO);
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready == 0) return client_fail(kTimedOut);
    if (ready < 0) return client_fail(errno);
    iovec iov{reply, *reply_size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return client_fail(errno);
    if (msg.msg_flags & MSG_TRUNC) {
      // The rest of the message is gone: the connection cannot be reused.
      return client_fail(KSP_ERR_MORE_DATA);
    }
    if (n == 0) {
      // An empty message, or the server closed the connection.
      pollfd q{fd_, POLLRDHUP, 0};
      if (poll(&q, 1, 0) > 0 && (q.revents & (POLLRDHUP | POLLHUP))) return client_fail(ECONNRESET);
    }
    *reply_size = static_cast<size_t>(n);
    return 0;
  }

  bool closed_by_server() const override { return peer_closed(fd_); }

 private:
  int fd_;
};

}  // namespace

namespace {

// Whether the listener on `fd` may be the server: its user is root, this
// process's own, or the owner of the run folder when that folder and its
// pipe/ folder are that user's, not links and not writable by others (the
// server refuses any other run folder, so a listener of another account
// can only be one that took the socket's name).
bool listener_trusted(int fd, const std::string& run, uid_t* who) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *who = cred.uid;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  return dm_CheckOwnFolder(run.c_str(), cred.uid) == 0 && dm_CheckOwnFolder((run + "/pipe").c_str(), cred.uid) == 0;
}

}  // namespace

std::string local_pipe_path() {
  const char* run = dm_GetFolder("KSP_RUN");
  return std::string(run ? run : "/tmp") + "/pipe/kestrelpoint";
}

std::unique_ptr<Transport> open_pipe_transport(const std::string& key) {
  client_debug(">>%s Opening pipe connection", key.c_str());
  if (key != ".") {
    client_debug(">>%s: a remote machine's pipe cannot be reached from Linux; use a tcp://host:port "
                 "or https:// server instead",
                 key.c_str());
    client_fail(KSP_ERR_BAD_NETPATH);
    return nullptr;
  }
  std::string path = local_pipe_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    client_fail(ENAMETOOLONG);
    return nullptr;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    client_fail(errno);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    client_debug(">>. cannot connect to %s: %s", path.c_str(), strerror(e));
    // No server listening: "not responding", as for a missing pipe.
    client_fail(e == ENOENT || e == ECONNREFUSED ? KSP_ERR_FILE_NOT_FOUND : e);
    return nullptr;
  }
  uid_t listener = static_cast<uid_t>(-1);
  if (!listener_trusted(fd, path.substr(0, path.size() - std::strlen("/pipe/kestrelpoint")), &listener)) {
    close(fd);
    client_debug(">>. refused the listener on %s: it runs as user %d, neither root, this user nor the owner of "
                 "a run folder only its owner may write in",
                 path.c_str(), static_cast<int>(listener));
    client_fail(EACCES);
    return nullptr;
  }
  return std::make_unique<PipeTransport>(fd);
}

}  // namespace ksp
