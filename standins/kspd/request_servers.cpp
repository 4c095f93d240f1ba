#include "request_servers.h"

#include <signal.h>

#include "local_socket_server.h"
#include "log.h"
#include "request_service.h"

namespace kspd {

RequestServers::RequestServers() = default;
RequestServers::~RequestServers() { stop(); }

void RequestServers::start(RequestService& service, const RequestOptions& options) {
  // A client that goes away while its reply is written must not end the
  // server (OpenSSL and gSOAP write with plain write calls). The scanners
  // start with default signal handling.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  const ConnectionLimits limits = connection_limits(options);
  if (options.local_socket) {
    local_ = std::make_unique<LocalSocketServer>(service, limits);
    if (local_->start(&error) != 0) {
      log_line("ERROR", "no requests on the local socket: %s", error.c_str());
      local_.reset();
    }
  }
  if (!options.tls.cert_file.empty()) {
    TlsOptions o = options.tls;
    o.anonymous_clients = options.anonymous_clients;
    tls_ = std::make_unique<TlsServer>(service, limits);
    if (tls_->start(o, &error) != 0) {
      log_line("ERROR", "no TLS requests: %s", error.c_str());
      tls_.reset();
    }
  }
  if (options.soap.port >= 0) {
    SoapOptions o = options.soap;
    o.cert_file = options.tls.cert_file;
    o.key_file = options.tls.key_file;
    o.ca_file = options.tls.ca_file;
    o.anonymous_clients = options.anonymous_clients;
    soap_ = std::make_unique<SoapServer>(service, limits);
    if (soap_->start(o, &error) != 0) {
      log_line("ERROR", "no SOAP requests: %s", error.c_str());
      soap_.reset();
    }
  }
}

void RequestServers::stop() {
  if (soap_) soap_->stop();
  soap_.reset();
  if (tls_) tls_->stop();
  tls_.reset();
  if (local_) local_->stop();
  local_.reset();
}

}  // namespace kspd
