// The first steps of a libmicrohttpd access handler, the same for every
// HTTP server here: the first call for a request only announces it, and a
// body is not wanted (discarded as it comes).
#pragma once
#include <cstddef>

namespace bridge {

// True when this call is the one to answer; otherwise the handler returns
// MHD_YES and is called again.
inline bool request_to_answer(void** state, size_t* upload_size) {
  if (*state == nullptr) {
    static int marker;
    *state = &marker;
    return false;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return false;
  }
  return true;
}

}  // namespace bridge
