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
// dm_SendSignal of one code to each of `n` processes, in one system call
// for all of them while none fails (a process woken by its signal then
// cannot take the sender's CPU before the others have theirs). errors[i]:
// 0 when pids[i] got it, else the errno of its failure; a failure does not
// stop the signals after it. The number of processes that got it.
int dm_SendSignalEach(const int* pids, int n, int32_t code, int* errors);
// As dm_SendSignal for a hint that may be dropped (table changed): never
// waits for room; a receiver whose queue is full has such a hint waiting
// already. 0, or -1 with errno (EAGAIN: the queue is full).
int dm_PostSignal(int pid, int32_t code);
// Messages on the mailslot that were not exactly 4 bytes long, dropped
// unread since the channel was made.
uint32_t dm_SignalsDropped();

// Taking the signals on the own thread. With own 1 the reader thread
// leaves the mailslot alone (it sleeps until own 0): the calling thread
// takes the signals itself in its waits (dm_SignalWait, dm_SignalWaitWith,
// dm_SignalSleep) and wherever it watches dm_SignalPollFds and calls
// dm_SignalTake; a signal then reaches the handler with no hand-over
// between threads. Call it with deliveries let through. 0, or -1 with
// errno (EINVAL: no channel).
int dm_SignalOwn(int own);
// Whether the calling process takes its signals itself (dm_SignalOwn).
int dm_SignalOwned();
// The descriptors an owner watches for signals (POLLIN): the mailslot and
// the wake-up of a signal its own process sent itself. fds holds 2; the
// number filled, 0 when the signals are not owned.
struct pollfd;
int dm_SignalPollFds(struct pollfd* fds);
// Hands the signals waiting on the mailslot to the handler, waiting for
// none (owner only): how many were handed over.
int dm_SignalTake();
// Sleeps `milliseconds`; a signal that arrives meanwhile reaches the
// handler at once (taken by the sleeper when it owns the signals), and the
// sleep goes on.
int dm_SignalSleep(uint32_t milliseconds);
// As dm_SignalWait, and while the signals are owned it also watches `fd`
// (-1: none): when fd is readable, or `due_ms` (-1: never) has passed
// without input, it calls ready(&due_ms), which returns the descriptor to
// watch from then on and sets the next due time; the wait goes on. Without
// owned signals it is dm_SignalWait.
int dm_SignalWaitWith(uint32_t milliseconds, int fd, int due_ms, int (*ready)(int* due_ms));
