// kspd's request listeners against hostile peers: each case attacks one
// transport, checks what the server did to the attacker, and ends with a
// real client being served. Attackers connect from 127.0.0.2, the real
// client from 127.0.0.1 (another peer address for the per-peer cap).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>

#include <memory>

#include "certificate_maker.h"
#include "tls_server.h"
#include "http_body_check.h"
#include "dm/paths.h"
#include "ksp/request_client.h"
#include "process.h"
#include "test_env.h"

namespace {

using ksptest::eventually;
using ksptest::read_file;
using ksptest::write_file;

const std::string kBin = KSP_BIN_DIR;
constexpr size_t kMaxConnections = 64;  // authenticated, per listener, as kspd has it
constexpr size_t kMaxThreads = kMaxConnections + 16;  // and 16 handshakes

// A TCP connection to 127.0.0.1:port from `source`; -1 when refused.
int connect_from(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_local() {
  std::string p = ksp::local_pipe_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection (all it sent), or until
// `timeout_ms` pass without that (then `closed` is false).
std::string read_until_closed(int fd, int timeout_ms, bool* closed) {
  std::string got;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the server has dealt with a wave of connections: none of
// them closed by the server for a while (the refused ones are closed at once).
void settle(std::vector<int>& fds) {
  for (;;) {
    std::vector<pollfd> p;
    for (int fd : fds)
      if (fd >= 0) p.push_back({fd, POLLIN, 0});
    if (p.empty() || poll(p.data(), p.size(), 300) <= 0) return;
    for (const auto& q : p) {
      if (!q.revents) continue;
      for (int& fd : fds)
        if (fd == q.fd) {
          close(fd);
          fd = -1;
        }
    }
  }
}

int thread_count(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

long rss_kib(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

class Peers : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ksp::set_client_debug_sink(+[](const char*) {});
    certs_ = path("certs");
    foreign_ = path("foreign");
    std::string error;
    ASSERT_EQ(kspd::make_test_certificates(certs_, {}, 2, &error), 0) << error;
    ASSERT_EQ(kspd::make_test_certificates(foreign_, {}, 2, &error), 0) << error;
    client_certificate(certs_);
    setenv("KSP_BIN", kBin.c_str(), 1);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      ksptest::wait_exit(server_, 15000);
    }
    // A later test's server may get the same port: its client must not
    // find this one's connection there.
    if (tls_port_) ksp::close_server_connection(tls().c_str());
    if (soap_port_) ksp::close_server_connection(soap().c_str());
    ksp::set_client_debug_sink(nullptr);
    Sandbox::TearDown();
  }

 public:
  // The client trusts the test CA and shows the client certificate of
  // `folder` (none when empty).
  void client_certificate(const std::string& folder) {
    std::string body = "\"TlsCaFile\"=\"" + certs_ + "/ca.pem\"\n";
    if (!folder.empty())
      body += "\"TlsCertFile\"=\"" + folder + "/client.pem\"\n\"TlsKeyFile\"=\"" + folder + "/client.key\"\n";
    write_registry(body);
  }
  // kspd on every transport (TLS, SOAP and the local socket).
  void start_server(const std::vector<std::string>& extra) {
    std::string config = root_ + "/CURRENT_CONFIG";
    std::filesystem::create_directories(config + "/IMP_1");
    write_file(config + "/IMP_1/config", std::string(800, '\0'));
    write_file(config + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
    std::vector<std::string> args{"--tls-cert", certs_ + "/server.pem", "--tls-key", certs_ + "/server.key",
                                  "--tls-ca",   certs_ + "/ca.pem",     "--tls-port", "0", "--soap-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Plain http only where anonymous clients are admitted.
    auto given = [&](const char* option) { return std::find(extra.begin(), extra.end(), option) != extra.end(); };
    if (!given("--anonymous-clients") && !given("--soap-https")) args.push_back("--soap-https");
    if (fd_limit_ > 0) {
      // Under a lower limit of open files, set by the shell it replaces.
      args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(fd_limit_) + " && exec \"$0\" \"$@\"",
                                 kBin + "/kspd"});
      server_ = ksptest::spawn("/bin/sh", args, path("kspd.log"));
    } else {
      server_ = ksptest::spawn(kBin + "/kspd", args, path("kspd.log"));
    }
    ASSERT_TRUE(eventually([&] {
      std::string l = log();
      size_t tls = l.find("TLS requests served on "), soap = l.find("SOAP requests served at ");
      if (tls == std::string::npos || soap == std::string::npos || l.find("requests served on /") == std::string::npos)
        return false;
      tls_port_ = atoi(l.c_str() + l.find(" port ", tls) + 6);
      soap_port_ = atoi(l.c_str() + l.find(':', l.find("//", soap)) + 1);
      https_ = l.compare(soap + 24, 6, "https:") == 0;
      return true;
    })) << log();
  }
  std::string log() { return read_file(path("kspd.log")); }
  bool logged(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; }, 20000);
  }
  std::string tls() { return "tcp://127.0.0.1:" + std::to_string(tls_port_); }
  std::string soap() { return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(soap_port_); }
  // One HTTP request to the SOAP port from an attacker's address; what came
  // back before the server closed the connection.
  std::string http(const std::string& head, const std::string& body, bool* closed) {
    int fd = connect_from("127.0.0.2", soap_port_);
    if (fd < 0) return "connect: " + std::string(strerror(errno));
    std::string request = head + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::thread writer([&] {
      for (size_t at = 0; at < body.size();) {
        ssize_t n = send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    std::string reply = read_until_closed(fd, 20000, closed);
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    return reply;
  }
  std::string post_head(size_t length) {
    return "POST /" + std::string(dm_GetProductName()) + "/BIN/mod_gsoap.dll?Service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\nContent-Length: " + std::to_string(length);
  }

  std::string certs_, foreign_;
  int fd_limit_ = 0;  // RLIMIT_NOFILE of kspd; 0 = as the test's
  pid_t server_ = -1;
  int tls_port_ = 0, soap_port_ = 0;
  bool https_ = false;
};

struct Attack {
  const char* name;
  std::vector<std::string> kspd_args;
  std::function<void(Peers&)> attack;  // checks what the server did to the attacker
  std::string (Peers::*real_server)();  // where a real client must then be served
};

void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }

class HostilePeer : public Peers, public ::testing::WithParamInterface<Attack> {};

void anonymous_tls(Peers& p) {
  auto& t = p;
  t.client_certificate("");
  EXPECT_EQ(ksp::server_running(t.tls()), -1);
  EXPECT_TRUE(t.logged("TLS: client 127.0.0.1 refused")) << t.log();
  t.client_certificate(t.certs_);
}

void foreign_certificate_on_https(Peers& p) {
  auto& t = p;
  t.client_certificate(t.foreign_);
  EXPECT_EQ(ksp::server_running(t.soap()), -1);
  EXPECT_TRUE(t.logged("SOAP: https client 127.0.0.1 refused")) << t.log();
  t.client_certificate(t.certs_);
}

// More peers than one address may hold, each sending a ClientHello a byte
// at a time: every one is closed (the handshake has a whole deadline).
void trickling_handshake(Peers& p) {
  auto& t = p;
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  std::vector<int> fds;
  for (int i = 0; i < 24; ++i) fds.push_back(connect_from("127.0.0.2", t.tls_port_));
  std::vector<bool> closed(fds.size(), false);
  size_t open = fds.size();
  for (size_t k = 0; open > 0 && k < 200; ++k) {  // 200 bytes, 100 ms apart at most
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      char sink[64];
      pollfd q{fds[i], POLLIN, 0};
      bool ended = fds[i] < 0 || (poll(&q, 1, 0) == 1 && recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) <= 0) ||
                   send(fds[i], &hello[k % sizeof hello], 1, MSG_NOSIGNAL) != 1;
      if (ended) {
        closed[i] = true;
        --open;
      }
    }
    pollfd none{-1, 0, 0};
    poll(&none, 1, 100);  // the trickle's pace
  }
  EXPECT_EQ(open, 0u) << "trickling peers still connected";
  for (int fd : fds)
    if (fd >= 0) close(fd);
  EXPECT_TRUE(t.logged("TLS: connection of 127.0.0.2 closed: handshake not done in time")) << t.log();
}

// A client that went quiet is closed on every transport; the request
// client opens its connection again for the next request.
void idle_connections(Peers& p) {
  auto& t = p;
  EXPECT_EQ(ksp::server_running(t.tls()), 1);
  int local = connect_local();
  ASSERT_GE(local, 0) << strerror(errno) << " " << ksp::local_pipe_path() << "\n" << t.log();
  bool closed = false;
  read_until_closed(local, 20000, &closed);
  EXPECT_TRUE(closed) << "the local socket kept an idle connection";
  close(local);
  EXPECT_TRUE(t.logged("TLS: connection of 127.0.0.1 closed: idle too long")) << t.log();
  EXPECT_TRUE(t.logged("local socket: connection of uid")) << t.log();
}

// 200 idle connections take no more threads than the cap allows.
void many_idle_soap_connections(Peers& p) {
  auto& t = p;
  int before = thread_count(t.server_);
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) fds.push_back(connect_from("127.0.0.2", t.soap_port_));
  for (int fd : fds) {
    if (fd >= 0) send(fd, "POST / HTTP/1.1\r\n", 17, MSG_NOSIGNAL);
  }
  // The server has taken what it takes once it has refused the surplus.
  EXPECT_TRUE(t.logged("SOAP: 127.0.0.2 refused")) << t.log();
  EXPECT_LE(thread_count(t.server_), before + static_cast<int>(kMaxThreads));
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

void not_xml_body(Peers& p) {
  auto& t = p;
  std::string body = "this is not XML at all";
  bool closed = false;
  std::string reply = t.http(t.post_head(body.size()), body, &closed);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 400"), 0) << reply;
  EXPECT_NE(reply.find("Fault"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
}

void huge_body(Peers& p) {
  auto& t = p;
  std::string body(16 << 20, '<');
  bool closed = false;
  std::string reply = t.http(t.post_head(body.size()), body, &closed);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 413"), 0) << reply;
  EXPECT_NE(reply.find("Fault"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
}

// 2000 connection attempts per transport, in waves of 200 held open at
// once from ten addresses: the server's threads stay within the caps.
// The peak thread count and the resident memory are reported as test
// properties.
TEST_F(Peers, ThreadsStayBoundedUnderAFloodOfConnections) {
  start_server({"--anonymous-clients"});
  ASSERT_FALSE(HasFatalFailure());
  const int base = thread_count(server_);
  const long rss_before = rss_kib(server_);
  struct Transport {
    const char* name;
    std::function<int(int)> connect;  // the i-th attempt's socket
  } transports[] = {
      {"local", [](int) { return connect_local(); }},
      {"tls", [&](int i) { return connect_from(("127.0.0." + std::to_string(2 + i % 10)).c_str(), tls_port_); }},
      {"soap", [&](int i) { return connect_from(("127.0.0." + std::to_string(2 + i % 10)).c_str(), soap_port_); }},
  };
  for (const auto& t : transports) {
    int peak = 0;
    for (int wave = 0; wave < 10; ++wave) {
      std::vector<int> fds;
      for (int i = 0; i < 200; ++i) fds.push_back(t.connect(i));
      settle(fds);
      peak = std::max(peak, thread_count(server_));
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
    RecordProperty(std::string("peak_threads_") + t.name, peak);
    std::printf("%s: peak %d threads (%d at start), %ld KiB resident\n", t.name, peak, base, rss_kib(server_));
    EXPECT_LE(peak, base + static_cast<int>(kMaxThreads) + 4) << t.name;
  }
  RecordProperty("rss_kib_before", static_cast<int>(rss_before));
  RecordProperty("rss_kib_after", static_cast<int>(rss_kib(server_)));
  // Still serving on every transport.
  EXPECT_EQ(ksp::server_running("."), 1);
  EXPECT_EQ(ksp::server_running(tls()), 1);
  EXPECT_EQ(ksp::server_running(soap()), 1);
}

TEST_P(HostilePeer, RealClientIsStillServed) {
  const Attack& a = GetParam();
  start_server(a.kspd_args);
  if (HasFatalFailure()) return;
  a.attack(*this);
  std::string server = (this->*a.real_server)();
  ksp::set_server_timeout(server.c_str(), 5000);
  EXPECT_EQ(ksp::server_running(server), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostilePeer,
    ::testing::Values(Attack{"AnonymousTlsOnLoopback", {}, anonymous_tls, &Peers::tls},
                      Attack{"ForeignCaCertificateOnHttps", {}, foreign_certificate_on_https,
                             &Peers::soap},
                      Attack{"TricklingHandshake", {}, trickling_handshake, &Peers::tls},
                      Attack{"IdleConnection", {"--idle-timeout", "1"}, idle_connections, &Peers::tls},
                      Attack{"TwoHundredIdleSoapConnections", {"--anonymous-clients"}, many_idle_soap_connections,
                             &Peers::soap},
                      Attack{"NotXmlBody", {"--anonymous-clients"}, not_xml_body, &Peers::soap},
                      Attack{"SixteenMiBBody", {"--anonymous-clients"}, huge_body, &Peers::soap}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// A TLS client of the test's own, to send bytes no request client sends
// and to see the alerts the server sends.
class TlsPeer {
 public:
  ~TlsPeer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  // Connects from `source` and shakes hands with the client certificate of
  // `folder`; false with *error when the handshake fails.
  // With `resume`, the handshake offers that session.
  bool open(const char* source, int port, const std::string& folder, std::string* error, int version = 0,
            SSL_SESSION* resume = nullptr) {
    fd_ = connect_from(source, port);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (fd_ < 0 || !ctx_) return fail("connect", error);
    if (version) SSL_CTX_set_min_proto_version(ctx_, version);
    if (version) SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate_file(ctx_, (folder + "/client.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (folder + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("certificate", error);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (resume) SSL_set_session(ssl_, resume);
    if (SSL_connect(ssl_) != 1) {
      alert_ = ERR_GET_REASON(ERR_peek_error());
      return fail("handshake", error);
    }
    return true;
  }
  // The reason of the alert that ended a failed handshake (0 when none).
  int handshake_alert() const { return alert_; }
  bool send(const std::string& bytes) {
    return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // `n` bytes of the server's (fewer when it closes first or 20 s pass).
  std::string read_exactly(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    ERR_clear_error();
    return got;
  }
  // Ends the connection cleanly (a session ended otherwise cannot be
  // resumed) and returns its session, which the caller frees.
  SSL_SESSION* end_keeping_session() {
    SSL_shutdown(ssl_);
    return SSL_get1_session(ssl_);
  }
  // Whether the handshake resumed the session offered.
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }
  // Waits until the server has closed or shut down its side (20 s at most).
  bool await_server_end() {
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 20000) == 1;
  }
  // Everything read until the server closes, an error or 20 s of silence;
  // *alert gets the reason of a TLS alert the server sent (0 when none).
  std::string read_all(int* alert) {
    std::string got;
    *alert = 0;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_SSL) *alert = ERR_GET_REASON(ERR_peek_error());
      ERR_clear_error();
      return got;
    }
  }

 private:
  bool fail(const char* what, std::string* error) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *error = std::string(what) + ": " + buf + " " + strerror(errno);
    ERR_clear_error();
    return false;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int alert_ = 0;
};

// Connections from `sources` (in turn) that send nothing, each opened again
// as soon as the server closes it, until the storm ends.
class SilentStorm {
 public:
  SilentStorm(int port, std::vector<std::string> sources, size_t count)
      : port_(port), sources_(std::move(sources)), fds_(count, -1), stop_(eventfd(0, EFD_CLOEXEC)) {
    for (size_t i = 0; i < fds_.size(); ++i) fds_[i] = connect_from(sources_[i % sources_.size()].c_str(), port_);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentStorm() {
    uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof one), 8);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    close(stop_);
  }
 private:
  void run() {
    for (;;) {
      std::vector<pollfd> p{{stop_, POLLIN, 0}};
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
      if (p[0].revents) return;
      for (size_t i = 0; i < fds_.size(); ++i) {
        char sink[64];
        if (fds_[i] >= 0 && !p[i + 1].revents) continue;
        if (fds_[i] >= 0 && recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        if (fds_[i] >= 0) close(fds_[i]);
        fds_[i] = connect_from(sources_[i % sources_.size()].c_str(), port_);
      }
    }
  }
  int port_;
  std::vector<std::string> sources_;
  std::vector<int> fds_;
  int stop_;
  std::thread thread_;
};

struct Storm {
  const char* name;
  std::vector<std::string> sources;
  size_t count;
  bool https;
};

void PrintTo(const Storm& s, std::ostream* os) { *os << s.name; }

class SilentConnectionStorm : public Peers, public ::testing::WithParamInterface<Storm> {};

// Silent connections opened again as soon as they are dropped, from the
// certified client's own address or spread over five others: every new
// connection of the certified client is served.
TEST_P(SilentConnectionStorm, CertifiedClientIsServedEveryTime) {
  const Storm& storm = GetParam();
  start_server(storm.https ? std::vector<std::string>{"--soap-https"} : std::vector<std::string>{});
  ASSERT_FALSE(HasFatalFailure());
  std::string server = storm.https ? soap() : tls();
  ksp::set_server_timeout(server.c_str(), 20000);
  SilentStorm attack(storm.https ? soap_port_ : tls_port_, storm.sources, storm.count);
  int served = 0;
  const int probes = 20;
  for (int i = 0; i < probes; ++i) {
    ksp::close_server_connection(server.c_str());  // a new connection and handshake each time
    if (ksp::server_running(server) == 1) ++served;
  }
  EXPECT_EQ(served, probes) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Storms, SilentConnectionStorm,
    ::testing::Values(Storm{"SixteenFromTheClientsAddressOnTls", {"127.0.0.1"}, 16, false},
                      Storm{"EightyFromFiveAddressesOnTls",
                            {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 80, false},
                      Storm{"SixteenFromTheClientsAddressOnHttps", {"127.0.0.1"}, 16, true},
                      Storm{"EightyFromFiveAddressesOnHttps",
                            {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 80, true}),
    [](const ::testing::TestParamInfo<Storm>& info) { return std::string(info.param.name); });

// Another local account's storm, from a process of its own
// (ksp_storm_peer): connections that send nothing, or a ClientHello and
// nothing more, each opened again as soon as the server closes it.
class StormPeer {
 public:
  StormPeer(int port, const char* mode, size_t count, const std::vector<std::string>& sources, std::string log)
      : log_(std::move(log)) {
    std::vector<std::string> args{std::to_string(port), mode, std::to_string(count)};
    args.insert(args.end(), sources.begin(), sources.end());
    pid_ = ksptest::spawn(kBin + "/ksp_storm_peer", args, log_);
  }
  ~StormPeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    ksptest::wait_exit(pid_, 15000);
  }
  // Every connection of the storm has been opened once.
  bool storming() {
    return pid_ > 0 && eventually([&] { return read_file(log_).find("storming") != std::string::npos; }, 30000);
  }
  std::string log() const { return read_file(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// `n` loopback addresses other than the client's: 127.0.0.2 and on.
std::vector<std::string> other_addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256));
  return out;
}

// Attempts of a certified client, each on a new connection with its own
// handshake, that were served.
int served_attempts(const std::string& server, int attempts) {
  int served = 0;
  for (int i = 0; i < attempts; ++i) {
    ksp::close_server_connection(server.c_str());
    if (ksp::server_running(server) == 1) ++served;
  }
  ksp::close_server_connection(server.c_str());
  return served;
}

struct AccountStorm {
  const char* name;
  const char* mode;  // ksp_storm_peer's: silent or hello
  size_t count;
  std::vector<std::string> sources;
  bool https;
  int attempts = 20;  // of which at least four in five are served
};

void PrintTo(const AccountStorm& s, std::ostream* os) { *os << s.name; }

class StormOfAnotherAccount : public Peers, public ::testing::WithParamInterface<AccountStorm> {};

// Silent connections and half-open handshakes from the certified client's
// own address or from many others, churned as fast as the server closes
// them: the certified client is served nearly every time (the share on the
// release build is in the benchmark report). Without the protection of
// young handshakes and of connections that have had no time to speak, a
// quarter or less of the attempts were served.
TEST_P(StormOfAnotherAccount, CertifiedClientIsServed) {
  const AccountStorm& storm = GetParam();
  start_server(storm.https ? std::vector<std::string>{"--soap-https"} : std::vector<std::string>{});
  ASSERT_FALSE(HasFatalFailure());
  std::string server = storm.https ? soap() : tls();
  ksp::set_server_timeout(server.c_str(), 20000);
  StormPeer attack(storm.https ? soap_port_ : tls_port_, storm.mode, storm.count, storm.sources, path("storm.log"));
  ASSERT_TRUE(attack.storming()) << attack.log();
  int served = served_attempts(server, storm.attempts);
  RecordProperty("served", served);
  std::printf("%s: %d of %d attempts served\n", storm.name, served, storm.attempts);
  EXPECT_GE(served * 5, storm.attempts * 4) << attack.log() << "\n" << log();
}

INSTANTIATE_TEST_SUITE_P(
    Storms, StormOfAnotherAccount,
    ::testing::Values(
        AccountStorm{"SilentEightyFromTheClientsAddressOnTls", "silent", 80, {"127.0.0.1"}, false},
        AccountStorm{"HalfOpenSixteenFromTheClientsAddressOnTls", "hello", 16, {"127.0.0.1"}, false},
        AccountStorm{"HalfOpenSixteenFromSixteenAddressesOnTls", "hello", 16, other_addresses(16), false},
        // A client waits its turn behind most of these (16 handshakes at a time): fewer attempts.
        AccountStorm{"HalfOpen128From128AddressesOnTls", "hello", 128, other_addresses(128), false, 10},
        AccountStorm{"HalfOpenSixteenFromSixteenAddressesOnHttps", "hello", 16, other_addresses(16), true},
        AccountStorm{"HalfOpen128From128AddressesOnHttps", "hello", 128, other_addresses(128), true, 10}),
    [](const ::testing::TestParamInfo<AccountStorm>& info) { return std::string(info.param.name); });

// A client certificate of the test CA for another account, in `folder`.
void make_other_client_certificate(const std::string& certs, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::string command = "cd '" + folder + "' && openssl req -new -newkey rsa:2048 -nodes -keyout client.key "
                        "-subj '/O=Test plant/CN=other account' -out client.csr 2>/dev/null && "
                        "openssl x509 -req -in client.csr -CA '" + certs + "/ca.pem' -CAkey '" + certs +
                        "/ca.key' -CAcreateserial -days 2 -out client.pem 2>/dev/null";
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

// Another account with a certificate of the CA keeps 64 connections from
// four addresses, handshakes done and no request sent (busy, not idle),
// each opened again as soon as the server closes it: they count for its
// certificate, which gets the per-peer share and no more, and a client
// with another certificate is still served every time.
TEST_F(Peers, ACertificateCannotPushOutAnotherCertificatesConnections) {
  start_server({});
  ASSERT_FALSE(HasFatalFailure());
  std::string other = path("other");
  make_other_client_certificate(certs_, other);
  ASSERT_FALSE(HasFatalFailure());
  StormPeer attack(tls_port_, ("certified:" + other).c_str(), 64, other_addresses(4), path("storm.log"));
  ASSERT_TRUE(attack.storming()) << attack.log();
  ksp::set_server_timeout(tls().c_str(), 20000);
  EXPECT_EQ(served_attempts(tls(), 20), 20) << log();
  EXPECT_TRUE(logged("connections of this peer open")) << log();  // the other certificate's surplus
}

// Sessions resume on the TLS request port in both TLS versions: the second
// connection's handshake takes up the first one's session and is served.
TEST_F(Peers, TlsSessionsResumeOnTheRequestPort) {
  start_server({});
  ASSERT_FALSE(HasFatalFailure());
  const std::string served = kspd::framed_reply("1");
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const char* what = version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3";
    SSL_SESSION* session = nullptr;
    {
      TlsPeer first;
      std::string error;
      ASSERT_TRUE(first.open("127.0.0.1", tls_port_, certs_, &error, version)) << what << ": " << error;
      ASSERT_TRUE(first.send(std::string("RS", 3)));
      EXPECT_EQ(first.read_exactly(served.size()), served) << what;  // a TLS 1.3 ticket arrives before it
      session = first.end_keeping_session();
    }
    ASSERT_NE(session, nullptr) << what;
    EXPECT_TRUE(SSL_SESSION_is_resumable(session)) << what;
    TlsPeer second;
    std::string error;
    bool opened = second.open("127.0.0.1", tls_port_, certs_, &error, version, session);
    SSL_SESSION_free(session);
    ASSERT_TRUE(opened) << what << ": " << error << "\n" << log();
    EXPECT_TRUE(second.resumed()) << what;
    ASSERT_TRUE(second.send(std::string("RS", 3)));
    EXPECT_EQ(second.read_exactly(served.size()), served) << what << "\n" << log();
  }
}

size_t count_of(const std::string& text, const std::string& what);

// A stream of refused handshakes (a certificate of another CA) on the TLS
// and https ports is logged one line a second at most per port, each line
// with the number refused since the one before.
TEST_F(Peers, RefusedHandshakesAreLoggedOnceASecondAtMost) {
  start_server({"--soap-https"});
  ASSERT_FALSE(HasFatalFailure());
  const int attempts = 40;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < attempts; ++i)
    for (int port : {tls_port_, soap_port_}) {
      TlsPeer peer;
      std::string error;
      peer.open("127.0.0.2", port, foreign_, &error, TLS1_2_VERSION);
    }
  ASSERT_TRUE(logged("SOAP: https client 127.0.0.2 refused")) << log();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::string l = log();
  for (const char* line : {"TLS: client 127.0.0.2 refused", "SOAP: https client 127.0.0.2 refused"}) {
    EXPECT_GE(count_of(l, line), 1u) << line;
    EXPECT_LE(count_of(l, line), static_cast<size_t>(seconds) + 2) << line << " in " << seconds << " s\n" << l;
  }
  EXPECT_NE(l.find("refused handshakes since the last report)"), std::string::npos) << l;
}

// As many idle certified connections as one address may hold do not lock
// that address out: the oldest idle one gives way to a new connection, and
// its client opens it again for its next request.
TEST_F(Peers, IdleCertifiedConnectionsGiveWayToANewOne) {
  start_server({"--soap-https"});
  ASSERT_FALSE(HasFatalFailure());
  for (bool https : {false, true}) {
    auto key = [&](int i) {
      return https ? soap() + "/?client=" + std::to_string(i) : tls() + "/client" + std::to_string(i);
    };
    for (int i = 0; i < 16; ++i) ASSERT_EQ(ksp::server_running(key(i)), 1) << key(i) << "\n" << log();
    EXPECT_EQ(ksp::server_running(key(16)), 1) << log();
    EXPECT_TRUE(logged(std::string(https ? "SOAP" : "TLS") + ": idle connection of 127.0.0.1 closed for a new one"))
        << log();
    EXPECT_EQ(ksp::server_running(key(0)), 1) << log();
    for (int i = 0; i <= 16; ++i) ksp::close_server_connection(key(i).c_str());
  }
}

// Requests on the TLS port that can never be completed: refused at once
// when that shows, else answered -1,87 when the time for the request runs
// out (5 s), not left without an answer until the idle timeout.
TEST_F(Peers, MalformedTlsRequestsAreAnswered) {
  start_server({});
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = "WF,KSP_CURRENT_CONFIG/IMP_1/x\t10\t0\t0\t1073741824\t0\t1\t4\t128\t";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"R without its zero byte", "R"},
      {"RS without its zero byte", "RS"},
      {"WF with less data than its length", header + "abc"},
      {"WF with a zero byte in its header", std::string("WF,KSP_CURRENT_CONFIG/x\t3") + '\0' + "\t0\t0\t0\t0\t0\t0\t0\t"},
  };
  // All at once: their times run side by side.
  std::vector<std::unique_ptr<TlsPeer>> peers;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<TlsPeer>());
    std::string error;
    ASSERT_TRUE(peers.back()->open("127.0.0.1", tls_port_, certs_, &error)) << c.name << ": " << error;
    ASSERT_TRUE(peers.back()->send(c.bytes)) << c.name;
  }
  const std::string refused = kspd::framed_reply("-1,87");
  for (size_t i = 0; i < peers.size(); ++i) {
    int alert = 0;
    EXPECT_EQ(peers[i]->read_all(&alert), refused) << cases[i].name << "\n" << log();
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/CURRENT_CONFIG/IMP_1/x"));
}

// A client certificate of another CA is refused with a TLS alert on the TLS
// port as on https, though the client wrote its request at once.
TEST_F(Peers, ForeignCertificateGetsAnAlertOnEveryPort) {
  signal(SIGPIPE, SIG_IGN);  // a write may meet a reset connection
  start_server({"--soap-https"});
  ASSERT_FALSE(HasFatalFailure());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (bool https : {false, true}) {
      std::string what = std::string(https ? "https" : "TLS") + (version == TLS1_2_VERSION ? " 1.2" : " 1.3");
      TlsPeer peer;
      std::string error;
      int alert = 0;
      if (peer.open("127.0.0.1", https ? soap_port_ : tls_port_, foreign_, &error, version)) {
        // TLS 1.3: the client's side of the handshake ends before the server
        // has judged its certificate. Once the server has, the client's
        // request must still reach it and the alert be read: a server that
        // closes with the client's last handshake records unread resets the
        // connection instead.
        EXPECT_TRUE(peer.await_server_end()) << what;
        EXPECT_TRUE(peer.send(https ? post_head(0) + "\r\n\r\n" : std::string("RS", 3))) << what << ": " << strerror(errno);
        EXPECT_EQ(peer.read_all(&alert), "") << what;
      } else {
        alert = peer.handshake_alert();
      }
      EXPECT_EQ(alert, SSL_R_TLSV1_ALERT_UNKNOWN_CA) << what << ": " << error;
    }
  }
}

// CPU time of a process so far, in clock ticks (user + system).
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) {
      stime = atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// kspd out of file descriptors with connections waiting to be accepted: the
// failed accept is logged once a second at most and the listener is left
// alone for a while each time instead of waking the acceptor at once again;
// once descriptors are free again, clients are served.
TEST_F(Peers, AcceptWithoutDescriptorsBacksOffAndRecovers) {
  // What kspd holds open once it serves, and a few more: the silent
  // connections below take the rest.
  fd_limit_ = 64;
  start_server({});
  ASSERT_FALSE(HasFatalFailure());
  std::string server = tls();
  {
    SilentStorm attack(tls_port_, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 80);
    ASSERT_TRUE(logged("TLS: accept: Too many open files")) << log();
    // Ten seconds of it: a listener that is polled again at once would keep
    // a core busy and write a line each time.
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    size_t lines_before = count_of(log(), "TLS: accept:");
    long cpu_before = cpu_ticks(server_);
    pollfd none{-1, 0, 0};
    poll(&none, 1, 10000);  // the span over which the rates are measured
    size_t lines = count_of(log(), "TLS: accept:") - lines_before;
    long cpu = cpu_ticks(server_) - cpu_before;
    RecordProperty("accept_log_lines_in_10_s", static_cast<int>(lines));
    RecordProperty("cpu_ticks_in_10_s", static_cast<int>(cpu));
    EXPECT_LE(lines, 11u) << log();
    EXPECT_LT(cpu, 3 * ticks_per_second) << "kspd spun while it could not accept";
  }
  ksp::set_server_timeout(server.c_str(), 20000);
  EXPECT_TRUE(eventually([&] { return ksp::server_running(server) == 1; }, 30000)) << log();
}

// A SOAP reply longer than the caller's ResultSize is answered -1,234 (the
// reply does not fit), that answer in full even when ResultSize is below
// its 6 bytes; a negative ResultSize and an empty request are malformed; a
// message without ResultSize gets a fault.
TEST_F(Peers, SoapReplyLongerThanResultSizeIsRefused) {
  start_server({"--anonymous-clients"});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* request;      // base64
    const char* result_size;  // nullptr: none in the message
    std::string reply;        // its beginning; "" a fault
  } cases[] = {
      {"SUUsAA==", "8", "-1,234"},  // "IE," and its zero byte
      {"SUUsAA==", "5", "-1,234"},
      {"SUUsAA==", "0", "-1,234"},
      {"SUUsAA==", "4096", "1,imp,1,BOILER PODS,IMP_1,AI:16"},
      {"SUUsAA==", "-1", "-1,87"},
      {"", "64", "-1,87"},
      {"SUUsAA==", nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string result_size = c.result_size ? std::string("<ResultSize>") + c.result_size + "</ResultSize>" : "";
    std::string what = std::string(c.request) + " ResultSize " + (c.result_size ? c.result_size : "missing");
    std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
                                    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                    "xmlns:ns=\"urn:service\"><SOAP-ENV:Body><ns:SendRequest><Host>.</Host><Request>") +
                       c.request + "</Request>" + result_size +
                       "</ns:SendRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    int fd = connect_from("127.0.0.1", soap_port_);
    ASSERT_GE(fd, 0);
    std::string request = post_head(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    bool closed = false;
    std::string http = read_until_closed(fd, 20000, &closed);
    close(fd);
    if (c.reply.empty()) {
      EXPECT_NE(http.find("SendRequest without its ResultSize"), std::string::npos) << what << ": " << http;
      EXPECT_EQ(http.find("<result>"), std::string::npos) << what << ": " << http;
      continue;
    }
    size_t at = http.find("<result>"), end = http.find("</result>");
    ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << what << ": " << http;
    std::string encoded = http.substr(at + 8, end - at - 8);
    std::string decoded(encoded.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    ASSERT_GE(n, 0) << encoded;
    decoded.resize(static_cast<size_t>(n) - std::count(encoded.begin(), encoded.end(), '='));
    EXPECT_EQ(decoded.compare(0, c.reply.size(), c.reply), 0) << what << ": " << decoded;
    if (c.reply[0] == '-') {
      EXPECT_EQ(decoded, c.reply) << what;
    }
  }
}

}  // namespace

namespace {

// The body check sees requests in whatever pieces the reads deliver them.
TEST(HttpBodyCheck, FindsABodyThatIsNotXmlWhereverTheReadsSplitIt) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  auto request = [&](const std::string& body) { return head + std::to_string(body.size()) + "\r\n\r\n" + body; };
  struct Case {
    std::string bytes;
    bool xml;
  } cases[] = {
      {request("<a/>"), true},
      {request("  \r\n\xEF\xBB\xBF<a/>"), true},
      {request("not xml"), false},
      {request("   "), false},
      {"GET /x?wsdl HTTP/1.1\r\nHost: h\r\n\r\n" + request("<a/>"), true},  // no body, then a request
      {request("<a/>") + request("<b/>"), true},                                // pipelined
      {request("<a/>") + request("{json}"), false},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},  // not checked
      {"POST /x HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc", false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.bytes.size()}) {
      kspd::HttpBodyCheck check;
      bool xml = true;
      for (size_t at = 0; at < c.bytes.size() && xml; at += piece)
        xml = check.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
      EXPECT_EQ(xml, c.xml) << c.bytes << " in pieces of " << piece;
    }
  }
}

}  // namespace
