// A mailslot writer kept open for the life of the process.
#pragma once
#include <cstddef>

namespace dm::alarms {

// Sends one message on the writer *fd of mailslot `name`. When the receiver
// has been re-created since the writer was opened, the writer is opened
// again once and the message sent on the new one. The caller serialises
// calls for the same writer. The length, or -1/errno.
long send_kept(int* fd, const char* name, const void* data, size_t size);

}  // namespace dm::alarms
