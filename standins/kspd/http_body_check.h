// Follows the bytes of HTTP requests on one connection as they are read
// and tells when a request's body does not start as XML, so that the SOAP
// service answers it at once instead of waiting for XML that never comes.
// Bodies of a known length are checked; a chunked body is passed through
// (until reset() at the end of its request).
#pragma once
#include <cstddef>
#include <string>

namespace kspd {

class HttpBodyCheck {
 public:
  // Takes the next bytes read from the connection; false once a body was
  // found not to start with '<' (after white space and a byte order mark).
  bool feed(const char* data, size_t length);
  // The request ended (the service answered it): the next bytes start a new one.
  void reset();

 private:
  enum class Phase { head, body_start, body, pass };
  Phase phase_ = Phase::head;
  std::string head_;            // the header bytes so far
  unsigned long long left_ = 0;  // body bytes still to come
};

}  // namespace kspd
