// The signal channel: 4-byte codes sent to a process's mailslot
// "dm_<pid>.slt", received on a reader thread and handed to a handler while
// the gate is open.
#pragma once
#include <cstdint>

typedef void (*dm_signal_handler)(int32_t code);

// First call: creates the mailslot, the gate (open), the wake event and the
// reader thread. Later calls replace the handler. The previous handler, or
// nullptr with errno when the channel cannot be made.
dm_signal_handler dm_SignalInit(dm_signal_handler handler);
void dm_SignalClose();
// 1 holds deliveries (they wait in the mailslot), 0 lets them through.
int dm_SignalHold(int hold);
// Opens the gate and waits for a delivered signal or the time (0 = no limit).
int dm_SignalWait(uint32_t milliseconds);
int dm_SignalWaitTicks(uint32_t ticks);
int dm_SendSignal(int pid, int32_t code);
// As dm_SendSignal for a hint that may be dropped (table changed): never
// waits for room; a receiver whose queue is full has such a hint waiting
// already. 0, or -1 with errno (EAGAIN: the queue is full).
int dm_PostSignal(int pid, int32_t code);
// Messages on the mailslot that were not exactly 4 bytes long, dropped
// unread since the channel was made.
uint32_t dm_SignalsDropped();
