// The request service on a TLS socket (port 11234 by default). Each
// request is answered with a 4-byte little-endian length and the reply.
// Loopback only unless another address is configured; any other address
// needs a CA and admits only clients with a certificate it signed.
#pragma once
#include <openssl/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kspd {

class RequestService;

struct TlsOptions {
  std::string listen = "127.0.0.1";
  int port = 11234;
  std::string cert_file;  // server certificate (chain), PEM; empty = TLS off
  std::string key_file;   // its key; empty = in the certificate file
  std::string ca_file;    // CA of the clients' certificates
};

bool is_loopback_address(const std::string& address);

class TlsServer {
 public:
  explicit TlsServer(RequestService& service) : service_(service) {}
  ~TlsServer() { stop(); }
  // 0, or -1 with `error`.
  int start(const TlsOptions& options, std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int fd, std::string peer);

  RequestService& service_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<int> connections_;
};

}  // namespace kspd
