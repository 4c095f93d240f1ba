// The request service on a TLS socket (port 11234 by default). Each
// request is answered with a 4-byte little-endian length and the reply.
// Only clients with a certificate of the configured CA are served; on a
// loopback address the operator may admit clients without one
// (anonymous_clients). Loopback only unless another address is configured.
#pragma once
#include <openssl/types.h>

#include <memory>
#include <string>

#include "connection_manager.h"

namespace kspd {

class RequestService;

struct TlsOptions {
  std::string listen = "127.0.0.1";
  int port = 11234;
  std::string cert_file;  // server certificate (chain), PEM; empty = TLS off
  std::string key_file;   // its key; empty = in the certificate file
  std::string ca_file;    // CA of the clients' certificates
  bool anonymous_clients = false;  // on loopback, clients without a certificate too
};

// The reply as it goes on the stream: 4-byte little-endian length, then the bytes.
std::string framed_reply(const std::string& reply);

// Why a listener with these settings must not start, or "" when it may.
// Beyond loopback a CA is always needed; on loopback a CA or anonymous clients.
std::string client_rule_error(const std::string& listen, const std::string& ca_file, bool anonymous_clients);

bool is_loopback_address(const std::string& address);

// "<listener> <peer> refused: <why>", one line a second at most for the
// handshakes `rate` counts, with the count since the last line.
void log_refused_handshake(LogRate& rate, const char* listener, const std::string& peer, const std::string& why);

// Whom an authenticated connection counts for: "certificate <digest>" of
// the client certificate shown, "" when none was.
std::string certificate_identity(SSL* ssl);

// After a refused handshake: the alert is on its way; reads what the client
// still sends (its last handshake records, its first request) until it
// closes, one second at most, so that closing with that unread does not
// reset the connection and lose the alert. The caller then closes `fd`.
void linger_after_alert(int fd);

class TlsServer {
 public:
  TlsServer(RequestService& service, ConnectionLimits limits) : service_(service), limits_(limits) {}
  ~TlsServer() { stop(); }
  // 0, or -1 with `error`.
  int start(const TlsOptions& options, std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  void serve(Connection& connection);

  RequestService& service_;
  ConnectionLimits limits_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  LogRate refused_;
  std::unique_ptr<ConnectionManager> connections_;
};

}  // namespace kspd
