// The server host's request service against the request client: every
// request on a real kspd over its local socket, the file write's folder
// rule, over-long requests and the peer check.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "dm/chanrecord.h"
#include "dm/paths.h"
#include "dm/tables.h"
#include "ksp/request_client.h"
#include "ksp/table_builder.h"
#include "request_service.h"
#include "process.h"
#include "test_env.h"

namespace {

using ksptest::eventually;
using ksptest::read_file;
using ksptest::write_file;

// Drives a real kspd, spawned for each test inside a sandbox with two device folders and a device
// list, through the ksp client calls. Where exact bytes matter, it goes through a raw local socket
// instead. It then checks replies, error numbers, the server log, configuration files and the
// shared device tables. A RequestService test must call start_server before any request. TearDown
// closes the client's connection before it sends SIGTERM and waits for the server to exit. The
// second namespace runs no server and calls kspd::RequestService::handle directly on tables it
// creates, so a test can spoil their sizes by hand.
const std::string kBin = KSP_BIN_DIR;
// Each line gives type, number, print name and range prefixes with counts: AI:16 gives IMP 1
// sixteen AI channels, so CV,AI,17 below falls outside while CV,AI,0 is refused as a bad
// parameter. Lookups succeed by "imp,N" or by print name in any case, and the server returns the
// name upper-cased.
const char* const kDevices = "IMP,1,Boiler pods,AI:16,DI:8\nIMP,2,Turbine pods,BA:4,BI:8\n";

// server_ stays -1 until start_server spawns kspd, so TearDown only signals a server that exists.
class RequestService : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    config_ = root_ + "/CURRENT_CONFIG";
    setenv("KSP_BIN", kBin.c_str(), 1);
    // The unary plus turns the captureless lambda into a plain function pointer; the sink drops
    // all client debug text.
    ksp::set_client_debug_sink(+[](const char*) {});
  }
  void TearDown() override {
    // Drops the client's connection to "." before the server goes, so that no later request reuses
    // a socket to a dead server.
    ksp::close_server_connection(".");
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Waits up to 15000 ms for the server to exit, so the next test's server doesn't meet this
      // one.
      ksptest::wait_exit(server_, 15000);
    }
    Sandbox::TearDown();
  }
  void device_folder(const std::string& name, bool enabled) {
    // An all-zero settings block, the same size as the block read back in
    // ChannelRecordValueAndSettings; enabled becomes the first byte of the folder's config file,
    // which auto_enable reads back.
    uint8_t settings[704] = {0};
    std::string error;
    // ASSERT inside a helper returns only from the helper, so the calling test runs on after a
    // failed folder.
    ASSERT_TRUE(ksptest::make_device_folder(config_ + "/" + name, settings, 16, enabled, &error)) << error;
  }
  // kspd with IMP_1 enabled and IMP_2 disabled; waits for its socket.
  void start_server(int loggers = 2) {
    // IMP_1 enabled and IMP_2 disabled is the state every test below starts from; the loggers
    // count goes to kspd on its command line.
    device_folder("IMP_1", true);
    device_folder("IMP_2", false);
    write_file(config_ + "/DEVCAP.TXT", kDevices);
    server_ = ksptest::spawn(kBin + "/kspd", {"--grace-ms", "3000", "--loggers", std::to_string(loggers)},
                             path("kspd.log"));
    ASSERT_GT(server_, 0);
    // Polls until the client sees the server answer on ".", and prints kspd's log if it never
    // does.
    ASSERT_TRUE(eventually([&] { return ksp::server_running(".") == 1; })) << log();
  }
  std::string log() { return read_file(path("kspd.log")); }
  bool running(int number) {
    // Attaches the shared device table first (0 is success), so a failed attach gives false rather
    // than a lookup in an unattached table.
    DeviceRecord* d = dm_AttachDeviceTable() == 0 ? dm_FindDevice("imp", number) : nullptr;
    // Both flags must hold, so a scanner that has started but not yet loaded still counts as not
    // running.
    return d && d->Running && d->Loaded;
  }
  // One request; the result, with the error in *error.
  int ask(const std::string& text, std::string* reply = nullptr, int* error = nullptr) {
    std::string r;
    int result = ksp::send_server_text(".", text, &r, 32768);
    // errno is read right after the call, before later calls can change it, and only when the call
    // failed; success reports 0.
    if (error) *error = result == -1 ? errno : 0;
    if (reply) *reply = r;
    return result;
  }
  // The first byte of the folder's config file: 1 after an enable, 0 after a disable.
  char auto_enable(const std::string& folder) { return read_file(config_ + "/" + folder + "/config")[0]; }

  std::string config_;
  pid_t server_ = -1;
};

TEST_F(RequestService, DeviceListsAndStatus) {
  start_server();
  ksp::DevCapRecord rec{};
  std::string parse_error;
  // A lookup by "type,number"; the second range of IMP 2 is BI, and its prefix is compared as
  // exactly two characters.
  EXPECT_EQ(ksp::lookup_device(".", "imp,2", &rec, &parse_error), 1);
  EXPECT_STREQ(rec.print_name, "TURBINE PODS");
  EXPECT_STREQ(rec.folder_name, "IMP_2");
  EXPECT_EQ(std::string(rec.ranges[1].prefix, 2), "BI");
  EXPECT_EQ(ksp::lookup_device(".", "Boiler Pods", &rec, &parse_error), 1);
  EXPECT_EQ(rec.ranges[1].count, 8);
  // An unknown device number is a plain "not found" (0), not an error.
  EXPECT_EQ(ksp::lookup_device(".", "imp,7", &rec, &parse_error), 0);

  ksp::DeviceStatusRecord s{};
  EXPECT_EQ(ksp::query_device_status(".", "imp,1", &s), 1);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(ksp::query_device_status(".", "imp,2", &s), 1);
  EXPECT_EQ(s.enabled, 0);
  std::string reply;
  // With an empty name the request covers every device, and the result is the count, 2.
  EXPECT_EQ(ask("IE,", &reply), 2);  // every device
  // "localhost" reaches the same local server as ".".
  EXPECT_EQ(ksp::server_running("localhost"), 1);
}

TEST_F(RequestService, UnknownAndMalformedRequestsChangeNothing) {
  start_server();
  struct Case {
    std::string request;
    int error;
  } cases[] = {
      {"ZZ,1", 8002},          {"R", 8002},          {"RSX", 8002},
      {"EE", 87},              {"EE,TURBINE PODS,x", 87}, {"CE,TURBINE PODS,X", 87},
      {"CE,TURBINE PODS,999", 87}, {"CE,NOBODY,C", 1168}, {"TL,*,abc", 87},
      {"TL,all,2", 87},        {"DL,LOGGER9,me", 1168}, {"CV,AI,0", 87},
      {"CV,AI,17", 1168},      {"RV,ZZ,1", 1168},    {"SE,TURBINE PODS,705", 87},
      {"SE,TURBINE PODS,704", 21}, {"WF,x", 87},     {"WF,IMP_2/f\t5\t0\t0\t1073741824\t0\t1\t4\t128\tabc", 87},
  };
  // Each request must fail with -1 and exactly its error number. In SE, 705 and 704 give different
  // errors, and the WF case declares 5 data bytes but carries 3.
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_EQ(ask(c.request, nullptr, &error), -1) << c.request;
    EXPECT_EQ(error, c.error) << c.request;
  }
  // After all the refusals nothing has changed: IMP_2 is still disabled and no file was written.
  EXPECT_EQ(auto_enable("IMP_2"), 0);
  EXPECT_FALSE(std::filesystem::exists(config_ + "/IMP_2/f"));
  std::string reply;
  EXPECT_EQ(ask("TL,*,2", &reply), 2);
  // The reply is the count, then one record per logger separated by semicolons. The first number
  // after each name is the logger's enabled flag, which DL clears in
  // LoggersTakePartInAReconfigure.
  EXPECT_EQ(reply, "2,LOGGER1,1,0,0,0;LOGGER2,1,0,0,0");
}

TEST_F(RequestService, EnableDisableAndControl) {
  start_server();
  ASSERT_TRUE(eventually([&] { return running(1); })) << log();
  // A control request to a disabled device sends nothing and returns 0.
  EXPECT_EQ(ksp::control_device(".", "TURBINE PODS", 'C', nullptr), 0);  // disabled: nothing sent
  EXPECT_EQ(ksp::enable_device(".", "turbine pods"), 1);
  EXPECT_EQ(auto_enable("IMP_2"), 1);
  ASSERT_TRUE(eventually([&] { return running(2); })) << log();
  // Enabling an already enabled device returns 0.
  EXPECT_EQ(ksp::enable_device(".", "TURBINE PODS"), 0);
  for (char code : {'C', 'I', 'R'}) EXPECT_EQ(ksp::control_device(".", "TURBINE PODS", code, nullptr), 1) << code;
  // Each control code shows up in the log as a named message sent on request.
  EXPECT_NE(log().find("IMP_2: reconfigure (signal 302) sent on request"), std::string::npos) << log();
  EXPECT_NE(log().find("IMP_2: reset counters (signal 303) sent on request"), std::string::npos);

  EXPECT_EQ(ksp::disable_device(".", "TURBINE PODS"), 1);
  EXPECT_EQ(auto_enable("IMP_2"), 0);
  // A disable must also stop the scanner, not just rewrite the config byte.
  ASSERT_TRUE(eventually([&] { return !running(2); })) << log();
  EXPECT_EQ(ksp::disable_device(".", "TURBINE PODS"), 0);
  ksp::DeviceStatusRecord s{};
  EXPECT_EQ(ksp::query_device_status(".", "TURBINE PODS", &s), 1);
  EXPECT_EQ(s.enabled, 0);
  // A disabled scanner stays stopped: no restart follows.
  EXPECT_EQ(log().find("restart in", log().find("IMP_2: disabled")), std::string::npos) << log();
}

TEST_F(RequestService, ChannelRecordValueAndSettings) {
  start_server();
  ASSERT_TRUE(eventually([&] { return running(1); })) << log();
  // The running device's settings block, as the scanner published it.
  uint8_t block[704];
  // The settings read over the socket must match, byte for byte, what the running scanner holds in
  // the shared device table.
  ASSERT_EQ(ksp::read_server_settings(".", "BOILER PODS", block, sizeof block), 1);
  ASSERT_EQ(dm_AttachDeviceTable(), 0);
  EXPECT_EQ(memcmp(block, dm_FindDevice("imp", 1)->Settings, sizeof block), 0);

  // A channel of the disabled device's table, written as its driver would.
  void* conf = dm_ConfTable("BI");
  // BI belongs to the disabled IMP_2, so no scanner overwrites what the test writes here.
  void* values = dm_ValueTable("BI");
  ASSERT_TRUE(conf && values);
  // Channels are numbered from 1, so channel 3 is record index 2: offset 2 * DM_CHAN_RECORD_SIZE.
  uint8_t* record = dm_TableData(conf) + DM_CHAN_RECORD_SIZE * 2;
  // Bytes 1 to 216 make each position distinct, so a copy from the wrong offset cannot compare
  // equal.
  for (int i = 0; i < 216; ++i) record[i] = static_cast<uint8_t>(i + 1);
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(values));
  ASSERT_EQ(head->BytesPerChannel, 4);
  uint32_t status = 0x21;
  // Channel 3's status word: it sits after the table header, at 4 bytes per channel times index 2.
  memcpy(dm_TableData(values) + sizeof(ValueTableData) + 4 * 2, &status, 4);
  uint8_t copy[216];
  EXPECT_EQ(ksp::read_server_channel(".", "BI", 3, copy), 1);
  EXPECT_EQ(memcmp(copy, record, 216), 0);
  float value = -1;
  uint32_t got = 0;
  EXPECT_EQ(ksp::read_server_value(".", "BI", 3, &value, &got), 1);
  EXPECT_EQ(got, 0x21u);
  EXPECT_EQ(value, 1.0f);  // a digital channel's state
  // An analogue channel: value after the status words.
  void* ai = dm_ValueTable("AI");
  float v = 42.5f;
  dm_LockTable(ai);
  // Channel 5's value: the header, then 16 status words of 4 bytes (64 bytes), then 4 bytes for
  // each earlier value, 16 more. The lock matters because IMP_1's scanner writes this table at the
  // same time.
  memcpy(dm_TableData(ai) + sizeof(ValueTableData) + 4 * 16 + 4 * 4, &v, 4);
  dm_UnlockTable(ai);
  EXPECT_EQ(ksp::read_server_value(".", "AI", 5, &value, &got), 1);
  EXPECT_TRUE(value == 42.5f || got != 0x20u) << value;  // unless the scanner has published since
}

TEST_F(RequestService, LoggersTakePartInAReconfigure) {
  // With this registry setting, a reconfigure takes the loggers down and brings them back up.
  write_registry("\"ReconfigureLoggers\"=\"ON\"\n");
  start_server(2);
  ASSERT_TRUE(eventually([&] { return running(1); })) << log();
  EXPECT_EQ(ask("QL"), 2);
  // LOGGER1 is disabled beforehand, so the reconfigure should cycle only LOGGER2.
  EXPECT_EQ(ask("DL,LOGGER1,tester"), 1);
  bool asked = false;
  // The callback is the client's chance to consent before loggers are touched; returning true lets
  // the reconfigure go ahead.
  EXPECT_EQ(ksp::control_device(".", "BOILER PODS", 'C', [&] {
              asked = true;
              return true;
            }),
            1);
  EXPECT_TRUE(asked);
  std::string l = log();
  EXPECT_NE(l.find("LOGGER2 disabled by"), std::string::npos) << l;
  EXPECT_NE(l.find("LOGGER2 enabled by"), std::string::npos) << l;
  // LOGGER1 was already disabled, so the reconfigure must not enable it.
  EXPECT_EQ(l.find("LOGGER1 enabled by"), std::string::npos) << l;
  std::string reply;
  EXPECT_EQ(ask("TL,*,2", &reply), 2);
  EXPECT_EQ(reply, "2,LOGGER1,0,0,0,0;LOGGER2,1,0,0,0");
}

TEST_F(RequestService, ServerWithoutLoggersStillReconfigures) {
  write_registry("\"ReconfigureLoggers\"=\"ON\"\n");
  start_server(0);
  ASSERT_TRUE(eventually([&] { return running(1); })) << log();
  // With --loggers 0, QL reports none, and TL returns an empty count however many records are
  // asked for.
  EXPECT_EQ(ask("QL"), 0);
  EXPECT_EQ(ask("TL,*,5"), 0);
  int error = 0;
  EXPECT_EQ(ask("EL,LOGGER1,me", nullptr, &error), -1);
  EXPECT_EQ(error, 1168);
  bool asked = false;
  // The lambda assigns and returns true; since there are no loggers, the client must never call
  // it.
  EXPECT_EQ(ksp::control_device(".", "BOILER PODS", 'C', [&] { return asked = true; }), 1);
  EXPECT_FALSE(asked);
}

TEST_F(RequestService, FileWritesStayInTheConfigurationFolder) {
  start_server();
  std::string outside = path("outside");
  std::filesystem::create_directories(outside);
  write_file(outside + "/victim", "keep");
  // Symbolic links inside the device folder point out of it, one to a folder and one to a file, so
  // the path check must resolve links rather than just compare text.
  std::filesystem::create_symlink(outside, config_ + "/IMP_2/out");
  std::filesystem::create_symlink(outside + "/victim", config_ + "/IMP_2/victim");
  std::filesystem::create_directories(root_ + "/BIN");
  struct Case {
    std::string path;
    bool allowed;
    std::string written;  // the file that must hold the data afterwards
  } cases[] = {
      {"KSP_CURRENT_CONFIG\\IMP_2\\a.bin", true, config_ + "/IMP_2/a.bin"},
      {"IMP_2/b.bin", true, config_ + "/IMP_2/b.bin"},
      {config_ + "/IMP_2/c.bin", true, config_ + "/IMP_2/c.bin"},
      {"KSP_CURRENT_CONFIG/./IMP_2//d.bin", true, config_ + "/IMP_2/d.bin"},
      {"../outside/e.bin", false, ""},
      {"KSP_CURRENT_CONFIG\\..\\outside\\f.bin", false, ""},
      {"IMP_2/../../outside/g.bin", false, ""},
      {outside + "/h.bin", false, ""},
      {"IMP_2/out/i.bin", false, ""},
      {"IMP_2/victim", false, ""},
      {"KSP_BIN/j.bin", false, ""},
      {"IMP_2", false, ""},
      {"KSP_CURRENT_CONFIG", false, ""},
  };
  for (const auto& c : cases) {
    // The arguments are path, data, length and offset. Allowed writes return the 4 bytes written.
    int r = ksp::write_server_file(".", c.path, "DATA", 4, 0);
    if (c.allowed) {
      EXPECT_EQ(r, 4) << c.path;
      EXPECT_EQ(read_file(c.written), "DATA") << c.path;
    } else {
      EXPECT_EQ(r, -1) << c.path;
    }
  }
  // Nothing was followed through the links: the outside file keeps its text, and the outside
  // folder holds only it.
  EXPECT_EQ(read_file(outside + "/victim"), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
  // A "KSP_BIN" prefix names no configuration folder and must not write into BIN.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/BIN"));
  // A write at an offset keeps the rest of the file.
  EXPECT_EQ(ksp::write_server_file(".", "IMP_2/a.bin", "xy", 2, 1), 2);
  EXPECT_EQ(read_file(config_ + "/IMP_2/a.bin"), "DxyA");
}

// A raw connection to the server's socket.
int connect_raw() {
  // The path is copied with its terminating NUL into sun_path.
  std::string p = ksp::local_pipe_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  // A 10 s receive timeout makes exchange_raw report a server that never replies instead of
  // hanging the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string exchange_raw(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would kill the test
  // process. Errors come back as text so that tests can compare them like replies.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "send: " + std::string(strerror(errno));
  char buf[256];
  // A SEQPACKET socket keeps message boundaries, so one recv gets one whole reply; replies over
  // 256 bytes are cut short.
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "recv: " + std::string(strerror(errno)) : std::string(buf, static_cast<size_t>(n));
}

// Files a write creates have the group's mode 0660 whatever kspd's umask,
// so that another operator of the group can save them again.
TEST_F(RequestService, CreatedFilesGetTheGroupModeWhateverTheUmask) {
  // Under 077 a plain create would give 0600. kspd inherits this umask at spawn, and the test's
  // own umask is restored right after.
  mode_t old = umask(077);  // kspd inherits it
  start_server();
  umask(old);
  struct Case {
    std::string path;
    int disposition;  // Windows: 1 create new, 2 create always, 4 open always
  } cases[] = {{"IMP_2/new.bin", 1}, {"IMP_2/always.bin", 2}, {"IMP_2/open.bin", 4}};
  for (const auto& c : cases) {
    // A raw WF request: path, then tab-separated fields (4 is the data length, the disposition is
    // taken from the case), then the data itself.
    std::string wf = "WF," + c.path + "\t4\t0\t0\t1073741824\t0\t1\t" + std::to_string(c.disposition) + "\t128\tDATA";
    char reply[24];
    size_t size = sizeof reply;
    EXPECT_EQ(ksp::send_server_request(".", wf.data(), wf.size(), reply, &size), 4) << c.path;
    struct stat st;
    ASSERT_EQ(stat((config_ + "/" + c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << c.path;
  }
  // An existing file keeps the mode it has.
  write_file(config_ + "/IMP_2/kept.bin", "x");
  // 0640 differs from the 0660 given to new files, so the check below tells "kept" from "reset".
  chmod((config_ + "/IMP_2/kept.bin").c_str(), 0640);
  EXPECT_EQ(ksp::write_server_file(".", "IMP_2/kept.bin", "DATA", 4, 0), 4);
  struct stat st;
  ASSERT_EQ(stat((config_ + "/IMP_2/kept.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RequestService, OverLongRequestIsRefusedAndTheConnectionStays) {
  start_server();
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // 40000 data bytes on top of the header, far more than the 256-byte reply buffer and more than
  // the server takes in one request.
  std::string huge = "WF,IMP_2/huge\t40000\t0\t0\t1073741824\t0\t1\t4\t128\t" + std::string(40000, 'z');
  EXPECT_EQ(exchange_raw(fd, huge), "-1,87");
  // The "RS" request sent with its terminating NUL, as the client sends it, on the same socket: an
  // answer of "1" shows the refusal left the connection open.
  EXPECT_EQ(exchange_raw(fd, std::string("RS\0", 3)), "1");
  // An empty message gets the usual error reply; the connection stays.
  EXPECT_EQ(exchange_raw(fd, ""), "-1,87");
  EXPECT_EQ(exchange_raw(fd, std::string("RS\0", 3)), "1");
  close(fd);
  EXPECT_FALSE(std::filesystem::exists(config_ + "/IMP_2/huge"));
  struct stat st;
  ASSERT_EQ(stat(ksp::local_pipe_path().c_str(), &st), 0);
  // The socket file itself carries the group mode, so only the owner and group reach it by path.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Enabled again while its scanner is still stopping: the device runs
// again once the old scanner has ended, under a new process.
TEST_F(RequestService, EnableWhileStoppingStartsTheScannerAgain) {
  start_server();
  int old = 0;
  // Captures the scanner's pid once it runs, to tell the restarted scanner from the old one.
  ASSERT_TRUE(eventually([&] { return running(1) && (old = dm_FindDevice("imp", 1)->ProcessId) > 0; })) << log();
  EXPECT_EQ(ask("DE,BOILER PODS"), 1);
  // The enable arrives right after the disable, while the old scanner is still stopping.
  EXPECT_EQ(ask("EE,BOILER PODS"), 1);
  EXPECT_EQ(auto_enable("IMP_1"), 1);
  int now = 0;
  ASSERT_TRUE(eventually([&] {
    now = running(1) ? dm_FindDevice("imp", 1)->ProcessId : 0;
    return now > 0 && now != old;
  }, 15000)) << log();
  // Signal 0 only checks that the process exists; failure shows the old scanner has ended.
  EXPECT_NE(kill(old, 0), 0);
}

TEST_F(RequestService, ASecondServerLeavesTheFirstOnesSocketAlone) {
  start_server();
  // Its own tables (another instance) and root (one root, one server), the
  // same run folder.
  const std::string run = dm_GetFolder("KSP_RUN");
  const std::string registry = getenv("KSP_REGISTRY");
  const std::string root2 = path("root2");
  std::filesystem::create_directories(root2 + "/CURRENT_CONFIG");
  write_file(root2 + "/CURRENT_CONFIG/DEVCAP.TXT", "");
  write_file(path("registry2.reg"),
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"" + root2 + "\"\n");
  std::string instance = getenv("KSP_INSTANCE");
  // The environment is changed only around the spawn and restored right after, so this process's
  // own table calls keep using the first instance.
  setenv("KSP_INSTANCE", (instance + "b").c_str(), 1);
  setenv("KSP_REGISTRY", path("registry2.reg").c_str(), 1);
  setenv("KSP_RUN", run.c_str(), 1);
  pid_t second = ksptest::spawn(kBin + "/kspd", {"--loggers", "0"}, path("second.log"));
  setenv("KSP_INSTANCE", instance.c_str(), 1);
  setenv("KSP_REGISTRY", registry.c_str(), 1);
  unsetenv("KSP_RUN");
  // The second server must log that it gives up on the local socket instead of taking it.
  ASSERT_TRUE(eventually([&] { return read_file(path("second.log")).find("no requests on the local socket") != std::string::npos; }))
      << read_file(path("second.log"));
  kill(second, SIGTERM);
  ksptest::wait_exit(second, 15000);
  // Closing the cached connection forces a fresh connect, so the answer shows the socket path
  // still leads to the first server.
  ksp::close_server_connection(".");
  EXPECT_EQ(ksp::query_device_status(".", "imp,1", nullptr), 1);  // the first still answers
}

TEST_F(RequestService, PeerOfAnotherUserAndGroupIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start_server();
  // Let anybody reach the socket file, so that only the peer check decides.
  std::string p = ksp::local_pipe_path();
  // Opens every parent folder up to /tmp or / and the socket file to everyone, so file permissions
  // cannot be what refuses the child.
  for (std::string f = std::filesystem::path(p).parent_path(); f.size() > 1 && f != "/tmp";
       f = std::filesystem::path(f).parent_path().string())
    chmod(f.c_str(), 0777);
  chmod(p.c_str(), 0666);
  pid_t child = fork();
  if (child == 0) {
    // Supplementary groups and the gid go before the uid, since after setuid the process can no
    // longer change them. Exit 3 and 4 mark setup failures, 1 an answered request, and 0 a
    // refusal.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = connect_raw();
    if (fd < 0) _exit(4);
    std::string reply = exchange_raw(fd, std::string("RS\0", 3));
    _exit(reply == "1" ? 1 : 0);  // answered: the check failed
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Only exit 0 passes: the child connected but got no answer.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("refused: not the server's user"), std::string::npos) << log();
  // Refusing one peer leaves the server answering others.
  EXPECT_EQ(ksp::server_running("."), 1);
}

TEST_F(RequestService, KspctlDrivesTheServer) {
  start_server();
  auto kspctl = [&](const std::string& args, int* status) {
    std::string out = path("kspctl.out");
    *status = system((kBin + "/kspctl " + args + " > " + out + " 2>&1").c_str());
    return read_file(out);
  };
  int status = 0;
  std::string out = kspctl("request TE,imp,2", &status);
  EXPECT_EQ(status, 0);
  // kspctl prints the result on one line and the raw reply on the next.
  EXPECT_EQ(out, "result 1\n0,1,0,,\n");
  out = kspctl("--server localhost enable IMP_2", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("TURBINE PODS: enable done"), std::string::npos) << out;
  // kspctl has ended and its connection with it: the scanner it had
  // started runs on, loaded, and is never ended.
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(2) && (pid = dm_FindDevice("imp", 2)->ProcessId) > 0; })) << log();
  out = kspctl("request TE,imp,2", &status);
  // rfind with position 0 is a starts-with test: the first reply field now reads 1.
  EXPECT_EQ(out.rfind("result 1\n1,1,", 0), 0u) << out;  // enabled
  EXPECT_TRUE(running(2));
  EXPECT_EQ(kill(pid, 0), 0);
  // No "ended" line for the scanner's pid: kspctl's exit did not take the scanner with it.
  EXPECT_EQ(log().find("pid " + std::to_string(pid) + " ended"), std::string::npos) << log();
  // The quotes keep the shell from touching imp,2.
  out = kspctl("enable 'imp,2'", &status);
  EXPECT_NE(out.find("already enabled"), std::string::npos) << out;
  out = kspctl("--server . devices", &status);
  EXPECT_NE(out.find("imp,2,TURBINE PODS,IMP_2,BA:4,BI:8"), std::string::npos) << out;
  out = kspctl("request XX", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Unknown Server Request!"), std::string::npos) << out;
  // An unknown host name must give the connect failure message.
  out = kspctl("--server plant7 request RS", &status);
  EXPECT_NE(out.find("Could Not Connect to Server Machine!"), std::string::npos) << out;
  out = kspctl("make-certs " + path("tls") + " --host scada1.plant", &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "client.pem", "client.key"})
    EXPECT_TRUE(std::filesystem::exists(path("tls") + "/" + f)) << f;
  // The server's private key must not be readable by others.
  EXPECT_EQ(std::filesystem::status(path("tls") + "/server.key").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

}  // namespace

namespace {

// A sandbox with no kspd; tests build tables themselves and call the service directly.
class LoggerTable : public ksptest::Sandbox {};

// The server counts more loggers than its loggers table holds (a table
// made by another server of the instance): requests about the loggers
// beyond the table are refused instead of reaching past it.
TEST_F(LoggerTable, LoggersBeyondTheTableAreRefused) {
  // A table of one logger while the context below claims three.
  ASSERT_NE(ksp::create_logger_table(1), nullptr);
  kspd::ServiceContext context;
  context.loggers = 3;
  kspd::RequestService service(context);
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"TL,*,1", "1,LOGGER1,0,0,0,0"}, {"TL,*,3", "-1,1168"},      {"EL,LOGGER1,op", "1"},
      {"TL,*,1", "1,LOGGER1,1,0,0,0"}, {"EL,LOGGER2,op", "-1,1168"}, {"DL,LOGGER3,op", "-1,1168"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service.handle(c.request.c_str(), c.request.size() + 1), c.reply) << c.request;
}

// A value table whose channel count its size cannot carry (a table being
// made, or one another process of the group wrote into): a value request
// past what the table holds is refused instead of reading past it.
TEST_F(LoggerTable, ValueRequestsStayInsideTheValueTable) {
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  ASSERT_NE(ksp::create_processor_table({}), nullptr);
  // One AI channel table set, created for this test only.
  ASSERT_EQ(ksp::create_channel_tables({"AI", 2, 8}), 0);
  kspd::ServiceContext context;
  kspd::RequestService service(context);
  const std::string inside = "RV,AI,2";
  // Before the table is spoiled, a request inside it succeeds (its reply doesn't start with "-1").
  EXPECT_EQ(service.handle(inside.c_str(), inside.size() + 1).rfind("-1", 0), std::string::npos);
  const uint16_t count = 60000;
  // Overwrites the two bytes at offset 4, which this test takes as the value table's channel
  // count, with 60000, far more than the table's size holds.
  memcpy(dm_TableData(dm_ValueTable("AI")) + 4, &count, 2);
  for (const std::string request : {"RV,AI,2", "RV,AI,50000", "CV,AI,50000"})
    EXPECT_EQ(service.handle(request.c_str(), request.size() + 1), "-1,1168") << request;
  // Runs only if no ASSERT above failed; the EXPECTs don't stop the test.
  ksp::remove_created_tables();
}

}  // namespace
