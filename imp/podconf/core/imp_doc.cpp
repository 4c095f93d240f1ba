/*
 * Loads, saves and controls the configuration of one device held by CImpDoc. Load reads the
 * AutoEnable flag, the save settings, the settings block, the channel records and the gauge
 * factors from the current directory, and fills serial defaults into a block never written. Save
 * writes them back locally, or only the settings block through the server link when the context is
 * not writable. Both end by remembering the configuration file's write time; Enable and Disable
 * compare against it to tell their own server-side write from a change made elsewhere. Control
 * commands go through the server link and report through a Prompter, and helper programs are
 * spawned detached and kept for reap_started_programs.
 */
#include "imp_doc.h"

#include "dm/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dm/channels.h"
#include "dm/config.h"
#include "dm/file_io.h"
#include "dm/paths.h"
#include "startup.h"

extern char** environ;

namespace podconf {

namespace {

// Zero-padded to four digits: 5 gives "0005", while 12345 stays "12345".
std::string error04(int e) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04d", e);
  return buf;
}

// The string-table text `id` with `arg` as its one fill value, passed through customize_product;
// the error icon unless another is given.
Message error_message(int id, const std::string& arg, MessageIcon icon = MessageIcon::error) {
  Message m;
  m.text = customize_product(fill_message(imp_string(id), {arg}));
  m.icon = icon;
  return m;
}

// Falls back to "." when getcwd fails, for example when the path does not fit the 4096-byte
// buffer.
std::string current_directory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Programs started detached, reaped by reap_started_programs once they end.
std::vector<pid_t>& started_programs() {
  // A function-local static, made on first use and shared by start_detached and
  // reap_started_programs.
  static std::vector<pid_t> pids;
  return pids;
}

}  // namespace

CImpDoc::CImpDoc(DocumentContext context) : context_(std::move(context)) {}

// The devcap names are fixed-size arrays that may have no terminator, so strnlen bounds the copy
// to the array.
std::string CImpDoc::print_name() const {
  return std::string(context_.devcap.print_name, strnlen(context_.devcap.print_name, sizeof context_.devcap.print_name));
}

int CImpDoc::Load(Message* failure) {
  const ksp::DevCapRecord& dc = context_.devcap;
  // Capped at kMaxDocumentChannels: a first range of 1200 channels gives 1000.
  channel_count = std::min<int>(dc.ranges[0].count, kMaxDocumentChannels);
  channel_prefix.assign(dc.ranges[0].prefix, strnlen(dc.ranges[0].prefix, sizeof dc.ranges[0].prefix));

  uint32_t rate = 10000;
  // Both reads must succeed. The errno left by the failing call becomes the message's argument.
  if (dm_ReadConfig(".", nullptr, 0, nullptr, 0, nullptr, &auto_enable, nullptr, nullptr, nullptr) != 0 ||
      dm_ReadSaveSettings(&save_outputs, &save_by_tag, &rate) != 0) {
    *failure = error_message(IDS_READ_STATUS, std::to_string(errno));
    return -1;
  }
  // save_rate takes the read value only once both reads have succeeded.
  save_rate = rate;
  if (dm_ReadConfigHere(&settings, sizeof settings) != 0) {
    *failure = error_message(IDS_READ_CONFIG, std::to_string(errno));
    return -1;
  }
  // Eight zeroed records beyond channel_count; only the first channel_count are read and written.
  records.assign(static_cast<size_t>(channel_count) + 8, ChanRecord{});
  if (settings.PortName[0] == '\0') {
    // A block never written before: the serial defaults.
    snprintf(settings.PortName, sizeof settings.PortName, "COM%d", dc.device_number);
    settings.SerialSpeed = 9600;
    settings.SerialParameters[0] = 0;
    uint16_t one = 1;
    // memcpy stores the 16-bit value into bytes 1 and 2 of SerialParameters without an aligned
    // pointer.
    memcpy(&settings.SerialParameters[1], &one, sizeof one);
    settings.SerialParameters[3] = 8;
    settings.InterfaceType = 1;
  }
  // Skipped with no channels, so a zero-length read is never requested.
  if (channel_count > 0 && dm_ReadChannelsHere(DM_CHAN_AI, records.data(), 0, channel_count) != 0) {
    *failure = error_message(IDS_READ_CHANNELS, std::to_string(errno));
    return -1;
  }
  // A missing or short file still gives channel_count factors, with 2.0 for each one missing.
  gauge_factors = read_gauge_factors("gauge_factor.bin", channel_count);
  // Freshly loaded data counts as unmodified, and the file's time becomes the baseline for change
  // detection.
  modified = false;
  RememberConfigTime();
  return 0;
}

int CImpDoc::Save(Message* failure) {
  busy = true;
  int error = 0;
  // In the remote branch only the settings block is sent; AutoEnable, the save settings, the
  // channel records and the gauge factors are not written there.
  bool remote = !context_.writable;
  if (!remote) {
    dm_WriteConfigHere(&auto_enable);
    dm_WriteConfigHere(&save_outputs, &save_by_tag, &save_rate);
    if (dm_WriteConfigHere(&settings, sizeof settings) != 0 ||
        (channel_count > 0 &&
         dm_WriteChannelsHere(nullptr, DM_CHAN_AI, records.data(), 0, channel_count, nullptr, 0, nullptr) != 0)) {
      // errno can still be 0 after a failing call; EIO then takes its place, so `error` is never 0
      // on failure.
      error = errno ? errno : EIO;
    } else if (write_gauge_factors("gauge_factor.bin", gauge_factors) != 0) {
      error = errno ? errno : EIO;
    }
  } else {
    std::string folder(context_.devcap.folder_name,
                       strnlen(context_.devcap.folder_name, sizeof context_.devcap.folder_name));
    std::string path = "KSP_CURRENT_CONFIG\\" + folder + "\\config";
    // The block goes out as raw bytes in pieces of at most 32668 minus the path length. A block
    // smaller than that, such as the 704-byte one, goes in a single write at file offset 1.
    const auto* block = reinterpret_cast<const uint8_t*>(&settings);
    size_t written = 0;
    while (written < sizeof settings) {
      size_t piece = std::min(sizeof settings - written, 32668 - path.size());
      // The block follows the one-byte AutoEnable flag in that file.
      errno = 0;
      int n = context_.link->write_file(context_.server, path, block + written, piece, static_cast<long>(written + 1));
      // A short write counts as a failure and stops the loop, leaving the rest unsent.
      if (n < 0 || static_cast<size_t>(n) != piece) {
        error = errno ? errno : EIO;
        break;
      }
      written += piece;
    }
  }
  // modified is cleared only on success, but the file time is remembered either way.
  if (error == 0) modified = false;
  RememberConfigTime();
  busy = false;
  if (error != 0) {
    std::string code = std::to_string(error);
    // A remote failure code is shown in parentheses, so 5 becomes "(5)" and reads differently from
    // a local 5.
    if (remote) code = std::string(1, '(').append(code).append(1, ')');
    *failure = error_message(IDS_SAVE_FAILED, code, MessageIcon::warning);
    return -1;
  }
  return 0;
}

int CImpDoc::SaveCommand(Message* failure) {
  // With no update_views set, the save goes ahead directly. The empty failure tells SaveModified
  // there is nothing more to show.
  if (update_views && !update_views(kHintCommit)) {
    *failure = Message{};
    errno = EINVAL;
    return -1;
  }
  return Save(failure);
}

bool CImpDoc::SaveModified(Prompter& prompter) {
  if (!modified) return true;
  Message q;
  // The device by the names the window and the printout give it.
  const ksp::DevCapRecord& d = context_.devcap;
  const std::string print(d.print_name, strnlen(d.print_name, sizeof d.print_name));
  const std::string device(d.device_name, strnlen(d.device_name, sizeof d.device_name));
  // For print name "Rig", device name "IMP1" and device 3 this gives "the configuration of Rig
  // (IMP1, device 3)". With only "IMP1" it gives "the configuration of IMP1 (IMP1, device 3)".
  // With neither name, the generic title is used.
  const std::string named = print.empty() && device.empty()
                                ? std::string("Imp Configuration")
                                : "the configuration of " + (print.empty() ? device : print) + " (" +
                                      (device.empty() ? std::string() : device + ", ") + "device " +
                                      std::to_string(d.device_number) + ")";
  q.text = fill_message(imp_string(IDS_SAVE_CHANGES), {named});
  q.icon = MessageIcon::warning;
  // Yes goes on only if the save succeeds, No goes on without saving, and Cancel or any other
  // answer stops.
  switch (prompter.ask(q, true)) {
    case Prompter::yes: {
      Message failure;
      if (SaveCommand(&failure) != 0) {
        if (!failure.text.empty()) prompter.show(failure);
        return false;
      }
      return true;
    }
    case Prompter::no:
      return true;
    default:
      return false;
  }
}

int64_t CImpDoc::CurrentConfigTime() const {
  // 0 both when tracking is off and when stat fails, so either case compares equal to a remembered
  // 0.
  if (!context_.track_config_time) return 0;
  struct stat st;
  if (stat(configuration_file(current_directory()).c_str(), &st) != 0) return 0;
  // In nanoseconds: 1 s and 5 ns give 1000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool CImpDoc::CanReconfigure(const StatusSnapshot& s) const {
  // A modified document allows Reconfigure even on a disabled or non-writable device, because
  // Reconfigure runs SaveModified first.
  return s.known() && ((s.enabled() && context_.writable) || modified);
}
bool CImpDoc::CanInitialise(const StatusSnapshot& s) const {
  return s.known() && s.enabled() && context_.writable;
}
bool CImpDoc::CanEnable(const StatusSnapshot& s) const {
  return s.known() && s.running() && !s.enabled() && context_.writable;
}
bool CImpDoc::CanDebug(const StatusSnapshot& s) const {
  // Only when the server is the local machine.
  return s.known() && (s.enabled() || context_.writable) && context_.link->is_local(context_.server);
}

void CImpDoc::Control(Prompter& p, char code, const std::function<bool()>& ask_loggers) {
  // Cleared so that error04 shows "0000" when the link sets no errno. A result of 0 shows the
  // device-disabled message, a negative one the can't-control message, and a positive one nothing.
  errno = 0;
  int r = context_.link->control(context_.server, print_name(), code, ask_loggers);
  if (r == 0) p.show(error_message(IDS_DEVICE_DISABLED, error04(errno)));
  if (r < 0) p.show(error_message(IDS_CANT_CONTROL, error04(errno)));
}

void CImpDoc::Reconfigure(Prompter& p, const std::function<bool()>& ask_loggers) {
  // The unsaved-changes prompt comes first; Cancel, a refused field or a failed save drop the
  // command.
  if (!SaveModified(p)) return;
  Control(p, 'C', ask_loggers);
}
void CImpDoc::Initialise(Prompter& p) { Control(p, 'I', {}); }
void CImpDoc::Reset(Prompter& p) { Control(p, 'R', {}); }

void CImpDoc::TakeOwnControlWrite(bool was_current) {
  // The server keeps AutoEnable in the configuration file: after our own
  // request that write is ours, not another user's. A change by someone
  // else that was already waiting is left for the change detection.
  if (!was_current) return;
  // `on` starts at the current value, and auto_enable changes only when the read succeeds.
  uint8_t on = auto_enable;
  if (dm_ReadConfig(".", nullptr, 0, nullptr, 0, nullptr, &on, nullptr, nullptr, nullptr) == 0) auto_enable = on;
  RememberConfigTime();
}

void CImpDoc::Enable(Prompter& p) {
  if (!SaveModified(p)) return;
  errno = 0;
  // Taken before the request. If the file's time already differs from the remembered one, another
  // change was waiting, and TakeOwnControlWrite leaves it for change detection.
  const bool current = CurrentConfigTime() == config_time_;
  int r = context_.link->enable(context_.server, print_name());
  // Kept right after the call, because TakeOwnControlWrite's reads may change errno.
  int e = errno;
  if (r >= 0) TakeOwnControlWrite(current);
  if (r == 0) {
    p.show(error_message(IDS_DEVICE_ENABLED, error04(e)));
  } else if (r < 0) {
    // Codes below KSP_ERR_EMPTY_REPLY are shown as a four-digit number; from that code up, the
    // server's own text for the code is shown.
    if (e < ksp::KSP_ERR_EMPTY_REPLY) {
      p.show(error_message(IDS_CANT_CONTROL, error04(e)));
    } else {
      Message m;
      m.text = customize_product(context_.link->error_text(context_.server, e));
      m.icon = MessageIcon::warning;
      p.show(m);
    }
  }
}

void CImpDoc::Disable(Prompter& p) {
  errno = 0;
  const bool current = CurrentConfigTime() == config_time_;
  int r = context_.link->disable(context_.server, print_name());
  int e = errno;
  if (r >= 0) TakeOwnControlWrite(current);
  // Restored because TakeOwnControlWrite may have changed errno before error04 reads it.
  errno = e;
  if (r == 0) p.show(error_message(IDS_DEVICE_DISABLED, error04(errno)));
  if (r < 0) p.show(error_message(IDS_CANT_CONTROL, error04(errno)));
}

void CImpDoc::Debug(Prompter& p) {
  // The print name is cut to 130 characters as the argument.
  if (start_detached("vq_dbgview", {"device", print_name().substr(0, 130)}) != 0)
    p.show(error_message(IDS_CANT_DEBUG, error04(errno)));
}

void CImpDoc::ChannelMonitor(Prompter& p) {
  if (start_detached("vq_chanview", {"/S", context_.server}) != 0)
    p.show(error_message(IDS_CANT_MONITOR, error04(errno)));
}

std::vector<float> read_gauge_factors(const std::string& path, int count) {
  // Every factor starts at 2.0, and a negative count gives an empty vector.
  std::vector<float> factors(static_cast<size_t>(std::max(count, 0)), 2.0f);
  // Only a regular file: a FIFO planted there would block the program.
  int fd = dm_OpenRegularFile(path.c_str(), O_RDONLY);
  // A file that cannot be opened leaves every factor at 2.0.
  if (fd < 0) return factors;
  size_t want = factors.size() * sizeof(float);
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(factors.data());
  while (got < want) {
    ssize_t n = read(fd, bytes + got, want - got);
    // Stops at end of file or on a read error, keeping the bytes already read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A partly read last factor keeps its default.
  size_t whole = got / sizeof(float);
  for (size_t i = whole; i < factors.size(); ++i) factors[i] = 2.0f;
  return factors;
}

int write_gauge_factors(const std::string& path, const std::vector<float>& factors) {
  // Over the start of what is there (never shortened), the file replaced whole.
  return dm_WriteAt(path, 0, factors.data(), factors.size() * sizeof(float));
}

int start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::string path;
  // The KSP_BIN folder is tried first, then each PATH entry in order, or "/usr/bin:/bin" when PATH
  // is unset.
  if (const char* bin = dm_GetFolder("KSP_BIN")) {
    std::string candidate = std::string(bin) + "/" + program;
    if (executable(candidate)) path = candidate;
  }
  if (path.empty()) {
    const char* search = getenv("PATH");
    std::string dirs = search ? search : "/usr/bin:/bin";
    size_t start = 0;
    // `start <= size` lets the last entry be tried. An empty entry is skipped by `end > start`:
    // "/a::/b" tries /a and then /b.
    while (path.empty() && start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + program;
      if (end > start && executable(candidate)) path = candidate;
      start = end + 1;
    }
  }
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  // argv[0] is the bare program name, not the path that was found.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: it outlives the program and does not share its
  // terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so it is copied into errno
  // below.
  int e = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    errno = e;
    return -1;
  }
  started_programs().push_back(pid);
  return 0;
}

void reap_started_programs() {
  auto& pids = started_programs();
  // waitpid with WNOHANG returns 0 while the child runs. The pid is dropped once the child is
  // reaped (a positive result) or on -1, such as when it is no longer a child.
  pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
             pids.end());
}

}  // namespace podconf
