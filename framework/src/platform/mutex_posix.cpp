// Named mutexes: a shared memory object "<name>.mut" holding one
// process-shared, robust, recursive pthread mutex. A lock whose holder died
// is taken over, so a crashed driver never freezes a table.
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dm/platform.h"

static std::string mutex_name(const char* name) { return std::string(name) + ".mut"; }

pthread_mutex_t* dm_MutexOpen(const char* name) {
  size_t length = 0;
  void* p = dm_ShmOpen(mutex_name(name).c_str(), &length);
  if (!p) return nullptr;
  if (length < sizeof(pthread_mutex_t)) {
    errno = EINVAL;
    return nullptr;
  }
  return static_cast<pthread_mutex_t*>(p);
}

pthread_mutex_t* dm_MutexCreate(const char* name) {
  void* p = dm_ShmCreate(mutex_name(name).c_str(), sizeof(pthread_mutex_t));
  if (!p) return nullptr;
  auto* m = static_cast<pthread_mutex_t*>(p);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int e = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (e) {
    errno = e;
    return nullptr;
  }
  return m;
}

int dm_MutexLock(pthread_mutex_t* m) {
  int e = pthread_mutex_lock(m);
  if (e == EOWNERDEAD) {
    e = pthread_mutex_consistent(m);
    if (e == 0) return 1;
  }
  if (e) {
    errno = e;
    return -1;
  }
  return 0;
}

int dm_MutexUnlock(pthread_mutex_t* m) {
  int e = pthread_mutex_unlock(m);
  if (e) {
    errno = e;
    return -1;
  }
  return 0;
}
