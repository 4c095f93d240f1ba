// The TLS socket transport.
#include <cerrno>

#include "client_internal.h"

namespace ksp {

std::unique_ptr<Transport> open_tls_transport(const std::string& server, int) {
  client_debug(">>%s: the TLS socket transport is not available yet", server.c_str());
  client_fail(ENOSYS);
  return nullptr;
}

}  // namespace ksp
