// Mailslots as Unix datagram sockets at <run>/mailslot/<name>. One message
// is one datagram. The receiver checks each sender's credentials; senders
// wait at most a second for room so that a stuck receiver cannot hold a
// driver inside a table lock.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dm/paths.h"
#include "dm/platform.h"
#include "process_caches.h"

namespace {

constexpr int kSendTimeoutMs = 1000;

bool make_address(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The folder is looked up once per process (again after
// dm_ForgetProcessCaches): signals are sent on hot paths.
std::mutex g_folder_lock;
std::string g_folder;  // empty until looked up

// The folder; the caller holds g_folder_lock.
const std::string& folder_locked() {
  if (g_folder.empty()) {
    const char* run = dm_GetFolder("KSP_RUN");
    g_folder = std::string(run ? run : "/tmp") + "/mailslot";
  }
  return g_folder;
}

std::string mailslot_folder() {
  std::lock_guard<std::mutex> l(g_folder_lock);
  return folder_locked();
}

// The address of mailslot `name`, built without allocating: signals to the
// loggers are sent from inside every scan pass.
bool slot_address(const char* name, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::lock_guard<std::mutex> l(g_folder_lock);
  int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s", folder_locked().c_str(), name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The writer's side of dm_MailslotWrite: a socket connected to each of the
// last mailslots written (as many as a server host has scanners to signal
// on every pass, and more), so that a signal costs one send() and no
// socket, connect or path lookup; and one unbound socket for the rest.
struct Writer {
  std::mutex lock;
  int fd = -1;  // unbound, for sendto
  struct Entry {
    char name[32] = {};
    sockaddr_un addr{};
    int fd = -1;    // connected to addr, or -1
    int users = 0;  // writes under way on fd: the entry is not reused meanwhile
  } recent[64];
  int next = 0;
};

Writer& writer() {
  static Writer w;
  return w;
}

// A socket that waits at most kSendTimeoutMs for room.
int writer_socket() {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

int connect_to(int fd, const sockaddr_un& addr) {
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Where one write goes: the kept entry's connected socket (entry set, its
// users counted), or the unbound socket and the address.
struct Target {
  int fd = -1;
  sockaddr_un addr{};
  Writer::Entry* entry = nullptr;
};

// The target of `name`; false with errno. A receiver that cannot be
// connected to now is written to by address, so the write fails as it would.
bool writer_target(const char* name, Target* t) {
  Writer& w = writer();
  std::lock_guard<std::mutex> l(w.lock);
  if (w.fd < 0 && (w.fd = writer_socket()) < 0) return false;
  t->fd = w.fd;
  const size_t n = strlen(name);
  constexpr int kKept = static_cast<int>(sizeof w.recent / sizeof w.recent[0]);
  Writer::Entry* e = nullptr;
  for (Writer::Entry& r : w.recent)
    if (r.name[0] && n < sizeof r.name && memcmp(r.name, name, n + 1) == 0) e = &r;
  if (!e) {
    if (!slot_address(name, &t->addr)) return false;
    if (n >= sizeof w.recent[0].name) return true;
    for (int k = 0; k < kKept && !e; ++k) {
      Writer::Entry& r = w.recent[(w.next + k) % kKept];
      if (r.users == 0) {
        e = &r;
        w.next = (w.next + k + 1) % kKept;
      }
    }
    if (!e) return true;  // every kept socket is being written on
    if (e->fd >= 0) close(e->fd);
    memcpy(e->name, name, n + 1);
    e->addr = t->addr;
    e->fd = -1;
  }
  t->addr = e->addr;
  if (e->fd < 0) {
    const int s = writer_socket();
    if (s < 0) return true;
    if (connect_to(s, e->addr) != 0) {
      close(s);
      return true;
    }
    e->fd = s;
  }
  ++e->users;
  t->fd = e->fd;
  t->entry = e;
  return true;
}

void release_target(const Target& t) {
  if (!t.entry) return;
  Writer& w = writer();
  std::lock_guard<std::mutex> l(w.lock);
  --t.entry->users;
}

// Whether nobody receives on the socket at `path` any more: a connect to
// a socket file whose receiver is gone is refused.
bool nobody_bound(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// The signal mailslots (dm_<pid>.slt) of processes that died without
// closing theirs: a kill leaves the socket file behind. The name's process
// must be gone and the socket unbound (a process of another pid namespace
// may share the folder).
void remove_dead_processes_slots(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int pid = 0, end = 0;
    if (sscanf(e->d_name, "dm_%d.slt%n", &pid, &end) != 1 || e->d_name[end] != 0 || pid <= 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH && nobody_bound(folder + "/" + e->d_name))
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

namespace dm {

void forget_mailslots() {
  {
    std::lock_guard<std::mutex> l(g_folder_lock);
    g_folder.clear();
  }
  Writer& w = writer();
  std::lock_guard<std::mutex> l(w.lock);
  for (Writer::Entry& e : w.recent) {
    e.name[0] = 0;
    if (e.users == 0 && e.fd >= 0) {  // one in use is closed when it is reused
      close(e.fd);
      e.fd = -1;
    }
  }
}

}  // namespace dm

std::string dm_MailslotPath(const char* name) { return mailslot_folder() + "/" + name; }

int dm_MailslotCreate(const char* name) {
  std::string folder = mailslot_folder();
  if (dm_MakeFolders(folder.c_str()) != 0) return -1;
  remove_dead_processes_slots(folder);
  std::string path = folder + "/" + name;
  sockaddr_un addr;
  if (!make_address(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  unlink(path.c_str());  // a stale socket of a process that died
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), dm_GetOpenSecurity()->file_mode) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

namespace {

// One message, waiting up to timeout_ms or until stop_fd (when >= 0) is
// readable (-1, ECANCELED); `wait` false: none waits, -1 with EAGAIN.
long read_message(int fd, int stop_fd, void* buf, size_t size, int timeout_ms, bool wait = true) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = wait ? poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms) : 1;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (stop_fd >= 0 && p[1].revents) {
      errno = ECANCELED;
      return -1;
    }
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's whole length, so that a message longer
    // than the buffer is seen as such and not as its first bytes.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EAGAIN && !wait) return -1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return -1;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    // Only the own user and root may send; anything else is dropped.
    if (!cred || (cred->uid != geteuid() && cred->uid != 0)) continue;
    return n;
  }
}

}  // namespace

long dm_MailslotRead(int fd, void* buf, size_t size, int timeout_ms) { return read_message(fd, -1, buf, size, timeout_ms); }

long dm_MailslotReadUntil(int fd, int stop_fd, void* buf, size_t size) {
  if (stop_fd < 0) {
    errno = EBADF;
    return -1;
  }
  return read_message(fd, stop_fd, buf, size, -1);
}

long dm_MailslotTake(int fd, void* buf, size_t size) { return read_message(fd, -1, buf, size, 0, false); }

namespace {

long write_to(const char* name, const void* data, size_t size, bool wait) {
  Target t;
  if (!writer_target(name, &t)) return -1;
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  auto write_once = [&] {
    ssize_t n;
    do {
      n = t.entry ? send(t.fd, data, size, flags)
                  : sendto(t.fd, data, size, flags, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  ssize_t n = write_once();
  // The connected receiver is gone; a new one may be bound at the path.
  if (n < 0 && t.entry && (errno == ECONNREFUSED || errno == ENOTCONN)) n = connect_to(t.fd, t.addr) == 0 ? write_once() : -1;
  int e = errno;
  release_target(t);
  if (n < 0) {
    // A wait that ran out is a time-out; not waiting, the queue was full.
    errno = e == EWOULDBLOCK && wait ? ETIMEDOUT : e;
    return -1;
  }
  if (static_cast<size_t>(n) != size) {
    errno = EIO;
    return -1;
  }
  return n;
}

}  // namespace

long dm_MailslotWrite(const char* name, const void* data, size_t size) { return write_to(name, data, size, true); }

namespace {

// The socket a thread's batches go out on, unbound: sendmmsg takes one
// socket, and each message names its receiver. Every message waiting in a
// receiver's queue counts against this socket's send buffer, so receivers
// that do not read can fill it: it is then replaced.
struct BatchSocket {
  int fd = -1;
  ~BatchSocket() {
    if (fd >= 0) close(fd);
  }
  int get() {
    if (fd < 0) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
  }
  void renew() {
    if (fd >= 0) close(fd);  // what it sent stays in the receivers' queues
    fd = -1;
  }
};
thread_local BatchSocket t_batch;

}  // namespace

int dm_MailslotWriteEach(const char* const* names, int n, const void* data, size_t size, int* errors) {
  constexpr int kBatch = 64;
  int delivered = 0;
  iovec iov{const_cast<void*>(data), size};
  auto settle = [&](int i, long r) {
    errors[i] = r < 0 ? errno : 0;
    delivered += r >= 0;
  };
  for (int base = 0; base < n; base += kBatch) {
    sockaddr_un addrs[kBatch];
    mmsghdr msgs[kBatch];
    int index[kBatch];  // of each message in names
    int k = 0;
    for (int i = base; i < n && i < base + kBatch; ++i) {
      if (!slot_address(names[i], &addrs[k])) {
        errors[i] = errno;
        continue;
      }
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &addrs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof addrs[k];
      msgs[k].msg_hdr.msg_iov = &iov;
      msgs[k].msg_hdr.msg_iovlen = 1;
      index[k++] = i;
    }
    int full[kBatch];  // messages whose receiver's queue is full
    int waiting = 0;
    // Nobody is waited for in the batch: a full queue would hold up the
    // receivers after it. sendmmsg stops at the first message that fails
    // and reports only those before it: the failed one is sent again alone
    // to learn its error, and the rest go on after it.
    for (int at = 0; at < k;) {
      const int fd = t_batch.get();
      const int r = fd < 0 ? -1 : sendmmsg(fd, msgs + at, static_cast<unsigned>(k - at), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) {
        for (int j = at; j < at + r; ++j) {
          const bool whole = msgs[j].msg_len == size;
          errors[index[j]] = whole ? 0 : EIO;
          delivered += whole;
        }
        at += r;
        continue;
      }
      if (fd >= 0 && errno == EINTR) continue;
      const int i = index[at];
      if (fd >= 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        settle(i, -1);
      } else {
        // The receiver's queue, or this socket's buffer, is full: the
        // receiver's own writer tells which.
        const long w = write_to(names[i], data, size, false);
        if (w < 0 && errno == EAGAIN)
          full[waiting++] = i;
        else
          settle(i, w);
        if (w >= 0 || fd < 0) t_batch.renew();
      }
      ++at;
    }
    for (int f = 0; f < waiting; ++f) settle(full[f], write_to(names[full[f]], data, size, true));
  }
  return delivered;
}

long dm_MailslotPost(const char* name, const void* data, size_t size) { return write_to(name, data, size, false); }

int dm_MailslotOpen(const char* name) {
  sockaddr_un addr;
  if (!make_address(dm_MailslotPath(name), &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

long dm_MailslotSend(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return -1;
  }
  if (static_cast<size_t>(n) != size) {
    errno = EIO;
    return -1;
  }
  return n;
}

int dm_MailslotClose(int fd, const char* name) {
  if (name) unlink(dm_MailslotPath(name).c_str());
  return close(fd);
}
