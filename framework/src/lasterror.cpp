/*
 * Keeps one error code per thread; fail stores a code there and in errno, then returns -1.
 */
#include "dm/lasterror.h"

#include <cerrno>

namespace dm {

namespace {
thread_local int t_last_error = 0;
}

int last_error() { return t_last_error; }
void set_last_error(int code) { t_last_error = code; }

int fail(int code) {
  errno = code;
  t_last_error = code;
  return -1;
}

}  // namespace dm
