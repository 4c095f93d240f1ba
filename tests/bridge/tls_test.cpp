// The bridge and a broker that speaks only TLS and knows its users: the
// broker's certificate is verified against the configured CA, the user name
// and password come from a file only the service can read, and a broker
// whose certificate another CA signed, or a wrong password, gets nothing.
#include <sys/stat.h>
#include <sys/wait.h>

#include "bridge_world.h"
#include "process.h"

namespace bridgetest {
namespace {

class BridgeTls : public BridgeWorld {
 protected:
  void before_broker() override {
    // A CA, a broker certificate it signs (for 127.0.0.1), and another CA.
    ASSERT_EQ(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                              path("ca.crt"), "-subj", "/CN=Plant test CA", "-days", "2"}),
              0);
    ASSERT_EQ(run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("other.key"), "-out",
                              path("other.crt"), "-subj", "/CN=Another CA", "-days", "2"}),
              0);
    ASSERT_EQ(run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("broker.key"), "-out",
                              path("broker.csr"), "-subj", "/CN=127.0.0.1"}),
              0);
    ksptest::write_file(path("san.cnf"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(
        run("openssl", {"x509", "-req", "-in", path("broker.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                        "-CAcreateserial", "-out", path("broker.crt"), "-days", "2", "-extfile", path("san.cnf")}),
        0);
    ASSERT_EQ(run("mosquitto_passwd", {"-b", "-c", path("passwords"), "gateway", "pl4nt-secret"}), 0);
    chmod(path("passwords").c_str(), 0600);
    broker_conf_ = "cafile " + path("ca.crt") + "\ncertfile " + path("broker.crt") + "\nkeyfile " + path("broker.key") +
                   "\nallow_anonymous false\npassword_file " + path("passwords") + "\n";
    client_options_ = {"--cafile", path("ca.crt"), "-u", "gateway", "-P", "pl4nt-secret"};
    ksptest::write_file(path("credentials"), "gateway\npl4nt-secret\n");
    chmod(path("credentials").c_str(), 0600);
  }
  int run(const std::string& program, const std::vector<std::string>& args) {
    const pid_t p = ksptest::spawn("/usr/bin/" + program, args, path("tools.log"));
    const int status = ksptest::wait_exit(p, 60000);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(BridgeTls, VerifiedBrokerAndUserCarryTheValues) {
  const int live = subscribe(base_ + "/IMP_1/#");
  start_bridge({"--ca-file", path("ca.crt"), "--credentials-file", path("credentials")});
  EXPECT_TRUE(wait_message(live, [&](const Message& m) {
    return m.topic == base_ + "/IMP_1/state" && m.payload.value("running", false);
  })) << ksptest::read_file(path("mosquitto.log"));
  // The reference input (AI141, the plant's constant 1.25 V) arrives over
  // TLS with its value, the one in the value table.
  Message m;
  ASSERT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return x.topic == base_ + "/IMP_1/AI141" && x.payload.is_object() && x.payload.value("valid", false);
      },
      &m))
      << bridge_log();
  ASSERT_TRUE(m.payload["value"].is_number()) << m.text;
  const double value = m.payload["value"].get<double>();
  EXPECT_NEAR(value, 1.25, 1e-3);
  EXPECT_FLOAT_EQ(static_cast<float>(value), table_value("AI", 141));
  // An open thermocouple's channel (AI3) carries its error over TLS too.
  ASSERT_TRUE(wait_message(
      live,
      [&](const Message& x) {
        return x.topic == base_ + "/IMP_1/AI3" && x.payload.is_object() && x.payload.contains("valid") &&
               x.payload["valid"] == false;
      },
      &m));
  EXPECT_EQ(m.payload.value("error", ""), "Open circuit t/couple");
}

TEST_F(BridgeTls, ABrokerCertificateOfAnotherCaOrAWrongPasswordGetsNothing) {
  start_bridge({"--ca-file", path("other.crt"), "--credentials-file", path("credentials")});
  // The broker sees the handshake fail; the bridge never connects.
  EXPECT_TRUE(ksptest::eventually([&] {
    const std::string log = ksptest::read_file(path("mosquitto.log"));
    return log.find("OpenSSL Error") != std::string::npos || log.find("alert") != std::string::npos;
  })) << ksptest::read_file(path("mosquitto.log"));
  EXPECT_TRUE(ksptest::eventually([&] { return bridge_log().find("certificate verify failed") != std::string::npos; }))
      << bridge_log();
  EXPECT_EQ(bridge_log().find("connected to the broker"), std::string::npos);
  stop_bridge();

  ksptest::write_file(path("credentials"), "gateway\nwrong\n");
  unlink(path("bridge.log").c_str());
  start_bridge({"--ca-file", path("ca.crt"), "--credentials-file", path("credentials")});
  EXPECT_TRUE(ksptest::eventually([&] {
    return bridge_log().find("refused the connection: bad user name or password") != std::string::npos ||
           bridge_log().find("refused the connection: not authorised") != std::string::npos;
  })) << bridge_log();
  EXPECT_EQ(bridge_log().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace bridgetest
