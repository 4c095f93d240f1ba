// The client's failure convention and its trace output.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "client_internal.h"
#include "dm/lasterror.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

// The default sink adds the line end that callers leave off.
void to_stderr(const char* line) { fprintf(stderr, "%s\n", line); }

std::mutex g_sink_lock;
ClientDebugSink g_sink = to_stderr;

}  // namespace

void set_client_debug_sink(ClientDebugSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_lock);
  g_sink = sink ? sink : to_stderr;
}

int client_fail(int code) {
  errno = code;
  dm::set_last_error(code);
  return -1;
}

void client_debug(const char* format, ...) {
  // errno is restored afterwards, so tracing a failure before reporting it keeps its error number.
  int saved = errno;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  ClientDebugSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_lock);
    sink = g_sink;
  }
  // The sink is called outside the lock, so a sink that itself calls set_client_debug_sink does
  // not deadlock.
  sink(line);
  errno = saved;
}

}  // namespace ksp
