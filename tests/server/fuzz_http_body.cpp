// Fuzz entry point: the bytes of HTTP requests on one connection as the
// SOAP service's body check follows them. The verdict may not depend on how
// the bytes were cut into reads: all at once, one at a time and in pieces
// of a length the first byte picks must agree (a head longer than the
// check follows is passed on whole and not compared).
#include <cstdint>
#include <cstdlib>

#include "http_body_check.h"

namespace {

// False at the first read after which the check refused the body.
bool verdict(const uint8_t* data, size_t size, size_t piece) {
  kspd::HttpBodyCheck check;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    if (!check.feed(reinterpret_cast<const char*>(data) + at, n)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool whole = verdict(data, size, size ? size : 1);
  if (size > 16384) return 0;
  const size_t piece = size ? 1 + data[0] % 64 : 1;
  if (verdict(data, size, 1) != whole || verdict(data, size, piece) != whole) std::abort();
  // After a reset the check starts a new request.
  kspd::HttpBodyCheck check;
  check.feed(reinterpret_cast<const char*>(data), size);
  check.reset();
  if (check.feed(reinterpret_cast<const char*>(data), size) != whole) std::abort();
  return 0;
}
