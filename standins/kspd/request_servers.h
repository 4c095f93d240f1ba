// Every transport on which kspd answers requests, started and stopped
// together, and their command-line options.
#pragma once
#include <memory>
#include <string>

#include "soap_server.h"
#include "tls_server.h"

namespace CLI {
class App;
}

namespace kspd {

class RequestService;
class LocalSocketServer;

struct RequestOptions {
  bool local_socket = true;
  TlsOptions tls;  // TLS is served when a certificate is given
  SoapOptions soap;  // SOAP is served when a port is given
};

void add_request_options(CLI::App& app, RequestOptions* options);

class RequestServers {
 public:
  RequestServers();
  ~RequestServers();
  // Starts the transports; one that cannot start is logged and left out.
  void start(RequestService& service, const RequestOptions& options);
  void stop();

 private:
  std::unique_ptr<LocalSocketServer> local_;
  std::unique_ptr<TlsServer> tls_;
  std::unique_ptr<SoapServer> soap_;
};

}  // namespace kspd
