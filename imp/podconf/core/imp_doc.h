// CImpDoc: the whole configuration of one IMP device while it is edited:
// the driver settings, the 704-byte IMP settings block, one channel record
// and one gauge factor per channel; load and save in their fixed order, the
// modified and busy flags, the configuration time for change detection, and
// the device control commands sent through the server.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dm/chanrecord.h"
#include "imp/device_settings.h"
#include "ksp/request_client.h"
#include "server_link.h"
#include "string_table.h"

namespace podconf {

constexpr int kMaxDocumentChannels = 1000;
constexpr int kHintCommit = 998;

// What the program's user is shown and asked. The program answers with
// message boxes; the tests answer with their own.
class Prompter {
 public:
  enum Answer { yes, no, cancel, ok };
  virtual ~Prompter() = default;
  virtual void show(const Message& message) = 0;
  // Buttons: yes/no (two_way) or yes/no/cancel.
  virtual Answer ask(const Message& message, bool with_cancel) = 0;
};

// The frame's last status: the poller's result (-1 = none) and record.
struct StatusSnapshot {
  int result = -1;
  ksp::DeviceStatusRecord record{};
  bool known() const { return result != -1; }
  bool enabled() const { return known() && record.enabled != 0; }
  bool running() const { return known() && record.running != 0; }
};

// Who the document is for: the start-up's results that it needs.
struct DocumentContext {
  ServerLink* link = nullptr;
  std::string server;
  ksp::DevCapRecord devcap{};
  bool writable = true;
  bool track_config_time = true;  // the program changed into the configuration root
};

class CImpDoc {
 public:
  explicit CImpDoc(DocumentContext context);

  // Reads the configuration from the current directory. 0, or -1 with the
  // message to show (the program then ends).
  int Load(Message* failure);
  // Writes it (locally, or the settings block through the server when the
  // folder is not writable). 0, or -1 with message 86.
  int Save(Message* failure);
  // The Save command: views commit (hint 998), then Save. A view that
  // refuses its commit (it has shown why and focused the field) stops the
  // save: -1 with EINVAL and an empty `failure`.
  int SaveCommand(Message* failure);
  // The save-modified prompt: true to go on (saved or not), false on
  // Cancel, a refused field or a failed save.
  bool SaveModified(Prompter& prompter);

  // Last-write time of the configuration file (0 when not tracked or not
  // there), and the one remembered at the last load or save.
  int64_t CurrentConfigTime() const;
  int64_t config_time() const { return config_time_; }
  void RememberConfigTime() { config_time_ = CurrentConfigTime(); }
  // After our own enable/disable request: AutoEnable read again and the
  // time remembered, when no other change was waiting (`was_current`).
  void TakeOwnControlWrite(bool was_current);

  // Control commands and their enable rules.
  bool CanReconfigure(const StatusSnapshot& s) const;
  bool CanInitialise(const StatusSnapshot& s) const;
  bool CanReset(const StatusSnapshot& s) const { return CanInitialise(s); }
  bool CanEnable(const StatusSnapshot& s) const;
  bool CanDisable(const StatusSnapshot& s) const { return CanInitialise(s); }
  bool CanDebug(const StatusSnapshot& s) const;
  void Reconfigure(Prompter& p, const std::function<bool()>& ask_loggers);
  void Initialise(Prompter& p);
  void Reset(Prompter& p);
  // Enable and disable through the server; after its answer the
  // AutoEnable it wrote is taken and the file's time taken again.
  void Enable(Prompter& p);
  void Disable(Prompter& p);
  // Debug viewer and channel monitor, started detached from KSP_BIN or the
  // search path.
  void Debug(Prompter& p);
  void ChannelMonitor(Prompter& p);

  // The data (edited in place by the views and dialogs).
  uint8_t auto_enable = 0;
  ImpDeviceSettings settings{};
  int channel_count = 0;
  std::string channel_prefix;
  std::vector<ChanRecord> records;  // channel_count + 8
  uint8_t save_outputs = 0;
  uint8_t save_by_tag = 0;
  uint32_t save_rate = 10000;
  std::vector<float> gauge_factors;  // channel_count
  int interface_choice = 0;
  std::string selected_port;

  bool modified = false;
  bool busy = false;

  // Set by the program: hint 998 reaches every view before a save; false
  // when a view refused it.
  std::function<bool(int hint)> update_views;

  const DocumentContext& context() const { return context_; }
  std::string print_name() const;

 private:
  void Control(Prompter& p, char code, const std::function<bool()>& ask_loggers);
  DocumentContext context_;
  int64_t config_time_ = 0;
};

// gauge_factor.bin: the factors from the start of the file (2.0 for what is
// missing), and writing exactly count x 4 bytes without truncating.
std::vector<float> read_gauge_factors(const std::string& path, int count);
int write_gauge_factors(const std::string& path, const std::vector<float>& factors);

// A program started detached with the arguments; found in KSP_BIN first,
// then on the search path. 0, or -1 with errno.
int start_detached(const std::string& program, const std::vector<std::string>& args);
// Collects the exit of the programs started that have ended (called from
// the frame's timer, so none lingers as a zombie).
void reap_started_programs();

}  // namespace podconf
