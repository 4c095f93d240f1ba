// Fuzz entry point: DATPROC.TXT lines.
#include <cstdint>
#include <cstdlib>

#include "dm/extension.h"

// Unterminated bytes go in with their size under four prefixes, and any result other than 0, 'A'
// or 'D' aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* prefix : {"CALC1", "USERA", "a", "calc"}) {
    int kind = dm_DatprocLibrary(text, size, prefix);
    if (kind != 0 && kind != 'A' && kind != 'D') std::abort();
  }
  return 0;
}
