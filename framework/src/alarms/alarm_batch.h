// The calling thread's alarm batch, shared by the batch, count and post
// functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dm/alarm_message.h"

namespace dm::alarms {

constexpr int kQueuedMessages = 64;

struct Batch {
  bool open = false;
  void* event_table = nullptr;
  char prefix[2] = {0, 0};
  int channels = 0;
  size_t bitmap_bytes = 0;         // B = channel count / 8
  size_t bitmaps = 0;              // whole bitmaps in the event table's data
  const uint8_t* event = nullptr;  // bitmap 0 (derived), then one per logger
  int loggers = 0;
  int derived_changes = 0;
  // Per logger: net event count and significant-change count. Grown, never
  // shrunk, so that a batch allocates nothing once the sizes are known.
  std::vector<int32_t> net, sig;
  // A queued batch: the messages wait here until sent together.
  bool queued = false;
  bool alarm_running = false;  // ALARM found and enabled when the batch began
  int waiting = 0;
  int send_failed = 0;  // errno of a failed send of the batch, else 0
  std::unique_ptr<AlarmMessage[]> messages;  // kQueuedMessages, made by the first queued batch

  // Whether bitmap k marks channel i; channels past the whole bytes of a
  // table whose count is not a multiple of 8 are never marked.
  bool marked(size_t k, int i) const {
    size_t byte = static_cast<size_t>(i) / 8;
    if (k >= bitmaps || byte >= bitmap_bytes) return false;
    return (event[k * bitmap_bytes + byte] & (0x80u >> (i % 8))) != 0;
  }
};

// The thread's batch; open only between dm_BeginAlarmBatch and
// dm_EndAlarmBatch.
Batch& batch();

// Sends the messages a queued batch keeps, in order; the failure is kept in
// send_failed.
void send_waiting(Batch& b);

// The batch when it is open and `channel` lies inside its table, else
// nullptr with errno EINVAL.
Batch* batch_for(int channel);

}  // namespace dm::alarms
