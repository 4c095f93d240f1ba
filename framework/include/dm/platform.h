// The platform seam: shared memory objects, process-shared mutexes,
// mailslots (datagram sockets) and the event log, named as the Windows
// objects the framework was written against.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>

// The path of a shared memory object: "<KSP_RUN>/ksp.<KSP_INSTANCE>.<name>",
// a file in the run folder, where only the server's account and group may
// make files. Empty with errno when the run folder cannot be named.
std::string dm_ShmName(const char* name);

// Maps an existing shared memory object read-write. *length receives its
// length. nullptr with errno (ENOENT when missing, EPERM for an object of
// another user than this process's own or root, or writable by others,
// ELOOP for a link, EINVAL for anything but a regular file).
// *id, when given, receives the object's file identity, which tells later
// whether the name still means the mapped object (dm_ShmIdentity).
struct dm_ShmId {
  uint64_t device = 0, inode = 0;
  bool operator==(const dm_ShmId&) const = default;
};
void* dm_ShmOpen(const char* name, size_t* length, dm_ShmId* id = nullptr);
// The identity of the object now under `name`: 0, or -1 with errno
// (ENOENT when there is none).
int dm_ShmIdentity(const char* name, dm_ShmId* id);
// Creates a fresh shared memory object of `length` zeroed bytes, every
// block allocated (an old object of the name is unlinked; its mappings stay
// valid). The run folder is made when missing.
void* dm_ShmCreate(const char* name, size_t length);
int dm_ShmRemove(const char* name);

// A named mutex: shared memory "<name>.mut" holding one process-shared,
// robust, recursive pthread mutex.
pthread_mutex_t* dm_MutexOpen(const char* name);
pthread_mutex_t* dm_MutexCreate(const char* name);
// Locks; a dead owner's lock is taken over (made consistent) and reported
// by 1. 0, 1 or -1/errno.
int dm_MutexLock(pthread_mutex_t* m);
int dm_MutexUnlock(pthread_mutex_t* m);

// Opens a file that must be a regular file: a FIFO, device or socket under
// its name is refused with EINVAL instead of blocking. O_CLOEXEC is added;
// with O_CREAT a new file is made as dm_OpenCreate makes it. fd, or -1
// with errno.
int dm_OpenRegularFile(const char* path, int flags);
// The whole content of a regular file. 0, or -1 with errno.
int dm_ReadRegularFile(const char* path, std::string* text);
// Appends what is left of an open file to text and closes it. 0, or -1
// with errno.
int dm_ReadToEnd(int fd, std::string* text);

// Mailslots: Unix datagram sockets at <run>/mailslot/<name>.
std::string dm_MailslotPath(const char* name);
// Binds the receiving end (replacing a stale socket file). fd or -1/errno.
int dm_MailslotCreate(const char* name);
// Receives one message from the own user or root (others are dropped).
// Waits up to timeout_ms (-1 = no limit). The message's whole length (more
// than size when it did not fit: only size bytes were stored), 0 on
// time-out, -1/errno.
long dm_MailslotRead(int fd, void* buf, size_t size, int timeout_ms);
// As dm_MailslotRead without a time limit, but also ends, -1 with errno
// ECANCELED, once `stop_fd` is readable (an eventfd the caller writes to:
// it reaches the waiter whatever became of the mailslot's path).
long dm_MailslotReadUntil(int fd, int stop_fd, void* buf, size_t size);
// As dm_MailslotRead without waiting: -1 with EAGAIN when no message waits.
long dm_MailslotTake(int fd, void* buf, size_t size);
// Sends one message; waits at most a second for room in the receiver's
// queue. The length, or -1/errno (a short write counts as failure).
long dm_MailslotWrite(const char* name, const void* data, size_t size);
// As dm_MailslotWrite without waiting: EAGAIN when the receiver's queue is full.
long dm_MailslotPost(const char* name, const void* data, size_t size);
// Sends the same message to each of `n` mailslots, in one system call for
// all of them while none fails. A receiver whose queue is full is waited
// for (at most a second, as dm_MailslotWrite) only after the others have
// theirs. errors[i] is 0 when names[i] got the message, else the errno of
// its failure (ETIMEDOUT, ENOENT, ECONNREFUSED, ...); a failure does not
// stop the messages after it. The number of mailslots that got it.
int dm_MailslotWriteEach(const char* const* names, int n, const void* data, size_t size, int* errors);
int dm_MailslotClose(int fd, const char* name);
// A writer kept open across messages: a datagram socket connected to the
// mailslot, for senders that post often. fd, or -1/errno (ENOENT or
// ECONNREFUSED when nobody has created the mailslot).
int dm_MailslotOpen(const char* name);
// Sends one message through an open writer, with the rules of
// dm_MailslotWrite (at most a second's wait, a short write fails). After the
// receiver has been re-created the writer fails with ECONNREFUSED.
long dm_MailslotSend(int fd, const void* data, size_t size);

// Files and folders with the open security modes (0660 / 0770) whatever
// the umask; one that exists keeps its own mode.
// open() of a file, created when missing (O_CREAT is added). fd or -1/errno.
int dm_OpenCreate(const char* path, int flags);
// One folder: 0 when made or already there, -1/errno.
int dm_MakeFolder(const char* path);

// The event log: syslog at LOG_ERR under the product name, the event id in
// the text.
void dm_ReportEvent(int event_id, const char* text);
