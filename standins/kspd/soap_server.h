// The request service as the SOAP operation SendRequest (gSOAP server,
// HTTP keep-alive) at the path the client's endpoint rule gives a URL
// that names only the host: /<product>/BIN/mod_gsoap.dll. Plain http is
// served on loopback only; https uses the TLS certificate and, beyond
// loopback, admits only clients with a certificate of the configured CA.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct soap;

namespace kspd {

class RequestService;

struct SoapOptions {
  std::string listen = "127.0.0.1";
  int port = -1;  // -1 = no SOAP service, 0 = any free port
  bool https = false;
  std::string cert_file, key_file, ca_file;
};

class SoapServer {
 public:
  explicit SoapServer(RequestService& service) : service_(service) {}
  ~SoapServer() { stop(); }
  int start(const SoapOptions& options, std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(struct soap* connection);

  RequestService& service_;
  struct soap* master_ = nullptr;
  bool https_ = false;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<int> connections_;  // sockets of the connections being served
};

}  // namespace kspd
