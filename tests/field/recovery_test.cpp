// Faults end to end: impsim, kspd and the scanner it starts, on each
// interface. Every test checks that nothing the scanner publishes is
// garbage while the fault lasts, that the failure is reported, and that
// readings come back once the fault clears.
#include <gtest/gtest.h>

#include <regex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "dm/platform.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "field_world.h"
#include "imp/module_type.h"
#include "process.h"

namespace {

using fieldtest::DeviceSpec;
using fieldtest::TableLook;

constexpr const char* kDevcap = "IMP,1,Field pods,AI:60,,,,,ST:30\n";
constexpr int kNoisy = 21;  // address 2 channel 2: a value that changes every pass
// Passes from a silent module's return to its readings: the pass that asks
// for its status, the one that finds the answer and programs it, the one
// that reads it, and the passes the return and the look at the table can
// fall between.
constexpr int kPassesToReturn = 6;

// Address 1: a 35951A with 2.5 V on channel 1 and -1.25 V on channel 2;
// address 2: a 35951A with 7 V on channel 1 and noise on channel 2. Both
// on S-Net 0.
class Recovery : public fieldtest::FieldWorld {
 protected:
  // The simulator and the device folder, without the server.
  void prepare(int interface, int period_ms) {
    start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5,"2":-1.25}},
                                       {"address":2,"type":"35951A","channels":{"1":7.0,"2":{"signal":"noise","value":1,"amplitude":1}}}])"));
    write_device(plant_device(interface, period_ms));
    expected_ = {{0, 2.5f}, {1, -1.25f}, {20, 7.0f}};
  }
  // The device folder of the plant on an interface.
  DeviceSpec plant_device(int interface, int period_ms) {
    DeviceSpec d("IMP_1", 60);
    d.settings = settings_for(interface, 0, period_ms);
    d.module(1, IMP_CODE_35951A);
    d.module(2, IMP_CODE_35951A);
    d.volts(1, 1);
    d.volts(1, 2);
    d.volts(2, 1);
    d.volts(2, 2);
    return d;
  }
  // Whether the process holds a pseudo-terminal open (the USB interface's
  // serial line in the simulator).
  static bool holds_pty(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind("/dev/pts/", 0) == 0) return true;
    }
    return false;
  }
  void start(int interface, int period_ms = 200) {
    prepare(interface, period_ms);
    start_server(kDevcap);
    // What clients see is checked from the time the scanner runs.
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
    ASSERT_TRUE(watch("AI", all_valid)) << server_log();
  }
  // How often an address received a command, by the simulator's log.
  int received(int address, const std::string& command) {
    int n = 0;
    for (const auto& l : log_lines()) n += l == "0 " + std::to_string(address) + " " + command;
    return n;
  }
  int triggers(int address) { return received(address, "TR"); }
  static bool all_valid(const TableLook& l) { return l.valid(0) && l.valid(1) && l.valid(20); }
  // The driver error text of the device, "" while there is none.
  std::string error_text() {
    const std::string errors = kspctl("errors");
    const std::string head = "FIELD PODS (kind 2): ";
    const size_t at = errors.find(head);
    if (at == std::string::npos) return "";
    return errors.substr(at + head.size(), errors.find('\n', at) - at - head.size());
  }
  // Whether the error-code page explains a driver error text: its words as
  // a row of the text table, its code (the number's low 12 bits, as shown)
  // named or inside a range of the code table.
  static bool documented(const std::string& text) {
    static const std::string page = ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/docs/error-codes.md");
    const size_t dash = text.rfind(" -");
    if (dash == std::string::npos) return page.find("| `" + text + "`") != std::string::npos;
    const std::string words = text.substr(0, dash), code = text.substr(dash + 2);
    if (page.find("`" + words + " -nnnn`") == std::string::npos) return false;
    const int shown = atoi(code.c_str());
    char exact[16];
    snprintf(exact, sizeof exact, "`-%04d`", shown);
    if (page.find(exact) != std::string::npos) return true;
    static const std::regex range("`-([0-9]{4})` – `-([0-9]{4})`");
    for (std::sregex_iterator m(page.begin(), page.end(), range), end; m != end; ++m)
      if (shown >= std::stoi((*m)[1].str()) && shown <= std::stoi((*m)[2].str())) return true;
    return false;
  }
};

class EachInterface : public Recovery, public ::testing::WithParamInterface<int> {};

TEST_P(EachInterface, SilentModuleIsReportedAndRecovers) {
  start(GetParam());
  control("fault 0 2 absent");
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return !l.valid(20); })) << server_log();
  // The device goes on with IMP 1 and leaves IMP 2 out. While its channels
  // stay invalid, the device's error text names it, also once the scan
  // failure that found it is over and passes go on.
  ASSERT_TRUE(ksptest::eventually([&] { return error_text() == "IMP 2 NOT ANSWERING"; }, 60000))
      << kspctl("errors") << server_log();
  control("log clear");
  ASSERT_TRUE(ksptest::eventually([&] {
    int passes = 0;
    for (const auto& l : log_lines()) passes += l.size() > 3 && l.compare(l.size() - 3, 3, " TR") == 0;
    return passes >= 3;
  }, 30000)) << server_log();
  EXPECT_EQ(error_text(), "IMP 2 NOT ANSWERING");
  EXPECT_NE(kspctl("devices").find("IMP 2 NOT ANSWERING"), std::string::npos) << kspctl("devices");
  // The driver status row of IMP 2 (channels 21..30 of ST) counts receive
  // time-outs and shows the module not running.
  EXPECT_TRUE(ksptest::eventually([&] {
    const TableLook st = look("ST");
    return st.values.size() == 30 && st.values[24] > 0 && !(st.status[20] & 1u);
  })) << kspctl("table ST");
  // Back on the S-Net, the module answers the status question of a pass
  // and is programmed by itself: read again within a few passes, while
  // IMP 1 goes on without being programmed again; the text clears.
  control("log clear");
  control("fault 0 2 present");
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << server_log();
  EXPECT_LE(triggers(1), kPassesToReturn);
  EXPECT_EQ(received(2, "AR"), 1);
  EXPECT_EQ(received(1, "RE"), 0);
  EXPECT_TRUE(ksptest::eventually([&] { return error_text().empty(); }, 30000)) << kspctl("errors");
  // With every module answering, the passes ask nobody for a status.
  control("log clear");
  ASSERT_TRUE(ksptest::eventually([&] { return triggers(1) >= 3 && triggers(2) >= 3; }, 30000)) << server_log();
  EXPECT_EQ(received(1, "ST") + received(2, "ST"), 0);
  EXPECT_EQ(garbage_, 0);
}

// Every module silent, the device reports NO IMP ANSWERS and tries again;
// the interface answers all along, so the modules that come back are
// programmed over the path that stayed open, without the interface's
// power-up of an opening.
TEST_P(EachInterface, ModulesBackAfterNoImpAnswersAreProgrammedOverTheOpenPath) {
  start(GetParam());
  control("fault 0 1 absent");
  control("fault 0 2 absent");
  ASSERT_TRUE(ksptest::eventually([&] { return error_text() == "NO IMP ANSWERS"; }, 60000))
      << kspctl("errors") << server_log();
  control("log clear");
  control("frames clear");
  control("fault 0 1 present");
  control("fault 0 2 present");
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << server_log();
  // The opening of each interface: USB "I_IP", the card's init, Ethernet "I_SP".
  std::string openings;
  for (const std::string& l : log_lines())
    if (l.find("I_IP") != std::string::npos || l.find("card init") != std::string::npos) openings += l + "\n";
  for (const std::string& f : frames())
    if (f.find("I_SP") != std::string::npos) openings += f + "\n";
  EXPECT_EQ(openings, "");
  EXPECT_EQ(garbage_, 0);
}

TEST_P(EachInterface, RefusedCommandReprogramsTheModuleAndReadingGoesOn) {
  start(GetParam());
  control("log clear");
  control("fault 0 1 s63");
  // The module is programmed again ("RE" ... "AR") and read on.
  ASSERT_TRUE(ksptest::eventually([&] {
    for (const auto& l : log_lines())
      if (l == "0 1 AR") return true;
    return false;
  }, 30000));
  ASSERT_TRUE(watch("AI", all_valid)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

// The interface's far end dies (the simulator is killed) and comes back:
// the device reports it with a text and code the error-code page explains, and
// reads again without a restart of the scanner.
TEST_P(EachInterface, PeerThatDiesAndComesBackIsReadAgain) {
  start(GetParam());
  const pid_t pid = scanner(0);
  const std::string plant = ksptest::read_file(path("plant.json"));
  kill(sim_pid_, SIGKILL);
  ksptest::wait_exit(sim_pid_, 10000);
  sim_pid_ = -1;
  std::set<std::string> texts;
  auto note = [&] {
    const std::string t = error_text();
    if (!t.empty()) texts.insert(t);
    return !t.empty();
  };
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return !l.valid(0); })) << server_log();
  EXPECT_TRUE(ksptest::eventually(note, 30000)) << server_log();
  const uint64_t back = dm_GetTickCount64();
  start_sim(plant);
  ASSERT_TRUE(watch("AI", [&](const TableLook& l) {
    note();
    return all_valid(l);
  }, 60000)) << server_log();
  std::string seen;
  for (const std::string& t : texts) seen += " \"" + t + "\"";
  printf("peer back: reading again after %llu ms; texts shown:%s\n",
         static_cast<unsigned long long>(dm_GetTickCount64() - back), seen.c_str());
  ASSERT_TRUE(fresh("AI", kNoisy, 3)) << server_log();
  EXPECT_EQ(scanner(0), pid) << "the scanner recovered by itself";
  for (const std::string& t : texts) EXPECT_TRUE(documented(t)) << "not in docs/error-codes.md: " << t;
  EXPECT_EQ(garbage_, 0);
}

// A module that comes back on the line just after its status question
// never answers that question (here: the answer is lost). It is asked
// again while its answer is awaited, and programmed with the others before
// the first pass.
TEST_P(EachInterface, ModuleWhoseStatusAnswerIsLostIsAskedAgainAtProgramming) {
  prepare(GetParam(), 200);
  ASSERT_EQ(control("fault 0 1 noreply 1"), "OK\n");
  start_server(kDevcap);
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << server_log();
  const std::vector<std::string> lines = log_lines();
  auto first = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_GE(received(1, "ST"), 2);
  EXPECT_LT(first("0 1 AR"), first("0 2 TR"));
  EXPECT_EQ(received(1, "AR"), 1);
  EXPECT_EQ(garbage_, 0);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, EachInterface, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(info.param == 0   ? "Usb"
                                                                   : info.param == 1 ? "Card"
                                                                                     : "Ethernet"); });

TEST_F(Recovery, CorruptedAndStrayBytesOnTheUsbLine) {
  start(0);
  for (const char* fault : {"badsum", "stray 7", "partial", "extraline"}) {
    control("log clear");
    control(std::string("fault 0 1 ") + fault);
    // Two triggers later the fault has been met; then every channel reads again.
    ASSERT_TRUE(ksptest::eventually([&] { return triggers(1) >= 2; }, 30000)) << fault;
    ASSERT_TRUE(watch("AI", all_valid)) << fault << "\n" << server_log();
  }
  EXPECT_EQ(garbage_, 0);
}

TEST_F(Recovery, FailedFirstPassAfterProgrammingIsReportedAndTheDeviceInitialisedAgain) {
  prepare(1, 200);
  // The results of the first trigger after programming never come.
  ASSERT_EQ(control("fault 0 1 afterprogram noreply 1"), "OK\n");
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return kspctl("errors").find("CAN'T SCAN DEVICE -") != std::string::npos; },
                                  30000))
      << server_log() << kspctl("errors");
  // The attempt is repeated: the modules are programmed again, and the
  // first pass that succeeds publishes every reading and clears the error.
  ASSERT_TRUE(watch("AI", all_valid)) << server_log();
  EXPECT_EQ(received(1, "AR"), 2);
  EXPECT_TRUE(ksptest::eventually([&] { return kspctl("errors").find("CAN'T SCAN") == std::string::npos; }))
      << kspctl("errors");
  EXPECT_EQ(garbage_, 0);
}

TEST_F(Recovery, EthernetDroppedMidFrame) {
  start(2);
  control("fault 0 0 drop 1");
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return !l.valid(0); })) << server_log();
  ASSERT_TRUE(watch("AI", all_valid)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

TEST_F(Recovery, UsbPortVanishesAndComesBack) {
  start(0);
  ASSERT_EQ(control("usb 0 unplug"), "OK\n");
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return !l.valid(0) && l.driver_status != 0; })) << server_log();
  ASSERT_EQ(control("usb 0 plug"), "OK\n");
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

// A reconfigure uses the interface the configuration names now: a port
// that does not exist fails the device (nothing stays valid over the old
// interface), and the fixed configuration, reconfigured while the device
// cannot be initialised, brings it up on the new interface.
TEST_F(Recovery, ReconfigureOpensTheInterfaceNowConfigured) {
  start(1);
  const pid_t pid = scanner(0);
  ASSERT_FALSE(holds_pty(pid));
  DeviceSpec wrong = plant_device(0, 200);
  snprintf(wrong.settings.PortName, sizeof wrong.settings.PortName, "COM9");  // no such port
  write_device(wrong);
  std::string said = kspctl("reconfigure IMP_1");
  ASSERT_TRUE(ksptest::eventually([&] { return error_text().find("-0002") != std::string::npos; }, 30000))
      << said << kspctl("errors") << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return !l.valid(0); })) << server_log();
  // Running and loaded, but not initialised: what scripts wait for stays off.
  std::string devices = kspctl("devices");
  EXPECT_NE(devices.find(" yes  yes  no "), std::string::npos) << devices;
  write_device(plant_device(0, 200));
  said = kspctl("reconfigure IMP_1");
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << said << server_log();
  EXPECT_TRUE(ksptest::eventually([&] { return error_text().empty(); }, 30000)) << kspctl("errors");
  EXPECT_TRUE(holds_pty(pid)) << "not reading over the USB interface";
  devices = kspctl("devices");
  EXPECT_NE(devices.find(" yes  yes  yes "), std::string::npos) << devices;
  EXPECT_EQ(scanner(0), pid) << "the scanner itself switched";
  EXPECT_EQ(garbage_, 0);
}

TEST_F(Recovery, ConfigurationFolderEmptiedDuringAReconfigure) {
  start(1);
  // The files leave the folder (the scanner works inside it, so moving the
  // folder itself would not be noticed; permissions do not stop root).
  namespace fs = std::filesystem;
  const fs::path folder = config_ + "/IMP_1", away = config_ + "/away";
  fs::create_directories(away);
  auto move_all = [](const fs::path& from, const fs::path& to) {
    for (const auto& e : fs::directory_iterator(from)) fs::rename(e.path(), to / e.path().filename());
  };
  move_all(folder, away);
  kspctl("signal IMP_1 reconfigure");
  // The scanner reports that it cannot read its configuration, and ends.
  ASSERT_TRUE(ksptest::eventually([&] { return kspctl("errors").find("CAN'T READ CONFIGURATION") != std::string::npos; },
                                  30000))
      << server_log() << kspctl("errors");
  move_all(away, folder);
  ASSERT_TRUE(watch("AI", all_valid, 60000)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

// Every state in which the device publishes nothing valid has a driver
// error text that says why.
class Silent : public Recovery {};

TEST_F(Silent, EthernetPeerThatNeverAnswersIsReported) {
  // A peer that takes the connection (the kernel accepts it) and says nothing.
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1234);
  inet_pton(AF_INET, own_address().c_str(), &a.sin_addr);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(peer, 16), 0);
  DeviceSpec d("IMP_1", 60);
  d.settings = settings_for(2, 0, 200);
  d.module(1, IMP_CODE_35951A);
  d.volts(1, 1);
  write_device(d);
  start_server(kDevcap);
  std::string text;
  EXPECT_TRUE(ksptest::eventually([&] { return (text = error_text()) == "NO IMP ANSWERS"; }, 30000))
      << text << "\n" << server_log();
  EXPECT_FALSE(look("AI").valid(0));
  close(peer);
}

TEST_F(Silent, ModuleWordsOfNoKnownModuleAreReported) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A","channels":{"1":2.5}}])"));
  DeviceSpec d("IMP_1", 60);
  d.settings = settings_for(1, 0, 200);
  d.settings.ModuleWord[0] = 0x3Eu << IMP_MODULE_CODE_SHIFT;  // no module has this code
  d.volts(1, 1);
  write_device(d);
  start_server(kDevcap);
  std::string text;
  EXPECT_TRUE(ksptest::eventually(
      [&] { return (text = error_text()) == "NO IMP OF THE CONFIGURED TYPE ANSWERS"; }, 30000))
      << text << "\n" << server_log();
  EXPECT_FALSE(look("AI").valid(0));
}

TEST_F(Recovery, ServerRestartedUnderARunningScanner) {
  start(1);
  const pid_t first = scanner(0);
  ASSERT_GT(first, 0);
  // The killed server's value table, as its scanner last published it.
  size_t length = 0;
  void* old_table = dm_ShmOpen("dm_AI", &length);
  ASSERT_NE(old_table, nullptr);
  stop_server(SIGKILL);
  // The scanner of a dead server stops in order: its table no longer
  // shows the frozen values as valid.
  EXPECT_TRUE(ksptest::eventually([&] { return kill(first, 0) != 0; }, 20000)) << server_log();
  const auto* status = reinterpret_cast<const uint32_t*>(dm_TableData(old_table) + sizeof(ValueTableData));
  EXPECT_TRUE(status[0] & (1u << 5)) << "stale value still valid";
  munmap(old_table, length);
  // The next server takes over the device with a scanner of its own, which
  // goes on publishing fresh values pass after pass.
  start_server(kDevcap);
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0 && scanner(0) != first; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", all_valid)) << server_log();
  ASSERT_TRUE(fresh("AI", kNoisy, 8)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

}  // namespace
