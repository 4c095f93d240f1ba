// The page's HTTP server as a browser or curl meets it: the embedded page,
// read-only answers, the exposure rules, TLS with a password file or client
// certificates.
#include "web_server.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "password_file.h"
#include "test_env.h"

namespace {

using web::ServerSettings;

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
  // popen runs the command through the shell; when popen fails the output is empty and `status` is
  // left untouched; an abnormal exit gives -1.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The HTTP status code curl got ("000" when none).
std::string code(const std::string& options, const std::string& url) {
  // -o discards the body and -w prints only the code; the URL is single-quoted so `?` and `&`
  // reach curl unchanged.
  return run("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + options + " '" + url + "'");
}

// Each test starts with a live state of epoch 42 holding one device and one channel sample, so the
// page and the API have data to show.
class WebServerTest : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // These two calls take event ids 42-1 and 42-2, which the resume request in
    // ServesThePageItsDataAndNothingToWrite relies on.
    live_.device(0, "IMP_1", "{\"device\":\"IMP_1\",\"running\":true}");
    live_.channel(0, "IMP_1/AI1", "{\"key\":\"IMP_1/AI1\"}", 1000, 2.5f, true);
  }
  // A CA, a server certificate for 127.0.0.1 and a client certificate it signed.
  void make_certificates() {
    const std::string d = dir_;
    int status = 0;
    run("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=test-ca 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=viewer 2>&1 && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other 2>&1",
        &status);
    ASSERT_EQ(status, 0);
  }
  // With settings.port 0, port() is read after start to get the port that was actually bound.
  std::string base(const web::WebServer& s, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port());
  }
  web::LiveState live_{web::LiveLimits{}, 42};
};

TEST_F(WebServerTest, ServesThePageItsDataAndNothingToWrite) {
  web::WebServer server(live_);
  ServerSettings s;
  // Port 0 lets the system choose a free port, so parallel test processes do not collide.
  s.port = 0;
  std::string error;
  ASSERT_EQ(server.start(s, &error), 0) << error;
  const std::string html = run("curl -s --max-time 10 " + base(server) + "/");
  EXPECT_NE(html.find("<canvas id=\"trend\""), std::string::npos);
  // Everything the page loads is its own: no address of another host.
  EXPECT_EQ(html.find("http"), std::string::npos);
  EXPECT_EQ(run("curl -s --max-time 10 " + base(server) + "/app.js").find("//cdn"), std::string::npos);
  EXPECT_EQ(code("", base(server) + "/style.css"), "200");
  EXPECT_NE(run("curl -s --max-time 10 " + base(server) + "/api/snapshot").find("\"key\":\"IMP_1/AI1\""),
            std::string::npos);
  // The one sample from SetUp: time 1000, value 2.5.
  EXPECT_EQ(run("curl -s --max-time 10 '" + base(server) + "/api/history?channel=IMP_1/AI1'"),
            "{\"channel\":\"IMP_1/AI1\",\"t\":[1000],\"v\":[2.5]}");
  EXPECT_EQ(code("", base(server) + "/api/history?channel=IMP_1/AI9"), "404");
  EXPECT_EQ(code("", base(server) + "/nothing"), "404");
  // Any writing method on an API path answers 405, the server being read-only.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"})
    EXPECT_EQ(code(std::string("-X ") + method + " -d x=1", base(server) + "/api/snapshot"), "405") << method;
  // The stream: a snapshot first, then what changes, held open.
  const std::string events = run("curl -s -N --max-time 3 " + base(server) + "/events");
  // --max-time 3 cuts the held-open stream; the output is whatever arrived before then.
  EXPECT_NE(events.find("retry: 1000\n"), std::string::npos) << events;
  EXPECT_NE(events.find("event: snapshot\ndata: {\"epoch\":42"), std::string::npos) << events;
  // A reconnection that names the last event it saw gets only what came after.
  live_.channel(0, "IMP_1/AI1", "{\"key\":\"IMP_1/AI1\",\"n\":2}", 2000, 2.6f, true);
  const std::string resumed =
      run("curl -s -N --max-time 3 -H 'Last-Event-ID: 42-2' " + base(server) + "/events");
  EXPECT_EQ(resumed, "retry: 1000\n\nid: 42-3\nevent: channel\ndata: {\"key\":\"IMP_1/AI1\",\"n\":2}\n\n");
}

TEST(WebExposure, BeyondLoopbackNeedsTlsAndAnAuthentication) {
  struct Case {
    const char* name;
    ServerSettings s;
    bool sound;
  };
  // The key is set only together with a certificate, so half-configured TLS is checked separately
  // below.
  auto with = [](const char* address, const char* cert, const char* ca, const char* passwords) {
    ServerSettings s;
    s.address = address;
    s.tls_cert = cert;
    s.tls_key = *cert ? "k.pem" : "";
    s.client_ca = ca;
    s.password_file = passwords;
    return s;
  };
  const Case cases[] = {
      {"loopback, plain", with("127.0.0.1", "", "", ""), true},
      {"loopback ::1, plain", with("::1", "", "", ""), true},
      {"any address, plain", with("0.0.0.0", "", "", ""), false},
      {"a LAN address, TLS only", with("10.1.2.3", "c.pem", "", ""), false},
      {"a LAN address, TLS and passwords", with("10.1.2.3", "c.pem", "", "p"), true},
      {"any address, TLS and client certificates", with("0.0.0.0", "c.pem", "ca.pem", ""), true},
      {"IPv6 any, plain", with("::", "", "", ""), false},
      {"passwords without TLS, even on loopback", with("127.0.0.1", "", "", "p"), false},
      {"client CA without TLS", with("127.0.0.1", "", "ca.pem", ""), false},
  };
  // An empty answer from exposure_problem means the settings are acceptable.
  for (const Case& k : cases) EXPECT_EQ(web::exposure_problem(k.s).empty(), k.sound) << k.name;
  // A certificate without a key must be refused with a message saying the two go together.
  ServerSettings half;
  half.tls_cert = "c.pem";
  EXPECT_NE(web::exposure_problem(half).find("go together"), std::string::npos);
}

TEST_F(WebServerTest, RefusesToStartOnAnOpenAddressWithoutTls) {
  web::WebServer server(live_);
  ServerSettings s;
  s.address = "0.0.0.0";
  s.port = 0;
  std::string error;
  EXPECT_EQ(server.start(s, &error), -1);
  // The refusal must name the reason, an address that is not loopback.
  EXPECT_NE(error.find("not loopback"), std::string::npos) << error;
}

TEST_F(WebServerTest, PasswordFileTakesOnlyHashes) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // A fixed salt makes the hash repeatable, and the $6$ prefix confirms openssl produced a SHA-512
  // crypt hash.
  const std::string hash = run("openssl passwd -6 -salt abcdefgh secret | tr -d '\\n'");
  ASSERT_EQ(hash.compare(0, 3, "$6$"), 0) << hash;
  const Case cases[] = {
      {"a SHA-512 crypt hash", "# viewers\nanna:" + hash + "\n", true},
      {"a clear-text password", "anna:secret\n", false},
      {"no colon", "anna\n", false},
      {"no user", ":" + hash + "\n", false},
      {"nothing", "# nobody\n", false},
  };
  for (const Case& k : cases) {
    ksptest::write_file(path("passwords"), k.text);
    web::PasswordFile f;
    std::string error;
    // load returns 0 on success; on failure it must leave a reason in `error`.
    EXPECT_EQ(f.load(path("passwords"), &error) == 0, k.loads) << k.name << ": " << error;
    if (k.loads) {
      // The check is case-sensitive and rejects unknown users.
      EXPECT_TRUE(f.check("anna", "secret"));
      EXPECT_FALSE(f.check("anna", "Secret"));
      EXPECT_FALSE(f.check("bob", "secret"));
    } else {
      EXPECT_FALSE(error.empty()) << k.name;
    }
  }
}

TEST_F(WebServerTest, TlsWithAPasswordFileLetsInOnlyItsUsers) {
  make_certificates();
  ksptest::write_file(path("passwords"), "anna:" + run("openssl passwd -6 secret | tr -d '\\n'") + "\n");
  web::WebServer server(live_);
  ServerSettings s;
  s.port = 0;
  s.tls_cert = path("server.pem");
  s.tls_key = path("server.key");
  s.password_file = path("passwords");
  std::string error;
  ASSERT_EQ(server.start(s, &error), 0) << error;
  const std::string ca = "--cacert '" + path("ca.pem") + "' ";
  // Without credentials or with a wrong password the answer is 401.
  EXPECT_EQ(code(ca, base(server, "https") + "/"), "401");
  EXPECT_EQ(code(ca + "-u anna:wrong", base(server, "https") + "/"), "401");
  EXPECT_EQ(code(ca + "-u anna:secret", base(server, "https") + "/"), "200");
  EXPECT_EQ(code(ca + "-u anna:secret", base(server, "https") + "/api/snapshot"), "200");
  // Plain HTTP on the TLS port gets nothing.
  EXPECT_NE(code("-u anna:secret", base(server) + "/"), "200");
}

TEST_F(WebServerTest, TlsWithAClientCaLetsInOnlyItsCertificates) {
  make_certificates();
  web::WebServer server(live_);
  ServerSettings s;
  s.port = 0;
  s.tls_cert = path("server.pem");
  s.tls_key = path("server.key");
  s.client_ca = path("ca.pem");
  std::string error;
  ASSERT_EQ(server.start(s, &error), 0) << error;
  const std::string ca = "--cacert '" + path("ca.pem") + "' ";
  EXPECT_EQ(code(ca + "--cert '" + path("client.pem") + "' --key '" + path("client.key") + "'",
                 base(server, "https") + "/api/snapshot"),
            "200");
  // A client without any certificate gets 403.
  EXPECT_EQ(code(ca, base(server, "https") + "/api/snapshot"), "403");
  // A certificate the CA did not sign is no way in.
  const std::string other = code(ca + "--cert '" + path("other.pem") + "' --key '" + path("other.key") + "'",
                                 base(server, "https") + "/api/snapshot");
  // A certificate the CA did not sign may be refused during the handshake (no HTTP code, "000") or
  // answered with 403, so either is accepted.
  EXPECT_TRUE(other == "403" || other == "000") << other;
}

}  // namespace
