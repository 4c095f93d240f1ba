// The signal channel: a reader thread takes 4-byte codes from the
// process's mailslot and hands each to the handler while the gate is open.
#include "dm/signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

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

void reader_main(Channel* c) {
  for (;;) {
    int32_t code = 0;
    long n = dm_MailslotReadUntil(c->fd, c->stop_fd, &code, sizeof code);
    if (!c->active) break;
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
  if (c->fd >= 0 && (c->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
    const int e = errno;
    dm_MailslotClose(c->fd, c->name.c_str());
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
  c->active = false;
  const uint64_t one = 1;
  if (write(c->stop_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    perror("dm_SignalClose: waking the signal reader");  // an eventfd's counter cannot be full
  c->gate.set();
  c->reader.join();
  close(c->stop_fd);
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
      return 0;
    }
  }
  char name[32];
  snprintf(name, sizeof name, "dm_%d.slt", pid);
  return dm_MailslotWrite(name, &code, sizeof code) == static_cast<long>(sizeof code) ? 0 : -1;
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
