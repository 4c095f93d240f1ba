// The request client against a stand-in of the server's local socket: the
// classification of server strings, the connection table, the reply
// conventions and the requests' formats and parsing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dm/config.h"
#include "dm/lasterror.h"
#include "dm/paths.h"
#include "fake_pipe_server.h"
#include "ksp/request_client.h"
#include "test_env.h"

namespace {

using ksptest::FakePipeServer;

// A request as text: up to its terminating zero.
std::string text(const std::string& request) { return request.substr(0, request.find('\0')); }

// Each recorded request of s, cut at its first zero, in the order the server received them.
std::vector<std::string> texts(const FakePipeServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(text(r));
  return out;
}

// Debug lines the client reported during the current test; SetUp clears them.
std::vector<std::string> g_debug;
void keep_debug(const char* line) { g_debug.emplace_back(line); }

// Installs the debug sink for each test. TearDown drops the client's connection to "." so that a
// later test's fake server is reached through a new connection.
class RequestClient : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    g_debug.clear();
    ksp::set_client_debug_sink(keep_debug);
  }
  void TearDown() override {
    ksp::close_server_connection(".");
    ksp::set_client_debug_sink(nullptr);
    Sandbox::TearDown();
  }
};

TEST(RequestServerStrings, KindLocalityAndDisplayName) {
  struct Case {
    std::string server;
    ksp::ServerKind kind;
    bool local;
    std::string display;
  } cases[] = {
      {"", ksp::ServerKind::named_pipe, true, ""},
      {".", ksp::ServerKind::named_pipe, true, "."},
      {"LocalHost", ksp::ServerKind::named_pipe, true, "LocalHost"},
      {"127.0.0.1", ksp::ServerKind::named_pipe, true, "127.0.0.1"},
      {dm_GetComputerName(), ksp::ServerKind::named_pipe, true, dm_GetComputerName()},
      {"plant7", ksp::ServerKind::named_pipe, false, "plant7"},
      {"tcp://plant7:11234", ksp::ServerKind::tls_socket, false, "plant7"},
      {"tcp://localhost:4000", ksp::ServerKind::tls_socket, true, "localhost"},
      {"http://plant7", ksp::ServerKind::soap, false, "plant7"},
      {"HTTPS://127.0.0.1:8443/x", ksp::ServerKind::soap, true, "127.0.0.1"},
      {"file:///var/lib/x", ksp::ServerKind::data_store, false, "file:///var/lib/x"},
      {"Provider=SQLOLEDB;Data Source=x", ksp::ServerKind::data_store, false, "Provider=SQLOLEDB;Data Source=x"},
      {"C:\\data", ksp::ServerKind::data_store, false, "C:\\data"},
      {"\\\\plant7\\share", ksp::ServerKind::data_store, false, "\\\\plant7\\share"},
      {"://nohost", ksp::ServerKind::named_pipe, false, "://nohost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksp::server_kind(c.server), c.kind) << c.server;
    EXPECT_EQ(ksp::is_local_server(c.server), c.local) << c.server;
    EXPECT_EQ(ksp::server_display_name(c.server), c.display) << c.server;
  }
}

// Five spellings of the local machine reuse a single connection. Each "RS" goes out as three
// bytes: its two letters plus the terminating zero.
TEST_F(RequestClient, LocalNamesShareOneConnection) {
  FakePipeServer server([](const std::string&) { return std::string("1"); });
  for (std::string name : {std::string("localhost"), std::string("127.0.0.1"), std::string("."), std::string(), std::string(dm_GetComputerName())})
    EXPECT_EQ(ksp::server_running(name), 1) << name;
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(texts(server), std::vector<std::string>(5, "RS"));
  EXPECT_EQ(server.requests()[0].size(), 3u);  // sent with its terminating zero
}

// The reply's leading number is the result. For -1 the second field is the error, stored in both
// last_error and errno; a -1 without one, or an empty reply, becomes 8001. Presetting 77 shows
// that a successful reply clears the error to 0.
TEST_F(RequestClient, ReplyConventions) {
  std::string next;
  FakePipeServer server([&](const std::string&) { return next; });
  struct Case {
    std::string reply;
    int result;
    int error;
  } cases[] = {
      {"12,payload", 12, 0},
      {"0", 0, 0},
      {"-1,8002", -1, 8002},
      {"-1,1465,IMP_1config.xml - Bad element", -1, 1465},
      {"", -1, 8001},
      {"-1", -1, 8001},
  };
  for (const auto& c : cases) {
    next = c.reply;
    dm::set_last_error(77);
    std::string reply;
    EXPECT_EQ(ksp::send_server_text(".", "RS", &reply, 64), c.result) << c.reply;
    EXPECT_EQ(dm::last_error(), c.error) << c.reply;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error) << c.reply;
    }
  }
  // The third field of the 1465 reply is kept as the XML error text and survives the later cases.
  EXPECT_STREQ(dm_GetXmlErrorText(), "IMP_1config.xml - Bad element");
  EXPECT_EQ(server.connections(), 1);  // a "-1" reply is no transport failure
}

// A 100-byte reply does not fit the 16-byte buffer, so the call returns -1 with KSP_ERR_MORE_DATA.
// The following request then runs on a second connection.
TEST_F(RequestClient, ReplyLargerThanTheBufferFailsAndReconnects) {
  FakePipeServer server([](const std::string& r) { return text(r) == "RS" ? std::string(100, '7') : "1"; });
  char small[16];
  size_t size = sizeof small;
  EXPECT_EQ(ksp::send_server_request(".", "RS", 3, small, &size), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_MORE_DATA);
  EXPECT_EQ(ksp::enable_device(".", "X"), 1);
  EXPECT_EQ(server.connections(), 2);
}

// Four threads send 200 requests each, half naming "." and half "localhost". The server echoes
// each request, so a reply delivered to the wrong caller counts as wrong. All 800 requests go over
// one connection.
TEST_F(RequestClient, ConcurrentRequestsToOneServerEachGetTheirOwnReply) {
  FakePipeServer server([](const std::string& r) { return "1," + text(r); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string request = "TE,dev" + std::to_string(t) + "," + std::to_string(i), reply;
        if (ksp::send_server_text(t % 2 ? "localhost" : ".", request, &reply, 64) != 1 || reply != "1," + request)
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 800u);
}

TEST_F(RequestClient, NoServerAndRemoteMachineNames) {
  EXPECT_EQ(ksp::server_running("."), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(ksp::server_running("plant7"), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_BAD_NETPATH);
  ASSERT_FALSE(g_debug.empty());
  EXPECT_NE(g_debug.back().find("use a tcp://host:port or https:// server"), std::string::npos) << g_debug.back();
  EXPECT_EQ(ksp::server_running("Provider=x"), -1);
  EXPECT_EQ(errno, ksp::KSP_ERR_BAD_NETPATH);
}

// Each known number has its own text, and those for 2, 53 and 1465 name the server. An unknown
// number such as 87 gets the generic text with the number appended.
TEST(RequestErrorTexts, ErrorTextsByNumber) {
  EXPECT_EQ(ksp::server_error_text("P7", 2), "System on Server Machine is Not Responding!\r\n\r\nServer Name: P7\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 53), "Could Not Connect to Server Machine!\r\n\r\nServer Name: P7\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 234), "Failed to Read Complete. (Result Buffer Too Small.)\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 8001), "Invalid Return Value from Server!\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 8002), "Unknown Server Request!\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 1465), "XML Config Error\r\n\r\nServer Name: P7\r\n");
  EXPECT_EQ(ksp::server_error_text("P7", 87), "Unknown Error!\r\n\r\n87");
}

// Locally, KSP_CURRENT_CONFIG resolves under the sandbox root. For a remote machine it becomes
// //host/<product>/CURRENT_CONFIG, other names become //host/<name>, and a set KSP_BIN environment
// variable is returned as is. The default server is this machine until the user registry file
// holds a ServerName.
TEST_F(RequestClient, ServerFoldersAndDefaultServer) {
  EXPECT_EQ(ksp::server_folder(".", "KSP_CURRENT_CONFIG"), root_ + "/CURRENT_CONFIG");
  EXPECT_EQ(ksp::server_folder("plant7", "KSP_CURRENT_CONFIG"), std::string("//plant7/") + dm_GetProductName() + "/CURRENT_CONFIG");
  EXPECT_EQ(ksp::server_folder("plant7", "EXPORTS"), "//plant7/EXPORTS");
  setenv("KSP_BIN", "/opt/bin", 1);
  EXPECT_EQ(ksp::server_folder("plant7", "KSP_BIN"), "/opt/bin");
  unsetenv("KSP_BIN");
  EXPECT_EQ(ksp::default_server(), dm_GetComputerName());
  ksptest::write_file(path("user.reg"),
                      "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"ServerName\"=\"tcp://plant7:11234\"\n");
  EXPECT_EQ(ksp::default_server(), "tcp://plant7:11234");
}

// The reply is a record count followed by ';'-separated records of ten comma-separated fields:
// name, number, print name, folder and six ranges. Empty range fields give count 0, and the sixth
// range "STA:20" keeps only "ST". A count of 0 means not found; a record with too few fields, or a
// reply without a comma, gives -1.
TEST_F(RequestClient, CapabilityLookupParsesRecords) {
  std::string next;
  FakePipeServer server([&](const std::string&) { return next; });
  ksp::DevCapRecord rec{};
  std::string error;
  next = "2,IMP,1,BOILER PODS,IMP_1,AI:16,DI:8,,,,STA:20;imp,2,TURBINE,IMP_2,BI:4,,,,,";
  EXPECT_EQ(ksp::lookup_device(".", "imp,1", &rec, &error), 2);
  ASSERT_FALSE(server.requests().empty());
  // The lookup goes out as IE followed by the caller's text.
  EXPECT_EQ(text(server.requests().back()), "IE,imp,1");
  EXPECT_STREQ(rec.device_name, "imp");
  EXPECT_EQ(rec.device_number, 1);
  EXPECT_STREQ(rec.print_name, "BOILER PODS");
  EXPECT_STREQ(rec.folder_name, "IMP_1");
  EXPECT_EQ(std::string(rec.ranges[0].prefix, 2), "AI");
  EXPECT_EQ(rec.ranges[0].count, 16);
  EXPECT_EQ(rec.ranges[1].count, 8);
  EXPECT_EQ(rec.ranges[2].count, 0);
  EXPECT_EQ(std::string(rec.ranges[5].prefix, 2), "ST");  // cut to two letters
  next = "0";
  EXPECT_EQ(ksp::lookup_device(".", "imp,9", &rec, &error), 0);
  for (std::string bad : {"1,imp,1,BOILER,IMP_1,AI:16,,,", "1"}) {  // 8 fields; no comma
    next = bad;
    EXPECT_EQ(ksp::lookup_device(".", "imp,1", &rec, &error), -1) << bad;
  }
}

// When the server answers 8002 (unknown request), the client reads DEVCAP.TXT from the local
// CURRENT_CONFIG and skips lines starting with '*'. Print names come back upper-cased and the
// folder is built as name_number. A device can also be found by its print name regardless of case.
TEST_F(RequestClient, CapabilityLookupFallsBackToTheDeviceList) {
  FakePipeServer server([](const std::string&) { return std::string("-1,8002"); });
  std::string config = root_ + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config);
  ksptest::write_file(config + "/DEVCAP.TXT", "* plant\nIMP,1,Boiler pods,AI:16\nIMP,2,Turbine,BI:8,DI:2\n");
  ksp::DevCapRecord rec{};
  std::string error;
  EXPECT_EQ(ksp::lookup_device(".", "imp,2", &rec, &error), 1);
  EXPECT_STREQ(rec.print_name, "TURBINE");
  EXPECT_STREQ(rec.folder_name, "IMP_2");
  EXPECT_EQ(rec.ranges[1].count, 2);
  EXPECT_EQ(ksp::lookup_device(".", "Boiler Pods", &rec, &error), 1);
  EXPECT_EQ(rec.device_number, 1);
  // No matching device gives 0.
  EXPECT_EQ(ksp::lookup_device(".", "abc,1", &rec, &error), 0);
  ksptest::write_file(config + "/DEVCAP.TXT", "IMP,1,Boiler,AI:16\nIMP,100,Bad,AI:4\n");
  EXPECT_EQ(ksp::lookup_device(".", "imp,1", &rec, &error), -2);
  EXPECT_NE(error.find("Line 2 : **** invalid device number ****"), std::string::npos) << error;
  std::filesystem::remove(config + "/DEVCAP.TXT");
  // Without the file, the fallback fails with -1.
  EXPECT_EQ(ksp::lookup_device(".", "imp,1", &rec, &error), -1);
}

// The fields after the result are enabled, running, scan time and two texts. The longer of the two
// texts is kept and cut to 30 characters, and a reply with too few fields gives -1.
TEST_F(RequestClient, DeviceStatusRecord) {
  std::string next;
  FakePipeServer server([&](const std::string&) { return next; });
  ksp::DeviceStatusRecord s{};
  next = "1,1,1,250,CAN'T SCAN DEVICE -0005 AND MORE TEXT HERE,";
  EXPECT_EQ(ksp::query_device_status(".", "imp,1", &s), 1);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(s.scan_time, 250);
  EXPECT_STREQ(s.text, "CAN'T SCAN DEVICE -0005 AND MO");  // cut to 30
  next = "1,0,1,0,short,the longer text wins";
  EXPECT_EQ(ksp::query_device_status(".", "imp,1", &s), 1);
  EXPECT_STREQ(s.text, "the longer text wins");
  next = "1,1,1";
  EXPECT_EQ(ksp::query_device_status(".", "imp,1", &s), -1);
}

// What the server saw during one reconfigure, and whether it asked.
struct ReconfigureRun {
  std::vector<std::string> requests;
  bool asked = false;
  int result = 0;
};

class Reconfigure : public RequestClient {
 protected:
  // Runs one reconfigure ('c') of BOILER against a fresh fake server scripted by request kind: QL
  // gets ql, TL gets tl, DL gets dl and anything else gets "1". The question callback records that
  // it was called and returns answer.
  ReconfigureRun run(const std::string& ql, const std::string& tl, bool answer, const std::string& dl = "1") {
    FakePipeServer server([&](const std::string& r) {
      std::string t = text(r);
      if (t == "QL") return ql;
      if (t.rfind("TL,", 0) == 0) return tl;
      if (t.rfind("DL,", 0) == 0) return dl;
      return std::string("1");
    });
    ReconfigureRun out;
    out.result = ksp::control_device(".", "BOILER", 'c', [&] {
      out.asked = true;
      return answer;
    });
    out.requests = texts(server);
    ksp::close_server_connection(".");  // the next run has a new server
    return out;
  }
  // Turns on the ReconfigureLoggers user setting, which makes a reconfigure consult the loggers.
  void loggers_on() { write_registry("\"ReconfigureLoggers\"=\"On please\"\n"); }
  std::string user() { return dm_GetUserName(); }
};

// Without the setting no logger is queried, and the lower-case code goes out as C.
TEST_F(Reconfigure, WithoutTheSettingSendsOnlyCe) {
  ReconfigureRun r = run("2", "2,L1,1,0,0,0;L2,1,0,0,0", true);
  EXPECT_EQ(r.requests, std::vector<std::string>{"CE,BOILER,C"});
  EXPECT_FALSE(r.asked);
  EXPECT_EQ(r.result, 1);
}

// QL gives the logger count, which the TL request repeats. The second field of each TL record is
// its enabled flag; with none set there is no question and no pause.
TEST_F(Reconfigure, NoLoggerEnabledAsksNothing) {
  loggers_on();
  ReconfigureRun r = run("2", "2,L1,0,0,0,0;L2,0,0,0,0", true);
  EXPECT_EQ(r.requests, (std::vector<std::string>{"QL", "TL,*,2", "CE,BOILER,C"}));
  EXPECT_FALSE(r.asked);
}

// Only L1 and L3 are enabled. Agreeing pauses each of them with DL and the user name before CE,
// then resumes them with EL after it. Declining still sends CE, but without any pause.
TEST_F(Reconfigure, EnabledLoggersArePausedWhenTheUserAgrees) {
  loggers_on();
  ReconfigureRun yes = run("3", "3,L1,1,0,0,0;L2,0,0,0,0;L3,1,0,0,0,text,long text", true);
  EXPECT_TRUE(yes.asked);
  EXPECT_EQ(yes.requests, (std::vector<std::string>{"QL", "TL,*,3", "DL,L1," + user(), "DL,L3," + user(), "CE,BOILER,C",
                                                    "EL,L1," + user(), "EL,L3," + user()}));
  ReconfigureRun no = run("3", "3,L1,1,0,0,0;L2,0,0,0,0;L3,1,0,0,0", false);
  EXPECT_TRUE(no.asked);
  EXPECT_EQ(no.requests, (std::vector<std::string>{"QL", "TL,*,3", "CE,BOILER,C"}));
}

// The second DL fails with 1168. The already paused L1 is resumed, no CE is sent, and the call
// returns -1 with errno 1168.
TEST_F(Reconfigure, AFailedPauseResumesThePausedLoggersAndSendsNoCe) {
  loggers_on();
  int dl = 0;
  FakePipeServer server([&](const std::string& r) {
    std::string t = text(r);
    if (t == "QL") return std::string("2");
    if (t.rfind("TL,", 0) == 0) return std::string("2,L1,1,0,0,0;L2,1,0,0,0");
    if (t.rfind("DL,", 0) == 0) return std::string(++dl == 2 ? "-1,1168" : "1");
    return std::string("1");
  });
  EXPECT_EQ(ksp::control_device(".", "BOILER", 'C', [] { return true; }), -1);
  EXPECT_EQ(errno, 1168);
  EXPECT_EQ(texts(server), (std::vector<std::string>{"QL", "TL,*,2", "DL,L1," + user(), "DL,L2," + user(),
                                                     "EL,L1," + user()}));
}

// When QL is unknown (8002), the count comes from LOGCAP.TXT. Only lines that are not blank and do
// not start with '*' after leading spaces are counted: here L1 and L2, so 2.
TEST_F(Reconfigure, LoggerCountFromTheListFileAndItsLimits) {
  loggers_on();
  std::string config = root_ + "/CURRENT_CONFIG";
  std::filesystem::create_directories(config);
  ksptest::write_file(config + "/LOGCAP.TXT", "* loggers\nL1,x\n\n   \nL2,y\n  * old\n");
  ReconfigureRun r = run("-1,8002", "2,L1,0,0,0,0;L2,0,0,0,0", true);
  EXPECT_EQ(r.requests, (std::vector<std::string>{"QL", "TL,*,2", "CE,BOILER,C"}));
  // A server without loggers needs no pause.
  r = run("0", "0", true);
  EXPECT_EQ(r.requests, (std::vector<std::string>{"QL", "CE,BOILER,C"}));
  // A count of 2001 is refused with -1 after QL alone.
  r = run("2001", "0", true);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.requests, std::vector<std::string>{"QL"});
}

// Other codes are sent upper-cased and need no question callback; enable and disable send EE and
// DE.
TEST_F(RequestClient, OtherCodesAndEnableDisable) {
  FakePipeServer server([](const std::string&) { return std::string("1"); });
  EXPECT_EQ(ksp::control_device(".", "BOILER", 'i', nullptr), 1);
  EXPECT_EQ(ksp::control_device(".", "BOILER", 'R', nullptr), 1);
  EXPECT_EQ(ksp::enable_device(".", "BOILER"), 1);
  EXPECT_EQ(ksp::disable_device(".", "BOILER"), 1);
  EXPECT_EQ(texts(server), (std::vector<std::string>{"CE,BOILER,I", "CE,BOILER,R", "EE,BOILER", "DE,BOILER"}));
}

// WF carries the path, then tab-separated numbers, then the raw bytes with the zero included. The
// result is the data length 3, not the number the fake server replies.
TEST_F(RequestClient, FileWriteRequestFormatAndLimit) {
  FakePipeServer server([](const std::string& r) { return std::to_string(r.size()); });
  std::string data("\x01\x00\x02", 3);
  EXPECT_EQ(ksp::write_server_file(".", "KSP_CURRENT_CONFIG\\IMP_1\\config", data.data(), data.size(), 0), 3);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "WF,KSP_CURRENT_CONFIG\\IMP_1\\config\t3\t0\t0\t1073741824\t0\t1\t4\t128\t" + data);
  std::string big(32768, 'x');
  // 32708 bytes of data are refused with -1 before anything is sent.
  EXPECT_EQ(ksp::write_server_file(".", "KSP_CURRENT_CONFIG/IMP_1/big", big.data(), 32768 - 60, 0), -1);
  EXPECT_EQ(server.requests().size(), 1u);  // refused without sending
}

// CV and RV replies carry their payload from byte 8, after "1," padded with zeros; the RV payload
// is a 32-bit status followed by a float. The SE settings block starts right after "1,", at byte
// 2.
TEST_F(RequestClient, BinaryRepliesAtTheirOffsets) {
  FakePipeServer server([](const std::string& r) {
    std::string t = text(r);
    std::string reply = "1,";
    reply.resize(8, '\0');
    if (t == "CV,AI,3") {
      for (int i = 0; i < 216; ++i) reply += static_cast<char>(i);
    } else if (t == "RV,AI,3") {
      uint32_t status = 0x20;
      float value = 2.5f;
      reply.append(reinterpret_cast<const char*>(&status), 4).append(reinterpret_cast<const char*>(&value), 4);
    } else if (t == "SE,BOILER,704") {
      reply = "1,";
      for (int i = 0; i < 704; ++i) reply += static_cast<char>(i * 7);
    }
    return reply;
  });
  uint8_t record[216];
  EXPECT_EQ(ksp::read_server_channel(".", "AI", 3, record), 1);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[215], 215);
  float value = 0;
  uint32_t status = 0;
  EXPECT_EQ(ksp::read_server_value(".", "AI", 3, &value, &status), 1);
  EXPECT_EQ(value, 2.5f);
  EXPECT_EQ(status, 0x20u);
  uint8_t block[704];
  EXPECT_EQ(ksp::read_server_settings(".", "BOILER", block, sizeof block), 1);
  EXPECT_EQ(block[1], 7);
  // 703 * 7 = 4921, which is 57 once kept in a byte.
  EXPECT_EQ(block[703], static_cast<uint8_t>(703 * 7));
  // A 32763-byte block is too large, so no fourth request is sent.
  EXPECT_EQ(ksp::read_server_settings(".", "BOILER", block, 32763), -1);  // too large: not sent
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
