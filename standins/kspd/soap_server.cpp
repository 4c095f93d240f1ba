#include "soap_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dm/paths.h"
#include "ksp_soap_serverH.h"
#include "log.h"
#include "request_service.h"
#include "tls_server.h"

extern struct Namespace namespaces[];  // the table of the request client (ksplib)

namespace kspd {

namespace {

constexpr int kIdleSeconds = 60;  // a keep-alive connection idle this long is closed
// The largest SOAP message: the largest request, base64-encoded, in its envelope.
constexpr unsigned kMaxMessage = 65536;

std::string service_path() { return std::string("/") + dm_GetProductName() + "/BIN/mod_gsoap.dll"; }

std::string fault_text(struct soap* soap) {
  char buf[512];
  soap_sprint_fault(soap, buf, sizeof buf);
  std::string s = buf;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

int SoapServer::start(const SoapOptions& o, std::string* error) {
  bool loopback = is_loopback_address(o.listen);
  if (!loopback && (!o.https || o.ca_file.empty())) {
    *error = "serving SOAP on " + o.listen + " needs https and a CA for the client certificates";
    return -1;
  }
  static std::once_flag ssl_once;
  std::call_once(ssl_once, [] { soap_ssl_init(); });
  master_ = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
  soap_set_namespaces(master_, namespaces);
  master_->bind_flags = SO_REUSEADDR;
  master_->recv_maxlength = kMaxMessage;
  master_->user = &service_;
  auto failed = [&](const std::string& what) {
    *error = what;
    soap_destroy(master_);
    soap_end(master_);
    soap_free(master_);
    master_ = nullptr;
    return -1;
  };
  if (o.https) {
    unsigned short flags = loopback || o.ca_file.empty() ? SOAP_SSL_NO_AUTHENTICATION : SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
    if (soap_ssl_server_context(master_, flags, nullptr, nullptr, o.ca_file.empty() ? nullptr : o.ca_file.c_str(),
                                nullptr, nullptr, nullptr, "kspd") != SOAP_OK || !master_->ctx)
      return failed("cannot set up https: " + fault_text(master_));
    if (SSL_CTX_use_certificate_chain_file(master_->ctx, o.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(master_->ctx, (o.key_file.empty() ? o.cert_file : o.key_file).c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      return failed("cannot load the server certificate " + o.cert_file);
    https_ = true;
  }
  if (!soap_valid_socket(soap_bind(master_, o.listen.c_str(), o.port, 16)))
    return failed("cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": " + fault_text(master_));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(master_->master, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
  log_line("INFO", "SOAP requests served at %s://%s:%d%s", https_ ? "https" : "http", o.listen.c_str(), port_,
           service_path().c_str());
  return 0;
}

void SoapServer::stop() {
  if (!master_) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) log_line("WARN", "SOAP service stop: %s", strerror(errno));
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    ended_.wait(guard, [this] { return connections_.empty(); });
  }
  close(stop_fd_);
  stop_fd_ = -1;
  soap_destroy(master_);
  soap_end(master_);
  soap_free(master_);
  master_ = nullptr;
}

void SoapServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{master_->master, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!soap_valid_socket(soap_accept(master_))) continue;
    struct soap* connection = soap_copy(master_);
    master_->socket = SOAP_INVALID_SOCKET;  // the connection's now
    if (!connection) continue;
    std::lock_guard<std::mutex> guard(lock_);
    connections_.push_back(connection->socket);
    std::thread([this, connection] { serve(connection); }).detach();
  }
}

void SoapServer::serve(struct soap* c) {
  int fd = c->socket;
  c->recv_timeout = kIdleSeconds;
  c->send_timeout = kIdleSeconds;
  if (https_ && soap_ssl_accept(c) != SOAP_OK) {
    log_line("WARN", "SOAP: https client %s refused: %s", c->host, fault_text(c).c_str());
  } else if (ksp_soap_server::soap_serve(c) != SOAP_OK && c->error != SOAP_EOF) {
    log_line("WARN", "SOAP: %s: %s", c->host, fault_text(c).c_str());
  }
  soap_destroy(c);
  soap_end(c);
  soap_free(c);  // closes the socket
  std::lock_guard<std::mutex> guard(lock_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ended_.notify_all();
}

}  // namespace kspd

// The operation: the request's bytes through the service, the reply as result.
int ksp_soap_server::ns__SendRequest(struct soap* soap, char* /*Host*/, struct xsd__base64Binary Request,
                                     int /*ResultSize*/, struct ns__SendRequestResponse* response) {
  std::string path = soap->path;
  std::string expected = kspd::service_path();
  if (path.compare(0, expected.size(), expected) != 0 ||
      (path.size() > expected.size() && path[expected.size()] != '?'))
    return soap_sender_fault(soap, "No request service at this path", path.c_str());
  if (!Request.__ptr || Request.__size < 0 || static_cast<size_t>(Request.__size) > kspd::kMaxRequest) {
    std::string reply = kspd::error_reply(kspd::kErrBadRequest);
    response->result.__ptr = static_cast<unsigned char*>(soap_malloc(soap, reply.size()));
    memcpy(response->result.__ptr, reply.data(), reply.size());
    response->result.__size = static_cast<int>(reply.size());
    return SOAP_OK;
  }
  auto* service = static_cast<kspd::RequestService*>(soap->user);
  std::string reply = service->handle(Request.__ptr, static_cast<size_t>(Request.__size));
  response->result.__ptr = static_cast<unsigned char*>(soap_malloc(soap, reply.size() ? reply.size() : 1));
  if (!response->result.__ptr) return SOAP_EOM;
  memcpy(response->result.__ptr, reply.data(), reply.size());
  response->result.__size = static_cast<int>(reply.size());
  return SOAP_OK;
}
