// Alarm and warning messages to the alarm processor's mailslot "xalarms".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "alarm_batch.h"
#include "dm/alarms.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "kept_mailslot.h"
#include "process_caches.h"

namespace {

enum Kind { kRaise, kClear, kWarning, kWarningClear };

void build(AlarmMessage* m, Kind kind, const char prefix[2], int channel, uint32_t status, int drive_common,
           int priority, int delay, const char* computer, const char* user, const float* value) {
  memset(m, 0, sizeof *m);
  memcpy(m->prefix, prefix, 2);
  const bool alarm = kind == kRaise || kind == kClear;
  const bool raise = kind == kRaise || kind == kWarning;
  m->channel = static_cast<uint16_t>(channel + 1);
  if (alarm && (status & DM_ST_INVALID)) m->channel |= DM_ALARM_CHANNEL_INVALID;
  if (kind == kRaise) m->delay = static_cast<uint16_t>(delay);
  uint32_t flags = 0;
  if (!raise) flags |= DM_MSG_CLEAR;
  if (!alarm) flags |= DM_MSG_WARNING;
  if (status & DM_ST_OUTPUT) flags |= DM_MSG_OUTPUT;
  if (status & (alarm ? DM_ST_ALARM_HIGH : DM_ST_WARNING_HIGH)) flags |= DM_MSG_HIGH;
  if (kind == kRaise && drive_common) flags |= DM_MSG_DRIVE_COMMON;
  if (raise) flags |= (static_cast<uint32_t>(priority) & 0xFFu) << DM_MSG_PRIORITY_SHIFT;
  m->flags = flags;
  if (value)
    memcpy(&m->value, value, 4);
  else
    m->value = DM_ALARM_NO_VALUE;
  if (computer) strncpy(m->computer, computer, sizeof m->computer - 1);
  if (user) strncpy(m->user, user, sizeof m->user - 1);
}

// The writer of "xalarms": opened the first time a message is to be sent
// while ALARM runs; when that fails, no message is sent for the rest of the
// process (until dm_ForgetProcessCaches).
enum class Slot { kUnopened, kOpen, kFailed };
std::mutex g_lock;
Slot g_state = Slot::kUnopened;
int g_fd = -1;
int g_open_error = 0;

// The writer, opened if need be (g_lock held); false with errno when it
// cannot be.
bool writer_open() {
  if (g_state == Slot::kUnopened) {
    g_fd = dm_MailslotOpen("xalarms");
    if (g_fd >= 0) {
      g_state = Slot::kOpen;
    } else {
      g_state = Slot::kFailed;
      g_open_error = errno;
      dm_ReportEvent(DM_EVENT_MAILSLOT,
                     "The mailslot \"xalarms\" cannot be opened: no alarm messages are sent by this process");
    }
  }
  if (g_state == Slot::kFailed) {
    errno = g_open_error;
    return false;
  }
  return true;
}

// 0 when sent or dropped (ALARM missing or not running), -1 with errno.
int send(const AlarmMessage& m) {
  const ProcessorRecord* alarm = dm_FindProcessor("ALARM");
  if (!alarm || !alarm->Enabled) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  if (!writer_open()) return -1;
  return dm::alarms::send_kept(&g_fd, "xalarms", &m, sizeof m) == static_cast<long>(sizeof m) ? 0 : -1;
}

int post(Kind kind, int channel, uint32_t status, int drive_common, int priority, int delay, const char* computer,
         const char* user, const float* value) {
  dm::alarms::Batch* b = dm::alarms::batch_for(channel);
  if (!b) return -1;
  if ((kind == kRaise || kind == kClear) && b->marked(0, channel)) ++b->derived_changes;
  if (!b->queued) {
    AlarmMessage m;
    build(&m, kind, b->prefix, channel, status, drive_common, priority, delay, computer, user, value);
    return send(m);
  }
  if (!b->alarm_running) return 0;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (!writer_open()) return -1;
  }
  if (b->waiting == dm::alarms::kQueuedMessages) dm::alarms::send_waiting(*b);
  AlarmMessage* m = &b->messages[static_cast<size_t>(b->waiting++)];
  build(m, kind, b->prefix, channel, status, drive_common, priority, delay, computer, user, value);
  return 0;
}

}  // namespace

namespace dm::alarms {

// One sendmmsg for up to 64 messages (each its own datagram, in order). A
// receiver that was created again is reached through a new connection, as
// send_kept does for one message; after another failure the rest is dropped.
void send_waiting(Batch& b) {
  if (b.waiting == 0) return;
  mmsghdr vec[kQueuedMessages];
  iovec iov[kQueuedMessages];
  for (int i = 0; i < b.waiting; ++i) {
    iov[i] = {&b.messages[static_cast<size_t>(i)], sizeof(AlarmMessage)};
    vec[i] = {};
    vec[i].msg_hdr.msg_iov = &iov[i];
    vec[i].msg_hdr.msg_iovlen = 1;
  }
  std::lock_guard<std::mutex> l(g_lock);
  int done = 0;
  bool reopened = false;
  while (done < b.waiting && g_state == Slot::kOpen) {
    int n = sendmmsg(g_fd, vec + done, static_cast<unsigned>(b.waiting - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNREFUSED && !reopened) {
      reopened = true;
      int again = dm_MailslotOpen("xalarms");
      if (again >= 0) {
        close(g_fd);
        g_fd = again;
        continue;
      }
      errno = ECONNREFUSED;
    }
    b.send_failed = n < 0 ? (errno == EWOULDBLOCK ? ETIMEDOUT : errno) : EIO;
    break;
  }
  b.waiting = 0;
}

void forget_alarm_writer() {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_state = Slot::kUnopened;
}

}  // namespace dm::alarms

int dm_PostAlarm(int channel, uint32_t status, int drive_common, int priority, int delay, const char* computer,
                 const char* user, const float* value) {
  return post(kRaise, channel, status, drive_common, priority, delay, computer, user, value);
}

int dm_PostAlarmClear(int channel, uint32_t status, const char* computer, const char* user, const float* value) {
  return post(kClear, channel, status, 0, 0, 0, computer, user, value);
}

int dm_PostWarning(int channel, uint32_t status, int priority, const char* computer, const char* user,
                   const float* value) {
  return post(kWarning, channel, status, 0, priority, 0, computer, user, value);
}

int dm_PostWarningClear(int channel, uint32_t status, const char* computer, const char* user, const float* value) {
  return post(kWarningClear, channel, status, 0, 0, 0, computer, user, value);
}
