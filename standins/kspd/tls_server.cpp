#include "tls_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "request_service.h"

namespace kspd {

namespace {

constexpr size_t kMaxConnections = 64;
constexpr int kHandshakeSeconds = 15;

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

bool is_loopback_address(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a;
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

int TlsServer::start(const TlsOptions& o, std::string* error) {
  bool loopback = is_loopback_address(o.listen);
  if (!loopback && o.ca_file.empty()) {
    *error = "listening on " + o.listen + " needs a CA for the client certificates (--tls-ca)";
    return -1;
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  auto failed = [&](const std::string& what) {
    *error = what;
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  };
  if (!ctx_) return failed("no TLS context: " + ssl_errors());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_, o.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, (o.key_file.empty() ? o.cert_file : o.key_file).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1)
    return failed("cannot load the server certificate " + o.cert_file + ": " + ssl_errors());
  if (!o.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr) != 1)
      return failed("cannot load the CA " + o.ca_file + ": " + ssl_errors());
    SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(o.ca_file.c_str()));
    // Beyond loopback every client shows a certificate of that CA; on
    // loopback one that is shown must be valid.
    SSL_CTX_set_verify(ctx_, loopback ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(o.listen.c_str(), std::to_string(o.port).c_str(), &hints, &list);
  if (rc != 0) return failed("cannot resolve " + o.listen + ": " + gai_strerror(rc));
  listen_fd_ = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool bound = listen_fd_ >= 0 && bind(listen_fd_, list->ai_addr, list->ai_addrlen) == 0 && listen(listen_fd_, 16) == 0;
  freeaddrinfo(list);
  if (!bound) return failed("cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": " + strerror(errno));
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
  log_line("INFO", "TLS requests served on %s port %d (%s)", o.listen.c_str(), port_,
           o.ca_file.empty() ? "no client certificates" : loopback ? "client certificates checked when shown"
                                                                   : "client certificates required");
  return 0;
}

void TlsServer::stop() {
  if (listen_fd_ < 0) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) log_line("WARN", "TLS service stop: %s", strerror(errno));
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    ended_.wait(guard, [this] { return connections_.empty(); });
  }
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
}

void TlsServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[INET6_ADDRSTRLEN + 8] = "?";
    getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    std::lock_guard<std::mutex> guard(lock_);
    if (connections_.size() >= kMaxConnections) {
      log_line("WARN", "TLS: %zu connections open; %s refused", connections_.size(), host);
      close(fd);
      continue;
    }
    connections_.push_back(fd);
    std::thread([this, fd, peer = std::string(host)] { serve(fd, peer); }).detach();
  }
}

void TlsServer::serve(int fd, std::string peer) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval tv{kHandshakeSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    log_line("WARN", "TLS: client %s refused: %s", peer.c_str(),
             verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ssl_errors().c_str());
  } else {
    timeval idle{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::vector<char> buffer;
    char chunk[16384];
    for (;;) {
      long extent = buffer.empty() ? 0 : request_extent(buffer.data(), buffer.size());
      if (extent < 0) {
        log_line("WARN", "TLS: over-long request from %s refused", peer.c_str());
        std::string reply = error_reply(kErrBadRequest);
        uint32_t n = static_cast<uint32_t>(reply.size());
        unsigned char head[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), 0, 0};
        SSL_write(ssl, head, 4);
        SSL_write(ssl, reply.data(), static_cast<int>(n));
        break;  // the stream cannot be resynchronised
      }
      if (extent > 0) {
        std::string reply = service_.handle(buffer.data(), static_cast<size_t>(extent));
        buffer.erase(buffer.begin(), buffer.begin() + extent);
        uint32_t n = static_cast<uint32_t>(reply.size());
        std::string out(4, '\0');
        for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<char>(n >> (8 * k));
        out += reply;
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) break;
        continue;
      }
      int r = SSL_read(ssl, chunk, sizeof chunk);
      if (r <= 0) break;
      buffer.insert(buffer.end(), chunk, chunk + r);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard<std::mutex> guard(lock_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  close(fd);
  ended_.notify_all();
}

}  // namespace kspd
