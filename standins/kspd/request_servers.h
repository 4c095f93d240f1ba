// Every transport on which kspd answers requests, started and stopped
// together.
#pragma once
#include <memory>
#include <string>

#include "request_settings.h"
#include "soap_server.h"
#include "tls_server.h"

namespace kspd {

class RequestService;
class LocalSocketServer;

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
