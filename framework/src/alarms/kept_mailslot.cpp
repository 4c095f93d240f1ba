/*
 * Sends one message on a kept mailslot writer; when the receiver refuses, it opens the mailslot
 * again once and resends on the new writer.
 */
#include "kept_mailslot.h"

#include <unistd.h>

#include <cerrno>

#include "dm/platform.h"

namespace dm::alarms {

long send_kept(int* fd, const char* name, const void* data, size_t size) {
  long n = dm_MailslotSend(*fd, data, size);
  if (n >= 0 || errno != ECONNREFUSED) return n;
  int again = dm_MailslotOpen(name);
  if (again < 0) {
    // A failed reopen keeps the old writer in *fd and reports the refusal, not the open's own
    // error.
    errno = ECONNREFUSED;
    return -1;
  }
  close(*fd);
  *fd = again;
  return dm_MailslotSend(*fd, data, size);
}

}  // namespace dm::alarms
