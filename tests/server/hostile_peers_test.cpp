// kspd's request listeners against hostile peers: each case attacks one
// transport, checks what the server did to the attacker, and ends with a
// real client being served. Attackers connect from 127.0.0.2, the real
// client from 127.0.0.1 (another peer address for the per-peer cap).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

#include "certificate_maker.h"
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
constexpr size_t kMaxConnections = 64;  // per listener, as kspd has it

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
    server_ = ksptest::spawn(kBin + "/kspd", args, path("kspd.log"));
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
  EXPECT_LE(thread_count(t.server_), before + static_cast<int>(kMaxConnections));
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
    EXPECT_LE(peak, base + static_cast<int>(kMaxConnections) + 4) << t.name;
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
