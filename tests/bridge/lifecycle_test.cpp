// The lifecycle matrix: on the example plant (impsim serving the card,
// kspd, its scanner, a real broker and the bridge), one process at a time
// is killed, restarted in order, or restarted with the run folder made
// again; then every observer is back to live data within the bound: the
// bridge publishes a new valid AI1 reading, a table reader that outlives
// the server (the channel monitor's way: dm_RefreshTables, then the value
// table by its prefix) sees a new pass of the scanner there now, and
// kspctl reads AI1 as valid.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "bridge_world.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "process.h"

namespace bridgetest {
namespace {

// Back to live data within this: the scanner's first restart after 1 s,
// its device initialisation, the bridge's one-second look while the server
// is away, its broker reconnection after at most 2 s (the test's
// --reconnect-max), with room for a loaded machine.
constexpr int kBoundMs = 60000;

enum class Process { kServer, kScanner, kSimulator, kBridge, kBroker };
enum class How { kKill, kRestart, kRunFolderMadeAgain };

struct Case {
  const char* name;
  Process process;
  How how;
};

// Named in test listings by its case name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ServerKilled", Process::kServer, How::kKill},
    {"ServerRestarted", Process::kServer, How::kRestart},
    {"ServerRestartedWithItsRunFolderMadeAgain", Process::kServer, How::kRunFolderMadeAgain},
    {"ScannerKilled", Process::kScanner, How::kKill},
    {"SimulatorKilled", Process::kSimulator, How::kKill},
    {"SimulatorRestarted", Process::kSimulator, How::kRestart},
    {"BridgeKilled", Process::kBridge, How::kKill},
    {"BridgeRestarted", Process::kBridge, How::kRestart},
    {"BrokerKilled", Process::kBroker, How::kKill},
};

class Lifecycle : public BridgeWorld, public ::testing::WithParamInterface<Case> {
 protected:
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

  void start_server() {
    server_ = ksptest::spawn(bin_dir() + "/kspd", {"--grace-ms", "5000"}, path("kspd.log"));
    ASSERT_GT(server_, 0);
  }

  void act(const Case& c) {
    const int sig = c.how == How::kKill ? SIGKILL : SIGTERM;
    switch (c.process) {
      case Process::kServer:
        kill(server_, sig);
        ksptest::wait_exit(server_, 20000);
        server_ = -1;
        if (c.how == How::kRunFolderMadeAgain) {
          const std::string run = dm_GetFolder("KSP_RUN");
          std::filesystem::remove_all(run);
          ASSERT_TRUE(std::filesystem::create_directory(run));
          chmod(run.c_str(), 0770);
        }
        start_server();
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
        start_sim(ksptest::read_file(std::string(KSP_SOURCE_DIR) + "/examples/plant.json"));
        break;
      }
      case Process::kBridge:
        kill(bridge_, sig);
        ksptest::wait_exit(bridge_, 10000);
        bridge_ = -1;
        start_bridge();
        break;
      case Process::kBroker:
        kill(broker_, sig);
        ksptest::wait_exit(broker_, 10000);
        broker_ = -1;
        start_broker();
        break;
    }
  }
};

TEST_P(Lifecycle, EveryObserverIsBackToLiveData) {
  const Case& c = GetParam();
  start_bridge();
  int live = subscribe(base_ + "/IMP_1/AI1");
  auto valid_reading = [&](size_t from) {
    return ksptest::eventually(
        [&] {
          const std::vector<Message> all = messages(live);
          for (size_t i = from; i < all.size(); ++i)
            if (all[i].payload.is_object() && all[i].payload["valid"] == true) return true;
          return false;
        },
        kBoundMs);
  };
  ASSERT_TRUE(valid_reading(0)) << bridge_log();
  ASSERT_TRUE(ksptest::eventually([&] { return newest_reading() != 0; }, kBoundMs));

  act(c);
  if (HasFatalFailure()) return;
  // A subscriber of the broker started again subscribes anew.
  if (c.process == Process::kBroker) live = subscribe(base_ + "/IMP_1/AI1");
  const size_t seen = messages(live).size();
  const uint64_t then = dm_FileTimeNow();

  // The scanner publishes passes again, in the tables there now.
  EXPECT_TRUE(ksptest::eventually([&] { return newest_reading() > then; }, kBoundMs))
      << ksptest::read_file(path("kspd.log"));
  // The bridge publishes them.
  EXPECT_TRUE(valid_reading(c.process == Process::kBroker ? 0 : seen)) << bridge_log();
  EXPECT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << "the bridge ended\n" << bridge_log();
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
      kBoundMs))
      << out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Lifecycle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridgetest
