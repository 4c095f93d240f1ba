// The SOAP over HTTP transport.
#include <cerrno>

#include "client_internal.h"

namespace ksp {

std::unique_ptr<Transport> open_soap_transport(const std::string& server, int) {
  client_debug(">>%s: the SOAP transport is not available yet", server.c_str());
  client_fail(ENOSYS);
  return nullptr;
}

}  // namespace ksp
