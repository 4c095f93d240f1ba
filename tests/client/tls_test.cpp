// The TLS socket transport and kspd's TLS request service: each against the
// other, and each against the openssl programs as peers that are not ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <thread>

#include "certificate_maker.h"
#include "dm/chanrecord.h"
#include "dm/tables.h"
#include "fake_pipe_server.h"
#include "ksp/request_client.h"
#include "process.h"
#include "request_service.h"
#include "test_env.h"

namespace {

using ksptest::eventually;
using ksptest::read_file;
using ksptest::write_file;

const std::string kBin = KSP_BIN_DIR;

std::vector<std::string> g_debug;
std::mutex g_debug_lock;
void keep_debug(const char* line) {
  std::lock_guard<std::mutex> g(g_debug_lock);
  g_debug.emplace_back(line);
}
bool debug_has(const std::string& text) {
  std::lock_guard<std::mutex> g(g_debug_lock);
  for (const auto& l : g_debug)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class Tls : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    g_debug.clear();
    ksp::set_client_debug_sink(keep_debug);
    certs_ = path("certs");
    std::string error;
    ASSERT_EQ(kspd::make_test_certificates(certs_, {}, 2, &error), 0) << error;
    trust(certs_ + "/ca.pem");
    setenv("KSP_BIN", kBin.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGTERM);
      ksptest::wait_exit(p, 15000);
    }
    ksp::set_client_debug_sink(nullptr);
    Sandbox::TearDown();
  }
  // The client trusts `ca` and shows the test CA's client certificate.
  void trust(const std::string& ca) {
    write_registry("\"TlsCaFile\"=\"" + ca + "\"\n\"TlsCertFile\"=\"" + certs_ + "/client.pem\"\n\"TlsKeyFile\"=\"" +
                   certs_ + "/client.key\"\n");
  }
  void trust_without_certificate(const std::string& ca) { write_registry("\"TlsCaFile\"=\"" + ca + "\"\n"); }
  // kspd serving TLS; returns its port (0 when it did not start).
  int start_kspd(const std::vector<std::string>& tls_args, bool client_ca = true) {
    // One server per root: a second kspd of the test gets a root, a
    // registry and an instance of its own.
    std::string root = root_;
    std::vector<std::string> env;
    if (!children_.empty()) env = second_server_env("k" + std::to_string(children_.size()), &root);
    std::string config = root + "/CURRENT_CONFIG";
    std::filesystem::create_directories(config + "/IMP_1");
    write_file(config + "/IMP_1/config", std::string(800, '\0'));
    write_file(config + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
    std::vector<std::string> args{"--no-local-socket", "--tls-cert", certs_ + "/server.pem", "--tls-key",
                                  certs_ + "/server.key", "--tls-port", "0"};
    if (client_ca) args.insert(args.end(), {"--tls-ca", certs_ + "/ca.pem"});
    args.insert(args.end(), tls_args.begin(), tls_args.end());
    kspd_log_ = path("kspd" + std::to_string(children_.size()) + ".log");
    if (!children_.empty())
      args.insert(args.begin(), {env[0], env[1], kBin + "/kspd"});
    const std::string program = children_.empty() ? kBin + "/kspd" : "/usr/bin/env";
    pid_t pid = ksptest::spawn(program, args, kspd_log_);
    children_.push_back(pid);
    int port = 0;
    eventually([&] {
      std::string log = read_file(kspd_log_);
      size_t at = log.find("TLS requests served on ");
      if (at != std::string::npos) port = atoi(log.c_str() + log.find(" port ", at) + 6);
      return port > 0 || log.find("no TLS requests") != std::string::npos;
    });
    return port;
  }
  // An openssl program whose standard input is a FIFO this test writes.
  int start_openssl(const std::string& args) {
    std::string fifo = path("openssl.in");
    mkfifo(fifo.c_str(), 0600);
    pid_t pid = ksptest::spawn("/bin/sh", {"-c", "exec openssl " + args + " < " + fifo}, path("openssl.log"));
    children_.push_back(pid);
    return open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }
  std::string log(const char* name) { return read_file(name == std::string("kspd.log") ? kspd_log_ : path(name)); }
  // An openssl s_server on a loopback port the system picks (port 0): the
  // port it reports once it accepts, 0 when it does not. No port is taken
  // by a bind that is let go and may be another test's by the time it is
  // used.
  int start_openssl_server(const std::string& options, int* in) {
    *in = start_openssl("s_server -accept 127.0.0.1:0 -cert " + certs_ + "/server.pem -key " + certs_ +
                        "/server.key" + options);
    const std::string mark = "ACCEPT 127.0.0.1:";
    int port = 0;
    eventually([&] {
      const std::string l = log("openssl.log");
      const size_t at = l.find(mark);
      if (at != std::string::npos) port = atoi(l.c_str() + at + mark.size());
      return port > 0;
    });
    return port;
  }

  std::string certs_;
  std::string kspd_log_;  // of the last kspd started
  std::vector<pid_t> children_;
};

TEST_F(Tls, RequestsToKspd) {
  int port = start_kspd({});
  ASSERT_GT(port, 0) << log("kspd.log");
  std::string server = "tcp://localhost:" + std::to_string(port);
  ksp::DevCapRecord rec{};
  std::string error;
  EXPECT_EQ(ksp::lookup_device(server, "imp,1", &rec, &error), 1);
  EXPECT_STREQ(rec.print_name, "BOILER PODS");
  EXPECT_EQ(ksp::server_running("tcp://127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_TRUE(debug_has("certificate subject /O=Test plant/CN=localhost"));
  EXPECT_TRUE(debug_has("certificate issuer /O=Test plant/CN=Test plant CA"));
  std::string reply;
  EXPECT_EQ(ksp::send_server_text(server, "NO,1", &reply, 64), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_UNKNOWN_REQUEST);
  // The channel record as it stands in the table (channel 2 of the disabled device).
  void* conf = dm_ConfTable("AI");
  ASSERT_NE(conf, nullptr);
  uint8_t* in_table = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * 1;
  for (int i = 0; i < 216; ++i) in_table[i] = static_cast<uint8_t>(0xA0 ^ i);
  uint8_t record[216] = {};
  EXPECT_EQ(ksp::read_server_channel(server, "AI", 2, record), 1);
  EXPECT_EQ(memcmp(record, in_table, sizeof record), 0);
  EXPECT_EQ(ksp::write_server_file(server, "IMP_1/tls.bin", "abc", 3, 0), 3);
  EXPECT_EQ(read_file(root_ + "/CURRENT_CONFIG/IMP_1/tls.bin"), "abc");
}

// An empty request cannot be told from none on a stream: it is refused at
// once as malformed (87), as the other transports' servers answer it, not
// left to wait for the server's request time (5 s, past this time-out).
TEST_F(Tls, EmptyRequestIsRefusedAtOnce) {
  int port = start_kspd({});
  ASSERT_GT(port, 0) << log("kspd.log");
  std::string server = "tcp://127.0.0.1:" + std::to_string(port);
  ksp::set_server_timeout(server.c_str(), 1000);
  char reply[16];
  size_t size = sizeof reply;
  EXPECT_EQ(ksp::send_server_request(server.c_str(), "", 0, reply, &size), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(ksp::server_running(server), 1);  // the connection still serves
}

// A process that talks to more distinct servers over its life than the
// table has entries still reaches a new one: an entry closed (by the
// program, or by a failed exchange) is given to the next server.
TEST_F(Tls, ClosedConnectionsLeaveRoomForNewServers) {
  int port = start_kspd({});
  ASSERT_GT(port, 0) << log("kspd.log");
  const std::string base = "tcp://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 110; ++i) {
    std::string server = base + "/closed" + std::to_string(i);
    ASSERT_EQ(ksp::server_running(server), 1) << server << " (error " << errno << ")";
    ksp::close_server_connection(server.c_str());
  }
  const std::string nobody = "tcp://127.0.0.1:" + std::to_string(ksptest::free_loopback_port());
  for (int i = 0; i < 110; ++i) {
    std::string server = nobody + "/failed" + std::to_string(i);
    EXPECT_EQ(ksp::server_running(server), -1);
    ASSERT_NE(errno, 4) << server << ": the table is full";
  }
  EXPECT_EQ(ksp::server_running(base + "/new"), 1) << errno;
  ksp::close_server_connection((base + "/new").c_str());
}

TEST_F(Tls, CertificateFromAnotherCaOrForAnotherHostIsRefused) {
  int port = start_kspd({});
  ASSERT_GT(port, 0) << log("kspd.log");
  std::string error;
  ASSERT_EQ(kspd::make_test_certificates(path("other"), {}, 2, &error), 0) << error;
  trust(path("other") + "/ca.pem");
  EXPECT_EQ(ksp::server_running("tcp://localhost:" + std::to_string(port)), -1);
  EXPECT_TRUE(debug_has("server certificate refused")) << (g_debug.empty() ? "no debug line" : g_debug.back());

  // The right CA, but an address the certificate does not name.
  trust(certs_ + "/ca.pem");
  int other = start_kspd({"--tls-listen", "127.0.0.2"});
  ASSERT_GT(other, 0) << log("kspd.log");
  EXPECT_EQ(ksp::server_running("tcp://127.0.0.2:" + std::to_string(other)), -1);
  EXPECT_TRUE(debug_has("IP address mismatch")) << (g_debug.empty() ? "no debug line" : g_debug.back());
}

TEST_F(Tls, OnlyClientsWithACertificateOfTheCa) {
  // No CA: nothing to check clients against, so no TLS at all unless the
  // operator admits anonymous clients, and never beyond loopback.
  struct Refused {
    std::vector<std::string> args;
    const char* why;
  } refused[] = {
      {{"--tls-listen", "0.0.0.0"}, "needs a CA for the client certificates"},
      {{"--tls-listen", "0.0.0.0", "--anonymous-clients"}, "needs a CA for the client certificates"},
      {{}, "served only with --anonymous-clients"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(start_kspd(r.args, false), 0);
    EXPECT_NE(log("kspd.log").find(r.why), std::string::npos) << log("kspd.log");
  }

  for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
    int port = start_kspd({"--tls-listen", listen});
    ASSERT_GT(port, 0) << log("kspd.log");
    std::string server = "tcp://127.0.0.1:" + std::to_string(port);
    trust_without_certificate(certs_ + "/ca.pem");
    EXPECT_EQ(ksp::server_running(server), -1) << listen;
    EXPECT_TRUE(eventually([&] { return log("kspd.log").find("TLS: client 127.0.0.1 refused") != std::string::npos; }))
        << log("kspd.log");
    trust(certs_ + "/ca.pem");
    EXPECT_EQ(ksp::server_running(server), 1) << listen;
    ksp::close_server_connection(server.c_str());
  }

  // Anonymous clients on loopback when the operator says so, with a warning.
  int port = start_kspd({"--anonymous-clients"}, false);
  ASSERT_GT(port, 0) << log("kspd.log");
  EXPECT_NE(log("kspd.log").find("clients without a certificate are served"), std::string::npos) << log("kspd.log");
  trust_without_certificate(certs_ + "/ca.pem");
  EXPECT_EQ(ksp::server_running("tcp://127.0.0.1:" + std::to_string(port)), 1);
}

// The installed service is set up in the registry; an option overrides
// its value.
TEST_F(Tls, SettingsFromTheRegistryOptionsOverride) {
  std::string config = root_ + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config + "/IMP_1");
  write_file(config + "/IMP_1/config", std::string(800, '\0'));
  write_file(config + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  write_registry("\"TlsCaFile\"=\"" + certs_ + "/ca.pem\"\n\"TlsCertFile\"=\"" + certs_ + "/client.pem\"\n\"TlsKeyFile\"=\"" +
                 certs_ + "/client.key\"\n\"ServerCertFile\"=\"" + certs_ + "/server.pem\"\n\"ServerKeyFile\"=\"" + certs_ +
                 "/server.key\"\n\"ClientCaFile\"=\"" + certs_ + "/ca.pem\"\n\"TlsPort\"=\"0\"\n\"TlsListen\"=\"127.0.0.2\"\n"
                 "\"SoapPort\"=\"0\"\n\"SoapHttps\"=\"ON\"\n\"IdleTimeout\"=\"none\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string tls, soap;  // what kspd must log
  } cases[] = {
      {{}, "TLS requests served on 127.0.0.2 port ", "SOAP requests served at https://127.0.0.1:"},
      {{"--tls-listen", "127.0.0.1", "--soap-listen", "localhost"}, "TLS requests served on 127.0.0.1 port ",
       "SOAP requests served at https://localhost:"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The first one runs on: the next gets a root of its own (one root,
    // one server) with the same registry settings.
    std::string root = root_;
    std::vector<std::string> args{"KSP_INSTANCE=" + std::string(getenv("KSP_INSTANCE")) + "r0"};
    if (i > 0) {
      args = second_server_env("r" + std::to_string(i), &root);
      std::filesystem::create_directories(root + "/CURRENT_CONFIG/IMP_1");
      write_file(root + "/CURRENT_CONFIG/IMP_1/config", std::string(800, '\0'));
      write_file(root + "/CURRENT_CONFIG/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
    }
    args.insert(args.end(), {kBin + "/kspd", "--no-local-socket"});
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    kspd_log_ = path("registry" + std::to_string(i) + ".log");
    children_.push_back(ksptest::spawn("/usr/bin/env", args, kspd_log_));
    std::string l;
    ASSERT_TRUE(eventually([&] {
      l = log("kspd.log");
      return l.find(cases[i].tls) != std::string::npos && l.find(cases[i].soap) != std::string::npos;
    })) << l;
    EXPECT_NE(l.find("\"IdleTimeout\"=\"none\" ignored"), std::string::npos) << l;
    int port = atoi(l.c_str() + l.find(cases[i].tls) + cases[i].tls.size());
    std::string host = cases[i].tls.substr(23, 9);
    EXPECT_EQ(ksp::server_running("tcp://" + host + ":" + std::to_string(port)), i == 0 ? -1 : 1)
        << "the certificate names 127.0.0.1, not 127.0.0.2";
  }
}

TEST_F(Tls, LongReplyFromOpensslServerArrivesInPieces) {
  int in = -1;
  const int port = start_openssl_server(" -max_send_frag 512", &in);
  ASSERT_GE(in, 0);
  ASSERT_GT(port, 0) << log("openssl.log");
  std::string payload = "1,";
  for (int i = 0; payload.size() < 10000; ++i) payload += std::to_string(i) + ";";
  std::string reply;
  int result = 0;
  std::thread client([&] { result = ksp::send_server_text("tcp://localhost:" + std::to_string(port), "TE,imp,1", &reply, 32768); });
  ASSERT_TRUE(eventually([&] { return log("openssl.log").find(std::string("TE,imp,1\0", 9)) != std::string::npos; }))
      << log("openssl.log");
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string framed(reinterpret_cast<const char*>(&n), 4);
  framed += payload;
  ASSERT_EQ(write(in, framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  client.join();
  close(in);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reply, payload);
}

TEST_F(Tls, SilentServerTimesOut) {
  int in = -1;
  const int port = start_openssl_server("", &in);
  ASSERT_GT(port, 0) << log("openssl.log");
  std::string server = "tcp://localhost:" + std::to_string(port);
  ksp::set_server_timeout(server.c_str(), 300);
  EXPECT_EQ(ksp::server_running(server), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_TIMEOUT);
  EXPECT_TRUE(debug_has("TLS exchange abandoned after 300 ms"));
  close(in);
}

TEST_F(Tls, AHangingServerDoesNotHoldUpRequestsToAnother) {
  int in = -1;
  const int port = start_openssl_server("", &in);
  ASSERT_GT(port, 0) << log("openssl.log");
  std::string silent = "tcp://localhost:" + std::to_string(port);
  ksp::set_server_timeout(silent.c_str(), 5000);
  std::atomic<bool> done{false};
  std::thread hanging([&] {
    ksp::server_running(silent);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return log("openssl.log").find(std::string("RS\0", 3)) != std::string::npos; }));
  ksptest::FakePipeServer local([](const std::string&) { return std::string("1"); });
  EXPECT_EQ(ksp::server_running("."), 1);
  EXPECT_FALSE(done);  // still waiting for its reply
  hanging.join();
  close(in);
  ksp::close_server_connection(".");  // the local server ends with the test
}

TEST_F(Tls, OpensslClientAgainstKspd) {
  int port = start_kspd({});
  ASSERT_GT(port, 0) << log("kspd.log");
  int in = start_openssl("s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + certs_ +
                         "/ca.pem -verify_return_error -verify_ip 127.0.0.1 -quiet -cert " + certs_ + "/client.pem -key " + certs_ +
                         "/client.key");
  ASSERT_GE(in, 0);
  ASSERT_EQ(write(in, "QL\0RS\0", 6), 6);
  std::string expected = std::string("\x01\x00\x00\x00", 4) + "0" + std::string("\x01\x00\x00\x00", 4) + "1";
  EXPECT_TRUE(eventually([&] { return log("openssl.log").find(expected) != std::string::npos; })) << log("openssl.log");
  close(in);
}

TEST(RequestFraming, ExtentOfAStreamedRequest) {
  std::string wf = "WF,IMP_1/x\t3\t0\t0\t1073741824\t0\t1\t4\t128\t";
  struct Case {
    std::string bytes;
    long extent;
  } cases[] = {
      {std::string("RS\0QL\0", 6), 3},
      {"RS", 0},
      {wf + "ab", 0},
      {wf + "abcRS", static_cast<long>(wf.size() + 3)},
      {"WF,IMP_1/x\t3\t0", 0},
      {"WF,IMP_1/x\tzz\t0\t0\t0\t0\t0\t0\t0\t", -1},
      {"WF,IMP_1/x\t40000\t0\t0\t0\t0\t0\t0\t0\t", -1},
      {std::string("WF,IMP_1/x\t3\t0\0", 15), -1},  // a zero byte inside the header, before its last tab
      {std::string("WF,IMP_1/x\0", 11), -1},
      {std::string(40000, 'x'), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(kspd::request_extent(c.bytes.data(), c.bytes.size()), c.extent) << c.bytes;
}

}  // namespace
