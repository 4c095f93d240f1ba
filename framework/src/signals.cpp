// The signal channel: a reader thread takes 4-byte codes from the
// process's mailslot and hands each to the handler while the gate is open;
// or, once the process owns its signals (dm_SignalOwn), the owning thread
// takes them in its own waits while the reader sleeps.
#include "dm/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dm/platform.h"

namespace {

// A manual-reset event.
class Event {
 public:
  explicit Event(bool set) : set_(set) {}
  void set() {
    std::lock_guard<std::mutex> l(m_);
    set_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> l(m_);
    set_ = false;
  }
  // Waits until set; ms 0 = no limit. True when set.
  bool wait(uint32_t ms) {
    std::unique_lock<std::mutex> l(m_);
    if (ms == 0) {
      cv_.wait(l, [&] { return set_; });
      return true;
    }
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_;
};

struct Channel {
  int fd = -1;
  // Ends the reader's wait: a message to the mailslot's path would not
  // reach it when the run folder was removed (or made again).
  int stop_fd = -1;
  std::string name;
  std::thread reader;
  std::mutex lock;  // held while the handler runs
  dm_signal_handler handler = nullptr;
  Event gate{true};
  Event wake{false};
  std::atomic<bool> active{false};
  std::atomic<uint32_t> dropped{0};
  // Signals taken by the process's own thread (dm_SignalOwn): the reader
  // sleeps on `park` meanwhile (parked once it does); stop_fd, written,
  // makes it leave its read to look.
  std::mutex park_lock;
  std::condition_variable park;
  bool owned = false, parked = false;
  std::atomic<bool> owned_flag{false};
  // Written when a signal the process sent itself was delivered while the
  // signals are owned: it ends the owner's wait as `wake` does otherwise.
  int owner_wake = -1;
  std::atomic<bool> owner_woken{false};
};

std::mutex g_setup;
Channel* g_channel = nullptr;

void deliver(Channel* c, int32_t code) {
  {
    std::lock_guard<std::mutex> l(c->lock);
    if (c->handler) c->handler(code);
  }
  c->wake.set();
}

// The reader sleeps while the process's own thread takes the signals.
void park_while_owned(Channel* c) {
  std::unique_lock<std::mutex> l(c->park_lock);
  if (!c->owned) return;
  c->parked = true;
  c->park.notify_all();
  c->park.wait(l, [&] { return !c->owned || !c->active; });
  c->parked = false;
}

void reader_main(Channel* c) {
  for (;;) {
    park_while_owned(c);
    if (!c->active) break;
    int32_t code = 0;
    long n = dm_MailslotReadUntil(c->fd, c->stop_fd, &code, sizeof code);
    if (!c->active) break;
    if (n < 0 && errno == ECANCELED) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(c->stop_fd, &count, sizeof count);  // asked to look at `owned`
      continue;
    }
    if (n != static_cast<long>(sizeof code)) {
      if (n < 0 && errno != EINTR) break;
      if (n >= 0) ++c->dropped;  // a message of another size is not a signal
      continue;
    }
    c->gate.wait(0);
    if (!c->active) break;
    deliver(c, code);
  }
}

int64_t monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The owner's take: every signal waiting, each to the handler.
int take_waiting(Channel* c) {
  int taken = 0;
  for (;;) {
    int32_t code = 0;
    const long n = dm_MailslotTake(c->fd, &code, sizeof code);
    if (n < 0) break;  // EAGAIN: none waits (another error: the next wait sees it again)
    if (n != static_cast<long>(sizeof code)) {
      ++c->dropped;  // a message of another size is not a signal
      continue;
    }
    std::lock_guard<std::mutex> l(c->lock);
    if (c->handler) c->handler(code);
    ++taken;
  }
  return taken;
}

// The owner's wait: up to `ms` (-1: no limit); with `until_signal` it ends
// once a signal was delivered, else at the time only. `fd` and `ready` as
// in dm_SignalWaitWith.
int owned_wait(Channel* c, int64_t ms, bool until_signal, int fd, int due_ms, int (*ready)(int*)) {
  if (c->owner_woken.exchange(false)) {
    // A wake-up from before this wait does not end it.
    uint64_t count;
    [[maybe_unused]] ssize_t r = read(c->owner_wake, &count, sizeof count);
  }
  const int64_t start = monotonic_ms();
  const int64_t end = ms < 0 ? -1 : start + ms;
  int64_t due = due_ms < 0 ? -1 : start + due_ms;
  for (;;) {
    const int64_t now = monotonic_ms();
    if (ready && due >= 0 && now >= due) {
      int next = -1;
      fd = ready(&next);
      due = next < 0 ? -1 : now + next;
    }
    int64_t timeout = end < 0 ? -1 : std::max<int64_t>(0, end - now);
    if (due >= 0) timeout = timeout < 0 ? std::max<int64_t>(0, due - now) : std::min(timeout, std::max<int64_t>(0, due - now));
    if (end >= 0 && now >= end) return 0;
    pollfd p[3] = {{c->fd, POLLIN, 0}, {c->owner_wake, POLLIN, 0}, {ready ? fd : -1, POLLIN, 0}};
    const int r = poll(p, 3, static_cast<int>(timeout));
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    bool delivered = false;
    if (p[0].revents) delivered = take_waiting(c) > 0;
    if (p[1].revents) {
      c->owner_woken = false;
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(c->owner_wake, &count, sizeof count);
      delivered = true;
    }
    if (delivered && until_signal) return 0;
    if (p[2].revents && ready) {
      int next = -1;
      fd = ready(&next);
      due = next < 0 ? -1 : monotonic_ms() + next;
    }
  }
}

std::string own_mailslot() { return "dm_" + std::to_string(getpid()) + ".slt"; }

}  // namespace

dm_signal_handler dm_SignalInit(dm_signal_handler handler) {
  std::lock_guard<std::mutex> setup(g_setup);
  if (g_channel) {
    // Replace the handler with deliveries held.
    std::lock_guard<std::mutex> l(g_channel->lock);
    dm_signal_handler previous = g_channel->handler;
    g_channel->handler = handler;
    errno = 0;
    return previous;
  }
  auto* c = new Channel;
  c->name = own_mailslot();
  c->fd = dm_MailslotCreate(c->name.c_str());
  if (c->fd >= 0 && ((c->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
                     (c->owner_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)) {
    const int e = errno;
    dm_MailslotClose(c->fd, c->name.c_str());
    if (c->stop_fd >= 0) close(c->stop_fd);
    c->fd = -1;
    errno = e;
  }
  if (c->fd < 0) {
    int e = errno;
    delete c;
    errno = e;
    return nullptr;
  }
  c->handler = handler;
  c->active = true;
  try {
    c->reader = std::thread(reader_main, c);
  } catch (const std::system_error& ex) {
    dm_MailslotClose(c->fd, c->name.c_str());
    close(c->stop_fd);
    close(c->owner_wake);
    delete c;
    errno = ex.code().value();
    return nullptr;
  }
  g_channel = c;
  errno = 0;
  return nullptr;
}

void dm_SignalClose() {
  Channel* c;
  {
    std::lock_guard<std::mutex> setup(g_setup);
    c = g_channel;
    g_channel = nullptr;
  }
  if (!c) return;
  {
    std::lock_guard<std::mutex> l(c->park_lock);
    c->active = false;
  }
  c->park.notify_all();
  const uint64_t one = 1;
  if (write(c->stop_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    perror("dm_SignalClose: waking the signal reader");  // an eventfd's counter cannot be full
  c->gate.set();
  c->reader.join();
  close(c->stop_fd);
  close(c->owner_wake);
  dm_MailslotClose(c->fd, c->name.c_str());
  delete c;
}

int dm_SignalHold(int hold) {
  std::lock_guard<std::mutex> setup(g_setup);
  if (!g_channel) {
    errno = EINVAL;
    return -1;
  }
  if (hold)
    g_channel->gate.reset();
  else
    g_channel->gate.set();
  return 0;
}

int dm_SignalWait(uint32_t milliseconds) {
  Channel* c;
  {
    std::lock_guard<std::mutex> setup(g_setup);
    c = g_channel;
  }
  if (!c) {
    // Without a signal channel the call only sleeps (no limit means none).
    if (milliseconds) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
  }
  if (c->owned_flag) {
    c->gate.set();
    return owned_wait(c, milliseconds == 0 ? -1 : milliseconds, true, -1, -1, nullptr);
  }
  c->wake.reset();
  c->gate.set();
  c->wake.wait(milliseconds);
  c->wake.reset();
  return 0;
}

int dm_SignalWaitTicks(uint32_t ticks) { return dm_SignalWait(ticks * 10); }

int dm_SendSignal(int pid, int32_t code) {
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (pid == getpid()) {
    std::unique_lock<std::mutex> setup(g_setup);
    if (Channel* c = g_channel) {
      setup.unlock();
      deliver(c, code);  // to the own process: at once
      if (c->owned_flag) {
        // The owner may be in its wait: end it as the wake event would. The
        // mark after the write: whoever clears it reads the counter after.
        const uint64_t one = 1;
        if (write(c->owner_wake, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return -1;
        c->owner_woken = true;
      }
      return 0;
    }
  }
  char name[32];
  snprintf(name, sizeof name, "dm_%d.slt", pid);
  return dm_MailslotWrite(name, &code, sizeof code) == static_cast<long>(sizeof code) ? 0 : -1;
}

int dm_SendSignalEach(const int* pids, int n, int32_t code, int* errors) {
  constexpr int kBatch = 64;
  const int self = getpid();
  int delivered = 0;
  for (int base = 0; base < n; base += kBatch) {
    char names[kBatch][32];
    const char* named[kBatch];
    int index[kBatch];  // of each name in pids
    int results[kBatch];
    int k = 0;
    for (int i = base; i < n && i < base + kBatch; ++i) {
      if (pids[i] <= 0 || pids[i] == self) {  // as dm_SendSignal: refused, or delivered at once
        errors[i] = dm_SendSignal(pids[i], code) == 0 ? 0 : errno;
        delivered += errors[i] == 0;
        continue;
      }
      snprintf(names[k], sizeof names[k], "dm_%d.slt", pids[i]);
      named[k] = names[k];
      index[k++] = i;
    }
    delivered += dm_MailslotWriteEach(named, k, &code, sizeof code, results);
    for (int j = 0; j < k; ++j) errors[index[j]] = results[j];
  }
  return delivered;
}

int dm_PostSignal(int pid, int32_t code) {
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (pid == getpid()) return dm_SendSignal(pid, code);
  char name[32];
  snprintf(name, sizeof name, "dm_%d.slt", pid);
  return dm_MailslotPost(name, &code, sizeof code) == static_cast<long>(sizeof code) ? 0 : -1;
}

uint32_t dm_SignalsDropped() {
  std::lock_guard<std::mutex> setup(g_setup);
  return g_channel ? g_channel->dropped.load() : 0;
}

int dm_SignalOwn(int own) {
  std::lock_guard<std::mutex> setup(g_setup);
  Channel* c = g_channel;
  if (!c) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> l(c->park_lock);
  if (c->owned == (own != 0)) return 0;
  c->owned = own != 0;
  c->owned_flag = c->owned;
  if (!c->owned) {
    l.unlock();
    c->park.notify_all();
    return 0;
  }
  // The reader leaves its read and sleeps before the caller takes any.
  const uint64_t one = 1;
  if (write(c->stop_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    perror("dm_SignalOwn: waking the signal reader");  // an eventfd's counter cannot be full
  c->park.wait(l, [&] { return c->parked; });
  return 0;
}

int dm_SignalOwned() {
  std::lock_guard<std::mutex> setup(g_setup);
  return g_channel && g_channel->owned_flag ? 1 : 0;
}

int dm_SignalPollFds(struct pollfd* fds) {
  std::lock_guard<std::mutex> setup(g_setup);
  Channel* c = g_channel;
  if (!c || !c->owned_flag) return 0;
  fds[0] = {c->fd, POLLIN, 0};
  fds[1] = {c->owner_wake, POLLIN, 0};
  return 2;
}

int dm_SignalTake() {
  Channel* c;
  {
    std::lock_guard<std::mutex> setup(g_setup);
    c = g_channel;
  }
  if (!c || !c->owned_flag) return 0;
  if (c->owner_woken.exchange(false)) {
    uint64_t count;
    [[maybe_unused]] ssize_t r = read(c->owner_wake, &count, sizeof count);
  }
  return take_waiting(c);
}

int dm_SignalSleep(uint32_t milliseconds) {
  Channel* c;
  {
    std::lock_guard<std::mutex> setup(g_setup);
    c = g_channel;
  }
  if (c && c->owned_flag) return owned_wait(c, milliseconds, false, -1, -1, nullptr);
  timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
  return 0;
}

int dm_SignalWaitWith(uint32_t milliseconds, int fd, int due_ms, int (*ready)(int* due_ms)) {
  Channel* c;
  {
    std::lock_guard<std::mutex> setup(g_setup);
    c = g_channel;
  }
  if (!c || !c->owned_flag) return dm_SignalWait(milliseconds);
  c->gate.set();
  return owned_wait(c, milliseconds == 0 ? -1 : milliseconds, true, fd, due_ms, ready);
}
