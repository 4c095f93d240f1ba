// The request service's settings: values of the server key in the machine
// registry, which the command-line options override.
#pragma once
#include <string>

#include "connection_manager.h"
#include "soap_server.h"
#include "tls_server.h"

namespace CLI {
class App;
}

namespace kspd {

struct RequestOptions {
  bool local_socket = true;
  TlsOptions tls;    // TLS is served when a certificate is given
  SoapOptions soap;  // SOAP is served when a port is given
  bool anonymous_clients = false;  // TLS/SOAP clients on loopback without a certificate
  int idle_seconds = 300;          // a connection waiting this long for a request is closed
};

// Reads the registry values into `options`; a value that is not valid is
// logged and left at its default.
void read_request_registry(RequestOptions* options);
// The command-line options, bound to `options`.
void add_request_options(CLI::App& app, RequestOptions* options);
// The limits every listener gets.
ConnectionLimits connection_limits(const RequestOptions& options);

}  // namespace kspd
