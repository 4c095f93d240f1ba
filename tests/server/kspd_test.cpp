#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <functional>

#include "alarm_journal.h"
#include "dm/config.h"
#include "dm/file_io.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/scan_phase.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "dm/xml.h"
#include "ksp/devcap.h"
#include "ksp/request_client.h"
#include "ksp/table_builder.h"
#include "process.h"
#include "small_disk.h"
#include "scan_scheduler.h"
#include "test_env.h"

namespace {

using ksptest::eventually;
using ksptest::read_file;
using ksptest::write_file;

const std::string kBin = KSP_BIN_DIR;

class Server : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    config_ = root_ + "/CURRENT_CONFIG";
    setenv("KSP_BIN", kBin.c_str(), 1);
  }
  void TearDown() override {
    // The client keeps its connection to "." for the process: a later case
    // of a whole-binary run must not send its requests to this case's
    // server (one that is slow to end would still answer them).
    ksp::close_server_connection(".");
    if (server_ > 0) {
      kill(server_, SIGTERM);
      ksptest::wait_exit(server_, 15000);
    }
    Sandbox::TearDown();
  }
  void device_folder(const std::string& name, bool enabled, int channels = 16) {
    uint8_t settings[704] = {0};
    std::string error;
    ASSERT_TRUE(ksptest::make_device_folder(config_ + "/" + name, settings, channels, enabled, &error)) << error;
  }
  void start_server(const std::string& devcap) {
    std::filesystem::create_directories(config_);
    write_file(config_ + "/DEVCAP.TXT", devcap);
    server_ = ksptest::spawn(kBin + "/kspd", {"--grace-ms", "3000"}, path("kspd.log"));
    ASSERT_GT(server_, 0);
  }
  // Reads the device table freshly (the server recreates it at start).
  bool running(int i, int* pid = nullptr) {
    size_t len;
    void* t = dm_ShmOpen("dm_device", &len);
    if (!t || len < 128 + 4 + 788 * static_cast<size_t>(i + 1)) return false;
    auto* d = reinterpret_cast<DeviceRecord*>(dm_TableData(t) + 4 + 788 * static_cast<size_t>(i));
    bool r = d->Running && d->Loaded;
    if (pid) *pid = d->ProcessId;
    munmap_table(t, len);
    return r;
  }
  static void munmap_table(void* t, size_t len);
  std::string kspctl(const std::string& args) {
    std::string out = path("kspctl.out");
    std::string cmd = kBin + "/kspctl " + args + " > " + out + " 2>&1";
    last_status_ = system(cmd.c_str());
    return read_file(out);
  }
  std::string config_;
  pid_t server_ = -1;
  int last_status_ = 0;
};

}  // namespace

#include <sys/mman.h>
void Server::munmap_table(void* t, size_t len) { munmap(t, len); }

namespace {

TEST_F(Server, RunsStopsAndRestartsScanners) {
  device_folder("IMP_1", true);
  device_folder("IMP_2", true, 8);
  device_folder("IMP_3", false);
  start_server("IMP,1,Boiler pods,AI:16,DI:8,,,,ST:20\nIMP,2,Turbine pods,BI:8\nIMP,3,Spare,CI:4\n");
  int pid1 = 0, pid2 = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &pid1) && running(1, &pid2); })) << read_file(path("kspd.log"));
  EXPECT_FALSE(running(2));  // not enabled
  std::string devices = kspctl("devices");
  EXPECT_NE(devices.find("IMP_1"), std::string::npos) << devices;
  EXPECT_NE(devices.find("TURBINE PODS"), std::string::npos) << devices;
  EXPECT_NE(kspctl("errors").find("BOILER PODS (kind 2)"), std::string::npos);

  // A stop the server did not ask for: the scanner ends cleanly, and as
  // the device is still enabled, the server starts it again.
  kspctl("signal IMP_1 stop");
  EXPECT_EQ(last_status_, 0);
  ASSERT_TRUE(eventually([&] {
    return read_file(path("kspd.log")).find("pid " + std::to_string(pid1) + " ended (exit code 0); restart in") !=
           std::string::npos;
  })) << read_file(path("kspd.log"));
  int restarted = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &restarted) && restarted != pid1; }, 15000))
      << read_file(path("kspd.log"));

  // Killed: the server restarts it under a new process id.
  kill(pid2, SIGKILL);
  int again = 0;
  ASSERT_TRUE(eventually([&] { return running(1, &again) && again != pid2; }, 15000)) << read_file(path("kspd.log"));
  EXPECT_NE(read_file(path("kspd.log")).find("signal Killed"), std::string::npos);

  // The server's own stop ends the scanners and removes the tables.
  kill(server_, SIGTERM);
  int status = ksptest::wait_exit(server_, 15000);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(path("kspd.log"));
  size_t len;
  EXPECT_EQ(dm_ShmOpen("dm_device", &len), nullptr);
  EXPECT_NE(kill(again, 0), 0);
}

// A scanner killed while its device is enabled waits out the back-off
// before it runs again: kspctl devices shows no scanner and the time it
// restarts, and the log says when.
TEST_F(Server, BackOffRestartTimeIsShown) {
  device_folder("IMP_1", true);
  std::filesystem::create_directories(config_);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  server_ = ksptest::spawn(kBin + "/kspd", {"--grace-ms", "3000", "--restart-ms", "30000"}, path("kspd.log"));
  ASSERT_GT(server_, 0);
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &pid); })) << read_file(path("kspd.log"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const std::string ended = "pid " + std::to_string(pid) + " ended (signal Killed); restart in 30000 ms (at ";
  ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find(ended) != std::string::npos; }))
      << read_file(path("kspd.log"));
  const std::string log = read_file(path("kspd.log"));
  const std::string at = log.substr(log.find(ended) + ended.size(), 12);  // hh:mm:ss.mmm
  const std::string devices = kspctl("--no-header devices");
  EXPECT_NE(devices.find("no   no   no   0 "), std::string::npos) << devices;
  EXPECT_NE(devices.find("scanner restarts at " + at), std::string::npos) << devices << log;
  EXPECT_NE(kspctl("--json devices").find("\"restart_at\":\"" + at + "\""), std::string::npos);
}

// A module configured past the rows DEVCAP.TXT gives the device's table is
// not dropped without a word: the scanner reports that the path
// descriptors do not fit (ERANGE) instead of scanning the modules that fit.
TEST_F(Server, TableTooSmallForTheModulesIsReported) {
  uint8_t settings[704] = {0};
  const uint32_t module_35951a = 1u << 1;  // module word: code 1 in bits 1..6
  memcpy(settings + 8 + 4 * 1, &module_35951a, 4);  // address 2: channels 21..40
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(config_ + "/IMP_1", settings, 40, true, &error)) << error;
  start_server("IMP,1,Boiler pods,AI:16\n");
  ASSERT_TRUE(eventually([&] { return kspctl("errors").find("CAN'T LOAD PATH DESCS -0034") != std::string::npos; },
                         20000))
      << kspctl("errors") << read_file(path("kspd.log"));
}

// A second server on a running instance stops at once and changes nothing:
// the first one's scanner, tables and supervision go on. SIGHUP does not
// end the server either.
TEST_F(Server, SecondServerAndHangUpChangeNothing) {
  device_folder("IMP_1", true);
  start_server("IMP,1,Boiler pods,AI:16\n");
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &pid); })) << read_file(path("kspd.log"));

  pid_t second = ksptest::spawn(kBin + "/kspd", {}, path("kspd2.log"));
  int status = ksptest::wait_exit(second, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string log2 = read_file(path("kspd2.log"));
  // The holder by its account's name, as an operator knows it.
  EXPECT_NE(log2.find("another kspd (pid " + std::to_string(server_) + ", user " + getpwuid(geteuid())->pw_name +
                      ") serves instance"),
            std::string::npos)
      << log2;

  kill(server_, SIGHUP);
  ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find("SIGHUP ignored") != std::string::npos; }));
  int after = 0;
  EXPECT_TRUE(running(0, &after));
  EXPECT_EQ(after, pid);
  EXPECT_EQ(kill(server_, 0), 0);
  EXPECT_EQ(kill(pid, 0), 0);
}

// One root, one server: a second server on the same root under another
// instance (its own tables and run lock) is refused by the root's lock,
// makes no table and starts no scanner; the first one goes on.
TEST_F(Server, SecondServerOnTheSameRootUnderAnotherInstanceIsRefused) {
  device_folder("IMP_1", true);
  start_server("IMP,1,Boiler pods,AI:16\n");
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &pid); })) << read_file(path("kspd.log"));

  const std::string instance = getenv("KSP_INSTANCE");
  setenv("KSP_INSTANCE", (instance + "b").c_str(), 1);
  pid_t second = ksptest::spawn(kBin + "/kspd", {}, path("kspd2.log"));
  const int status = ksptest::wait_exit(second, 10000);
  const std::string second_device_table = dm_ShmName("dm_device");
  setenv("KSP_INSTANCE", instance.c_str(), 1);
  const std::string log2 = read_file(path("kspd2.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log2;
  EXPECT_NE(log2.find("another kspd (pid " + std::to_string(server_) + ", user " + getpwuid(geteuid())->pw_name +
                      ") serves the root folder " + root_ + ": it holds " + root_ + "/kspd.lock"),
            std::string::npos)
      << log2;
  EXPECT_EQ(log2.find("started"), std::string::npos) << log2;
  EXPECT_FALSE(std::filesystem::exists(second_device_table));
  int after = 0;
  EXPECT_TRUE(running(0, &after));
  EXPECT_EQ(after, pid);
  EXPECT_EQ(kill(server_, 0), 0);
}

// A service manager's stop without KillMode=mixed: SIGTERM to every
// process of the group at once. The scanner stops in order (exit code 0,
// not killed), the server too, and the next server takes over the instance.
// The instance lock lives in the run folder and belongs to the server's
// user: a lock that another user holds elsewhere, or a stale one that a
// killed server left, does not keep the server from starting; a lock file
// that is not the server's own is refused with a message that says so.
TEST_F(Server, InstanceLockOnlyTheServersUserCanHold) {
  const std::string instance = getenv("KSP_INSTANCE");
  // The lock in the run folder and the one in the root folder.
  std::string lock;
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* refusal;  // nullptr: the server starts
  };
  int foreign_fd = -1;
  const Case cases[] = {
      {"held in the shared-memory folder",
       [&] {
         if (foreign_fd >= 0) return;
         foreign_fd = open(("/dev/shm/ksp." + instance + ".kspd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         ASSERT_GE(foreign_fd, 0);
         ASSERT_EQ(flock(foreign_fd, LOCK_EX | LOCK_NB), 0);
       },
       nullptr},
      {"left by a killed server", [&] { write_file(lock, "1\n"); }, nullptr},
      {"of another user",
       [&] {
         write_file(lock, "1\n");
         ASSERT_EQ(chown(lock.c_str(), 12345, 12345), 0);
       },
       "belongs to user 12345, not to the server's user "},
      {"a link", [&] { std::filesystem::create_symlink(path("elsewhere"), lock); }, "Too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0660), 0); }, "is not a regular file"},
  };
  device_folder("IMP_1", false);
  for (const std::string& where : {root_ + "/RUN/kspd." + instance + ".lock", root_ + "/kspd.lock"}) {
    lock = where;
    for (const Case& c : cases) {
      SCOPED_TRACE(lock);
      std::filesystem::create_directories(root_ + "/RUN");
      c.plant();
      start_server("IMP,1,Boiler pods,AI:16\n");
      if (c.refusal) {
        const int status = ksptest::wait_exit(server_, 10000);
        server_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name;
        const std::string log = read_file(path("kspd.log"));
        EXPECT_NE(log.find(c.refusal), std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(log.find(lock), std::string::npos) << c.name << "\n" << log;
      } else {
        ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find("serving") != std::string::npos; }))
            << c.name << "\n" << read_file(path("kspd.log"));
        kill(server_, SIGTERM);
        const int status = ksptest::wait_exit(server_, 15000);
        server_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(lock)) << c.name << ": the lock stays after a clean stop";
      }
      std::filesystem::remove(lock);
      std::filesystem::remove(path("kspd.log"));
    }
  }
  if (foreign_fd >= 0) {
    close(foreign_fd);
    unlink(("/dev/shm/ksp." + instance + ".kspd.lock").c_str());
  }
}

// The server as the packaged service runs it: an account of its own, not
// root. Other local accounts must neither keep it from starting nor take
// its instance over.
class ServiceAccount : public Server {
 protected:
  static constexpr ksptest::Account kService{61000, 61000};
  static constexpr ksptest::Account kOther{65534, 65534};
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other accounts";
    Server::SetUp();
    instance_ = getenv("KSP_INSTANCE");
    run_ = root_ + "/RUN";
    std::filesystem::create_directories(run_);
    std::filesystem::create_directories(config_);
  }
  void TearDown() override {
    for (const std::string& name : planted_) unlink(name.c_str());
    Server::TearDown();
  }
  // Everything of the sandbox belongs to the service's account, as the
  // state and run folders of the installed service do.
  void give_to_service() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      ASSERT_EQ(lchown(entry.path().c_str(), kService.uid, kService.gid), 0) << entry.path();
    ASSERT_EQ(chown(dir_.c_str(), kService.uid, kService.gid), 0);
    ASSERT_EQ(chmod(run_.c_str(), 0770), 0);
  }
  void start_service() {
    give_to_service();
    server_ = ksptest::spawn_as(kService, kBin + "/kspd", {"--grace-ms", "3000"}, path("kspd.log"));
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find("serving") != std::string::npos; }))
        << read_file(path("kspd.log"));
  }
  // Runs `plant` in a child as the other account; its exit status. Only
  // system calls in `plant`: the test process has threads.
  int as_other(const std::function<int()>& plant) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kOther.gid) != 0 || setuid(kOther.uid) != 0) _exit(100);
      umask(077);
      _exit(plant());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string instance_, run_;
  std::vector<std::string> planted_;
};

// Another account makes objects under every name the tables could have
// (files, a FIFO, a link, each made private to it) before the server
// starts; it cannot make any in the folder the tables live in. The server
// starts, and the tables it made are its own and readable by its account.
TEST_F(ServiceAccount, OtherAccountCannotKeepTheServerFromStarting) {
  device_folder("IMP_1", false);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  give_to_service();
  std::vector<std::string> names;
  for (const char* table : {"dm_device", "dm_datproc", "dm_loggers", "dm_errors", "dm_AI", "dm_AI_conf",
                            "dm_AI_event", "dm_SY", "dm_SY_conf", "dm_SY_event"}) {
    names.push_back(table);
    names.push_back(std::string(table) + ".mut");
  }
  std::vector<std::string> in_run;
  for (const std::string& n : names) {
    planted_.push_back("/dev/shm/ksp." + instance_ + "." + n);
    in_run.push_back(dm_ShmName(n.c_str()));
  }
  const int planted = as_other([&] {
    int made = 0;
    for (size_t i = 0; i < planted_.size(); ++i) {
      const char* name = planted_[i].c_str();
      const bool ok = i % 3 == 0   ? close(open(name, O_RDWR | O_CREAT | O_EXCL, 0600)) == 0
                      : i % 3 == 1 ? mkfifo(name, 0600) == 0
                                   : symlink("/etc/passwd", name) == 0;
      made += ok;
    }
    // The run folder is closed to it: nothing it could plant there.
    for (const std::string& name : in_run)
      if (open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) >= 0 || errno != EACCES) return 1;
    return made == static_cast<int>(planted_.size()) ? 0 : 2;
  });
  ASSERT_EQ(planted, 0);

  start_service();
  const std::string log = read_file(path("kspd.log"));
  EXPECT_EQ(log.find("cannot create the tables"), std::string::npos) << log;
  struct stat st;
  ASSERT_EQ(stat(dm_ShmName("dm_AI").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kService.uid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const std::string out = path("devices.out");
  pid_t kspctl = ksptest::spawn_as(kService, kBin + "/kspctl", {"devices"}, out);
  const int status = ksptest::wait_exit(kspctl, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
  EXPECT_NE(read_file(out).find("IMP_1"), std::string::npos) << read_file(out);

  // The other account reads the registry, but cannot enter the run folder:
  // kspctl names the folder and its owner instead of asking whether kspd
  // runs.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("registry.reg").c_str(), 0644), 0);
  const std::string refused = path("refused.out");
  kspctl = ksptest::spawn_as(kOther, kBin + "/kspctl", {"devices"}, refused);
  const int other_status = ksptest::wait_exit(kspctl, 10000);
  EXPECT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 1) << read_file(refused);
  EXPECT_NE(read_file(refused).find("refused: " + run_ + " belongs to user " + std::to_string(kService.uid)),
            std::string::npos)
      << read_file(refused);
}

// A second server on the service's instance, started by root with a run
// folder of its own, is refused by the lock in the root folder: the
// service's tables stay, and the second one makes none and starts no
// scanner.
TEST_F(ServiceAccount, SecondServerWithAnotherRunFolderIsRefused) {
  device_folder("IMP_1", true);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  start_service();
  struct stat before;
  ASSERT_EQ(stat(dm_ShmName("dm_device").c_str(), &before), 0);

  const std::string other_run = path("run2");
  setenv("KSP_RUN", other_run.c_str(), 1);
  pid_t second = ksptest::spawn_as(kService, kBin + "/kspd", {}, path("kspd2.log"));
  const int status = ksptest::wait_exit(second, 10000);
  const std::string log2 = read_file(path("kspd2.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log2;
  EXPECT_NE(log2.find("another kspd (pid " + std::to_string(server_) + ", user " + std::to_string(kService.uid) +
                      ") serves the root folder " + root_ + ": it holds " + root_ + "/kspd.lock"),
            std::string::npos)
      << log2;
  EXPECT_FALSE(std::filesystem::exists(dm_ShmName("dm_device")));  // in the second one's run folder
  unsetenv("KSP_RUN");
  struct stat after;
  ASSERT_EQ(stat(dm_ShmName("dm_device").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(kill(server_, 0), 0);
  EXPECT_EQ(log2.find("started"), std::string::npos) << log2;
}

// Root on the service's root folder would leave day folders, logs, locks
// and saved values the service cannot change: the server and the scanner
// refuse, name the remedy, and make nothing.
TEST_F(ServiceAccount, RootOnTheServicesRootIsRefused) {
  device_folder("IMP_1", true);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  give_to_service();
  const std::string account = std::to_string(kService.uid);  // no name in /etc/passwd
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string refusal;
  };
  const Case cases[] = {
      {"kspd", {}, "runuser -u " + account + " -- kspd"},
      {"imp_scan", {"1"}, "runuser -u " + account + " -- imp_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string out = path("root.out");
    const pid_t pid = ksptest::spawn(kBin + "/" + c.program, c.args, out);
    const int status = ksptest::wait_exit(pid, 10000);
    const std::string said = read_file(out);
    std::filesystem::remove(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
    EXPECT_NE(said.find("refused: run as root on the root folder " + root_ + " of account " + account), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      struct stat st;
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_NE(st.st_uid, 0u) << entry.path() << " is root's";
    }
  }
}

// A registry the server's account cannot read is no empty registry (that
// would mean another root and other ports): the server names it and stops.
TEST_F(ServiceAccount, UnreadableRegistryStopsTheServer) {
  device_folder("IMP_1", false);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  give_to_service();
  const std::string registry = path("registry.reg");
  ASSERT_EQ(chown(registry.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(registry.c_str(), 0600), 0);
  server_ = ksptest::spawn_as(kService, kBin + "/kspd", {}, path("kspd.log"));
  const int status = ksptest::wait_exit(server_, 10000);
  server_ = -1;
  const std::string log = read_file(path("kspd.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
  EXPECT_NE(log.find("cannot read the registry " + registry + ": Permission denied"), std::string::npos) << log;
}

// A run folder, or its mailslot/ or pipe/ folder, that another account can
// change (a shared sticky folder, a folder of that account, a link) is
// refused with a message naming it: the server makes no table and takes no
// lock there.
TEST_F(ServiceAccount, RunFolderAnotherAccountCanChangeIsRefused) {
  device_folder("IMP_1", false);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string refusal;
  };
  const std::string other = std::to_string(kOther.uid);
  const Case cases[] = {
      {"a shared sticky folder",
       [&] {
         ASSERT_EQ(chown(run_.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(run_.c_str(), 01777), 0);
       },
       "refused: the run folder " + run_ + " can be written by other accounts (mode 1777)"},
      {"another account's folder", [&] { ASSERT_EQ(chown(run_.c_str(), kOther.uid, kService.gid), 0); },
       "refused: the run folder " + run_ + " belongs to user " + other},
      {"another account's mailslot folder",
       [&] {
         ASSERT_EQ(mkdir((run_ + "/mailslot").c_str(), 0777), 0);
         ASSERT_EQ(chown((run_ + "/mailslot").c_str(), kOther.uid, kOther.gid), 0);
       },
       "refused: the run folder " + run_ + "/mailslot belongs to user " + other},
      {"a pipe folder others may write in",
       [&] {
         ASSERT_EQ(mkdir((run_ + "/pipe").c_str(), 0770), 0);
         ASSERT_EQ(chown((run_ + "/pipe").c_str(), kService.uid, kService.gid), 0);
         ASSERT_EQ(chmod((run_ + "/pipe").c_str(), 0777), 0);
       },
       "refused: the run folder " + run_ + "/pipe can be written by other accounts (mode 0777)"},
      {"a pipe folder that is a link",
       [&] {
         ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0770), 0);
         ASSERT_EQ(chown(path("elsewhere").c_str(), kService.uid, kService.gid), 0);
         ASSERT_EQ(symlink(path("elsewhere").c_str(), (run_ + "/pipe").c_str()), 0);
         ASSERT_EQ(lchown((run_ + "/pipe").c_str(), kService.uid, kService.gid), 0);
       },
       "refused: the run folder " + run_ + "/pipe is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(run_);
    std::filesystem::remove_all(path("elsewhere"));
    std::filesystem::create_directories(run_);
    give_to_service();
    c.plant();
    pid_t server = ksptest::spawn_as(kService, kBin + "/kspd", {}, path("kspd.log"));
    const int status = ksptest::wait_exit(server, 10000);
    const std::string log = read_file(path("kspd.log"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
    EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
    EXPECT_NE(log.find("; give the server a run folder of its own (KSP_RUN), 0770 and its user's"), std::string::npos)
        << log;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run_))
      left.push_back(entry.path().filename().string());
    EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                             [](const std::string& n) { return n.find("ksp.") == 0 || n.find(".lock") != std::string::npos; }))
        << log;
    std::filesystem::remove(path("kspd.log"));
  }
}

// A table whose mutex cannot be made (something that is no file stands
// under its name) stops the server, and the server leaves none of its own
// tables behind, half made or whole.
TEST_F(Server, RefusedTableLeavesNoHalfMadeTable) {
  device_folder("IMP_1", false);
  const std::string run = root_ + "/RUN";
  std::filesystem::create_directories(run);
  // The mutex of a table made late in the order: the tables before it and
  // that table's own memory are made first.
  const std::string planted = dm_ShmName("dm_AI_conf.mut");
  std::filesystem::create_directories(planted);
  start_server("IMP,1,Boiler pods,AI:16\n");
  const int status = ksptest::wait_exit(server_, 10000);
  server_ = -1;
  const std::string log = read_file(path("kspd.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
  EXPECT_NE(log.find("cannot create the tables"), std::string::npos) << log;
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(run))
    if (entry.path() != planted && entry.path().filename().string().find("ksp.") == 0)
      left += entry.path().filename().string() + " ";
  EXPECT_EQ(left, "");
}

// The request clients look at who listens on the local socket: a listener
// of another account that took the socket's name in a folder it could
// write in is refused, the request never sent; the server's own account
// is accepted by a member of its group (the owner of a run folder only
// its owner may change).
TEST_F(ServiceAccount, ClientRefusesAListenerOfAnotherAccount) {
  give_to_service();
  // Every account may pass through to the run folder.
  for (const std::string& f : {dir_, root_}) ASSERT_EQ(chmod(f.c_str(), 0711), 0);
  const std::string pipe_folder = run_ + "/pipe";
  const std::string socket_path = pipe_folder + "/kestrelpoint";
  const ksptest::Account member{kOther.uid, kService.gid};
  struct Case {
    const char* name;
    ksptest::Account listener, client;
    mode_t folder_mode;
    bool accepted;
  };
  const Case cases[] = {
      {"another account in a folder others may write in", kOther, kService, 0777, false},
      {"the run folder's owner, to a member of its group", kService, member, 0770, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(pipe_folder);
    for (const std::string& f : {run_, pipe_folder}) {
      ASSERT_EQ(chown(f.c_str(), kService.uid, kService.gid), 0);
      ASSERT_EQ(chmod(f.c_str(), c.folder_mode), 0);
    }
    unlink(socket_path.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A listener that answers one request with the request itself.
    const pid_t listener = fork();
    if (listener == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(c.listener.gid) != 0 || setuid(c.listener.uid) != 0) _exit(100);
      const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      memcpy(a.sun_path, socket_path.c_str(), socket_path.size() + 1);
      if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(socket_path.c_str(), 0666) != 0 ||
          listen(s, 4) != 0)
        _exit(101);
      if (write(ready[1], "r", 1) != 1) _exit(102);
      const int conn = accept(s, nullptr, nullptr);
      char buf[4096];
      const ssize_t n = conn < 0 ? -1 : recv(conn, buf, sizeof buf, 0);
      if (n > 0 && send(conn, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(103);
      _exit(n > 0 ? 0 : 1);
    }
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    const std::string out = path("client.out");
    std::filesystem::remove(out);
    const pid_t client = ksptest::spawn_as(c.client, kBin + "/kspctl", {"request", "QL"}, out);
    const int status = ksptest::wait_exit(client, 10000);
    const std::string said = read_file(out);
    if (c.accepted) {
      EXPECT_EQ(said.find("error 13"), std::string::npos) << said;
      EXPECT_EQ(ksptest::wait_exit(listener, 10000), 0) << said;  // it got the request
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
      EXPECT_NE(said.find("kspctl: request failed: error 13"), std::string::npos) << said;
      EXPECT_EQ(said.find("result 0"), std::string::npos) << said;
      // The client connected to learn who listens, and closed without a word.
      const int got = ksptest::wait_exit(listener, 10000);
      EXPECT_TRUE(WIFEXITED(got) && WEXITSTATUS(got) == 1) << "the listener was sent the request: " << got;
    }
  }
}

// Rewriting the registry (kspctl trace) keeps the file its owner's: root
// gives the new file (and the lock file it makes) the old owner and group;
// an account of the group that cannot is refused, and the file stays as it
// was.
TEST_F(ServiceAccount, RegistryRewriteKeepsItsOwner) {
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\nIMP,2,Spare pods,BI:16\n");
  give_to_service();
  ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);
  const std::string registry = path("registry.reg");
  ASSERT_EQ(chmod(registry.c_str(), 0660), 0);
  const ksptest::Account member{kOther.uid, kService.gid};
  struct Case {
    const char* who;
    const ksptest::Account* as;  // nullptr: root
    bool written;
  };
  const Case cases[] = {{"root", nullptr, true}, {"a member of the group", &member, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string before = read_file(registry);
    const std::vector<std::string> args{"trace", c.written ? "IMP_1" : "IMP_2", "on", path("debug.log")};
    const std::string out = path("trace.out");
    const pid_t pid = c.as ? ksptest::spawn_as(*c.as, kBin + "/kspctl", args, out)
                           : ksptest::spawn(kBin + "/kspctl", args, out);
    const int status = ksptest::wait_exit(pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.written ? 0 : 1)) << read_file(out);
    struct stat st;
    ASSERT_EQ(stat(registry.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kService.uid);
    EXPECT_EQ(st.st_gid, kService.gid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    if (c.written) {
      EXPECT_NE(read_file(registry).find("\"IMP_1_Debug\"=\"ON\""), std::string::npos);
    } else {
      EXPECT_EQ(read_file(registry), before);
      // With what to do: the owner (here an account without a name) or root.
      EXPECT_NE(read_file(out).find("cannot write the registry " + registry +
                                    ": Operation not permitted; only its owner (uid " + std::to_string(kService.uid) +
                                    ") or root rewrites it"),
                std::string::npos)
          << read_file(out);
    }
    std::filesystem::remove(out);
  }
}

// A device enabled again while its scanner is still stopping gets a new
// scanner once the old one has ended.
TEST_F(Server, EnabledAgainWhileStoppingStartsANewScanner) {
  device_folder("IMP_1", true);
  start_server("IMP,1,Boiler pods,AI:16\n");
  int first = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &first); })) << read_file(path("kspd.log"));
  // Back to back, so that the enable comes while the scanner still stops.
  const std::string server = ksp::default_server();
  EXPECT_EQ(ksp::disable_device(server, "Boiler pods"), 1);
  EXPECT_EQ(ksp::enable_device(server, "Boiler pods"), 1);
  int next = 0;
  EXPECT_TRUE(eventually([&] { return running(0, &next) && next != first; }, 20000)) << read_file(path("kspd.log"));
}

TEST_F(Server, TerminatingTheProcessGroupStopsEveryoneInOrder) {
  device_folder("IMP_1", true);
  std::filesystem::create_directories(config_);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler pods,AI:16\n");
  server_ = ksptest::spawn_group(kBin + "/kspd", {"--grace-ms", "10000"}, path("kspd.log"));
  ASSERT_GT(server_, 0);
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(0, &pid); })) << read_file(path("kspd.log"));
  ASSERT_EQ(getpgid(pid), server_);
  ASSERT_EQ(kill(-server_, SIGTERM), 0);
  int status = ksptest::wait_exit(server_, 20000);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = read_file(path("kspd.log"));
  EXPECT_NE(log.find("scanner pid " + std::to_string(pid) + " ended (exit code 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not stop; killed"), std::string::npos) << log;

  start_server("IMP,1,Boiler pods,AI:16\n");
  int again = 0;
  EXPECT_TRUE(eventually([&] { return running(0, &again) && again != pid; })) << read_file(path("kspd.log"));
}

// kspctl for scripts: exit 0 done, 1 failed (reason on stderr), 2 usage
// (the wrong word named); --json gives one object per line.
TEST_F(Server, KspctlExitCodesAndJson) {
  struct Run {
    int status;
    std::string out, err;
  };
  auto run = [&](const std::string& args) {
    std::string cmd = kBin + "/kspctl " + args + " > " + path("out") + " 2> " + path("err");
    int status = system(cmd.c_str());
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path("out")), read_file(path("err"))};
  };
  struct Case {
    const char* args;
    int status;
    const char* out;  // found in standard output ("" = anything)
    const char* err;  // found in standard error ("" = nothing there)
  };
  const Case without_server[] = {
      {"devices", 1, "", "is kspd running?"},
      {"errors", 1, "", "no error table"},
      {"errors", 1, "", "is kspd running?"},
      {"signal IMP_1 scan", 1, "", "no device table"},
      {"signal IMP_1 scan", 1, "", "is kspd running?"},
      // A server that cannot be reached is the failure, not a missing device.
      {"--server https://127.0.0.1:1 enable IMP_1", 1, "", "device lookup failed"},
      // A server not reached: the code, its text and what it means here.
      {"--server tcp://127.0.0.1:1 request RS", 1, "",
       "kspctl: request failed: error 2, System on Server Machine is Not Responding! Server Name: tcp://127.0.0.1:1 "
       "(the connection was refused or the host is unreachable: nothing listens on that port"},
      {"--server https://127.0.0.1:1 request RS", 1, "", "error 2, System on Server Machine is Not Responding!"},
      {"--server tcp://no-such-host.invalid:11234 request RS", 1, "",
       "error 53, Could Not Connect to Server Machine! Server Name: tcp://no-such-host.invalid:11234 (the host name "
       "does not resolve)"},
      {"request RS", 1, "", "error 2, System on Server Machine is Not Responding! Server Name: "},
      {"request RS", 1, "", "(no server answers on this machine's request socket: is kspd running, with this KSP_RUN?)"},
      {"table AI", 1, "", "no value table AI"},
      {"watch AI --count 1", 1, "", "no value table AI"},
      {"alarms", 1, "", "no server for the alarms"},
      {"journal", 1, "", "no server for the journal"},
      {"bogus", 2, "", "unknown command bogus"},
      {"table", 2, "", "kspctl: prefix is required"},
      {"devices --bogus", 2, "", "--bogus"},
      {"signal IMP_1 explode", 2, "", "explode"},
      {"--json alarms", 1, "", "no server for the alarms"},
      {"--json journal", 1, "", "no server for the journal"},
      // Commands that would do nothing fail and say why.
      {"table AI --first 5 --last 2", 2, "", "kspctl: --first 5 is after --last 2"},
      {"watch AI --first 5 --last 2", 2, "", "kspctl: --first 5 is after --last 2"},
      {"trace IMP_7 on /tmp/x", 1, "", "kspctl: no device IMP_7: not in the device table, and "},
      {"--json request TE,imp,1", 2, "", "--json does not apply to request"},
      {"--json enable IMP_1", 2, "", "--json does not apply to enable"},
      {"--json signal IMP_1 scan", 2, "", "--json does not apply to signal"},
      {"--version", 0, "1.", ""},
  };
  for (const Case& c : without_server) {
    SCOPED_TRACE(c.args);
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (*c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }

  device_folder("IMP_1", true);
  // IMP_2 is listed but has no device folder yet.
  start_server("IMP,1,Boiler pods,AI:16\nIMP,2,Spare pods,BI:16\n");
  ASSERT_TRUE(eventually([&] { return running(0); })) << read_file(path("kspd.log"));
  const std::string trace_on = "trace IMP_1 on " + path("debug.log");
  const Case with_server[] = {
      {"devices", 0, "IMP_1", ""},
      {"--json table AI --first 2 --last 3", 0, "\"channel\":\"AI2\"", ""},
      {"--no-header table AI --first 2 --last 3", 0, "AI3", ""},
      {"watch AI --first 1 --last 2 --count 1", 0, "AI2", ""},
      {"set AI3 12.5", 1, "", "AI3 is not a configured channel"},
      {"set AI99 1", 1, "", "has 16 channels"},
      {trace_on.c_str(), 0, "IMP_1 debug output on", ""},
      // Listed in DEVCAP.TXT, not (yet) running: traced from its start on.
      {"trace IMP_2 off", 0, "IMP_2 debug output off", ""},
      {"trace IMP_7 on /tmp/x", 1, "", "kspctl: no device IMP_7 in the device table or in "},
      {"trace imp_7 off", 1, "", "no device IMP_7"},
      {"table AI --first 17", 1, "", "kspctl: table AI has 16 channels: --first 17 is beyond its last"},
      {"watch AI --first 20 --count 1", 1, "", "table AI has 16 channels"},
      {"table AI --first 16 --last 40", 0, "AI16", ""},
      {"alarms", 0, "no active alarms", ""},
      {"--json alarms", 0, "", ""},
      {"journal", 1, "", "no alarm journal"},
      {"--json journal", 1, "", "no alarm journal"},
  };
  for (const Case& c : with_server) {
    SCOPED_TRACE(c.args);
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (*c.err)
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }

  // A refused request is one line: what failed, the code and its meaning.
  const struct {
    const char* args;
    const char* line;
  } refusals[] = {
      {"request QL,extra", "kspctl: request failed: error 87, bad request: malformed or too long\n"},
      {"request ZZ", "kspctl: request failed: error 8002, Unknown Server Request!\n"},
      {"request CE,NOBODY,C", "kspctl: request failed: error 1168, not found: no such device, logger, table or channel\n"},
      {"enable IMP_2", "kspctl: enable failed: error 3, path not found: the device has no configuration folder (or no "
                       "config file in it); make it first\n"},
  };
  for (const auto& c : refusals) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.line) << c.args;
  }

  // One JSON object per line, fields typed.
  Run json = run("--json devices");
  ASSERT_EQ(json.status, 0);
  nlohmann::json device = nlohmann::json::parse(json.out.substr(0, json.out.find('\n')));
  EXPECT_EQ(device["device"], "IMP_1");
  EXPECT_EQ(device["number"], 1);
  EXPECT_EQ(device["running"], true);
  Run channels = run("--json table AI --last 4");
  EXPECT_EQ(std::count(channels.out.begin(), channels.out.end(), '\n'), 4);
  EXPECT_EQ(nlohmann::json::parse(channels.out.substr(0, channels.out.find('\n')))["configured"], false);
  // No record is enabled: the filter leaves only the header lines.
  EXPECT_EQ(run("--no-header table AI --configured").out, "");
  EXPECT_NE(read_file(path("registry.reg")).find("\"IMP_1_Debug\"=\"ON\""), std::string::npos);
  EXPECT_EQ(read_file(path("registry.reg")).find("IMP_7"), std::string::npos);

  // The alarm lists as JSON: one object per message, numbers and flags
  // typed, a message without a value has null.
  const std::string alarms = std::string(dm_GetRootFolder()) + "/ALARMS";
  const std::string raised = "time=2026-12-14T04:00:00.000\tkind=alarm\tevent=raise\tchannel=AI3\tside=high\t"
                             "invalid=1\tpriority=2\tdelay=0\tdrive_common=0\tvalue=12.5\tcomputer=box\tuser=op";
  const std::string cleared = "time=2026-12-14T04:00:01.000\tkind=warning\tevent=clear\tchannel=AI4\tside=low\t"
                              "invalid=0\tpriority=0\tdelay=3\tdrive_common=1\tvalue=none\tcomputer=box\tuser=op";
  write_file(alarms + "/journal.log", raised + "\n" + cleared + "\n");
  write_file(alarms + "/active.log", raised + "\n");
  Run journal = run("--json journal --lines 1");
  ASSERT_EQ(journal.status, 0) << journal.err;
  ASSERT_EQ(std::count(journal.out.begin(), journal.out.end(), '\n'), 1) << journal.out;
  nlohmann::json last = nlohmann::json::parse(journal.out);
  EXPECT_EQ(last["channel"], "AI4");
  EXPECT_EQ(last["event"], "clear");
  EXPECT_EQ(last["delay"], 3);
  EXPECT_EQ(last["drive_common"], true);
  EXPECT_TRUE(last["value"].is_null());
  Run active = run("--json alarms");
  ASSERT_EQ(active.status, 0) << active.err;
  nlohmann::json alarm = nlohmann::json::parse(active.out);
  EXPECT_EQ(alarm["channel"], "AI3");
  EXPECT_EQ(alarm["invalid"], true);
  EXPECT_EQ(alarm["priority"], 2);
  EXPECT_EQ(alarm["value"], 12.5);
  EXPECT_EQ(run("journal --lines 1").out, cleared + "\n");
}

TEST_F(Server, BadDeviceListStartsNothing) {
  start_server("IMP,1,Boiler,AI:16\nIMP,1,Again,BI:4\n");
  int status = ksptest::wait_exit(server_, 10000);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::string log = read_file(path("kspd.log"));
  EXPECT_NE(log.find("Line 2 : **** duplicate device name and number ****"), std::string::npos) << log;
  size_t len;
  EXPECT_EQ(dm_ShmOpen("dm_device", &len), nullptr);
}

// An enabled device whose scanner program is missing is reported with the
// program and the reason, is never started nor retried, and the server
// serves the other devices.
TEST_F(Server, MissingScannerProgramIsReportedAndTheOthersRun) {
  device_folder("ABC_1", true);
  device_folder("IMP_1", true);
  start_server("ABC,1,Nothing here,AI:4\nIMP,1,Boiler pods,BI:16\n");
  const std::string line = "ABC_1: scanner program " + kBin + "/abc_scan: No such file or directory";
  ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find(line) != std::string::npos; }))
      << read_file(path("kspd.log"));
  int pid = 0;
  ASSERT_TRUE(eventually([&] { return running(1, &pid); })) << read_file(path("kspd.log"));
  EXPECT_FALSE(running(0));
  EXPECT_EQ(kill(server_, 0), 0) << "the server ended";
  const std::string devices = kspctl("devices");
  EXPECT_EQ(last_status_, 0) << devices;
  EXPECT_NE(devices.find("IMP_1"), std::string::npos) << devices;
  // Stopping the server stops what it started: the other device's scanner.
  kill(server_, SIGTERM);
  const int status = ksptest::wait_exit(server_, 15000);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string log = read_file(path("kspd.log"));
  EXPECT_EQ(log.find("ABC_1: started"), std::string::npos) << log;
  EXPECT_EQ(log.find("ABC_1: scanner pid"), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "reported again: " << log;
  EXPECT_NE(log.find("IMP_1: scanner pid " + std::to_string(pid) + " ended (exit code 0)"), std::string::npos) << log;
}

TEST_F(Server, UnreadableConfigFolderStopsTheScannerWithItsMessage) {
  // No IMP_1 folder: the scanner reports and ends; the server keeps going.
  std::filesystem::create_directories(config_);
  write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler,AI:4\n");
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  ASSERT_NE(ksp::create_error_table(2), nullptr);
  pid_t pid = ksptest::spawn(kBin + "/imp_scan", {"1"});
  int status = ksptest::wait_exit(pid, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOENT) << status;
  const uint8_t* data = dm_TableData(dm_OpenSharedTable("dm_errors"));
  const char* message = reinterpret_cast<const char*>(data + 4 + 57 * 2 + 131);
  EXPECT_STREQ(message, "CAN'T ACCESS CONFIG DIR -0002");
  EXPECT_EQ(dm_FindDevice("imp", 1)->Running, 0);
}

TEST_F(Server, DriverErrorSetsTheDevicesSyserChannel) {
  // A device without an S-Net port: its scanner reports that it cannot
  // initialise, and the SYSER channel of the device (channel 2, described
  // by its print name) shows the error as its state and state text.
  device_folder("IMP_1", false);
  device_folder("IMP_2", true);
  start_server("IMP,1,Boiler pods,AI:16\nIMP,2,Turbine pods,BI:16\n");
  ASSERT_TRUE(eventually([&] { return kspctl("errors").find("CAN'T INITIALISE DEVICE") != std::string::npos; },
                         30000))
      << kspctl("errors") << read_file(path("kspd.log"));
  auto syser = [](int channel, uint32_t* status, std::string* text) {
    size_t len, conf_len;
    void* values = dm_ShmOpen("dm_SY", &len);
    void* conf = dm_ShmOpen("dm_SY_conf", &conf_len);
    if (values && conf) {
      memcpy(status, dm_TableData(values) + sizeof(ValueTableData) + 4 * (channel - 1), 4);
      const char* high = reinterpret_cast<const char*>(dm_TableData(conf) + DM_CHAN_RECORD_SIZE * (channel - 1) + 32);
      *text = std::string(high, strnlen(high, 32));
    }
    if (values) munmap_table(values, len);
    if (conf) munmap_table(conf, conf_len);
    return values && conf;
  };
  uint32_t status = 0;
  std::string text;
  EXPECT_TRUE(eventually([&] { return syser(2, &status, &text) && (status & 1u); })) << status;
  EXPECT_EQ(text.rfind("CAN'T INITIALISE DEVICE", 0), 0u) << text;
  ASSERT_TRUE(syser(1, &status, &text));
  EXPECT_EQ(status & 1u, 0u);  // the other device has no error
}

// A scanner started for another driver's device ends at once, quietly,
// with exit code 0; a start that names no device at all (no or a bad
// argument, no server tables) fails and says why.
TEST_F(Server, ScannerStartsOnlyForItsDevice) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    const char* message;  // "" = none
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.args.size()) + (c.args.empty() ? "" : " " + c.args[0]));
    const std::string out = path("scanner.out");
    pid_t pid = ksptest::spawn(c.program, c.args, out);
    int status = ksptest::wait_exit(pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << read_file(out);
    if (*c.message)
      EXPECT_NE(read_file(out).find(c.message), std::string::npos) << read_file(out);
    else
      EXPECT_EQ(read_file(out), "");
    std::filesystem::remove(out);
  };
  check({kBin + "/imp_scan", {"1"}, 1, "imp_scan: no device table (instance "});
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  ASSERT_NE(ksp::create_error_table(2), nullptr);
  std::filesystem::create_symlink(kBin + "/imp_scan", path("impscan"));  // no '_' in the name
  const Case cases[] = {
      {kBin + "/imp_scan", {}, 2, "imp_scan: no device number\nUsage: imp_scan <device number>"},
      {kBin + "/imp_scan", {"1", "2"}, 2, "imp_scan: 2 arguments; the only one is the device number"},
      {kBin + "/imp_scan", {"0"}, 2, "imp_scan: device number 0 is not a number from 1 to 32767"},
      {kBin + "/imp_scan", {"one"}, 2, "device number one is not a number"},
      {kBin + "/imp_scan", {"1x"}, 2, "device number 1x is not a number"},
      {kBin + "/imp_scan", {"70000"}, 2, "device number 70000 is not a number"},
      {kBin + "/imp_scan", {"7"}, 0, ""},
      {path("impscan"), {"1"}, 0, ""},
  };
  for (const Case& c : cases) check(c);
  EXPECT_EQ(dm_FindDevice("imp", 1)->Running, 0);
  const uint8_t* data = dm_TableData(dm_OpenSharedTable("dm_errors"));
  EXPECT_EQ(data[4 + 57 * 2 + 1], 0);  // no entry claimed, no message
}

// Tables of another user are refused (their owner could be anyone who made
// the object first): kspctl says whose they are, their mode, and how to
// reach them, instead of asking whether kspd runs.
TEST_F(Server, KspctlNamesTheOwnerOfRefusedTables) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the table to another user";
  const std::string name = dm_ShmName("dm_device");
  std::filesystem::create_directories(root_ + "/RUN");
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  ASSERT_EQ(fchmod(fd, 0660), 0);
  close(fd);
  const std::string out = kspctl("devices");
  unlink(name.c_str());
  EXPECT_NE(last_status_, 0);
  EXPECT_NE(out.find(name + " belongs to user"), std::string::npos) << out;
  EXPECT_NE(out.find("mode 0660"), std::string::npos) << out;
  EXPECT_NE(out.find("runuser -u"), std::string::npos) << out;
  EXPECT_EQ(out.find("is kspd running"), std::string::npos) << out;
}

// A server finds an earlier server's device table and ends the scanners it
// records as running. Anyone may create that object first (its name is
// known): the server ends only its own scanner program of its own user,
// from a table of its own user that no one else may write.
TEST_F(Server, LeftoverScannerIsEndedOnlyWhenTrustworthy) {
  namespace fs = std::filesystem;
  fs::create_directories(path("bin"));
  fs::create_directories(path("other"));
  fs::copy_file("/bin/sleep", path("bin/imp_scan"));  // this device's scanner program
  fs::copy_file("/bin/sleep", path("other/imp_scan"));
  device_folder("IMP_1", false);
  struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string program;
    bool ended;
  } cases[] = {
      {"own scanner in own table", geteuid(), 0660, path("bin/imp_scan"), true},
      {"table of another user", 65534, 0660, path("bin/imp_scan"), false},
      {"table writable by others", geteuid(), 0666, path("bin/imp_scan"), false},
      {"another program named like a scanner", geteuid(), 0660, path("other/imp_scan"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t victim = ksptest::spawn(c.program, {"1000"});
    ASSERT_GT(victim, 0);
    void* table = ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}});
    ASSERT_NE(table, nullptr);
    auto* d = reinterpret_cast<DeviceRecord*>(dm_TableData(table) + 4);
    d->Running = 1;
    d->ProcessId = victim;
    int fd = open(dm_ShmName("dm_device").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    close(fd);
    std::filesystem::create_directories(config_);
    write_file(config_ + "/DEVCAP.TXT", "IMP,1,Boiler,AI:4\n");
    std::filesystem::remove(path("kspd.log"));
    server_ = ksptest::spawn(kBin + "/kspd", {"--bin", path("bin")}, path("kspd.log"));
    ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find("serving") != std::string::npos; }))
        << read_file(path("kspd.log"));
    if (c.ended) {
      const int status = ksptest::wait_exit(victim, 10000);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_EQ(waitpid(victim, nullptr, WNOHANG), 0) << read_file(path("kspd.log"));
      kill(victim, SIGKILL);
      ksptest::wait_exit(victim, 10000);
    }
    kill(server_, SIGTERM);
    ksptest::wait_exit(server_, 15000);
    server_ = -1;
  }
}

// Any process of the group can write the error table: kspctl reads it as
// far as the table's size allows, whatever its count says.
TEST_F(Server, KspctlSurvivesADamagedErrorCount) {
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  void* errors = ksp::create_error_table(2);
  ASSERT_NE(errors, nullptr);
  for (int32_t count : {1000000, 3000, -5, INT32_MAX}) {
    SCOPED_TRACE(count);
    memcpy(dm_TableData(errors), &count, 4);
    const std::string list = kspctl("errors");
    EXPECT_TRUE(WIFEXITED(last_status_) && WEXITSTATUS(last_status_) == 1) << last_status_;
    EXPECT_NE(list.find("error table damaged: it claims " + std::to_string(count) + " entries"), std::string::npos)
        << list;
    const std::string devices = kspctl("devices");
    EXPECT_TRUE(WIFEXITED(last_status_) && WEXITSTATUS(last_status_) == 0) << last_status_;
    EXPECT_NE(devices.find("BOILER"), std::string::npos) << devices;
  }
}

// kspctl watch on a server that stops: the table went away, and the watch
// says so and ends, rather than redrawing the removed table for ever.
TEST_F(Server, KspctlWatchEndsWhenTheServerRemovesItsTables) {
  device_folder("IMP_1", false);
  start_server("IMP,1,Boiler pods,AI:16,,,,,ST:20\n");
  ASSERT_TRUE(eventually([&] {
    kspctl("table AI");
    return last_status_ == 0;
  })) << read_file(path("kspd.log"));
  const pid_t watch = ksptest::spawn(kBin + "/kspctl", {"watch", "AI", "--interval", "20"}, path("watch.log"));
  ASSERT_GT(watch, 0);
  ASSERT_TRUE(eventually([&] { return read_file(path("watch.log")).find("table AI") != std::string::npos; }))
      << read_file(path("watch.log"));
  kill(server_, SIGTERM);
  ksptest::wait_exit(server_, 15000);
  server_ = -1;
  const int status = ksptest::wait_exit(watch, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read_file(path("watch.log"));
  EXPECT_NE(read_file(path("watch.log")).find("no value table AI"), std::string::npos) << read_file(path("watch.log"));
}

// A value table seen while the server is still making it: the file of
// zeros, the header without the table's own fields, no channels yet, and
// a count its size cannot carry. kspctl reads each without a fault: no rows
// or a clear refusal.
TEST_F(Server, KspctlReadsATableTheServerIsStillMaking) {
  ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
  struct Stage {
    const char* what;
    std::function<void()> make;
  };
  const Stage stages[] = {
      {"zeros", [] { ASSERT_NE(dm_ShmCreate("dm_AI", 4096), nullptr); }},
      {"header only", [] { ASSERT_NE(ksp::create_table("dm_AI", 20 + 8 * 272), nullptr); }},
      {"no channels", [] { ASSERT_EQ(ksp::create_channel_tables({"AI", 0, 8}), 0); }},
      {"count beyond its size",
       [] {
         ASSERT_EQ(ksp::create_channel_tables({"AI", 0, 8}), 0);
         const uint16_t count = 60000;
         memcpy(dm_TableData(dm_OpenSharedTable("dm_AI")) + 4, &count, 2);
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    stage.make();
    for (const char* command : {"table AI", "watch AI --count 1 --interval 10", "--json table AI"}) {
      SCOPED_TRACE(command);
      const std::string out = kspctl(command);
      EXPECT_TRUE(WIFEXITED(last_status_) && WEXITSTATUS(last_status_) <= 1) << last_status_ << out;
      EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
      if (WEXITSTATUS(last_status_) == 1) {
        EXPECT_NE(out.find("AI"), std::string::npos) << out;
      }
    }
  }
}

// A FIFO (or device) where a configuration file belongs would block its
// reader for good: every reader refuses it at once instead.
TEST_F(Server, FifoInPlaceOfAConfigurationFileIsRefused) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text, error;
  std::vector<ksp::DevCapEntry> devices;
  const struct {
    const char* what;
    std::function<bool()> refused;
  } readers[] = {
      {"binary configuration", [&] { char b[4]; return dm_ReadAt(fifo, 0, b, 4) == -1 && errno == EINVAL; }},
      {"binary configuration write", [&] { return dm_WriteAt(fifo, 0, "x", 1) == -1; }},
      {"XML configuration", [&] {
         return xml_LoadFile(fifo.c_str()) == nullptr &&
                xml_ErrorMessage() == "Xml Load Failed (" + fifo + ") Not A Regular File";
       }},
      {"device list", [&] { return ksp::read_devcap(fifo, &devices, &error) == -1 && errno == EINVAL; }},
      {"whole file", [&] { return dm_ReadRegularFile(fifo.c_str(), &text) == -1 && errno == EINVAL; }},
  };
  for (const auto& r : readers) EXPECT_TRUE(r.refused()) << r.what;

  // The server: a device whose config is a FIFO is not enabled, and the
  // server serves the others and stops when told.
  device_folder("IMP_1", true);
  std::filesystem::remove(config_ + "/IMP_1/config");
  ASSERT_EQ(mkfifo((config_ + "/IMP_1/config").c_str(), 0600), 0);
  start_server("IMP,1,Boiler,AI:4\n");
  ASSERT_TRUE(eventually([&] { return read_file(path("kspd.log")).find("serving") != std::string::npos; }))
      << read_file(path("kspd.log"));
  // The refusal comes when the scanners are started, after "serving".
  EXPECT_TRUE(eventually([&] {
    return read_file(path("kspd.log")).find("IMP_1/config: not a regular file") != std::string::npos;
  })) << read_file(path("kspd.log"));
  kill(server_, SIGTERM);
  const int status = ksptest::wait_exit(server_, 15000);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Enabling a device whose "config" became a FIFO is refused at once, as at
// start: the server's main thread never waits in an open for a writer. A
// device folder without its configuration is refused too and stays
// without one.
TEST_F(Server, EnablingADeviceWithoutARegularConfigIsRefused) {
  const std::string config = config_ + "/IMP_1/config";
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* logged;
    bool fifo_left;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); }, "IMP_1/config: not a regular file", true},
      {"no config", [] {}, "IMP_1/config: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device_folder("IMP_1", true);
    start_server("IMP,1,Boiler,AI:4\n");
    ASSERT_TRUE(eventually([&] { return running(0); })) << read_file(path("kspd.log"));
    const std::string server = ksp::default_server();
    ASSERT_EQ(ksp::disable_device(server, "Boiler"), 1);
    ASSERT_TRUE(eventually([&] { return !running(0); })) << read_file(path("kspd.log"));
    std::filesystem::remove(config);
    c.plant();

    EXPECT_EQ(ksp::enable_device(server, "Boiler"), -1);
    EXPECT_NE(read_file(path("kspd.log")).find(c.logged), std::string::npos) << read_file(path("kspd.log"));
    // The server goes on answering, the device stays disabled and the
    // folder is left as it was.
    ksp::DeviceStatusRecord status{};
    EXPECT_EQ(ksp::query_device_status(server, "Boiler", &status), 1);
    EXPECT_EQ(status.enabled, 0);
    struct stat st;
    EXPECT_EQ(lstat(config.c_str(), &st) == 0 && S_ISFIFO(st.st_mode), c.fifo_left);
    EXPECT_EQ(lstat(config.c_str(), &st) == 0, c.fifo_left);
    kill(server_, SIGTERM);
    ksptest::wait_exit(server_, 15000);
    server_ = -1;
    std::filesystem::remove_all(config_ + "/IMP_1");
  }
}

// With the XML form written beside the binary one, enable and disable keep
// both forms saying the same: the scanner reads either, depending on
// "ReadXML".
TEST_F(Server, EnableAndDisableKeepBothFormsOfTheConfiguration) {
  write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
  device_folder("IMP_1", true);
  const std::string folder = config_ + "/IMP_1";
  ASSERT_TRUE(std::filesystem::exists(folder + "/config.xml"));
  start_server("IMP,1,Boiler,AI:4\n");
  ASSERT_TRUE(eventually([&] { return running(0); })) << read_file(path("kspd.log"));
  const std::string server = ksp::default_server();
  // Each form read on its own: byte 0 of "config" and the XML element.
  auto forms = [&] {
    uint8_t binary = 9;
    EXPECT_EQ(dm_ReadAt(folder + "/config", 0, &binary, 1), 0);
    write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"XML\"\n");
    uint8_t xml = 9;
    EXPECT_EQ(dm_ReadConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &xml, nullptr, nullptr, nullptr), 0)
        << dm_GetXmlErrorText();
    write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
    return std::make_pair(int{binary}, int{xml});
  };
  EXPECT_EQ(forms(), std::make_pair(1, 1));
  ASSERT_EQ(ksp::disable_device(server, "Boiler"), 1);
  EXPECT_EQ(forms(), std::make_pair(0, 0));
  ASSERT_EQ(ksp::enable_device(server, "Boiler"), 1);
  EXPECT_EQ(forms(), std::make_pair(1, 1));
  EXPECT_TRUE(eventually([&] { return running(0); })) << read_file(path("kspd.log"));
}

// The scheduler sends scans on the published grid, never during a command.
std::atomic<int> g_scans{0};
void count_scan(int32_t code) {
  if (code == 300) ++g_scans;
}
// The scheduler's clock in these tests: the time of the tick plus how long
// its sends took.
TimeStamp g_tick_time{};
int g_sending_ms = 0;
TimeStamp after_sending() { return dm_StampAddMs(g_tick_time, g_sending_ms); }

class Scheduler : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
    g_scans = 0;  // counted afresh when the test runs again in this process
    g_sending_ms = 0;
    dm_SignalInit(count_scan);
    d_ = dm_FindDevice("imp", 1);
    int32_t period = 100;
    memcpy(d_->Settings, &period, 4);
    d_->Running = 1;
    d_->Loaded = 1;
    d_->ProcessId = getpid();
    start_ = dm_Now();
    d_->NextScanDue = start_;
  }
  void TearDown() override {
    dm_SignalClose();
    Server::TearDown();
  }
  // A tick `ms` after the start; the wait it returns.
  int tick_at(int ms) {
    g_tick_time = dm_StampAddMs(start_, ms);
    return s_.tick(g_tick_time);
  }
  kspd::ScanScheduler s_{after_sending};
  DeviceRecord* d_ = nullptr;
  TimeStamp start_{};
};

TEST_F(Scheduler, FollowsThePublishedScheduleAndCommands) {
  EXPECT_EQ(tick_at(0), 100);  // due now: sent, next in a period
  EXPECT_EQ(g_scans, 1);
  EXPECT_EQ(tick_at(50), 50);
  EXPECT_EQ(g_scans, 1);
  tick_at(350);  // late: one signal, not three
  EXPECT_EQ(g_scans, 2);
  d_->CommandInProgress = 1;  // nothing sent, looked at again soon
  EXPECT_EQ(tick_at(1000), 20);
  EXPECT_EQ(g_scans, 2);
  d_->CommandInProgress = 0;
  d_->NextScanDue = dm_StampAddMs(start_, 5000);  // republished by the scanner
  EXPECT_EQ(tick_at(1000), 4000);
  EXPECT_EQ(g_scans, 2);
}

// Sending to many scanners takes time: the wait counts from the end of the
// sends, or every next scan would be late by as long as they took.
TEST_F(Scheduler, WaitsFromTheEndOfItsSends) {
  struct {
    int sending_ms;
    int wait;
  } cases[] = {{0, 100}, {7, 93}, {99, 1}, {100, 0}, {250, 0}};
  int at = 0;
  for (const auto& c : cases) {
    g_sending_ms = c.sending_ms;
    d_->NextScanDue = dm_StampAddMs(start_, at);  // republished: due at this tick
    const int sent = g_scans;
    EXPECT_EQ(tick_at(at), c.wait) << "sends of " << c.sending_ms << " ms";
    EXPECT_EQ(g_scans, sent + 1);
    at += 1000;
  }
}

// A device table of `n` running devices with loaded configurations, a
// 100 ms period and the next scan due at `due`, their scanners pids
// first_pid.. (none of them alive); devices from `slots_from` on have a
// mailslot to take their signals (the earlier ones' are gone). The
// mailslots, in device order.
std::vector<int> running_devices(int n, int first_pid, TimeStamp due, int slots_from) {
  std::vector<ksp::DeviceSpec> specs;
  for (int i = 1; i <= n; ++i)
    specs.push_back({"IMP", "UNIT" + std::to_string(i), i, "IMP_" + std::to_string(i), {"AI", "", "", "", ""}, ""});
  std::vector<int> fds;
  if (ksp::create_device_table(specs) == nullptr) {
    ADD_FAILURE() << "no device table";
    return fds;
  }
  for (int i = 1; i <= n; ++i) {
    DeviceRecord* d = dm_FindDevice("imp", i);
    if (d == nullptr) {
      ADD_FAILURE() << "device " << i << " not in the table";
      return fds;
    }
    const int32_t period = 100;
    memcpy(d->Settings, &period, 4);
    d->Running = 1;
    d->Loaded = 1;
    d->ProcessId = first_pid + i - 1;
    d->NextScanDue = due;
    if (i >= slots_from) {
      fds.push_back(dm_MailslotCreate(("dm_" + std::to_string(d->ProcessId) + ".slt").c_str()));
      EXPECT_GE(fds.back(), 0) << "mailslot of device " << i;
    }
  }
  return fds;
}

// Several devices due at the same grid points, the first in the send order
// a scanner whose mailslot is gone: every other device is signalled once per
// grid point, and the failures are counted, not taken for sends.
TEST_F(Server, SchedulerSignalsEveryDueDevicePastOneThatIsGone) {
  constexpr int kDevices = 4;
  constexpr int kGonePid = 4000301;
  const TimeStamp start = dm_Now();
  const std::vector<int> fds = running_devices(kDevices, kGonePid, start, 2);
  ASSERT_FALSE(HasFailure());
  kspd::ScanScheduler scheduler;
  constexpr int kGridPoints = 3;
  for (int k = 0; k < kGridPoints; ++k) scheduler.tick(dm_StampAddMs(start, 100 * k + 10));
  for (size_t i = 0; i < fds.size(); ++i) {
    int signals = 0;
    int32_t code = 0;
    while (dm_MailslotRead(fds[i], &code, sizeof code, 0) == static_cast<long>(sizeof code)) {
      EXPECT_EQ(code, 300);
      ++signals;
    }
    EXPECT_EQ(signals, kGridPoints) << "device " << i + 2;
    dm_MailslotClose(fds[i], ("dm_" + std::to_string(kGonePid + 1 + static_cast<int>(i)) + ".slt").c_str());
  }
  EXPECT_EQ(scheduler.scans_sent(), static_cast<uint64_t>(kGridPoints * (kDevices - 1)));
  EXPECT_EQ(scheduler.scans_failed(), static_cast<uint64_t>(kGridPoints));
}

// The devices' signals are staggered within the period, each at its phase
// after every grid point, so that their scanners do not all wake at once;
// each device still gets one signal per grid point, none before its time.
TEST_F(Server, SchedulerStaggersTheDevicesWithinThePeriod) {
  constexpr int kGroups = 3, kDevices = 2 * kDmScanPhaseGroup + 1;  // the last group of one
  constexpr int kFirstPid = 4000311;
  const TimeStamp start = dm_AlignStamp(dm_Now(), 100);
  const std::vector<int> fds = running_devices(kDevices, kFirstPid, start, 1);
  ASSERT_FALSE(HasFailure());
  const int step = kDmScanPhaseStepMs;
  g_sending_ms = 0;
  kspd::ScanScheduler scheduler{after_sending};
  // The signals each device got since the last look.
  auto signals = [&](size_t i) {
    int n = 0;
    int32_t code = 0;
    while (dm_MailslotRead(fds[i], &code, sizeof code, 0) == static_cast<long>(sizeof code)) ++n;
    return n;
  };
  struct {
    int at_ms;                       // from the grid point
    std::vector<int> groups;         // signals per group's device
    int wait_ms;
  } ticks[] = {
      {0, {1, 0, 0}, step},                               // the first four at the point
      {step - 1, {0, 0, 0}, 1},                           // the next four not before their phase
      {step, {0, 1, 0}, step},                            // then at it
      {2 * step + 1, {0, 0, 1}, 100 - 2 * step - 1},      // the last a little late
      {99, {0, 0, 0}, 1},
      {100 + 2 * step, {1, 1, 1}, 100 - 2 * step},        // all due at the next point's last phase
  };
  for (const auto& t : ticks) {
    g_tick_time = dm_StampAddMs(start, t.at_ms);
    EXPECT_EQ(scheduler.tick(g_tick_time), t.wait_ms) << "at " << t.at_ms;
    for (size_t i = 0; i < fds.size(); ++i)
      EXPECT_EQ(signals(i), t.groups[i / kDmScanPhaseGroup]) << "at " << t.at_ms << ", device " << i + 1;
  }
  static_assert(kGroups * kDmScanPhaseGroup >= kDevices);
  for (size_t i = 0; i < fds.size(); ++i)
    dm_MailslotClose(fds[i], ("dm_" + std::to_string(kFirstPid + static_cast<int>(i)) + ".slt").c_str());
}

TEST_F(Server, JournalKeepsEveryAlarmOfABurst) {
  kspd::AlarmJournal journal(root_ + "/ALARMS");
  std::string error;
  ASSERT_EQ(journal.start(&error), 0) << error;
  const int n = 500;
  for (int i = 1; i <= n; ++i) {
    AlarmMessage m{};
    memcpy(m.prefix, "AI", 2);
    m.channel = static_cast<uint16_t>(i);
    m.flags = DM_MSG_HIGH | (3u << DM_MSG_PRIORITY_SHIFT) | (i % 2 == 0 ? DM_MSG_CLEAR : 0);
    float v = 101.5f;
    memcpy(&m.value, &v, 4);
    strcpy(m.computer, "host");
    strcpy(m.user, "ops");
    ASSERT_EQ(dm_MailslotWrite("xalarms", &m, sizeof m), static_cast<long>(sizeof m));
  }
  ASSERT_TRUE(eventually([&] { return journal.alarms_received() == n; }));
  journal.stop();
  std::string text = read_file(root_ + "/ALARMS/journal.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), n);
  EXPECT_NE(text.find("kind=alarm\tevent=raise\tchannel=AI1\tside=high\tinvalid=0\tpriority=3\tdelay=0\t"
                      "drive_common=0\tvalue=101.5\tcomputer=host\tuser=ops"),
            std::string::npos);
  std::string active = read_file(root_ + "/ALARMS/active.log");
  EXPECT_EQ(std::count(active.begin(), active.end(), '\n'), n / 2);  // raised, never cleared
}

// A full disk: journal lines are written whole or wait, active.log is
// written again when there is room, and kspd's log says what happened.
TEST_F(Server, JournalOnAFullDiskLosesNothingAndSaysSo) {
  ksptest::SmallDisk disk;
  std::string why;
  if (!disk.mount(root_ + "/ALARMS", 1 << 20, &why)) GTEST_SKIP() << "cannot mount a small disk: " << why;
  kspd::AlarmJournal journal(root_ + "/ALARMS");
  auto raise = [&](int channel) {
    AlarmMessage m{};
    memcpy(m.prefix, "AI", 2);
    m.channel = static_cast<uint16_t>(channel);
    m.flags = DM_MSG_HIGH | (2u << DM_MSG_PRIORITY_SHIFT);
    m.value = DM_ALARM_NO_VALUE;
    strcpy(m.computer, "host");
    strcpy(m.user, "ops");
    journal.handle_alarm(m);
  };
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  testing::internal::CaptureStderr();
  raise(1);
  journal.retry();
  disk.fill();
  constexpr int kAlarms = 100;
  for (int c = 2; c <= kAlarms; ++c) raise(c);
  journal.retry();
  const std::string journal_text = read_file(root_ + "/ALARMS/journal.log");
  ASSERT_FALSE(journal_text.empty());
  EXPECT_EQ(journal_text.back(), '\n') << "a torn line";
  EXPECT_LT(lines(journal_text), kAlarms) << "the disk never filled";
  EXPECT_EQ(lines(journal_text) + static_cast<long>(journal.lines_waiting()), kAlarms);
  disk.free_space();
  journal.retry();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("journal.log: cannot write: No space left on device"), std::string::npos) << log;
  EXPECT_NE(log.find("active.log: cannot write: No space left on device"), std::string::npos) << log;
  EXPECT_NE(log.find("journal.log: written again"), std::string::npos) << log;
  EXPECT_EQ(journal.lines_waiting(), 0u);
  const std::string all = read_file(root_ + "/ALARMS/journal.log");
  EXPECT_EQ(lines(all), kAlarms);
  for (int c = 1; c <= kAlarms; ++c)
    EXPECT_NE(all.find("channel=AI" + std::to_string(c) + "\t"), std::string::npos) << c;
  EXPECT_EQ(lines(read_file(root_ + "/ALARMS/active.log")), kAlarms);
}

// Each alarm message costs the same however many alarms are active: the
// active list is kept in memory and written out when asked (every 200 ms
// by the journal's thread), not rewritten for every message.
TEST_F(Server, ActiveAlarmsAreWrittenFromMemoryNotPerMessage) {
  kspd::AlarmJournal journal(root_ + "/ALARMS");
  ASSERT_EQ(dm_MakeFolders((root_ + "/ALARMS").c_str()), 0);
  constexpr int kAlarms = 3000;
  for (int c = 1; c <= kAlarms; ++c) {
    AlarmMessage m{};
    memcpy(m.prefix, "AI", 2);
    m.channel = static_cast<uint16_t>(c);
    m.flags = DM_MSG_HIGH | (1u << DM_MSG_PRIORITY_SHIFT) | (c % 3 == 0 ? DM_MSG_CLEAR : 0);
    m.value = DM_ALARM_NO_VALUE;
    journal.handle_alarm(m);
  }
  const std::string journal_text = read_file(root_ + "/ALARMS/journal.log");
  EXPECT_EQ(std::count(journal_text.begin(), journal_text.end(), '\n'), kAlarms);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ALARMS/active.log")) << "rewritten per message";
  journal.retry();
  const std::string active = read_file(root_ + "/ALARMS/active.log");
  EXPECT_EQ(std::count(active.begin(), active.end(), '\n'), kAlarms - kAlarms / 3);
}

// The journal and the active list are shared with the operators' group,
// whatever the server's umask.
TEST_F(Server, JournalFilesAreMadeWithTheGroupModes) {
  const mode_t old = umask(077);
  kspd::AlarmJournal journal(root_ + "/ALARMS");
  ASSERT_EQ(dm_MakeFolders((root_ + "/ALARMS").c_str()), 0);
  AlarmMessage m{};
  memcpy(m.prefix, "AI", 2);
  m.channel = 1;
  m.flags = DM_MSG_HIGH | (1u << DM_MSG_PRIORITY_SHIFT);
  m.value = DM_ALARM_NO_VALUE;
  journal.handle_alarm(m);
  journal.retry();
  umask(old);
  for (const char* name : {"journal.log", "active.log"}) {
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/ALARMS/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
  }
}

// Any process may write to "xalarms": tabs and line ends in the message's
// text fields never split its journal line or its fields.
TEST(AlarmJournalLine, ControlBytesInTextFieldsStayInsideTheirField) {
  AlarmMessage m{};
  memcpy(m.prefix, "A\t", 2);
  m.channel = 7;
  m.value = DM_ALARM_NO_VALUE;
  strcpy(m.computer, "pc\r\n1");
  strcpy(m.user, "a\tb");
  std::string line = kspd::format_alarm(m, "T");
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 11) << line;
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_NE(line.find("channel=A 7\t"), std::string::npos) << line;
  EXPECT_NE(line.find("computer=pc  1\tuser=a b"), std::string::npos) << line;
}

}  // namespace
