// A scanner killed with SIGKILL, many times, half of them while it holds
// the value table's lock: the next locker goes on, the server starts the
// scanner again, and the table is whole again after its next pass.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <sched.h>

#include <random>

#include "dm/tables.h"
#include "dm/timestamp.h"
#include "field_world.h"
#include "imp/module_type.h"
#include "process.h"
#include "test_env.h"

namespace {

using fieldtest::DeviceSpec;
using fieldtest::TableLook;

class CrashSafety : public fieldtest::FieldWorld {
 protected:
  // Whether process `pid` is stopped (state T in /proc/<pid>/stat).
  static bool stopped(pid_t pid) {
    const std::string stat = ksptest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
  }
};

TEST_F(CrashSafety, KilledWhileHoldingTheTableLock) {
  // Noisy channels around their alarm limit keep alarms coming and going,
  // so every pass holds the lock for a while; channel 1 of address 1 is
  // constant and checks what is published.
  constexpr int kModules = 10;
  std::string modules = "[";
  for (int a = 1; a <= kModules; ++a) {
    modules += std::string(a > 1 ? "," : "") + R"({"address":)" + std::to_string(a) + R"(,"type":"35951A","channels":{)";
    for (int ch = 1; ch <= 20; ++ch)
      modules += std::string(ch > 1 ? "," : "") + "\"" + std::to_string(ch) + "\":" +
                 (a == 1 && ch == 1 ? "3.0" : R"({"signal":"noise","value":5,"amplitude":1})");
    modules += "}}";
  }
  start_sim(linktest::plant_with(modules + "]"));
  DeviceSpec d("IMP_1", 1000);
  d.settings = settings_for(1, 0, 100);
  for (int a = 1; a <= kModules; ++a) {
    d.module(a, IMP_CODE_35951A);
    for (int ch = 1; ch <= 20; ++ch) {
      ChanRecord& r = d.volts(a, ch);
      if (a == 1 && ch == 1) continue;
      r.a.Flags |= DM_AF_HIGH_ALARM_ENABLE;
      r.a.HighAlarmLimit = 5.0f;
      r.a.HighAlarmPriority = 1;
    }
  }
  write_device(d);
  expected_ = {{0, 3.0f}};
  start_server("IMP,1,Crash pods,AI:1000,,,,,ST:20\n", {"--restart-ms", "20"});
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0); })) << server_log();

  void* table = dm_OpenSharedTable("dm_AI");
  ASSERT_NE(table, nullptr);
  const auto* header = static_cast<const TableHeader*>(table);
  std::mt19937 random(20261213);
  // Every other kill meets the scanner holding the lock, the others meet it
  // outside: the scanner is stopped (SIGSTOP) at a random point of a pass
  // and, while it cannot move, the lock's owner tells where it stands; a
  // stop at the wrong place is undone (SIGCONT) and tried again.
  constexpr int kKills = 16;
  for (int k = 0; k < kKills; ++k) {
    const bool inside = k % 2 == 0;
    SCOPED_TRACE(inside ? "killed holding the lock" : "killed outside the lock");
    pid_t pid = 0;
    ASSERT_TRUE(ksptest::eventually([&] { return (pid = scanner(0)) > 0; }, 30000)) << server_log();
    const uint16_t owner = static_cast<uint16_t>(pid);
    auto holds = [&] { return __atomic_load_n(&header->lock_owner, __ATOMIC_ACQUIRE) == owner; };
    bool placed = false;
    const uint64_t until = dm_GetTickCount64() + 60000;
    while (!placed && dm_GetTickCount64() < until) {
      poll(nullptr, 0, static_cast<int>(random() % 20));
      // The lock is held for well under a millisecond per pass and nothing
      // announces it: this wait spins, yielding, for at most a second.
      const uint64_t spin_until = dm_GetTickCount64() + 1000;
      while (inside && !holds() && dm_GetTickCount64() < spin_until) sched_yield();
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(ksptest::eventually([&] { return stopped(pid); })) << "scanner " << pid << " did not stop";
      placed = holds() == inside;
      if (!placed) {
        ASSERT_EQ(kill(pid, SIGCONT), 0);
      }
    }
    ASSERT_TRUE(placed) << "kill " << k << " never found its place";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) != pid; }, 30000));
    // The next locker proceeds although the holder died.
    ASSERT_EQ(dm_LockTable(table), 0) << "kill " << k;
    ASSERT_EQ(dm_UnlockTable(table), 0);
  }
  // The last scanner publishes whole passes again.
  ASSERT_TRUE(watch("AI", [](const TableLook& l) { return l.valid(0); }, 30000)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

// A USB scanner killed with SIGKILL never restores the port's settings:
// every scanner after it must still open the port and read.
TEST_F(CrashSafety, UsbScannerKilledLeavesThePortUsable) {
  start_sim(linktest::plant_with(
      R"([{"address":1,"type":"35951A","channels":{"1":2.5,"2":{"signal":"noise","value":1,"amplitude":1}}}])"));
  DeviceSpec d("IMP_1", 20);
  d.settings = settings_for(0, 0, 100);
  d.module(1, IMP_CODE_35951A);
  d.volts(1, 1);
  d.volts(1, 2);
  write_device(d);
  expected_ = {{0, 2.5f}};
  start_server("IMP,1,Usb pods,AI:20\n", {"--restart-ms", "20"});
  for (int k = 0; k < 3; ++k) {
    pid_t pid = 0;
    ASSERT_TRUE(ksptest::eventually([&] { return (pid = scanner(0)) > 0; }, 30000)) << server_log();
    ASSERT_TRUE(fresh("AI", 1, 3)) << "scanner " << k << "\n" << server_log();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) != pid; }, 30000));
  }
  ASSERT_TRUE(ksptest::eventually([&] { return scanner(0) > 0; }, 30000)) << server_log();
  ASSERT_TRUE(fresh("AI", 1, 3)) << server_log();
  EXPECT_EQ(garbage_, 0);
}

}  // namespace
