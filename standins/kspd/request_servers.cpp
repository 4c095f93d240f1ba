#include "request_servers.h"

#include <signal.h>

#include <CLI/CLI.hpp>

#include "local_socket_server.h"
#include "log.h"
#include "request_service.h"

namespace kspd {

void add_request_options(CLI::App& app, RequestOptions* options) {
  app.add_flag("!--no-local-socket", options->local_socket, "do not answer requests on the local socket");
  app.add_option("--tls-cert", options->tls.cert_file, "server certificate (PEM) for the TLS request port; none = no TLS");
  app.add_option("--tls-key", options->tls.key_file, "its private key (PEM; default: in the certificate file)");
  app.add_option("--tls-ca", options->tls.ca_file,
                 "CA of the client certificates; required when --tls-listen is not a loopback address");
  app.add_option("--tls-listen", options->tls.listen, "address the TLS request port listens on (default 127.0.0.1)");
  app.add_option("--tls-port", options->tls.port, "TLS request port (default 11234)")->check(CLI::Range(0, 65535));
  app.add_option("--soap-port", options->soap.port, "port of the SOAP request service (0 = any free port; default: none)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--soap-listen", options->soap.listen, "address the SOAP service listens on (default 127.0.0.1)");
  app.add_flag("--soap-https", options->soap.https, "serve SOAP over https with the --tls-cert/--tls-key/--tls-ca files");
}

RequestServers::RequestServers() = default;
RequestServers::~RequestServers() { stop(); }

void RequestServers::start(RequestService& service, const RequestOptions& options) {
  // A client that goes away while its reply is written must not end the
  // server (OpenSSL and gSOAP write with plain write calls). The scanners
  // start with default signal handling.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  if (options.local_socket) {
    local_ = std::make_unique<LocalSocketServer>(service);
    if (local_->start(&error) != 0) {
      log_line("ERROR", "no requests on the local socket: %s", error.c_str());
      local_.reset();
    }
  }
  if (!options.tls.cert_file.empty()) {
    tls_ = std::make_unique<TlsServer>(service);
    if (tls_->start(options.tls, &error) != 0) {
      log_line("ERROR", "no TLS requests: %s", error.c_str());
      tls_.reset();
    }
  }
  if (options.soap.port >= 0) {
    SoapOptions o = options.soap;
    o.cert_file = options.tls.cert_file;
    o.key_file = options.tls.key_file;
    o.ca_file = options.tls.ca_file;
    soap_ = std::make_unique<SoapServer>(service);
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
