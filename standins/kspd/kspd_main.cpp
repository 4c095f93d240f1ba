// kspd: the stand-in server host. Creates the shared tables from
// DEVCAP.TXT, starts and supervises one scanner per enabled device, sends
// the scan signals, and journals the alarm messages.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "alarm_journal.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/registry.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "instance_lock.h"
#include "ksp_cli.h"
#include "ksp/devcap.h"
#include "leftover_scanners.h"
#include "log.h"
#include "request_servers.h"
#include "request_service.h"
#include "scan_scheduler.h"
#include "server_tables.h"
#include "supervisor.h"

namespace {

std::atomic<uint64_t> g_signals_received{0};
void on_server_signal(int32_t) { ++g_signals_received; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kspd - stand-in SCADA server host for the IMP driver"};
  std::string config, bin;
  // Defaults apply when an option is absent. Each check rejects out-of-range values at parse time,
  // so restart_ms is never below 10 ms.
  int loggers = 0, grace_ms = 5000, restart_ms = 1000;
  app.add_option("--config", config, "configuration folder holding DEVCAP.TXT (default: KSP_CURRENT_CONFIG)");
  app.add_option("--bin", bin, "folder of the scanner programs (default: KSP_BIN)");
  app.add_option("--loggers", loggers, "number of loggers in the logger table")->check(CLI::Range(0, 64));
  app.add_option("--grace-ms", grace_ms, "time a scanner gets to stop before it is killed")->check(CLI::Range(0, 600000));
  app.add_option("--restart-ms", restart_ms, "first delay before a scanner that died is started again")
      ->check(CLI::Range(10, 30000));
  kspd::RequestOptions request_options;
  // The registry's request settings are read before the options are bound, so they stand unless
  // the command line gives others.
  kspd::read_request_registry(&request_options);
  kspd::add_request_options(app, &request_options);
  ksp::cli_setup(app,
                 "KSP_REGISTRY, KSP_USER_REGISTRY, KSP_INSTANCE, KSP_CURRENT_CONFIG, KSP_BIN, KSP_RUN, KSP_DEV,\n"
                 "KSP_SAVED_VALUES, LOGGED_IMP_EVENTS.\nSignals: TERM and INT stop the scanners in order and end "
                 "the server; HUP is ignored\n(DEVCAP.TXT is read once, at start). One kspd per instance.");
  // A non-negative code means parsing ended the run, as with help or a bad option, and is the exit
  // code. A negative code lets the server start.
  if (int code = ksp::cli_parse(app, argc, argv); code >= 0) return code;

  // Root on the service's root folder would leave day folders, logs and
  // saved values the service cannot change.
  if (char account[64]; dm_CheckRootFolderAccount(account, sizeof account) != 0) {
    kspd::log_line("ERROR",
                   "refused: run as root on the root folder %s of account %s, whose server could not change what "
                   "root made there; run it as that account: runuser -u %s -- kspd",
                   dm_GetRootFolder(), account, account);
    return 1;
  }

  // An unreadable registry would read as an empty one: another root, other
  // ports, without a word.
  if (int e = dm_RegFileCheck(DM_HKEY_LOCAL_MACHINE); e != 0) {
    kspd::log_line("ERROR", "cannot read the registry %s: %s", dm_RegFilePath(DM_HKEY_LOCAL_MACHINE).c_str(),
                   strerror(e));
    return 1;
  }
  // --config takes precedence over KSP_CURRENT_CONFIG. With neither, DEVCAP.TXT cannot be found
  // and the server stops, whereas a missing scanner folder falls back to the working directory.
  if (config.empty()) {
    const char* f = dm_GetFolder("KSP_CURRENT_CONFIG");
    if (!f) {
      kspd::log_line("ERROR", "no configuration folder: %s", strerror(errno));
      return 1;
    }
    config = f;
  }
  if (bin.empty()) {
    const char* f = dm_GetFolder("KSP_BIN");
    bin = f ? f : ".";
  }
  std::vector<ksp::DevCapEntry> devices;
  std::string error;
  // read_devcap returns -1 when the file cannot be opened, leaving errno to explain why. Any other
  // non-zero result has already put its message in error.
  int r = ksp::read_devcap(config + "/DEVCAP.TXT", &devices, &error);
  if (r != 0) {
    if (r == -1) error = "Can't open " + config + "/DEVCAP.TXT: " + strerror(errno);
    kspd::log_line("ERROR", "%s", error.c_str());
    return 1;
  }

  // A second server on the same instance would take the first one's
  // scanners and tables: it stops here and changes nothing.
  kspd::InstanceLock instance_lock;
  // The run folders are made first, and if that fails the lock is not attempted.
  if (kspd::own_run_folders(&error) != 0 || instance_lock.take(&error) != 0) {
    kspd::log_line("ERROR", "%s", error.c_str());
    return 1;
  }

  // Signals are taken through a descriptor, never in a handler.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, s);
  // The mask is set before any scanner starts, so a child that ends early queues its SIGCHLD on
  // the descriptor instead of taking the default action. Threads created later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  // This must run before create_server_tables, because the earlier device table is what holds the
  // leftover scanners' pids.
  kspd::end_leftover_scanners(bin);
  kspd::TableOptions options{loggers, getpid()};
  if (kspd::create_server_tables(devices, options, &error) != 0) {
    kspd::log_line("ERROR", "cannot create the tables %s*: %s", dm_ShmName("").c_str(), error.c_str());
    return 1;
  }
  dm_SignalInit(on_server_signal);
  kspd::AlarmJournal journal(std::string(dm_GetRootFolder()) + "/ALARMS");
  // If the journal fails, the tables made above are removed before exiting.
  if (journal.start(&error) != 0) {
    kspd::log_line("ERROR", "%s", error.c_str());
    kspd::remove_server_tables();
    return 1;
  }
  kspd::log_line("INFO", "serving %zu device(s) from %s (instance %s, root %s)", devices.size(), config.c_str(),
                 getenv("KSP_INSTANCE") ? getenv("KSP_INSTANCE") : "0", dm_GetRootFolder());

  kspd::Supervisor supervisor(devices, bin, config, static_cast<uint64_t>(restart_ms));
  supervisor.start_all();
  kspd::RequestService service({config, devices, &supervisor, loggers, grace_ms});
  kspd::RequestServers request_servers;
  request_servers.start(service, request_options);
  // READY is sent only after the scanners and request listeners were started. A listener that
  // failed to start was only logged and does not hold READY back.
  sd_notifyf(0, "READY=1\nSTATUS=serving %zu device(s)", devices.size());
  uint64_t watchdog_us = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0;
  kspd::ScanScheduler scheduler;
  bool running = true;
  while (running) {
    if (watchdog) sd_notify(0, "WATCHDOG=1");
    // tick gives the milliseconds until the next scan signal and restart_due those until the next
    // restart, each negative for none. The smaller non-negative value caps the 1000 ms wait: wait
    // 250 with restart 600 gives 250, and both -1 give 1000. This keeps the watchdog ping going
    // about once a second while idle.
    int wait = scheduler.tick(dm_Now());
    int restart = supervisor.restart_due();
    int timeout = 1000;
    if (wait >= 0 && wait < timeout) timeout = wait;
    if (restart >= 0 && restart < timeout) timeout = restart;
    pollfd p[2] = {{sfd, POLLIN, 0}, {supervisor.wake_fd(), POLLIN, 0}};
    if (poll(p, 2, timeout) > 0) {
      // Enable and disable requests: their scanners start and stop on this thread.
      if (p[1].revents & POLLIN) supervisor.serve_wishes();
      signalfd_siginfo info;
      // Pending standard signals of one kind merge, so one SIGCHLD can stand for several ended
      // scanners. Each read takes one queued signal.
      while ((p[0].revents & POLLIN) && read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
          supervisor.reap();
        } else if (info.ssi_signo == SIGHUP) {
          kspd::log_line("INFO", "SIGHUP ignored: DEVCAP.TXT is read at start; restart kspd to read it again");
        } else {
          kspd::log_line("INFO", "%s: stopping", strsignal(static_cast<int>(info.ssi_signo)));
          running = false;
        }
        // The descriptor blocks on read, so a zero-timeout poll checks whether another signal is
        // queued before reading again.
        pollfd again{sfd, POLLIN, 0};
        if (poll(&again, 1, 0) <= 0) break;
      }
    }
  }
  // Shutdown runs in order. Waiting requests are answered, then listeners stop so no new request
  // reaches the supervisor, then scanners get grace_ms before being killed. Tables go and the lock
  // is freed last, so a second server cannot start while the tables exist.
  sd_notify(0, "STOPPING=1");
  supervisor.close_wishes();  // a request waiting on an enable is answered now
  request_servers.stop();
  supervisor.stop_all(grace_ms);
  journal.stop();
  dm_SignalClose();
  kspd::log_line("INFO", "stopped: %llu scan signals sent (%llu could not be), %llu alarm messages, %llu change notices",
                 static_cast<unsigned long long>(scheduler.scans_sent()),
                 static_cast<unsigned long long>(scheduler.scans_failed()),
                 static_cast<unsigned long long>(journal.alarms_received()),
                 static_cast<unsigned long long>(journal.notices_received()));
  kspd::remove_server_tables();
  instance_lock.release();
  return 0;
}
