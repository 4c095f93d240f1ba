// The lifecycle matrix: on the example plant (impsim, kspd, its scanner, a
// real broker and the bridge), one process at a time is killed, restarted
// in order, or restarted with the run folder made again, on the card and,
// where the scanner is concerned, on USB and Ethernet too. After each, every
// observer is back to live data within its bound:
// - the scanner publishes new passes, as a table reader that outlives the
//   server sees them (the channel monitor's way: dm_RefreshTables, then the
//   value table by its prefix);
// - the bridge publishes a new valid AI1 reading; where its broker
//   connection was renewed, its presence says again that it takes write
//   requests; it writes a request from the broker to the valve's output;
//   its metrics endpoint, where a scraper found it before, shows the device
//   running;
// - kspctl reads AI1 as valid, and a `kspctl watch` started before shows
//   it valid and changing again (or, where the server removed its tables,
//   ended saying so, and one started again shows it);
// - the configuration program's status poller shows the device running,
//   and while the server is away it says so;
// - the plant page's server (ksp_web) serves a new valid AI1 reading.
// And nothing is lost: the valve's output written before the event is the
// module's output after it (kept in SAVED_VALUES across a server or scanner
// restart, written again to a simulator started afresh); every alarm
// journalled while the bridge or the broker was down arrives after it is
// back; an alarm raised while the server restarts is journalled once.
//
// Rows that share a process share a plant: each row starts from a plant
// that is live again, and a failure names the row (process, event,
// interface) and the observer.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_world.h"
#include "dm/config.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "imp/device_settings.h"
#include "process.h"
#include "server_link.h"
#include "status_poller.h"

namespace bridgetest {
namespace {

// Back to live data within this: the scanner's first restart after 1 s
// (kspd's back-off), its device initialisation, the bridge's one-second look
// while the server is away, its broker reconnection after at most 2 s (the
// test's --reconnect-max), with room for a loaded machine.
constexpr int kBackMs = 60000;
// The configuration program's poller, paced by the kspnets.ini the test
// writes: it asks every kUpdateRateMs while the server answers and every
// kRecoveryRateMs after a request failed.
constexpr int kUpdateRateMs = 500;
constexpr int kRecoveryRateMs = 2000;
// It shows the device running again once the server does (kBackMs), after
// at most one recovery pause and one request.
constexpr int kStatusBackMs = kBackMs + kRecoveryRateMs + kUpdateRateMs;
// It says the server is away after its next request fails: one update
// pause, with room for a loaded machine.
constexpr int kStatusAwayMs = 30000;
// An alarm journalled while the bridge or broker was down is published once
// the bridge is connected again: its reconnection after at most 2 s, then the
// journal from its kept position, with room for a loaded machine.
constexpr int kAlarmBackMs = 40000;
// The square wave on AI42 (period 10 s) raises and clears an alarm every
// 5 s: a journal line comes within this while the bridge or broker is down.
constexpr int kJournalGrowsMs = 30000;
// A write reaches the module with the scanner's next pass (the example's
// fast scan, 1 s) and SAVED_VALUES after the save rate this test sets; the
// bound leaves room for a loaded machine.
constexpr uint32_t kSaveRateMs = 200;
constexpr int kWrittenMs = 30000;

// The valve's output (module 5, channel 1) and the quiet room temperature
// (module 3, channel 1; limits 21 .. 22 C) the alarm check drives.
constexpr int kValve = 81;
const char* const kRoomAlarm = "event=raise\tchannel=AI41\t";
const char* const kRoomClear = "event=clear\tchannel=AI41\t";
const char* const kRoomHot = R"({"signal":"thermocouple","value":30})";
const char* const kRoomAsPlanted = R"({"signal":"thermocouple","value":21.5})";

enum class Process { kServer, kScanner, kSimulator, kBridge, kBroker, kWeb };
enum class How { kKill, kRestart, kRunFolderMadeAgain };
enum class Interface { kCard, kUsb, kEthernet };

const char* name_of(Process p) {
  switch (p) {
    case Process::kServer: return "kspd";
    case Process::kScanner: return "scanner";
    case Process::kSimulator: return "impsim";
    case Process::kBridge: return "ksp_bridge";
    case Process::kBroker: return "broker";
    case Process::kWeb: return "ksp_web";
  }
  return "?";
}
const char* name_of(How h) {
  switch (h) {
    case How::kKill: return "kill -9";
    case How::kRestart: return "orderly restart";
    case How::kRunFolderMadeAgain: return "restart with the run folder made again";
  }
  return "?";
}
const char* name_of(Interface i) {
  switch (i) {
    case Interface::kCard: return "card";
    case Interface::kUsb: return "USB";
    case Interface::kEthernet: return "Ethernet";
  }
  return "?";
}

struct Row {
  Process process;
  How how;
  bool every_interface;  // the scanner is concerned: on USB and Ethernet too
};

const Row kRows[] = {
    {Process::kServer, How::kKill, false},
    {Process::kServer, How::kRestart, false},
    {Process::kServer, How::kRunFolderMadeAgain, false},
    {Process::kScanner, How::kKill, true},
    {Process::kScanner, How::kRestart, true},
    {Process::kSimulator, How::kKill, true},
    {Process::kSimulator, How::kRestart, true},
    {Process::kBridge, How::kKill, false},
    {Process::kBridge, How::kRestart, false},
    {Process::kBroker, How::kKill, false},
    {Process::kBroker, How::kRestart, false},
    {Process::kWeb, How::kKill, false},
    {Process::kWeb, How::kRestart, false},
};

// One plant: the rows of one process on one interface.
struct Plant {
  Interface interface;
  Process process;
  std::vector<Row> rows;
};

std::vector<Plant> plants() {
  std::vector<Plant> out;
  for (Interface i : {Interface::kCard, Interface::kUsb, Interface::kEthernet})
    for (Process p : {Process::kServer, Process::kScanner, Process::kSimulator, Process::kBridge, Process::kBroker,
                      Process::kWeb}) {
      Plant plant{i, p, {}};
      for (const Row& r : kRows)
        if (r.process == p && (i == Interface::kCard || r.every_interface)) plant.rows.push_back(r);
      if (!plant.rows.empty()) out.push_back(plant);
    }
  return out;
}

std::string plant_name(const Plant& p) {
  std::string out = p.interface == Interface::kCard  ? "Card_"
                    : p.interface == Interface::kUsb ? "Usb_"
                                                     : "Ethernet_";
  switch (p.process) {
    case Process::kServer: return out + "Server";
    case Process::kScanner: return out + "Scanner";
    case Process::kSimulator: return out + "Simulator";
    case Process::kBridge: return out + "Bridge";
    case Process::kBroker: return out + "Broker";
    case Process::kWeb: return out + "PlantPage";
  }
  return out;
}

void PrintTo(const Plant& p, std::ostream* os) { *os << plant_name(p); }

// A process that is not there, or a zombie nobody reaped.
bool gone(pid_t pid) {
  const std::string stat = ksptest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

class Lifecycle : public BridgeWorld, public ::testing::WithParamInterface<Plant> {
 protected:
  Lifecycle() {
    switch (GetParam().interface) {
      case Interface::kCard: interface_ = "card"; break;
      case Interface::kUsb: interface_ = "COM1"; break;  // the example plant's USB port
      case Interface::kEthernet: interface_ = own_address(); break;
    }
  }

  void before_broker() override {
    // The broker keeps its sessions on disk every second: a subscriber's
    // kept session outlives the broker's kill -9.
    broker_conf_ += "autosave_interval 1\n";
  }

  // Output saving on, as an operator turns it on for a plant with outputs.
  void before_server() override {
    const std::string folder = config_ + "/IMP_1";
    ImpDeviceSettings s{};
    uint8_t enabled = 1, save = 0, by_tag = 0;
    uint32_t rate = 0;
    ASSERT_EQ(dm_ReadConfig(folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, &enabled, &save, &by_tag, &rate), 0);
    save = 1;
    rate = kSaveRateMs;
    ASSERT_EQ(dm_WriteConfig(nullptr, folder.c_str(), &s, sizeof s, nullptr, 0, nullptr, &enabled, &save, &by_tag, &rate),
              0);
  }

  void TearDown() override {
    poller_.reset();  // its thread asks the server: ended before the server
    if (watch_ > 0) {
      kill(watch_, SIGTERM);
      ksptest::wait_exit(watch_, 10000);
    }
    if (web_ > 0) {
      kill(web_, SIGTERM);
      ksptest::wait_exit(web_, 10000);
    }
    BridgeWorld::TearDown();
  }

  // The plant page's server on a port of its own, once it listens.
  void start_web() {
    const size_t logged = ksptest::read_file(path("web.log")).size();
    web_ = ksptest::spawn(bin_dir() + "/ksp_web", {"--port", "0"}, path("web.log"));
    ASSERT_GT(web_, 0);
    const std::string marker = "the plant page on http://127.0.0.1:";
    ASSERT_TRUE(ksptest::eventually([&] {
      const std::string log = ksptest::read_file(path("web.log"));
      const size_t at = log.find(marker, logged);
      if (at != std::string::npos) web_port_ = atoi(log.c_str() + at + marker.size());
      return at != std::string::npos && web_port_ > 0;
    })) << ksptest::read_file(path("web.log"));
  }
  // The time (Unix ms) of AI1's reading in the page's snapshot while it is
  // valid and the page sees the server; 0 otherwise.
  int64_t web_reading() {
    const std::string out = path("web.json");
    unlink(out.c_str());
    const pid_t p = ksptest::spawn(
        "/usr/bin/curl",
        {"-sS", "--max-time", "10", "-o", out, "http://127.0.0.1:" + std::to_string(web_port_) + "/api/snapshot"},
        path("curl-web.log"));
    const int status = ksptest::wait_exit(p, 20000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    const nlohmann::json j = nlohmann::json::parse(ksptest::read_file(out), nullptr, false);
    if (!j.is_object() || j.value("server", false) != true || !j.contains("channels")) return 0;
    for (const auto& c : j["channels"])
      if (c.is_object() && c.value("key", "") == "IMP_1/AI1" && c.value("valid", false))
        return c.value("ms", int64_t{0});
    return 0;
  }

  // The scanner's process id from the device table there now, 0 when none.
  static pid_t scanner_pid() {
    size_t length = 0;
    void* t = dm_ShmOpen("dm_device", &length);
    if (!t) return 0;
    pid_t pid = 0;
    if (length >= sizeof(TableHeader) + 4 + sizeof(DeviceRecord)) {
      const auto* d = reinterpret_cast<const DeviceRecord*>(dm_TableData(t) + 4);
      if (d->Running) pid = d->ProcessId;
    }
    munmap(t, length);
    return pid;
  }

  // The newest reading time of the AI table's channels, as a reader that
  // outlives the server sees it (0 when it sees no table).
  static uint64_t newest_reading() {
    dm_RefreshTables();
    void* t = dm_ValueTable("AI");
    if (!t || dm_LockTable(t) != 0) return 0;
    const auto* v = reinterpret_cast<const ValueTableData*>(dm_TableData(t));
    const size_t n = v->Channels;
    const uint8_t* details = dm_TableData(t) + sizeof(ValueTableData) + static_cast<size_t>(v->BytesPerChannel) * n;
    uint64_t newest = 0;
    for (size_t i = 0; i < n; ++i) {
      ValueDetail d;
      memcpy(&d, details + DM_VALUE_DETAIL_SIZE * i, sizeof d);
      const uint64_t ft = static_cast<uint64_t>(d.filetime_high) << 32 | d.filetime_low;
      if (d.kind == 4 && ft > newest) newest = ft;
    }
    dm_UnlockTable(t);
    return newest;
  }

  // The valve's output as the module holds it ("" when never written).
  std::string valve_on_module() {
    std::istringstream in(control("state 0 5"));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 9, "output 1 ") == 0) return line.substr(9);
    return "";
  }
  // The valve's value kept in SAVED_VALUES.
  float valve_saved() {
    const std::string bin = ksptest::read_file(root_ + "/SAVED_VALUES/IMP_1_ao.bin");
    float f = -1;
    const size_t g = kValve - 1;
    if (bin.size() >= 16 * g + 16) memcpy(&f, bin.data() + 16 * g + 12, 4);
    return f;
  }
  static std::string shown(float v) {
    char text[32];
    snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
  }

  std::string journal() const { return root_ + "/ALARMS/journal.log"; }
  static uint64_t inode_of(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }
  // How often `text` is in the journal from offset `from` on.
  size_t journalled(const std::string& text, size_t from) {
    const std::string j = ksptest::read_file(journal());
    size_t n = 0;
    for (size_t at = j.find(text, from); at != std::string::npos; at = j.find(text, at + 1)) ++n;
    return n;
  }

  void start_server() {
    server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd.log"));
    ASSERT_GT(server_, 0);
  }

  // Takes the process down as the row says.
  void take_down(const Row& r) {
    const int sig = r.how == How::kKill ? SIGKILL : SIGTERM;
    switch (r.process) {
      case Process::kServer:
        kill(server_, sig);
        ksptest::wait_exit(server_, 20000);
        server_ = -1;
        if (r.how == How::kRunFolderMadeAgain) {
          const std::string run = dm_GetFolder("KSP_RUN");
          std::filesystem::remove_all(run);
          ASSERT_TRUE(std::filesystem::create_directory(run));
          chmod(run.c_str(), 0770);
        }
        break;
      case Process::kScanner: {
        const pid_t scanner = scanner_pid();
        ASSERT_GT(scanner, 0);
        kill(scanner, sig);  // kspd starts it again
        break;
      }
      case Process::kSimulator: {
        kill(sim_pid_, sig);
        int status = 0;
        waitpid(sim_pid_, &status, 0);
        sim_pid_ = -1;
        break;
      }
      case Process::kBridge:
        kill(bridge_, sig);
        ksptest::wait_exit(bridge_, 10000);
        bridge_ = -1;
        break;
      case Process::kBroker:
        kill(broker_, sig);
        ksptest::wait_exit(broker_, 10000);
        broker_ = -1;
        break;
      case Process::kWeb:
        kill(web_, sig);
        ksptest::wait_exit(web_, 10000);
        web_ = -1;
        break;
    }
  }

  void bring_back(const Row& r) {
    switch (r.process) {
      case Process::kServer: start_server(); break;
      case Process::kScanner: break;
      case Process::kSimulator:
        start_sim(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/plant.json"));
        break;
      case Process::kBridge: start_bridge({"--allow-set", "AI" + std::to_string(kValve)}); break;
      case Process::kBroker: start_broker(); break;
      case Process::kWeb: start_web(); break;
    }
  }

  // A valid AI1 reading among the live subscriber's messages from `from` on.
  bool valid_reading(size_t from, int timeout_ms) {
    return ksptest::eventually(
        [&] {
          const std::vector<Message> all = messages(live_);
          for (size_t i = from; i < all.size(); ++i)
            if (all[i].payload.is_object() && all[i].payload["valid"] == true) return true;
          return false;
        },
        timeout_ms);
  }

  // `kspctl --json watch` of AI1, redrawn at each change, into a file of
  // its own.
  void start_watch() {
    watch_out_ = path("watch" + std::to_string(++watches_) + ".txt");
    watch_ = ksptest::spawn(bin_dir() + "/kspctl",
                            {"--json", "watch", "AI", "--first", "1", "--last", "1", "--interval", "100"}, watch_out_);
    ASSERT_GT(watch_, 0);
  }
  // The watch's valid redraws of AI1 from redraw `from` on.
  size_t watch_valid(size_t from, size_t* redraws = nullptr) {
    std::istringstream in(ksptest::read_file(watch_out_));
    size_t n = 0, valid = 0;
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (n++ >= from && j.value("valid", false)) ++valid;
    }
    if (redraws) *redraws = n;
    return valid;
  }

  // The time of the bridge's newest presence that says it is online and
  // takes write requests, "" when none.
  std::string presence_time() {
    std::string time;
    for (const Message& m : messages(presence_))
      if (m.payload.is_object() && m.payload.value("online", false) && m.payload.value("writes", false))
        time = m.payload.value("time", std::string("?"));
    return time;
  }

  // The valve set through the bridge; true once the module holds it and
  // SAVED_VALUES keeps it.
  bool write_valve(float v) {
    publish(base_ + "/IMP_1/AI" + std::to_string(kValve) + "/set", shown(v));
    return ksptest::eventually([&] { return valve_on_module() == shown(v) && valve_saved() == v; }, kWrittenMs);
  }

  void run_row(const Row& r, float valve);

  std::unique_ptr<podconf::ServerLink> link_;
  std::unique_ptr<podconf::CStatusUpdateObj> poller_;
  int live_ = -1, alarms_ = -1, presence_ = -1;
  pid_t web_ = -1, watch_ = -1;
  std::string watch_out_;
  int watches_ = 0;
  int web_port_ = 0;
};

void Lifecycle::run_row(const Row& r, float valve) {
  const std::string row = std::string(name_of(r.process)) + ", " + name_of(r.how) + ", on the " +
                          name_of(GetParam().interface) + ": ";
  SCOPED_TRACE(row);

  // Live before: the valve written through the bridge, as every row leaves it.
  ASSERT_TRUE(write_valve(valve)) << row << "the valve was not written before the event: module " << valve_on_module()
                                  << ", saved " << valve_saved() << "\n"
                                  << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return poller_->Snapshot().running(); }, kStatusBackMs))
      << row << "the status does not show the device running before the event";
  std::string presence_before;
  ASSERT_TRUE(ksptest::eventually([&] { return !(presence_before = presence_time()).empty(); }, kBackMs))
      << row << "the bridge's presence does not say it takes write requests before the event";
  const pid_t scanner_before = scanner_pid();
  const std::string journal_before = ksptest::read_file(journal());
  const size_t from = journal_before.size();
  const uint64_t journal_inode = inode_of(journal());

  take_down(r);
  if (HasFatalFailure()) return;

  // While it is down.
  bool room_hot = false;
  switch (r.process) {
    case Process::kServer:
      // The configuration program says the server is away, not a stale
      // "running".
      EXPECT_TRUE(ksptest::eventually([&] { return !poller_->Snapshot().running(); }, kStatusAwayMs))
          << row << "the configuration program's status still shows the device running";
      EXPECT_TRUE(ksptest::eventually([&] { return !poller_->Snapshot().known(); }, kStatusAwayMs))
          << row << "the configuration program's status does not say the server is away";
      // The room goes hot once the old scanner is gone: the new one raises
      // the alarm, which the new server journals once.
      ASSERT_TRUE(ksptest::eventually([&] { return gone(scanner_before); }, 20000))
          << row << "the old scanner " << scanner_before << " did not end";
      ASSERT_EQ(control(std::string("signal 0 3 1 ") + kRoomHot).substr(0, 2), "OK");
      room_hot = true;
      break;
    case Process::kBridge:
    case Process::kBroker:
      // Alarms come while it is down.
      ASSERT_TRUE(ksptest::eventually(
          [&] { return ksptest::read_file(journal()).find('\n', from) != std::string::npos; }, kJournalGrowsMs))
          << row << "no alarm journalled while it was down";
      break;
    default: break;
  }
  const size_t seen = messages(live_).size();
  size_t redraws = 0;
  watch_valid(0, &redraws);

  bring_back(r);
  if (HasFatalFailure()) return;
  // A subscriber started again with the broker subscribes anew.
  if (r.process == Process::kBroker) {
    live_ = subscribe(base_ + "/IMP_1/AI1");
    presence_ = subscribe(base_ + "/bridge/+");
  }
  const size_t seen_after = r.process == Process::kBroker ? 0 : seen;
  const uint64_t then = dm_FileTimeNow();

  // The scanner publishes passes again, in the tables there now, and the
  // channel monitor's reader sees them.
  EXPECT_TRUE(ksptest::eventually([&] { return newest_reading() > then; }, kBackMs))
      << row << "the table reader sees no new pass\n" << ksptest::read_file(path("kspd.log"));
  // The bridge publishes them.
  EXPECT_TRUE(valid_reading(seen_after, kBackMs)) << row << "the bridge publishes no valid AI1\n" << bridge_log();
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << row << "the bridge ended\n" << bridge_log();
  // A scraper finds its metrics where it found them before (the port the
  // bridge was given when started on any free port), the device running.
  std::string scraped;
  EXPECT_TRUE(ksptest::eventually(
      [&] { return (scraped = curl()).find("ksp_device_running{device=\"IMP_1\"} 1\n") != std::string::npos; },
      kBackMs))
      << row << "no metrics with the device running on port " << metrics_port_ << "\n"
      << scraped << bridge_log();
  // kspctl reads AI1 as valid.
  std::string out;
  EXPECT_TRUE(ksptest::eventually(
      [&] {
        const std::string file = path("kspctl.out");
        const int status =
            system((bin_dir() + "/kspctl --json table AI --first 1 --last 1 > " + file + " 2>&1").c_str());
        out = ksptest::read_file(file);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("\"valid\":true") != std::string::npos;
      },
      kBackMs))
      << row << "kspctl does not read AI1 as valid: " << out;
  // The watch started before shows AI1 valid and changing again; where the
  // server removed its tables it may have ended instead, saying so, and a
  // watch started again shows it.
  bool watch_ended = false;
  EXPECT_TRUE(ksptest::eventually(
      [&] {
        if (!watch_ended && waitpid(watch_, nullptr, WNOHANG) == watch_) {
          watch_ended = true;
          watch_ = -1;
          const std::string said = ksptest::read_file(watch_out_);
          EXPECT_EQ(r.process, Process::kServer) << row << "kspctl watch ended\n" << said;
          EXPECT_NE(said.find("no value table AI"), std::string::npos) << row << "kspctl watch ended\n" << said;
          start_watch();
          redraws = 0;
        }
        return watch_valid(redraws) >= 2;
      },
      kBackMs))
      << row << "kspctl watch shows no new valid AI1\n" << ksptest::read_file(watch_out_);
  // The plant page serves them.
  const int64_t then_ms = static_cast<int64_t>((then - 116444736000000000ull) / 10000);
  int64_t page = 0;
  EXPECT_TRUE(ksptest::eventually([&] { return (page = web_reading()) > then_ms; }, kBackMs))
      << row << "the plant page serves no new valid AI1 (newest at " << page << " ms, wanted after " << then_ms << ")\n"
      << ksptest::read_file(path("web.log"));
  EXPECT_EQ(waitpid(web_, nullptr, WNOHANG), 0) << row << "ksp_web ended\n" << ksptest::read_file(path("web.log"));
  // The configuration program shows the device running again.
  EXPECT_TRUE(ksptest::eventually([&] { return poller_->Snapshot().running(); }, kStatusBackMs))
      << row << "the configuration program's status does not show the device running again (result "
      << poller_->Snapshot().result << ")";

  // Nothing lost: the valve's output is the one written before, on the
  // module and in the table, once the scanner has published a pass.
  EXPECT_TRUE(ksptest::eventually(
      [&] { return valve_on_module() == shown(valve) && table_value("AI", kValve) == valve; }, kWrittenMs))
      << row << "the valve's output " << shown(valve) << " was lost: module " << valve_on_module() << ", table "
      << table_value("AI", kValve) << "\n"
      << ksptest::read_file(path("kspd.log"));
  // The bridge's presence is back where its broker connection was renewed
  // (a new presence, not the retained one from before); write requests
  // published before it subscribes again reach nobody.
  if (r.process == Process::kServer || r.process == Process::kBridge || r.process == Process::kBroker) {
    EXPECT_TRUE(ksptest::eventually(
        [&] {
          const std::string now = presence_time();
          return !now.empty() && now != presence_before;
        },
        kBackMs))
        << row << "the bridge's presence does not say again that it takes write requests\n" << bridge_log();
  }
  // Write requests through the bridge are taken again.
  EXPECT_TRUE(write_valve(valve + 0.25f)) << row << "the bridge's write request did not reach the module: "
                                          << valve_on_module() << "\n"
                                          << bridge_log();

  // Nothing lost: the alarms.
  if (r.process == Process::kBridge || r.process == Process::kBroker) {
    // Every line journalled from the moment it went down arrives.
    const std::string j = ksptest::read_file(journal());
    for (size_t at = from; at < j.size();) {
      const size_t end = j.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = j.substr(at, end - at);
      EXPECT_TRUE(wait_message(
          alarms_,
          [&](const Message& m) {
            return m.payload.is_object() && m.payload.value("journal_inode", uint64_t{0}) == journal_inode &&
                   m.payload.value("journal_offset", ~uint64_t{0}) == at &&
                   line.find("\tchannel=" + m.payload.value("channel", std::string("?")) + "\t") != std::string::npos;
          },
          nullptr, kAlarmBackMs))
          << row << "the alarm journalled at " << at << " did not arrive: " << line << "\n"
          << bridge_log();
      at = end + 1;
    }
  }
  if (room_hot) {
    // Journalled once by the new server; cleared again for the next row.
    EXPECT_TRUE(ksptest::eventually([&] { return journalled(kRoomAlarm, from) >= 1; }, kBackMs))
        << row << "the alarm raised during the restart was not journalled\n" << ksptest::read_file(journal());
    EXPECT_EQ(control(std::string("signal 0 3 1 ") + kRoomAsPlanted).substr(0, 2), "OK");
    EXPECT_TRUE(ksptest::eventually([&] { return journalled(kRoomClear, from) >= 1; }, kBackMs))
        << row << "the room's alarm did not clear\n" << ksptest::read_file(journal());
    EXPECT_EQ(journalled(kRoomAlarm, from), 1u)
        << row << "the alarm raised during the restart is not journalled once\n" << ksptest::read_file(journal());
  }
}

TEST_P(Lifecycle, EveryObserverIsBackToLiveDataAndNothingIsLost) {
  // The configuration program's status poller, paced fast enough for a test.
  ksptest::write_file(podconf::kspnets_path(), "[.]\nUpdateRate=" + std::to_string(kUpdateRateMs) +
                                                   "\nRecoveryRate=" + std::to_string(kRecoveryRateMs) + "\n");
  link_ = podconf::make_request_client_link();
  poller_ = std::make_unique<podconf::CStatusUpdateObj>(*link_, ".", "IMP,1");
  ASSERT_TRUE(poller_->Start());

  alarms_ = subscribe(base_ + "/+/alarms", true);
  start_bridge({"--allow-set", "AI" + std::to_string(kValve)});
  live_ = subscribe(base_ + "/IMP_1/AI1");
  presence_ = subscribe(base_ + "/bridge/+");
  ASSERT_NO_FATAL_FAILURE(start_web());
  ASSERT_NO_FATAL_FAILURE(start_watch());
  ASSERT_TRUE(valid_reading(0, kBackMs)) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return newest_reading() != 0; }, kBackMs));
  ASSERT_TRUE(ksptest::eventually([&] { return bridge_log().find("taking write requests") != std::string::npos; },
                                  kBackMs))
      << bridge_log();

  float valve = 10.5f;
  for (const Row& r : GetParam().rows) {
    run_row(r, valve);
    if (HasFatalFailure()) return;
    valve += 10;
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Lifecycle, ::testing::ValuesIn(plants()),
                         [](const ::testing::TestParamInfo<Plant>& info) { return plant_name(info.param); });

}  // namespace
}  // namespace bridgetest
