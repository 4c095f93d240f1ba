// The request service as the SOAP operation SendRequest (gSOAP server,
// HTTP keep-alive) at the path the client's endpoint rule gives a URL
// that names only the host: /<product>/BIN/mod_gsoap.dll; its WSDL at
// that path with "?wsdl". https uses the TLS certificate and admits the
// clients the TLS port admits; plain http is served on loopback only, and
// only when anonymous clients are allowed. Messages are bounded: a larger
// one is answered 413, one that is not XML 400, each with a SOAP fault.
#pragma once
#include <memory>
#include <string>

#include "connection_manager.h"

struct soap;

namespace kspd {

class RequestService;

struct SoapOptions {
  std::string listen = "127.0.0.1";
  int port = -1;  // -1 = no SOAP service, 0 = any free port
  bool https = false;
  std::string cert_file, key_file, ca_file;
  bool anonymous_clients = false;
};

// The largest SOAP message: the largest request, base64-encoded, in its envelope.
constexpr unsigned kMaxSoapMessage = 65536;

class SoapServer {
 public:
  SoapServer(RequestService& service, ConnectionLimits limits) : service_(service), limits_(limits) {}
  ~SoapServer() { stop(); }
  int start(const SoapOptions& options, std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  void serve(Connection& connection);

  RequestService& service_;
  ConnectionLimits limits_;
  struct soap* master_ = nullptr;  // the settings and TLS context each connection copies
  bool https_ = false;
  int port_ = 0;
  LogRate refused_;
  std::unique_ptr<ConnectionManager> connections_;
};

}  // namespace kspd
