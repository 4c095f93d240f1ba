// The link layer's debug and counting sink.
#include <cstdarg>
#include <cstdio>

#include "imp/link_sink.h"

namespace {
// Null until imp_set_link_sink is called; while it is null, debug lines and counters are dropped.
ImpLinkSink* g_sink = nullptr;
}

void imp_set_link_sink(ImpLinkSink* sink) { g_sink = sink; }
ImpLinkSink* imp_link_sink() { return g_sink; }

// Formats the line only when a sink wants debug output; vsnprintf cuts text beyond 511 characters.
void imp_debug(const char* format, ...) {
  if (!g_sink || !g_sink->wants_debug()) return;
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_sink->debug(line);
}

void imp_count(ImpCounter counter, int address, uint32_t amount) {
  if (g_sink) g_sink->count(counter, address, amount);
}
