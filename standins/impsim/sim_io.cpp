// The simulator's socket and clock helpers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imp/wire.h"
#include "sim_internal.h"

namespace impsim {


int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds, unaffected by changes to the wall clock; only differences between
  // calls carry meaning.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape byte turns the next byte into that byte minus 0x20: escape then 0x3B yields 0x1B.
    // An escape as the last byte is kept unchanged.
    if (static_cast<uint8_t>(s[i]) == impwire::kEscape && i + 1 < s.size())
      out.push_back(static_cast<char>(static_cast<uint8_t>(s[++i]) - 0x20));
    else
      out.push_back(s[i]);
  }
  return out;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // The one-second wait applies per full buffer, so a slow reader can take longer in total. A
    // timeout returns false with part of the bytes already sent.
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

int listen_unix(const std::string& path, int type) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "impsim: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::strcpy(a.sun_path, path.c_str());
  // Any file left at path, such as a previous run's socket, is removed first, since bind fails on
  // an existing path.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    std::fprintf(stderr, "impsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  // 0660 lets the owner's group connect as well as the owner.
  chmod(path.c_str(), 0660);
  return fd;
}


int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
  // Splits the absolute deadline into seconds and nanoseconds: 2500000000 becomes 2 s and
  // 500000000 ns.
  timespec until{static_cast<time_t>(deadline / 1000000000LL), static_cast<long>(deadline % 1000000000LL)};
  // After a signal, the sleep resumes toward the same absolute time rather than starting a full
  // interval again.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace impsim
