/*
 * Tests the scanner's command loop against doubles of every device command. Each double appends
 * its name to g_calls and runs g_hook, which can fail a command, raise a request or stop the loop
 * by sending SIGNAL_STOP to the process. The cases cover the order in which requests are served,
 * how commands drop pending scans, mailslot messages that are not signals, pass time records,
 * error reports followed by device reinitialisation, the next scan published by end_command,
 * on_signal, the registry options and the driver type derived from the program path.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debug_output.h"
#include "dm/driver_error.h"
#include "dm/platform.h"
#include "dm/registry.h"
#include "dm/signals.h"
#include "dm/timestamp.h"
#include "pass_times.h"
#include "ksp/table_builder.h"
#include "scanner.h"
#include "test_env.h"

namespace {

// Doubles of the device commands: each records its call; a scripted hook
// lets a test act inside a command (raise a request, fail, stop).
std::vector<std::string> g_calls;
// When set, its return value becomes the command's result; when empty, every command returns 0.
std::function<int(const std::string&)> g_hook;

int record(const std::string& name) {
  g_calls.push_back(name);
  return g_hook ? g_hook(name) : 0;
}
// Wraps the call in begin_command and end_command like a real command, and keeps errno across
// end_command so that a failing hook's errno reaches the loop's error report.
int command(Scanner& s, const char* name) {
  begin_command(s);
  int r = record(name);
  int e = errno;
  end_command(s);
  errno = e;
  return r;
}
void none(Scanner&) {}
int reconfigure(Scanner& s) { return command(s, "reconfigure"); }
int initialise_values(Scanner& s) { return command(s, "initialise_values"); }
int reset_counters(Scanner& s) { return command(s, "reset_counters"); }
int initialise_device(Scanner& s, int error) { return command(s, ("initialise_device " + std::to_string(error)).c_str()); }
// Not wrapped as a command; the recorded name includes the first-pass argument, so every loop pass
// here shows as "scan 0".
int scan(Scanner&, int first) { return record("scan " + std::to_string(first)); }
bool never_due(Scanner&) { return false; }
int save(Scanner&) { return record("save"); }
void reset_states(Scanner&, int) {}
int load(Scanner&) { return 0; }

// never_due reports no scan as due, so only pending scan requests start passes.
const DeviceCommands kDoubles = {none, none, load, initialise_device, reconfigure, initialise_values,
                                 reset_counters, scan, never_due, save, reset_states, none, none, none};

void stop_now() { dm_SendSignal(getpid(), SIGNAL_STOP); }

class Spine : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    g_calls.clear();
    g_hook = nullptr;
    ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
    ASSERT_NE(ksp::create_error_table(2), nullptr);
    s_ = &the_scanner();
    // The process's one scanner as it starts: an earlier test of this
    // process stopped it and left requests behind.
    s_->running = 1;
    s_->reconfigure_requested = 0;
    s_->initialise_requested = 0;
    s_->reset_requested = 0;
    s_->scans_pending = 0;
    s_->commands = &kDoubles;
    s_->device = dm_FindDevice("imp", 1);
    // The device's first 4 settings bytes hold the 1000 ms period that the pass time and grid
    // tests check.
    int32_t period = 1000;
    memcpy(s_->device->Settings, &period, 4);
    dm_RegisterDriver(2, "BOILER");
    dm_SignalInit(signal_handler);
  }
  void TearDown() override {
    dm_SignalClose();
    Sandbox::TearDown();
  }
  Scanner* s_;
};

// The reconfigure is served before the pending scan, and the scan is dropped rather than run after
// it; CommandInProgress must be back to 0.
TEST_F(Spine, ReconfigureRunsFirstAndDropsThePendingScan) {
  s_->reconfigure_requested = 1;
  s_->scans_pending = 1;
  g_hook = [](const std::string&) {
    stop_now();
    return 0;
  };
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reconfigure"}));
  EXPECT_EQ(s_->scans_pending, 0);
  EXPECT_EQ(s_->device->CommandInProgress, 0);
}

// A process that takes its signals itself (as the scanner over Ethernet):
// a scan that reached the mailslot during a command, unseen by the
// command, counts as arrived during it and is dropped at its end, as the
// reader thread's would be; it does not run a pass after the command.
TEST_F(Spine, OwnedScanArrivedDuringACommandIsDroppedWithIt) {
  // The process takes its own signals, so the scan written inside the command waits in the
  // mailslot rather than going to a reader thread.
  ASSERT_EQ(dm_SignalOwn(1), 0);
  const std::string slot = "dm_" + std::to_string(getpid()) + ".slt";
  std::thread stopper;
  s_->reconfigure_requested = 1;
  g_hook = [&](const std::string& name) {
    if (name == "reconfigure") {
      const int32_t scan = SIGNAL_SCAN;
      EXPECT_EQ(dm_MailslotWrite(slot.c_str(), &scan, sizeof scan), static_cast<long>(sizeof scan));
      // The loop then waits until this stop (a pass would come first).
      stopper = std::thread([slot] {
        // A 200 ms wait before the stop, so that a pass started by the leftover scan would have
        // been recorded first.
        poll(nullptr, 0, 200);
        const int32_t stop = SIGNAL_STOP;
        dm_MailslotWrite(slot.c_str(), &stop, sizeof stop);
      });
    } else {
      stop_now();
    }
    return 0;
  };
  run_command_loop(*s_);
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reconfigure"}));
  EXPECT_EQ(s_->scans_pending, 0);
}

TEST_F(Spine, MessagesThatAreNotSignalsAreCountedInTheDebugOutput) {
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"IMP_1_Debug\"=\"ON\"\n"
                 "\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" + path("debug.log") + "\"\n");
  debug_open("IMP_1");
  g_hook = [](const std::string&) {
    stop_now();
    return 0;
  };
  // A reconfigure code with 4 more bytes: dropped, not taken as its first
  // four. The scan that follows runs the loop once more.
  const std::string slot = "dm_" + std::to_string(getpid()) + ".slt";
  // An 8-byte message that starts with the reconfigure code is dropped and counted in the debug
  // output; only the following 4-byte scan runs.
  const int32_t longer[2] = {SIGNAL_RECONFIGURE, 0};
  ASSERT_EQ(dm_MailslotWrite(slot.c_str(), longer, sizeof longer), static_cast<long>(sizeof longer));
  const int32_t scan = SIGNAL_SCAN;
  ASSERT_EQ(dm_MailslotWrite(slot.c_str(), &scan, sizeof scan), static_cast<long>(sizeof scan));
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan 0"}));
  EXPECT_NE(ksptest::read_file(path("debug.log")).find("mailslot messages dropped, not 4-byte signals: 1 (1 in all)"),
            std::string::npos)
      << ksptest::read_file(path("debug.log"));
}

// With all four requests pending, one command runs per iteration in the order reconfigure,
// initialise_values, reset_counters; the stop comes in the last one, so the two pending scans
// never run.
TEST_F(Spine, FixedPriorityOneCommandPerIteration) {
  s_->scans_pending = 2;
  s_->reset_requested = 1;
  s_->initialise_requested = 1;
  s_->reconfigure_requested = 1;
  g_hook = [](const std::string& name) {
    if (name == "reset_counters") stop_now();
    return 0;
  };
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reconfigure", "initialise_values", "reset_counters"}));
}

TEST_F(Spine, ThreeScansWhileIdleGiveThreePasses) {
  g_hook = [](const std::string&) {
    if (g_calls.size() == 3) stop_now();
    return 0;
  };
  // Three scan signals arrive while the loop waits idle.
  s_->scans_pending = 0;
  // Signals are held while the sender runs, so all three scans arrive before the loop starts, and
  // each must still give its own pass.
  dm_SignalHold(1);
  std::thread sender([] {
    for (int i = 0; i < 3; ++i) dm_SendSignal(getpid(), SIGNAL_SCAN);
  });
  sender.join();
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan 0", "scan 0", "scan 0"}));
}

// With KSP_PASS_TIMES set, each pass the loop starts is kept with the grid
// point it was due at: the next scan published before it, however late the
// pass began (here 1.5 periods, which the grid alone would tell as half of
// one), and a zero stamp falls back to the latest grid point.
TEST_F(Spine, PassStartsAreRecordedWithTheirDueTime) {
  setenv("KSP_PASS_TIMES", dir_.c_str(), 1);
  ASSERT_EQ(pass_times_open("IMP_1"), 0);
  const time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  // The stamps are local time, so realtime_ms subtracts the UTC offset to compare them with the
  // UTC nanoseconds in the records.
  const int64_t utc_offset_ms = int64_t{local.tm_gmtoff} * 1000;
  auto realtime_ms = [&](TimeStamp s) { return int64_t{s.seconds} * 1000 + s.milliseconds - utc_offset_ms; };
  auto now_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  };
  // The due time each pass is given before it starts.
  std::vector<TimeStamp> due = {dm_StampAddMs(dm_Now(), -1500), dm_StampAddMs(dm_Now(), -20), TimeStamp{}};
  std::vector<int64_t> before = {now_ms()};
  size_t passes = 0;
  s_->device->NextScanDue = due[0];
  g_hook = [&](const std::string&) {
    ++passes;
    if (passes == due.size()) {
      stop_now();
    } else {
      before.push_back(now_ms());
      s_->device->NextScanDue = due[passes];
    }
    return 0;
  };
  s_->scans_pending = 3;
  run_command_loop(*s_);
  pass_times_close();
  unsetenv("KSP_PASS_TIMES");
  const std::string bytes = ksptest::read_file(path("IMP_1." + std::to_string(getpid()) + ".passes"));
  ASSERT_EQ(bytes.size(), 3 * sizeof(PassTimeRecord));
  for (size_t i = 0; i < 3; ++i) {
    PassTimeRecord r;
    memcpy(&r, bytes.data() + i * sizeof r, sizeof r);
    EXPECT_EQ(r.period_ms, 1000);
    // late_us must be start minus due in whole microseconds, truncated.
    EXPECT_EQ(r.start_ns - r.due_ns, int64_t{r.late_us} * 1000 + (r.start_ns - r.due_ns) % 1000) << "pass " << i;
    EXPECT_GE(r.start_ns / 1000000, before[i]) << "pass " << i;
    if (i < 2) {
      EXPECT_EQ(r.due_ns / 1000000, realtime_ms(due[i])) << "pass " << i;
      EXPECT_GE(r.late_us / 1000, i == 0 ? 1500 : 20) << "pass " << i;
    } else {
      // No published time: the latest second of the grid, within the last second.
      EXPECT_EQ(r.due_ns % 1000000000, (utc_offset_ms % 1000) * 1000000) << "pass " << i;
      EXPECT_GE(r.late_us, 0);
      EXPECT_LT(r.late_us, 1000000);
    }
  }
}

// A request raised inside the first pass runs next, and it drops the two scans that were still
// pending.
TEST_F(Spine, ACommandInBetweenDropsTheRemainingScans) {
  s_->scans_pending = 3;
  g_hook = [&](const std::string& name) {
    if (name == "scan 0") s_->initialise_requested = 1;  // arrives during the pass
    if (name == "initialise_values") stop_now();
    return 0;
  };
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan 0", "initialise_values"}));
  EXPECT_EQ(s_->scans_pending, 0);
}

TEST_F(Spine, FailedCommandsReportAndReinitialise) {
  struct {
    const char* command;
    std::atomic<int> Scanner::*request;
    const char* message;
  } cases[] = {
      {"reconfigure", &Scanner::reconfigure_requested, "CAN'T RECONFIGURE DEVICE -0005"},
      {"initialise_values", &Scanner::initialise_requested, "CAN'T INITIALISE VALUES - 0005"},
      {"reset_counters", &Scanner::reset_requested, "CAN'T RESET COUNTERS -0005"},
      {"scan 0", &Scanner::scans_pending, "CAN'T SCAN DEVICE -0005"},
  };
  for (auto& c : cases) {
    g_calls.clear();
    dm_ReportDriverError("");
    s_->running = 1;
    (s_->*c.request) = 1;
    std::string failing = c.command;
    g_hook = [failing](const std::string& name) {
      if (name == failing) {
        // 4101 is reported as 0005, while initialise_device receives the whole 4101.
        errno = 4096 + 5;  // only the low 12 bits are shown
        return -1;
      }
      stop_now();
      return 0;
    };
    run_command_loop(*s_);
    // Each failed command is followed by initialise_device with the errno, and that call's hook
    // stops the loop.
    EXPECT_EQ(g_calls, (std::vector<std::string>{c.command, "initialise_device 4101"})) << c.command;
    EXPECT_STREQ(dm_CurrentDriverError(), c.message) << c.command;
  }
}

// The hook stops the loop before failing, so no driver error is reported.
TEST_F(Spine, FailureAfterStopIsNotReported) {
  s_->scans_pending = 1;
  g_hook = [](const std::string&) {
    stop_now();
    errno = 5;
    return -1;
  };
  run_command_loop(*s_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"scan 0"}));
  EXPECT_STREQ(dm_CurrentDriverError(), "");
}

// With a 1000 ms period, end_command clears the pending scans and publishes NextScanDue on a whole
// second, between 50 ms in the past and one period ahead.
TEST_F(Spine, EndCommandPublishesTheNextScanOnTheGrid) {
  s_->scans_pending = 4;
  begin_command(*s_);
  EXPECT_EQ(s_->device->CommandInProgress, 1);
  end_command(*s_);
  EXPECT_EQ(s_->device->CommandInProgress, 0);
  EXPECT_EQ(s_->scans_pending, 0);
  TimeStamp next = s_->device->NextScanDue;
  EXPECT_EQ(next.milliseconds, 0);  // a multiple of the 1000 ms period
  int64_t ahead = dm_StampDiffMs(next, dm_Now());
  EXPECT_GT(ahead, -50);
  EXPECT_LE(ahead, 1000);
}

TEST_F(Spine, SignalsOnlyRecordRequests) {
  Scanner& s = the_scanner();
  s.running = 1;
  s.scans_pending = 0;
  // on_signal returns each code. The two 300s give two pending scans, and 302 to 304 set the three
  // requests once each; the checked fields show no other effect of 12345.
  for (int32_t code : {300, 300, 302, 303, 304, 12345}) EXPECT_EQ(on_signal(code), code);
  EXPECT_EQ(s.scans_pending, 2);
  EXPECT_EQ(s.reconfigure_requested, 1);
  EXPECT_EQ(s.reset_requested, 1);
  EXPECT_EQ(s.initialise_requested, 1);
  EXPECT_EQ(s.running, 1);
  on_signal(SIGNAL_STOP);
  EXPECT_EQ(s.running, 0);
}

// The cases show 300 clamped to 255 and -999 to -255, while "abc" leaves the adjustment unset.
// "DO12" gives DO and 12, and "di1k" gives di and 1000. A value without a prefix, or of 8 or more
// characters, leaves the channel absent; the unacknowledged channel is AI7 in every case.
TEST_F(Spine, RegistryOptions) {
  struct {
    const char* suppress;
    const char* adjust;
    const char* active;
    int suppressed;
    int adjustment;
    int adjustment_set;
    const char* active_prefix;
    int active_number;
  } cases[] = {
      {"on", "300", "DO12", 1, 255, 1, "DO", 12},
      {"ONLY", "-999", "di1k", 1, -255, 1, "di", 1000},
      {"OFF", "abc", "12", 0, 0, 0, "", 0},
      {"ON-AND-ON", "17", "ABCDEFGH1", 0, 17, 1, "", 0},  // 8 or more characters: absent
      {nullptr, nullptr, nullptr, 0, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"" + root_ + "\"\n";
    if (c.suppress) body += std::string("\"IMP_1_SuppressAlarms\"=\"") + c.suppress + "\"\n";
    if (c.adjust) body += std::string("\"IMP_1_WarningAlarmAdj\"=\"") + c.adjust + "\"\n";
    if (c.active) body += std::string("\"IMP_1_AlarmActiveChannel\"=\"") + c.active + "\"\n";
    body += "\"IMP_1_AlarmUnackChannel\"=\"AI7\"\n";
    ksptest::write_file(path("registry.reg"), "REGEDIT4\n\n" + body);
    read_registry_options(*s_);
    EXPECT_EQ(s_->suppress_alarms, c.suppressed) << c.suppress;
    EXPECT_EQ(s_->warning_adjustment, c.adjustment) << c.adjust;
    EXPECT_EQ(s_->warning_adjustment_set, c.adjustment_set) << c.adjust;
    EXPECT_EQ(std::string(s_->alarm_active_channel.prefix, strnlen(s_->alarm_active_channel.prefix, 2)),
              c.active_prefix);
    EXPECT_EQ(s_->alarm_active_channel.number, c.active_number);
    EXPECT_EQ(std::string(s_->alarm_unack_channel.prefix, 2), "AI");
    EXPECT_EQ(s_->alarm_unack_channel.number, 7);
  }
}

// The type is the text before the last underscore of the whole path, starting after the last '/'
// or '\' before that underscore: "/opt/my_tools/impscan" gives "my", and a path without an
// underscore fails.
TEST(DriverType, FromTheProgramPath) {
  struct {
    const char* path;
    bool ok;
    const char* type;
  } cases[] = {
      {"/opt/ksp/bin/imp_scan", true, "imp"}, {"imp_scan", true, "imp"},
      {"C:\\KSP\\BIN\\imp_podscan", true, "imp"}, {"/opt/my_tools/impscan", true, "my"},
      {"/usr/bin/impscan", false, ""},        {"a_b_c", true, "a_b"},
  };
  for (const auto& c : cases) {
    char out[64] = {0};
    EXPECT_EQ(driver_type_from_path(c.path, out, sizeof out), c.ok) << c.path;
    if (c.ok) {
      EXPECT_STREQ(out, c.type) << c.path;
    }
  }
}

}  // namespace
