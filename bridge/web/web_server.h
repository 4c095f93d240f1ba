// The plant page's HTTP server (libmicrohttpd, one thread polling every
// connection): the embedded page, the JSON snapshot and histories, the
// event stream, and its own figures. Read-only: every method but GET and
// HEAD is refused.
//
// TLS with the given certificate and key; with a client CA, a client that
// shows a certificate it signed is let in; with a password file, a client
// that gives a user and password of it (HTTP Basic, over TLS only). When
// either is set, a request with neither is refused (401).
#pragma once
#include <memory>
#include <string>

#include "live_state.h"
#include "password_file.h"

struct MHD_Daemon;

namespace web {

struct ServerSettings {
  std::string address = "127.0.0.1";
  int port = 8091;
  std::string tls_cert, tls_key;  // PEM files; both or neither
  std::string client_ca;          // PEM file: client certificates it signed are let in
  std::string password_file;      // user:crypt-hash lines
};

// Whether the address is a loopback address (127.0.0.0/8, ::1, localhost).
bool loopback_address(const std::string& address);
// The settings' exposure rule: beyond loopback, TLS and an authentication
// are needed; a password file needs TLS. "" when the settings are sound,
// else what is wrong.
std::string exposure_problem(const ServerSettings& s);

class WebServer {
 public:
  explicit WebServer(LiveState& live);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  // 0, or -1 with `error`.
  int start(const ServerSettings& s, std::string* error);
  int port() const { return port_; }
  void stop();

  // For the request callbacks.
  struct Context;

 private:
  LiveState& live_;
  std::unique_ptr<Context> context_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace web
