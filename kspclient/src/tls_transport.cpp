// The TLS socket transport: a TLS session on a TCP connection to the
// server's request port. The server's certificate is verified against the
// CA file named by "TlsCaFile" (the system store when unset) and must name
// the host; the client presents "TlsCertFile"/"TlsKeyFile" when set. A
// reply is a 4-byte little-endian length and that many payload bytes. Each
// exchange runs on a worker thread and is abandoned after the time-out.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client_internal.h"
#include "dm/registry.h"
#include "ksp/request_client.h"
#include "server_url.h"

namespace ksp {

namespace {

constexpr int kDefaultPort = 11234;
const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// Drains this thread's OpenSSL error queue and joins every entry with "; ", so a later call sees
// none of these errors again.
std::string ssl_errors() {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

// Names longer than the 512-byte buffer are cut short.
std::string name_text(X509_NAME* name) {
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Connects to host:port within timeout_ms; the socket or -1 with errno.
int connect_tcp(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    client_debug(">>%s: cannot resolve: %s", host.c_str(), gai_strerror(rc));
    errno = KSP_ERR_BAD_NETPATH;
    return -1;
  }
  int error = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    // An immediate success skips the wait; a failed poll leaves poll's errno.
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      r = poll(&p, 1, timeout_ms);
      if (r == 0) {
        errno = KSP_ERR_TIMEOUT;
      } else if (r > 0) {
        socklen_t len = sizeof error;
        // SO_ERROR gives the outcome of the finished asynchronous connect.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        r = error ? -1 : 0;
        errno = error;
      }
    }
    if (r == 0) break;
    error = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  // Small request messages go out at once instead of waiting to be combined.
  int flags = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
  return fd;
}

// Chooses between checking the certificate's IP entry and its host name.
bool is_address(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Owns the socket, context and session; the destructor frees the session before its context and
// closes the socket last.
class TlsTransport : public Transport {
 public:
  TlsTransport(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsTransport() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }

  // transact runs on a worker thread while this thread waits up to timeout_ms. On a time-out the
  // socket is shut down so the worker's SSL_read returns and the worker can be joined. Both paths
  // join before returning because the worker holds references to this frame's state. The worker
  // fills its own payload and only moves it into shared under the lock.
  int exchange(const void* request, size_t length, void* reply, size_t* reply_size, int timeout_ms) override {
    struct Shared {
      std::mutex lock;
      std::condition_variable done_cv;
      bool done = false;
      int error = 0;
      std::vector<char> payload;
    } shared;
    std::thread worker([&] {
      SigpipeGuard no_sigpipe;
      std::vector<char> payload;
      int error = transact(request, length, *reply_size, &payload);
      std::lock_guard<std::mutex> g(shared.lock);
      shared.error = error;
      shared.payload = std::move(payload);
      shared.done = true;
      shared.done_cv.notify_all();
    });
    bool finished;
    {
      std::unique_lock<std::mutex> g(shared.lock);
      // The predicate covers spurious wake-ups and a worker that finished before the wait began.
      finished = shared.done_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return shared.done; });
    }
    if (!finished) {
      // Abandon the exchange: the closed socket ends the worker's read.
      shutdown(fd_, SHUT_RDWR);
      worker.join();
      client_debug(">>TLS exchange abandoned after %d ms", timeout_ms);
      return client_fail(KSP_ERR_TIMEOUT);
    }
    worker.join();
    if (shared.error) return client_fail(shared.error);
    // The payload never exceeds *reply_size, because transact refuses a larger length.
    memcpy(reply, shared.payload.data(), shared.payload.size());
    *reply_size = shared.payload.size();
    return 0;
  }

 private:
  // Writes the request, reads the length and the payload. 0 or an error.
  int transact(const void* request, size_t length, size_t capacity, std::vector<char>* payload) {
    // Stale errors are cleared so failed reports only this transaction's.
    ERR_clear_error();
    if (length > 0x7fffffff || SSL_write(ssl_, request, static_cast<int>(length)) != static_cast<int>(length))
      return failed("write");
    unsigned char head[4];
    if (!read_all(head, sizeof head)) return failed("read");
    uint32_t size = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                    static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (size > capacity) return KSP_ERR_MORE_DATA;
    payload->resize(size);
    if (size && !read_all(payload->data(), size)) return failed("read");
    return 0;
  }
  // SSL_read may return fewer bytes than asked, so it loops; any result of 0 or below (a closed
  // connection, a shutdown or an error) ends with false.
  bool read_all(void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl_, static_cast<char*>(buf) + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // errno is taken before logging can change it; KSP_ERR_TIMEOUT passes through and every other
  // failure is reported as ECONNRESET.
  int failed(const char* what) {
    int e = errno ? errno : ECONNRESET;
    client_debug(">>TLS %s failed: %s", what, ssl_errors().c_str());
    return e == KSP_ERR_TIMEOUT ? e : ECONNRESET;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;

 public:
  bool closed_by_server() const override { return peer_closed(fd_); }
};

}  // namespace

std::unique_ptr<Transport> open_tls_transport(const std::string& server, int timeout_ms) {
  ServerUrl url;
  if (!parse_server_url(server, &url)) {
    client_fail(KSP_ERR_BAD_NETPATH);
    return nullptr;
  }
  std::string host = url.host == "." ? "localhost" : url.host;
  int port = url.port;
  if (!port) {
    servent* s = getservbyname(url.scheme.c_str(), "tcp");
    port = s ? ntohs(static_cast<uint16_t>(s->s_port)) : kDefaultPort;
  }
  client_debug(">>%s Opening TLS connection to %s port %d", server.c_str(), host.c_str(), port);
  int fd = connect_tcp(host, port, timeout_ms);
  if (fd < 0) {
    int e = errno;
    client_debug(">>%s: cannot connect: %s", server.c_str(), strerror(e));
    // Resolution and time-out errors are kept; any other connect failure is reported as "not
    // responding".
    client_fail(e == KSP_ERR_TIMEOUT || e == KSP_ERR_BAD_NETPATH ? e : KSP_ERR_FILE_NOT_FOUND);
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // Frees whatever exists so far; OpenSSL's free functions do nothing when given null, so fail is
  // valid before the session exists.
  auto fail = [&](const std::string& why, int error) -> std::unique_ptr<Transport> {
    client_debug(">>%s: %s", server.c_str(), why.c_str());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    client_fail(error);
    return nullptr;
  };
  if (!ctx) return fail("no TLS context: " + ssl_errors(), ENOMEM);
  // TLS 1.2 is the lowest version accepted; SSL_VERIFY_PEER makes the handshake fail when the
  // server's certificate does not verify.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string ca = dm_RegGetText(kServerKey, "TlsCaFile", "");
  if (ca.empty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                 : SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    return fail("cannot load the CA certificates " + (ca.empty() ? std::string("of the system") : ca) + ": " +
                    ssl_errors(),
                EACCES);
  std::string cert = dm_RegGetText(kServerKey, "TlsCertFile", "");
  std::string key = dm_RegGetText(kServerKey, "TlsKeyFile", "");
  if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                        SSL_CTX_use_PrivateKey_file(ctx, (key.empty() ? cert : key).c_str(), SSL_FILETYPE_PEM) != 1))
    return fail("cannot load the client certificate " + cert + ": " + ssl_errors(), EACCES);
  ssl = SSL_new(ctx);
  if (!ssl) return fail("no TLS session: " + ssl_errors(), ENOMEM);
  // The certificate must name the host (an address: its IP entry).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Partial wildcards such as "a*.host" are not accepted as matching a name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    // The server name indication is sent only for a host name, since it may not carry an IP
    // address.
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  SSL_set_fd(ssl, fd);
  // The handshake is bounded by the time-out as the exchanges are.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SigpipeGuard no_sigpipe;
  if (SSL_connect(ssl) != 1) {
    // A failed certificate check is reported as EACCES, any other handshake failure as ECONNRESET.
    long verify = SSL_get_verify_result(ssl);
    std::string why = verify != X509_V_OK ? std::string("server certificate refused: ") +
                                                X509_verify_cert_error_string(verify)
                                          : "TLS handshake failed: " + ssl_errors();
    return fail(why, verify != X509_V_OK ? EACCES : ECONNRESET);
  }
  // The socket time-outs are cleared because each exchange enforces its own through the worker
  // thread and shutdown.
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // SSL_get1_peer_certificate adds a reference, released by X509_free; the certificate is used
  // only for logging.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    client_debug(">>%s certificate subject %s", server.c_str(), name_text(X509_get_subject_name(peer)).c_str());
    client_debug(">>%s certificate issuer %s", server.c_str(), name_text(X509_get_issuer_name(peer)).c_str());
    X509_free(peer);
  }
  // From here the transport owns the socket, context and session.
  return std::make_unique<TlsTransport>(fd, ctx, ssl);
}

}  // namespace ksp
