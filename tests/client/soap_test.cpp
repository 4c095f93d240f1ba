// The SOAP transport and kspd's SOAP endpoint: the endpoint rule, each
// against the other over http and https, and each against the npm "soap"
// stack (installed into the build tree when the test runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "certificate_maker.h"
#include "dm/chanrecord.h"
#include "dm/paths.h"
#include "dm/tables.h"
#include "ksp/request_client.h"
#include "npm_packages.h"
#include "process.h"
#include "test_env.h"

namespace {

using ksptest::eventually;
using ksptest::read_file;
using ksptest::write_file;

// The build-tree folder of the programs under test: kspd is started from here, and KSP_BIN points
// at it.
const std::string kBin = KSP_BIN_DIR;

// Debug lines from the client; g_debug_lock lets keep_debug and debug_has run on different
// threads.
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

// A bare host gets /<product>/BIN/mod_gsoap.dll?Service. A port equal to the scheme's default (80
// for http, 443 for https) is dropped, while 80 on https is kept. A path such as /scada or /scada/
// gets BIN/mod_gsoap.dll?Service appended, a path such as /scada/bin/svc.cgi gets only ?Service,
// and a URL with a query is used unchanged.
TEST(SoapEndpoint, PathRule) {
  std::string p = dm_GetProductName();
  struct Case {
    std::string server, endpoint;
  } cases[] = {
      {"http://plant7", "http://plant7/" + p + "/BIN/mod_gsoap.dll?Service"},
      {"http://plant7/", "http://plant7/" + p + "/BIN/mod_gsoap.dll?Service"},
      {"http://plant7:80", "http://plant7/" + p + "/BIN/mod_gsoap.dll?Service"},
      {"https://plant7:443", "https://plant7/" + p + "/BIN/mod_gsoap.dll?Service"},
      {"https://plant7:80", "https://plant7:80/" + p + "/BIN/mod_gsoap.dll?Service"},
      {"http://plant7:8080/scada", "http://plant7:8080/scada/BIN/mod_gsoap.dll?Service"},
      {"http://plant7/scada/", "http://plant7/scada/BIN/mod_gsoap.dll?Service"},
      {"http://plant7/scada/bin/svc.cgi", "http://plant7/scada/bin/svc.cgi?Service"},
      {"http://plant7/a/b?x=1", "http://plant7/a/b?x=1"},
      {"http://[::1]:81", "http://[::1]:81/" + p + "/BIN/mod_gsoap.dll?Service"},
  };
  for (const auto& c : cases) EXPECT_EQ(ksp::soap_endpoint(c.server), c.endpoint) << c.server;
}

class Soap : public ksptest::Sandbox {
 protected:
  // Each test gets fresh test certificates in its sandbox, trusts their CA, shows their client
  // certificate, and finds kspd through KSP_BIN.
  void SetUp() override {
    Sandbox::SetUp();
    g_debug.clear();
    ksp::set_client_debug_sink(keep_debug);
    certs_ = path("certs");
    std::string error;
    ASSERT_EQ(kspd::make_test_certificates(certs_, {}, 2, &error), 0) << error;
    trust(certs_ + "/ca.pem", certs_);
    setenv("KSP_BIN", kBin.c_str(), 1);
  }
  void TearDown() override {
    // Every child, whether kspd or node, gets SIGTERM and a bounded wait to exit.
    for (pid_t p : children_) {
      kill(p, SIGTERM);
      ksptest::wait_exit(p, 15000);
    }
    ksp::set_client_debug_sink(nullptr);
    Sandbox::TearDown();
  }
  // The client trusts `ca` and shows the client certificate of `client` (a
  // folder of test certificates; none when empty).
  void trust(const std::string& ca, const std::string& client = "") {
    std::string body = "\"TlsCaFile\"=\"" + ca + "\"\n";
    if (!client.empty())
      body += "\"TlsCertFile\"=\"" + client + "/client.pem\"\n\"TlsKeyFile\"=\"" + client + "/client.key\"\n";
    write_registry(body);
  }
  // kspd with its SOAP endpoint (client certificates of the test CA unless
  // `client_ca` is false); its port, 0 when it did not start.
  int start_kspd(const std::vector<std::string>& extra, bool client_ca = true) {
    // One server per root: a second kspd of the test gets a root, a
    // registry and an instance of its own.
    std::string root = root_;
    std::vector<std::string> env;
    // From the second server on, second_server_env supplies two environment assignments and a
    // separate root; they are passed to /usr/bin/env ahead of the kspd path.
    if (!children_.empty()) env = second_server_env("k" + std::to_string(children_.size()), &root);
    std::string config = root + "/CURRENT_CONFIG";
    std::filesystem::create_directories(config + "/IMP_1");
    // IMP_1 gets an 800-byte zeroed config and a DEVCAP.TXT entry, so lookups of imp,1 succeed.
    write_file(config + "/IMP_1/config", std::string(800, '\0'));
    write_file(config + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
    // Port 0 lets the system pick the SOAP and TLS ports, and the SOAP port is then read from
    // kspd's log.
    std::vector<std::string> args{"--no-local-socket", "--soap-port", "0", "--tls-port", "0", "--tls-cert",
                                  certs_ + "/server.pem", "--tls-key", certs_ + "/server.key"};
    if (client_ca) args.insert(args.end(), {"--tls-ca", certs_ + "/ca.pem"});
    args.insert(args.end(), extra.begin(), extra.end());
    kspd_log_ = path("kspd" + std::to_string(children_.size()) + ".log");
    if (!children_.empty()) args.insert(args.begin(), {env[0], env[1], kBin + "/kspd"});
    const std::string program = children_.empty() ? kBin + "/kspd" : "/usr/bin/env";
    children_.push_back(ksptest::spawn(program, args, kspd_log_));
    int port = 0;
    eventually([&] {
      std::string log = read_file(kspd_log_);
      size_t at = log.find("SOAP requests served at ");
      if (at != std::string::npos) port = atoi(log.c_str() + log.find(':', log.find("//", at)) + 1);
      return port > 0 || log.find("no SOAP requests") != std::string::npos;
    });
    return port;
  }
  std::string kspd_log() { return read_file(kspd_log_); }

  std::string certs_, kspd_log_;
  std::vector<pid_t> children_;
};

TEST_F(Soap, RequestsToKspdOverHttp) {
  int port = start_kspd({"--anonymous-clients"});
  ASSERT_GT(port, 0) << kspd_log();
  std::string server = "http://127.0.0.1:" + std::to_string(port);
  ksp::DevCapRecord rec{};
  std::string error;
  // Over plain http with --anonymous-clients, no client certificate is needed; the print name
  // comes back upper-cased from DEVCAP.TXT.
  EXPECT_EQ(ksp::lookup_device(server, "imp,1", &rec, &error), 1);
  EXPECT_STREQ(rec.print_name, "BOILER PODS");
  // The channel record as it stands in the table (the last channel of the disabled device).
  void* conf = dm_ConfTable("AI");
  ASSERT_NE(conf, nullptr);
  // Channel 16 of the request is table row 15. Filling that row with a pattern shows that the
  // reply holds the table's bytes.
  uint8_t* in_table = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * 15;
  for (int i = 0; i < 216; ++i) in_table[i] = static_cast<uint8_t>(0x5A ^ i);
  uint8_t record[216] = {};
  EXPECT_EQ(ksp::read_server_channel(server, "AI", 16, record), 1);
  EXPECT_EQ(memcmp(record, in_table, sizeof record), 0);
  EXPECT_EQ(ksp::write_server_file(server, "KSP_CURRENT_CONFIG/IMP_1/soap.bin", "a\0b", 3, 0), 3);
  // The file lands under the kspd root with its zero byte included.
  EXPECT_EQ(read_file(root_ + "/CURRENT_CONFIG/IMP_1/soap.bin"), std::string("a\0b", 3));
  std::string reply;
  EXPECT_EQ(ksp::send_server_text(server, "NO", &reply, 64), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_UNKNOWN_REQUEST);
  // A reply larger than the caller's buffer.
  EXPECT_EQ(ksp::send_server_text(server, "IE,", &reply, 8), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_MORE_DATA);
  // Another path of the same server is not the service.
  EXPECT_EQ(ksp::server_running(server + "/elsewhere/x"), -1);
  // The failure is explained in a debug line.
  EXPECT_TRUE(debug_has("No request service at this path"));
}

TEST_F(Soap, HttpsVerifiesTheServerAndTheClient) {
  int port = start_kspd({"--soap-https"});
  ASSERT_GT(port, 0) << kspd_log();
  // The server certificate verifies for localhost while the client shows its certificate.
  EXPECT_EQ(ksp::server_running("https://localhost:" + std::to_string(port)), 1);

  std::string error;
  ASSERT_EQ(kspd::make_test_certificates(path("other"), {}, 2, &error), 0) << error;
  // Trusting a different CA makes the server certificate fail verification.
  trust(path("other") + "/ca.pem", certs_);
  EXPECT_EQ(ksp::server_running("https://127.0.0.1:" + std::to_string(port)), -1);
  trust(certs_ + "/ca.pem", certs_);
  int other = start_kspd({"--soap-https", "--soap-listen", "127.0.0.2"});
  ASSERT_GT(other, 0) << kspd_log();
  EXPECT_EQ(ksp::server_running("https://127.0.0.2:" + std::to_string(other)), -1);  // not its name

  // Settings that would serve clients nobody can check are refused at start.
  struct Refused {
    std::vector<std::string> args;
    bool client_ca;
    const char* why;
  } refused[] = {
      {{"--soap-listen", "0.0.0.0", "--anonymous-clients"}, true, "needs https and a CA"},
      {{}, true, "plain http has no client certificates"},
      {{"--soap-https", "--soap-listen", "0.0.0.0"}, false, "needs https and a CA"},
      {{"--soap-https"}, false, "served only with --anonymous-clients"},
  };
  // Each refused setting leaves kspd with no SOAP port and its reason in the log.
  for (const auto& r : refused) {
    EXPECT_EQ(start_kspd(r.args, r.client_ca), 0);
    EXPECT_NE(kspd_log().find(r.why), std::string::npos) << kspd_log();
  }

  // With and without a certificate, on loopback and beyond it.
  for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
    int wide = start_kspd({"--soap-https", "--soap-listen", listen});
    ASSERT_GT(wide, 0) << kspd_log();
    std::string server = "https://127.0.0.1:" + std::to_string(wide);
    trust(certs_ + "/ca.pem");
    // Without a client certificate the https endpoint refuses the client on either listen address;
    // with one it answers, trailing slash included.
    EXPECT_EQ(ksp::server_running(server), -1) << listen;
    trust(certs_ + "/ca.pem", certs_);
    EXPECT_EQ(ksp::server_running(server + "/"), 1) << listen;
  }
}

// The WSDL is served only for the exact service path with a query of wsdl in any case, and it
// names that path as the service location.
TEST_F(Soap, WsdlIsServedAtTheServicePath) {
  int port = start_kspd({"--anonymous-clients"});
  ASSERT_GT(port, 0) << kspd_log();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/" + dm_GetProductName() + "/BIN/mod_gsoap.dll";
  std::string out = path("wsdl.xml");
  struct Case {
    std::string url;
    bool served;
  } cases[] = {{base + "?wsdl", true}, {base + "?WSDL", true}, {base, false}, {base + "/x?wsdl", false}};
  for (const auto& c : cases) {
    std::string cmd = "curl -s -f -o " + out + " '" + c.url + "'";
    EXPECT_EQ(system(cmd.c_str()) == 0, c.served) << c.url;
    if (!c.served) continue;
    std::string wsdl = read_file(out);
    EXPECT_NE(wsdl.find("SendRequest"), std::string::npos) << wsdl;
    EXPECT_NE(wsdl.find("location=\"" + base + "\""), std::string::npos) << wsdl;
  }
}

// The npm "soap" package in the build tree: installed once, under a lock.
class SoapInterop : public Soap {
 protected:
  void SetUp() override {
    Soap::SetUp();
    const std::string dir = KSP_SOAP_INTEROP_DIR;
    // A failed install skips these tests rather than failing them, with npm's log in the message.
    if (!ksptest::install_npm_packages(dir, KSP_SOAP_INTEROP_SRC, path("npm.log")))
      GTEST_SKIP() << "cannot install the npm package soap (are Node.js and the npm registry there?): "
                   << read_file(path("npm.log"));
    // NODE_PATH lets the node scripts load the installed soap package.
    setenv("NODE_PATH", (dir + "/node_modules").c_str(), 1);
  }
  std::string script(const char* name) { return std::string(KSP_SOAP_INTEROP_SRC) + "/" + name; }
};

TEST_F(SoapInterop, NodeClientCallsKspd) {
  int port = start_kspd({"--anonymous-clients"});
  ASSERT_GT(port, 0) << kspd_log();
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/" + dm_GetProductName() + "/BIN/mod_gsoap.dll";
  std::string out = path("node.out");
  // The node client sends IE,imp,1 to kspd's service path and prints the returned string as JSON.
  int rc = system(("node " + script("client.js") + " " + KSP_SOAP_WSDL + " '" + endpoint + "' 'IE,imp,1' > " + out +
                   " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << read_file(out);
  EXPECT_EQ(read_file(out), "\"1,imp,1,BOILER PODS,IMP_1,AI:16,,,,,\"\n");
}

TEST_F(SoapInterop, OurClientCallsANodeServer) {
  std::string log = path("node-server.log");
  children_.push_back(ksptest::spawn("/usr/bin/env", {"node", script("server.js"), KSP_SOAP_WSDL}, log));
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    std::string l = read_file(log);
    size_t at = l.find("listening ");
    // The port follows "listening ", which is 10 characters long.
    if (at != std::string::npos) port = atoi(l.c_str() + at + 10);
    return port > 0;
  }, 20000)) << read_file(log);
  std::string reply, server = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(ksp::send_server_text(server, "TE,imp,1", &reply, 256), 1) << read_file(log);
  // The node server echoes the request after "node:" and appends a connection number after @.
  EXPECT_EQ(reply, "1,node:TE,imp,1@1");
  EXPECT_EQ(ksp::send_server_text(server, "RS", &reply, 256), 1);
  EXPECT_EQ(reply, "1,node:RS@1");  // the same HTTP connection: kept alive
  EXPECT_EQ(ksp::send_server_text("http://localhost:" + std::to_string(port) + "/", "QL", &reply, 256), 1);
  EXPECT_EQ(reply, "1,node:QL@2");  // another server string, another connection
}

}  // namespace
