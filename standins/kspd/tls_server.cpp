/*
 * Serves the request service over TLS. start checks the client-certificate rule, builds an OpenSSL
 * server context from the certificate, key and optional CA, binds one listening socket and hands
 * it to a ConnectionManager, which calls serve for each accepted connection. serve runs the
 * handshake, gathers bytes until request_extent reports a whole request, answers it through the
 * service as a framed reply, and refuses a malformed or too-slow request with a bad-request reply.
 * stop ends the connections before freeing the context their sessions come from.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "log.h"
#include "request_service.h"

namespace kspd {

namespace {

// Send timeout set on every connection; it is also added to the manager's deadline so a write
// blocked by a peer that stops reading stays covered.
constexpr int kSendSeconds = 15;  // a peer that stops reading its replies

// Empties OpenSSL's error queue into one "; "-joined text, so a later message does not repeat
// these errors; an empty queue, as when the peer just closed, gives "connection closed".
std::string ssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "connection closed" : out;
}

}  // namespace

// rate.due decides whether a line may be written now and fills `since` with the count of refusals
// to report; refusals that are not due are only counted.
void log_refused_handshake(LogRate& rate, const char* listener, const std::string& peer, const std::string& why) {
  uint64_t since = 0;
  if (rate.due(&since))
    log_line("WARN", "%s %s refused: %s (%llu refused handshakes since the last report)", listener, peer.c_str(),
             why.c_str(), static_cast<unsigned long long>(since));
}

// Only the first 12 digest bytes are printed, as 24 lowercase hex digits: bytes 0xab 0x01 … give
// "certificate ab01…". The get0 call takes no reference, so nothing is freed here.
std::string certificate_identity(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &n) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out = "certificate ";
  for (unsigned int k = 0; k < n && k < 12; ++k) {
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 15];
  }
  return out;
}

bool is_loopback_address(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a;
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Closing the write side first lets the client see the end right after the alert; each pass
// recomputes the time left, so the whole drain lasts one second at most.
void linger_after_alert(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 || recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// The length is stored low byte first whatever the host order: a 300-byte reply is preceded by 2C
// 01 00 00.
std::string framed_reply(const std::string& reply) {
  uint32_t n = static_cast<uint32_t>(reply.size());
  std::string out(4, '\0');
  for (size_t k = 0; k < 4; ++k) out[k] = static_cast<char>(n >> (8 * k));
  return out + reply;
}

std::string client_rule_error(const std::string& listen, const std::string& ca_file, bool anonymous_clients) {
  if (!ca_file.empty()) return "";
  if (!is_loopback_address(listen))
    return "listening on " + listen + " needs a CA for the client certificates (--tls-ca)";
  if (!anonymous_clients)
    return "no CA for the client certificates (--tls-ca); clients without a certificate are served only with "
           "--anonymous-clients";
  return "";
}

int TlsServer::start(const TlsOptions& o, std::string* error) {
  bool loopback = is_loopback_address(o.listen);
  *error = client_rule_error(o.listen, o.ca_file, o.anonymous_clients);
  if (!error->empty()) return -1;
  // Anonymous clients are admitted only on loopback; client_rule_error has already refused the
  // other combinations, so no resource is taken before that check.
  const bool anonymous = loopback && o.anonymous_clients;
  int listen_fd = -1;
  ctx_ = SSL_CTX_new(TLS_server_method());
  // Each later failure returns through here, which frees the context and the socket taken so far
  // and leaves ctx_ null.
  auto failed = [&](const std::string& what) {
    *error = what;
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (listen_fd >= 0) close(listen_fd);
    return -1;
  };
  if (!ctx_) return failed("no TLS context: " + ssl_errors());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // With no key file the key is read from the certificate file.
  if (SSL_CTX_use_certificate_chain_file(ctx_, o.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, (o.key_file.empty() ? o.cert_file : o.key_file).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1)
    return failed("cannot load the server certificate " + o.cert_file + ": " + ssl_errors());
  if (!o.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr) != 1)
      return failed("cannot load the CA " + o.ca_file + ": " + ssl_errors());
    SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(o.ca_file.c_str()));
    // Every client shows a certificate of that CA; with anonymous clients
    // admitted, one that is shown must still be valid.
    SSL_CTX_set_verify(ctx_, anonymous ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Resumption (a TLS 1.2 ticket, a TLS 1.3 pre-shared key) needs the
  // context a session belongs to. The server keeps no session: tickets
  // carry what resumption needs, the client certificate's result included.
  static const unsigned char kSessionContext[] = "kspd-tls";
  if (SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1) != 1)
    return failed("no TLS session context: " + ssl_errors());
  // No server-side cache: sessions resume only from tickets.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // AI_NUMERICSERV because the port is passed as decimal text; only the first address returned is
  // used.
  int rc = getaddrinfo(o.listen.c_str(), std::to_string(o.port).c_str(), &hints, &list);
  if (rc != 0) return failed("cannot resolve " + o.listen + ": " + gai_strerror(rc));
  listen_fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (listen_fd >= 0) setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = listen_fd >= 0 && bind(listen_fd, list->ai_addr, list->ai_addrlen) == 0 && listen(listen_fd, SOMAXCONN) == 0;
  freeaddrinfo(list);
  if (!bound) return failed("cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": " + strerror(errno));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is read back from the socket, so a configured port 0 reports the port the kernel
  // chose.
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  connections_ = std::make_unique<ConnectionManager>("TLS", limits_, [this](Connection& c) { serve(c); });
  if (connections_->start(listen_fd) != 0) {
    connections_.reset();
    return failed(std::string("cannot accept: ") + strerror(errno));
  }
  // The warning is logged only once the listener actually runs.
  if (anonymous)
    log_line("WARN", "TLS: clients without a certificate are served (--anonymous-clients): any local account may "
                     "send every request");
  log_line("INFO", "TLS requests served on %s port %d (%s)", o.listen.c_str(), port_,
           o.ca_file.empty() ? "no client certificates" : anonymous ? "client certificates checked when shown"
                                                                    : "client certificates required");
  return 0;
}

// Returns early when not started, so a second call or the destructor after a failed start does
// nothing.
void TlsServer::stop() {
  if (!connections_) return;
  connections_->stop();
  connections_.reset();
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

void TlsServer::serve(Connection& c) {
  using Clock = std::chrono::steady_clock;
  int fd = c.fd();
  const char* peer = c.peer().c_str();
  int on = 1;
  // Small framed replies are sent at once instead of waiting to coalesce.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval tv{kSendSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    log_line("WARN", "TLS: client %s refused: no TLS session: %s", peer, ssl_errors().c_str());
    SSL_free(ssl);
    close(fd);
    return;
  }
  // The connection manager shuts the socket down when the handshake is not
  // done by its deadline.
  if (SSL_accept(ssl) != 1) {
    // A certificate verification failure is reported in preference to the OpenSSL error queue.
    long verify = SSL_get_verify_result(ssl);
    log_refused_handshake(refused_, "TLS: client", c.peer(),
                          verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ssl_errors());
    linger_after_alert(fd);
  } else if (c.authenticated(certificate_identity(ssl))) {
    // The first request, and the rest of a request begun, must arrive within
    // request_ms (an idle connection between requests waits idle_ms); past
    // that the request is answered as malformed. The manager's deadline is
    // a backstop for a read stuck inside a TLS record.
    const int request_ms = std::min(c.limits().request_ms, c.limits().idle_ms);
    // Moves the manager's backstop to request_ms plus the send timeout and returns the local
    // deadline: request_ms 5000 gives a backstop of 20000 ms and a local limit of 5000 ms.
    auto expect_rest = [&] {
      c.expecting(request_ms + kSendSeconds * 1000);
      return Clock::now() + std::chrono::milliseconds(request_ms);
    };
    Clock::time_point rest_by = expect_rest();
    // True while a request, or its rest, is due by rest_by; false while idle between requests.
    bool expecting = true;
    std::vector<char> buffer;
    char chunk[16384];
    for (;;) {
      // 0 means the buffer holds no whole request yet, a positive value is the length of the first
      // whole request, a negative one a request that can never be valid.
      long extent = buffer.empty() ? 0 : request_extent(buffer.data(), buffer.size());
      if (extent < 0) {
        log_line("WARN", "TLS: malformed or over-long request from %s refused", peer);
        std::string out = framed_reply(error_reply(kErrBadRequest));
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        break;  // the stream cannot be resynchronised
      }
      // Leftover bytes of a pipelined request keep the connection expecting with a fresh deadline;
      // an empty buffer puts it back to idle waiting.
      if (extent > 0) {
        c.working();
        std::string out = framed_reply(service_.handle(buffer.data(), static_cast<size_t>(extent)));
        buffer.erase(buffer.begin(), buffer.begin() + extent);
        // A short or failed write ends the connection.
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) break;
        expecting = !buffer.empty();
        if (expecting) rest_by = expect_rest();
        else c.waiting();
        continue;
      }
      // Bytes already decrypted inside OpenSSL are not visible to poll, so polling is skipped
      // while any are pending; a poll error or readiness falls through to the read.
      if (expecting && SSL_pending(ssl) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rest_by - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
          log_line("WARN", "TLS: %s sent %s in %d ms: refused", peer,
                   buffer.empty() ? "no request" : "an incomplete request", request_ms);
          std::string out = framed_reply(error_reply(kErrBadRequest));
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          break;
        }
      }
      int r = SSL_read(ssl, chunk, sizeof chunk);
      if (r <= 0) break;
      // The first bytes after an idle spell start the deadline of a new request.
      if (!expecting) {
        expecting = true;
        rest_by = expect_rest();
      }
      buffer.insert(buffer.end(), chunk, chunk + r);
    }
    // close_notify is sent only after a completed handshake; every path then frees the session and
    // closes the socket.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace kspd
