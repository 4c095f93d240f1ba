#include "request_servers.h"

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
}

RequestServers::RequestServers() = default;
RequestServers::~RequestServers() { stop(); }

void RequestServers::start(RequestService& service, const RequestOptions& options) {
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
}

void RequestServers::stop() {
  if (tls_) tls_->stop();
  tls_.reset();
  if (local_) local_->stop();
  local_.reset();
}

}  // namespace kspd
