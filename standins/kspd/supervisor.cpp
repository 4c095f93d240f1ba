#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dm/config.h"
#include "dm/platform.h"
#include "dm/signal_codes.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "dm/timestamp.h"
#include "log.h"

extern char** environ;

namespace kspd {

namespace {

constexpr uint64_t kMaxDelayMs = 30000;
constexpr uint64_t kStableMs = 60000;  // a scanner that ran this long starts its delays afresh

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts program with argv: default signal handling, nothing blocked (the
// server blocks the signals it reads through its descriptor), and SIGTERM
// when the calling thread ends (the supervisor's, which lives as long as
// the server), which the scanner takes as its stop command, so no
// scanner goes on publishing for a server that is gone. Returns the pid,
// or -1 with errno when the program could not be started.
pid_t spawn_scanner(const char* program, char* const argv[]) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the server has threads.
    int e = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      e = errno;
    } else if (getppid() != parent) {
      e = ESRCH;  // the server ended before the death signal was set
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program, argv, environ);
      e = errno;
    }
    ssize_t w = write(report[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  close(report[1]);
  int e = 0;
  ssize_t n;
  do n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    waitpid(pid, nullptr, 0);
    errno = e;
    return -1;
  }
  return pid;
}

}  // namespace

bool device_auto_enabled(const std::string& config_folder, const std::string& device_folder) {
  // Read as the scanner and the configuration program read it: the XML form
  // when it is the one read, else byte 0 of "config", never blocking on a
  // FIFO or device planted there.
  const std::string folder = config_folder + "/" + device_folder;
  uint8_t flag = 0;
  if (dm_ReadConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &flag, nullptr, nullptr, nullptr) != 0) {
    if (errno == EINVAL) log_line("ERROR", "%s/config: not a regular file", folder.c_str());
    if (errno == DM_ERROR_XML_PARSE) log_line("ERROR", "%s: %s", folder.c_str(), dm_GetXmlErrorText());
    return false;
  }
  return flag == 1;
}

int store_auto_enable(const std::string& config_folder, const std::string& device_folder, bool enabled) {
  // The framework's writer: every form of the configuration that is kept
  // (config, config.xml) replaced whole and together, and ../config touched.
  const std::string folder = config_folder + "/" + device_folder;
  // A device folder without its configuration stays so: a new "config" of
  // one byte would hold no device record for the scanner.
  struct stat st;
  if (lstat((folder + "/config").c_str(), &st) != 0 && lstat((folder + "/config.xml").c_str(), &st) != 0) return -1;
  const uint8_t flag = enabled ? 1 : 0;
  return dm_WriteConfig(nullptr, folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &flag, nullptr, nullptr, nullptr);
}

Supervisor::Supervisor(std::vector<ksp::DevCapEntry> devices, std::string bin_folder, std::string config_folder,
                       uint64_t restart_ms)
    : bin_(std::move(bin_folder)), config_(std::move(config_folder)), restart_ms_(restart_ms) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) log_line("ERROR", "no wake-up descriptor for requests: %s", strerror(errno));
  for (auto& d : devices) {
    ScannerProcess p;
    p.program = bin_ + "/" + lower(d.device_name) + "_scan";
    p.device = std::move(d);
    procs_.push_back(std::move(p));
  }
}

Supervisor::~Supervisor() {
  close_wishes();
  if (wake_fd_ >= 0) close(wake_fd_);
}

namespace {

// The device's record once its scanner ended: no scanner runs (a killed
// one could not say so itself), and NextScanDue holds the time it is
// started again (zero: not restarted), which kspctl devices shows.
void mark_ended(const ksp::DevCapEntry& device, TimeStamp restart_at) {
  DeviceRecord* d = dm_FindDevice(device.device_name.c_str(), device.number);
  void* table = dm_OpenSharedTable("dm_device");
  if (!d || !table || dm_LockTable(table) != 0) return;
  d->Running = 0;
  d->Loaded = 0;
  d->CommandInProgress = 0;
  d->ProcessId = 0;
  d->NextScanDue = restart_at;
  dm_UnlockTable(table);
}

std::string clock_text(TimeStamp t) {
  struct tm tm;
  dm_StampToSystemTime(t, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, t.milliseconds);
  return buf;
}

}  // namespace

bool Supervisor::start(ScannerProcess& p) {
  std::string number = std::to_string(p.device.number);
  char* argv[] = {p.program.data(), number.data(), nullptr};
  pid_t pid = spawn_scanner(p.program.c_str(), argv);
  if (pid < 0) {
    log_line("ERROR", "%s: cannot start %s: %s", p.device.folder_name().c_str(), p.program.c_str(), strerror(errno));
    return false;
  }
  p.pid = pid;
  p.started_ms = dm_GetTickCount64();
  p.restart_at_ms = 0;
  p.stop_asked = false;
  log_line("INFO", "%s: started %s %s as pid %d", p.device.folder_name().c_str(), p.program.c_str(),
           number.c_str(), pid);
  return true;
}

void Supervisor::start_all() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& p : procs_) {
    p.enabled = device_auto_enabled(config_, p.device.folder_name());
    if (!p.enabled) {
      log_line("INFO", "%s: not enabled (AutoEnable in %s/%s/config)", p.device.folder_name().c_str(),
               config_.c_str(), p.device.folder_name().c_str());
      continue;
    }
    if (access(p.program.c_str(), X_OK) != 0) {
      log_line("ERROR", "%s: scanner program %s: %s", p.device.folder_name().c_str(), p.program.c_str(),
               strerror(errno));
      p.enabled = false;
      continue;
    }
    start(p);
  }
}

void Supervisor::reap() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& p : procs_) {
    if (!p.pid) continue;
    int status;
    pid_t pid = waitpid(p.pid, &status, WNOHANG);
    if (pid != p.pid) continue;
    p.pid = 0;
    p.kill_at_ms = 0;
    const bool asked = p.stop_asked;
    p.stop_asked = false;
    uint64_t now = dm_GetTickCount64();
    if (!p.enabled) {
      mark_ended(p.device, TimeStamp{});
      log_line("INFO", "%s: scanner pid %d ended (%s)", p.device.folder_name().c_str(), pid,
               describe_status(status).c_str());
      continue;
    }
    if (asked) {
      mark_ended(p.device, dm_Now());
      // Enabled again while it was stopping: start it at once.
      p.restart_at_ms = now;
      log_line("INFO", "%s: scanner pid %d ended (%s); starting it again, the device is enabled",
               p.device.folder_name().c_str(), pid, describe_status(status).c_str());
      continue;
    }
    // An end the server did not ask for, whatever its exit code: the
    // device is enabled, so its scanner runs again after a delay.
    if (now - p.started_ms >= kStableMs) p.restarts = 0;
    uint64_t delay = std::min<uint64_t>(kMaxDelayMs, restart_ms_ << std::min(p.restarts, 5));
    ++p.restarts;
    p.restart_at_ms = now + delay;
    const TimeStamp restart_at = dm_StampAddMs(dm_Now(), static_cast<int64_t>(delay));
    mark_ended(p.device, restart_at);
    log_line("WARN", "%s: scanner pid %d ended (%s); restart in %llu ms (at %s)", p.device.folder_name().c_str(), pid,
             describe_status(status).c_str(), static_cast<unsigned long long>(delay), clock_text(restart_at).c_str());
  }
}

int Supervisor::restart_due() {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t now = dm_GetTickCount64();
  int64_t next = -1;
  for (auto& p : procs_) {
    if (p.pid && p.kill_at_ms) {
      if (now >= p.kill_at_ms) {
        log_line("WARN", "%s: scanner pid %d did not stop; killed", p.device.folder_name().c_str(), p.pid);
        kill(p.pid, SIGKILL);
        p.kill_at_ms = 0;
      } else {
        int64_t wait = static_cast<int64_t>(p.kill_at_ms - now);
        if (next < 0 || wait < next) next = wait;
      }
      continue;
    }
    if (!p.enabled || p.pid || !p.restart_at_ms) continue;
    if (now >= p.restart_at_ms) {
      if (!start(p)) {
        p.restart_at_ms = now + kMaxDelayMs;
        mark_ended(p.device, dm_StampAddMs(dm_Now(), static_cast<int64_t>(kMaxDelayMs)));
      }
      continue;
    }
    int64_t wait = static_cast<int64_t>(p.restart_at_ms - now);
    if (next < 0 || wait < next) next = wait;
  }
  return static_cast<int>(next);
}

std::vector<ScannerProcess> Supervisor::processes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return procs_;
}

int Supervisor::set_enabled(size_t index, bool enabled, int grace_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  if (std::this_thread::get_id() == owner_) return apply(index, enabled, grace_ms);
  if (closed_ || wake_fd_ < 0) {
    errno = ECANCELED;
    return -1;
  }
  Wish wish{index, enabled, grace_ms};
  wishes_.push_back(&wish);
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    int e = errno;
    wishes_.erase(std::find(wishes_.begin(), wishes_.end(), &wish));
    errno = e;
    return -1;
  }
  answered_.wait(guard, [&] { return wish.done; });
  if (wish.result < 0) errno = wish.error;
  return wish.result;
}

void Supervisor::serve_wishes() {
  uint64_t count;
  ssize_t n = read(wake_fd_, &count, sizeof count);
  (void)n;  // EAGAIN: nothing new; the queue decides
  std::lock_guard<std::mutex> guard(lock_);
  while (!wishes_.empty()) {
    Wish* w = wishes_.front();
    wishes_.pop_front();
    errno = 0;
    w->result = apply(w->index, w->enabled, w->grace_ms);
    w->error = errno;
    w->done = true;
  }
  answered_.notify_all();
}

void Supervisor::close_wishes() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  for (Wish* w : wishes_) {
    w->result = -1;
    w->error = ECANCELED;
    w->done = true;
  }
  wishes_.clear();
  answered_.notify_all();
}

int Supervisor::apply(size_t index, bool enabled, int grace_ms) {
  if (index >= procs_.size()) {
    errno = ENOENT;
    return -1;
  }
  ScannerProcess& p = procs_[index];
  if (p.enabled == enabled) return 0;
  const std::string folder = p.device.folder_name();
  if (enabled && access(p.program.c_str(), X_OK) != 0) {
    log_line("ERROR", "%s: scanner program %s: %s", folder.c_str(), p.program.c_str(), strerror(errno));
    errno = ENOEXEC;  // not to be taken for a missing device folder
    return -1;
  }
  if (store_auto_enable(config_, folder, enabled) != 0) {
    const int e = errno;
    log_line("ERROR", "%s: cannot store AutoEnable in %s/%s/config: %s", folder.c_str(), config_.c_str(),
             folder.c_str(),
             e == EINVAL               ? "not a regular file"
             : e == DM_ERROR_XML_PARSE ? dm_GetXmlErrorText()
                                       : strerror(e));
    errno = e;
    return -1;
  }
  p.enabled = enabled;
  p.restart_at_ms = 0;
  p.restarts = 0;
  if (enabled) {
    if (!p.pid) {
      log_line("INFO", "%s: enabled", folder.c_str());
      start(p);
    } else {
      log_line("INFO", "%s: enabled; the scanner starts again when pid %d has stopped", folder.c_str(), p.pid);
    }
  } else {
    log_line("INFO", "%s: disabled", folder.c_str());
    if (p.pid && !p.stop_asked) {
      p.stop_asked = true;
      if (dm_SendSignal(p.pid, DM_SIGNAL_STOP) != 0) kill(p.pid, SIGTERM);
      p.kill_at_ms = dm_GetTickCount64() + static_cast<uint64_t>(grace_ms);
    }
  }
  return 1;
}

void Supervisor::stop_all(int grace_ms) {
  close_wishes();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& p : procs_) {
      p.enabled = false;
      if (!p.pid) continue;
      p.stop_asked = true;
      if (dm_SendSignal(p.pid, DM_SIGNAL_STOP) != 0) kill(p.pid, SIGTERM);
    }
  }
  uint64_t deadline = dm_GetTickCount64() + static_cast<uint64_t>(grace_ms);
  for (;;) {
    reap();
    bool any;
    {
      std::lock_guard<std::mutex> guard(lock_);
      any = std::any_of(procs_.begin(), procs_.end(), [](const ScannerProcess& p) { return p.pid != 0; });
    }
    if (!any) return;
    if (dm_GetTickCount64() >= deadline) break;
    // Wait for a child to end (or the deadline) without spinning.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    timespec ts{0, 50 * 1000000};
    sigtimedwait(&set, nullptr, &ts);
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& p : procs_) {
    if (!p.pid) continue;
    log_line("WARN", "%s: scanner pid %d did not stop; killed", p.device.folder_name().c_str(), p.pid);
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = 0;
  }
}

}  // namespace kspd
