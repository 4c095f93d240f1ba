/*
 * Opens a SOCK_SEQPACKET connection to a simulator's Unix socket and runs request and answer pairs
 * on it. Each request and each answer is one fixed-size packet. An answer of any other size counts
 * as not answered. The caller owns the descriptor and learns why a call failed from errno.
 */
#include "card_exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace impdrvr {

int connect_simulator(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  if (std::strlen(path) >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The length check above leaves room for the terminating NUL that strcpy writes.
  std::strcpy(a.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  timeval tv{5, 0};  // a simulator that stops answering is an error, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

Exchange exchange(int fd, const impsim::CardRequest& q, impsim::CardAnswer& r) {
  // errno is cleared first so that a short send or recv that sets no errno can be detected and
  // reported as EIO.
  errno = 0;
  if (send(fd, &q, sizeof q, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q)) {
    if (errno == 0) errno = EIO;
    return Exchange::NotSent;
  }
  errno = 0;
  if (recv(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    if (errno == 0) errno = EIO;  // the simulator hung up
    return Exchange::NotAnswered;
  }
  return Exchange::Answered;
}

}  // namespace impdrvr
