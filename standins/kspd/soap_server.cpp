#include "soap_server.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "dm/paths.h"
#include "http_body_check.h"
#include "ksp_soap_serverH.h"
#include "log.h"
#include "request_service.h"
#include "service_wsdl.h"
#include "tls_server.h"

extern struct Namespace namespaces[];  // the table of the request client (ksplib)

namespace kspd {

namespace {

constexpr int kSendSeconds = 15;  // a peer that stops reading its replies

std::string service_path() { return std::string("/") + dm_GetProductName() + "/BIN/mod_gsoap.dll"; }

std::string fault_text(struct soap* soap) {
  char buf[512];
  soap_sprint_fault(soap, buf, sizeof buf);
  std::string s = buf;
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// What one connection's handlers reach through soap->user.
struct ConnectionContext {
  RequestService* service;
  Connection* connection;
  int (*parse_header)(struct soap*, const char*, const char*);  // gSOAP's own
  size_t (*receive)(struct soap*, char*, size_t);                // gSOAP's own
  int (*close_socket)(struct soap*, SOAP_SOCKET);                // gSOAP's own
  HttpBodyCheck body_check;
  bool not_xml = false;
  bool in_handshake = false;
};

ConnectionContext* context_of(struct soap* soap) { return static_cast<ConnectionContext*>(soap->user); }

// A message the server would not read whole is refused on its header.
int parse_header(struct soap* soap, const char* key, const char* value) {
  if (key && value && strcasecmp(key, "Content-Length") == 0) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(value, &end, 10);
    if (errno != 0 || end == value || n > kMaxSoapMessage) return 413;
  }
  return context_of(soap)->parse_header(soap, key, value);
}

// A body that is not XML is answered 400 with a fault at once, and the
// connection ends (gSOAP would wait for XML that never comes).
size_t receive(struct soap* soap, char* data, size_t length) {
  ConnectionContext* context = context_of(soap);
  if (context->not_xml) return 0;
  size_t n = context->receive(soap, data, length);
  if (n == 0 || context->body_check.feed(data, n)) return n;
  context->not_xml = true;
  static const std::string fault =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>"
      "SOAP-ENV:Client</faultcode><faultstring>The message is not XML</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>\n";
  std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(fault.size()) + "\r\nConnection: close\r\n\r\n" + fault;
  soap->fsend(soap, reply.data(), reply.size());
  return 0;
}

// A socket closed while the TLS handshake runs (a refused client
// certificate) lingers first, so that the alert reaches the client.
int close_socket(struct soap* soap, SOAP_SOCKET fd) {
  ConnectionContext* context = context_of(soap);
  if (context->in_handshake) linger_after_alert(fd);
  return context->close_socket(soap, fd);
}

// After each request served: what it allocated is given back (a kept-alive
// connection would otherwise hold every request's memory until it closes),
// then the connection waits for the next one.
int next_request(struct soap* soap) {
  soap_destroy(soap);
  soap_dealloc(soap, nullptr);
  soap_free_temp(soap);
  context_of(soap)->body_check.reset();
  context_of(soap)->connection->waiting();
  return SOAP_OK;
}

// GET <service path>?wsdl: the service's description, pointing at this endpoint.
int serve_get(struct soap* soap) {
  std::string path = soap->path;
  std::string expected = service_path() + "?wsdl";
  if (strcasecmp(path.c_str(), expected.c_str()) != 0) return 404;
  std::string wsdl = service_wsdl();
  const std::string mark = "location=\"";
  size_t at = wsdl.find(mark);
  if (at != std::string::npos) {
    size_t end = wsdl.find('"', at + mark.size());
    std::string endpoint = soap->endpoint;
    endpoint = endpoint.substr(0, endpoint.find('?'));
    if (end != std::string::npos) wsdl.replace(at + mark.size(), end - at - mark.size(), endpoint);
  }
  soap->http_content = "text/xml; charset=utf-8";
  soap->length = wsdl.size();
  if (soap_response(soap, SOAP_FILE) || soap_send_raw(soap, wsdl.data(), wsdl.size()) || soap_end_send(soap))
    return soap_closesock(soap);
  return SOAP_OK;
}

// After a refused message: read and drop what the peer still sends for a
// moment, so that it reads the reply before the connection closes.
void drain(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[16384];
  for (int rounds = 0; rounds < 64; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

int SoapServer::start(const SoapOptions& o, std::string* error) {
  bool loopback = is_loopback_address(o.listen);
  if (!o.https && !loopback) {
    *error = "serving SOAP on " + o.listen + " needs https and a CA for the client certificates";
    return -1;
  }
  if (!o.https && !o.anonymous_clients) {
    *error = "plain http has no client certificates: it is served only with --anonymous-clients (or use "
             "--soap-https)";
    return -1;
  }
  if (o.https) {
    *error = client_rule_error(o.listen, o.ca_file, o.anonymous_clients);
    if (!error->empty()) {
      if (!loopback) *error = "serving SOAP on " + o.listen + " needs https and a CA for the client certificates";
      return -1;
    }
  }
  const bool anonymous = loopback && o.anonymous_clients;
  static std::once_flag ssl_once;
  std::call_once(ssl_once, [] { soap_ssl_init(); });
  master_ = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
  soap_set_namespaces(master_, namespaces);
  master_->bind_flags = SO_REUSEADDR;
  master_->recv_maxlength = kMaxSoapMessage;
  auto failed = [&](const std::string& what) {
    *error = what;
    soap_destroy(master_);
    soap_end(master_);
    soap_free(master_);
    master_ = nullptr;
    return -1;
  };
  if (o.https) {
    unsigned short flags = o.ca_file.empty() ? SOAP_SSL_NO_AUTHENTICATION
                           : anonymous       ? SOAP_SSL_DEFAULT
                                             : SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
    if (soap_ssl_server_context(master_, flags, nullptr, nullptr, o.ca_file.empty() ? nullptr : o.ca_file.c_str(),
                                nullptr, nullptr, nullptr, "kspd") != SOAP_OK || !master_->ctx)
      return failed("cannot set up https: " + fault_text(master_));
    if (SSL_CTX_use_certificate_chain_file(master_->ctx, o.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(master_->ctx, (o.key_file.empty() ? o.cert_file : o.key_file).c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      return failed("cannot load the server certificate " + o.cert_file);
    // No session is kept on the server: the toolkit turns session tickets
    // off, so every TLS 1.3 session would otherwise stay in the context's
    // cache (some kB each, a client certificate included) long after its
    // connection closed. Tickets keep what resumption needs on the client.
    SSL_CTX_set_session_cache_mode(master_->ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_options(master_->ctx, SSL_OP_NO_TICKET);
    // Client certificates are verified as on the TLS port: against the CA,
    // whatever the address; with anonymous clients, those shown.
    if (!o.ca_file.empty())
      SSL_CTX_set_verify(master_->ctx, anonymous ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         nullptr);
    https_ = true;
  }
  if (!soap_valid_socket(soap_bind(master_, o.listen.c_str(), o.port, SOMAXCONN)))
    return failed("cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": " + fault_text(master_));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(master_->master, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  int listen_fd = master_->master;
  master_->master = SOAP_INVALID_SOCKET;  // the connection manager's now
  connections_ = std::make_unique<ConnectionManager>("SOAP", limits_, [this](Connection& c) { serve(c); });
  if (connections_->start(listen_fd) != 0) {
    connections_.reset();
    close(listen_fd);
    return failed(std::string("cannot accept: ") + strerror(errno));
  }
  if (anonymous)
    log_line("WARN", "SOAP: clients without a certificate are served (--anonymous-clients)%s: any local account may "
                     "send every request",
             https_ ? "" : " over plain http");
  log_line("INFO", "SOAP requests served at %s://%s:%d%s", https_ ? "https" : "http", o.listen.c_str(), port_,
           service_path().c_str());
  return 0;
}

void SoapServer::stop() {
  if (!master_) return;
  if (connections_) connections_->stop();
  connections_.reset();
  soap_destroy(master_);
  soap_end(master_);
  soap_free(master_);
  master_ = nullptr;
}

void SoapServer::serve(Connection& connection) {
  struct soap* c = soap_copy(master_);
  if (!c) {
    log_line("WARN", "SOAP: %s refused: out of memory", connection.peer().c_str());
    close(connection.fd());
    return;
  }
  c->socket = connection.fd();
  c->master = SOAP_INVALID_SOCKET;
  c->recv_timeout = 0;  // the connection manager keeps the deadlines
  c->send_timeout = kSendSeconds;
  ConnectionContext context{&service_, &connection, c->fparsehdr, c->frecv, c->fclosesocket, {}, false, https_};
  c->user = &context;
  c->fparsehdr = parse_header;
  c->frecv = receive;
  c->fclosesocket = close_socket;
  c->fserveloop = next_request;
  c->fget = serve_get;
  const char* peer = connection.peer().c_str();
  bool accepted = !https_ || soap_ssl_accept(c) == SOAP_OK;
  if (!accepted) {
    log_refused_handshake(refused_, "SOAP: https client", connection.peer(), fault_text(c));
    if (soap_valid_socket(c->socket)) linger_after_alert(c->socket);
  }
  context.in_handshake = false;
  if (accepted && connection.authenticated(https_ ? certificate_identity(c->ssl) : std::string())) {
    connection.expecting(std::min(connection.limits().request_ms, connection.limits().idle_ms));
    if (ksp_soap_server::soap_serve(c) != SOAP_OK && context.not_xml) {
      log_line("WARN", "SOAP: %s: a message that is not XML refused", peer);
      drain(connection.fd());
    } else if (c->error != SOAP_OK && c->error != SOAP_EOF) {
      log_line("WARN", "SOAP: %s: %s", peer, fault_text(c).c_str());
      if (c->error == 413) drain(connection.fd());
    }
  }
  soap_destroy(c);
  soap_end(c);
  soap_free(c);  // closes the socket
}

}  // namespace kspd

// The operation: the request's bytes through the service, the reply as result.
int ksp_soap_server::ns__SendRequest(struct soap* soap, char* /*Host*/, struct xsd__base64Binary Request,
                                     int ResultSize, struct ns__SendRequestResponse* response) {
  std::string path = soap->path;
  std::string expected = kspd::service_path();
  if (path.compare(0, expected.size(), expected) != 0 ||
      (path.size() > expected.size() && path[expected.size()] != '?'))
    return soap_sender_fault(soap, "No request service at this path", path.c_str());
  if (ResultSize == SOAP_DEFAULT_int) return soap_sender_fault(soap, "SendRequest without its ResultSize", nullptr);
  auto* context = kspd::context_of(soap);
  context->connection->working();
  std::string reply;
  if (!Request.__ptr || Request.__size < 0 || static_cast<size_t>(Request.__size) > kspd::kMaxRequest ||
      ResultSize < 0) {
    reply = kspd::error_reply(kspd::kErrBadRequest);
  } else {
    reply = context->service->handle(Request.__ptr, static_cast<size_t>(Request.__size));
    // The caller's buffer holds ResultSize bytes: a longer reply is not sent
    // cut or whole, but answered as not fitting.
    if (reply.size() > static_cast<size_t>(ResultSize)) reply = kspd::error_reply(kspd::kErrMoreData);
  }
  response->result.__ptr = static_cast<unsigned char*>(soap_malloc(soap, reply.size() ? reply.size() : 1));
  if (!response->result.__ptr) return SOAP_EOM;
  memcpy(response->result.__ptr, reply.data(), reply.size());
  response->result.__size = static_cast<int>(reply.size());
  return SOAP_OK;
}
