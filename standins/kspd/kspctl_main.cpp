// kspctl: reads the server's shared tables and sends signals, as an
// operator's command-line client of the stand-in server.
//
// Exit codes: 0 done, 1 failed (the reason on standard error), 2 usage.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "dm/alarm_message.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/registry.h"
#include "dm/signal_codes.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "ksp/devcap.h"
#include "ksp_cli.h"
#include "request_commands.h"
#include "table_view.h"

namespace {

struct Output {
  bool json = false;
  bool header = true;
};

int fail(const std::string& reason) {
  std::cerr << "kspctl: " << reason << "\n";
  return 1;
}

// The device by folder name or number; nullptr when the table has none
// (the table must be attached).
DeviceRecord* find_device(const std::string& which) {
  for (int i = 0; i < dm_DeviceCount(); ++i) {
    DeviceRecord* d = dm_DeviceAt(i);
    std::string folder(d->DeviceName, strnlen(d->DeviceName, sizeof d->DeviceName));
    if (strcasecmp(folder.c_str(), which.c_str()) == 0 || std::to_string(d->DeviceNumber) == which) return d;
  }
  return nullptr;
}

int signal_code(const std::string& name) {
  static const struct {
    const char* name;
    int code;
  } kCodes[] = {{"stop", DM_SIGNAL_STOP},
                 {"scan", DM_SIGNAL_SCAN},
                 {"reconfigure", DM_SIGNAL_RECONFIGURE},
                 {"reset", DM_SIGNAL_RESET_COUNTERS},
                 {"initialise", DM_SIGNAL_INITIALISE_VALUES}};
  for (const auto& c : kCodes)
    if (name == c.name) return c.code;
  return 0;
}

// The last `tail_lines` lines of a file (0: all). 0, or -1 with errno when
// it cannot be opened or read.
int file_text(const std::string& path, size_t tail_lines, std::string* text) {
  std::ifstream in(path);
  if (!in) return -1;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) {
    errno = EIO;
    return -1;
  }
  size_t from = tail_lines && lines.size() > tail_lines ? lines.size() - tail_lines : 0;
  text->clear();
  for (size_t i = from; i < lines.size(); ++i) *text += lines[i] + "\n";
  return 0;
}

// Why the server's tables could not be used (errno of the attempt), and
// what to do about it.
std::string why_no_tables(int error) {
  std::string object = dm_ShmName("dm_device");
  struct stat st;
  // The object itself, also when it is a link.
  bool found = lstat(object.c_str(), &st) == 0;
  if (!found && error == EACCES) {
    // A run folder this user may not enter hides the tables: its owner is
    // the one to name.
    object = object.substr(0, object.rfind('/'));
    found = lstat(object.c_str(), &st) == 0;
  }
  if (error == ENOENT || !found)
    return std::string(strerror(error)) + " (instance " + (getenv("KSP_INSTANCE") ? getenv("KSP_INSTANCE") : "0") +
           "); is kspd running?";
  const passwd* owner = getpwuid(st.st_uid);
  const group* grp = getgrgid(st.st_gid);
  const std::string user = owner ? owner->pw_name : std::to_string(st.st_uid);
  const std::string group_name = grp ? grp->gr_name : std::to_string(st.st_gid);
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string out = "refused: " + object + " belongs to user " + user + ", group " + group_name + ", mode " + mode;
  if (error == EPERM)
    return out + "; the tables are trusted only from their own user or root-owned objects: run kspctl as " + user +
           " (runuser -u " + user + " -- kspctl ...)";
  return out + " (" + strerror(error) + "); run kspctl as " + user + " or as a member of group " + group_name +
         " (usermod -aG " + group_name + " <user>, then log in again)";
}

// The alarm lists are kspd's: without a running server there are none to show.
bool server_tables_present() { return dm_AttachDeviceTable() == 0; }

// JSON: one object per line, so that scripts read them one by one.
void print_json(const nlohmann::json& object) { std::cout << object.dump() << "\n"; }

// One line of the alarm journal or the active list (tab-separated
// key=value fields) as a JSON object: numbers and flags typed, "value"
// null when the message carries none, every other field text.
nlohmann::json alarm_json(const std::string& line) {
  nlohmann::json j = nlohmann::json::object();
  size_t at = 0;
  while (at <= line.size()) {
    size_t end = line.find('\t', at);
    if (end == std::string::npos) end = line.size();
    const std::string field = line.substr(at, end - at);
    at = end + 1;
    const size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    char* rest = nullptr;
    if (key == "invalid" || key == "drive_common") {
      j[key] = value == "1";
    } else if (key == "priority" || key == "delay" || key == "lines") {
      const long n = strtol(value.c_str(), &rest, 10);
      j[key] = value.empty() || *rest ? nlohmann::json(value) : nlohmann::json(n);
    } else if (key == "value") {
      const double v = strtod(value.c_str(), &rest);
      j[key] = value.empty() || *rest || !std::isfinite(v) ? nlohmann::json(nullptr) : nlohmann::json(v);
    } else {
      j[key] = value;
    }
  }
  return j;
}

// Prints alarm lines as they are, or one JSON object per line.
void print_alarm_lines(const std::string& text, const Output& o) {
  if (!o.json) {
    std::cout << text;
    return;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) print_json(alarm_json(text.substr(at, end - at)));
    at = end + 1;
  }
}

int show_alarms(const std::string& folder, const Output& o) {
  if (!server_tables_present())
    return fail("no server for the alarms: no device table: " + why_no_tables(errno));
  std::string text;
  const std::string path = folder + "/active.log";
  if (file_text(path, 0, &text) != 0) {
    // kspd writes the list at the first alarm; before that there is none.
    if (errno != ENOENT) return fail("cannot read the active alarms " + path + ": " + strerror(errno));
    text.clear();
  }
  if (text.empty() && !o.json)
    std::cout << "no active alarms\n";
  else
    print_alarm_lines(text, o);
  return 0;
}

int show_journal(const std::string& folder, size_t lines, const Output& o) {
  if (!server_tables_present())
    return fail("no server for the journal: no device table: " + why_no_tables(errno));
  std::string text;
  const std::string path = folder + "/journal.log";
  if (file_text(path, lines, &text) != 0) {
    if (errno == ENOENT) return fail("no alarm journal " + path + " (kspd writes it at the first alarm message)");
    return fail("cannot read the alarm journal " + path + ": " + strerror(errno));
  }
  print_alarm_lines(text, o);
  return 0;
}

int devices(const Output& o) {
  std::vector<kspctl::DeviceRow> rows;
  if (kspctl::device_rows(&rows) != 0)
    return fail("no device table: " + why_no_tables(errno));
  if (!o.json) {
    std::cout << kspctl::device_list(rows, o.header);
    return 0;
  }
  for (const auto& r : rows)
    print_json({{"number", r.number}, {"device", r.device}, {"name", r.name}, {"running", r.running},
                {"loaded", r.loaded}, {"initialised", r.initialised}, {"pid", r.pid}, {"scan_ms", r.scan_ms}, {"next_scan", r.next_scan},
                {"restart_at", r.restart}, {"error", r.error}});
  return 0;
}

int errors(const Output& o) {
  std::vector<kspctl::ErrorRow> rows;
  std::string reason;
  if (kspctl::error_rows(&rows, &reason) != 0) {
    // A table that cannot be opened says why, as the device table does.
    if (reason.rfind("no error table", 0) == 0) return fail("no error table: " + why_no_tables(errno));
    return fail(reason);
  }
  if (!o.json) {
    std::cout << kspctl::error_list(rows);
    return 0;
  }
  for (const auto& r : rows) print_json({{"name", r.name}, {"kind", r.kind}, {"error", r.message}});
  return 0;
}

nlohmann::json channel_json(const kspctl::ChannelRow& r) {
  nlohmann::json j = {{"channel", r.id}, {"tag", r.tag}, {"description", r.description}, {"configured", r.configured},
                      {"status", r.status}, {"flags", r.flags}, {"valid", (r.status & DM_ST_INVALID) == 0}};
  if (r.state)
    j["state"] = r.status & 1;
  else
    j["value"] = r.value;
  return j;
}

// A first channel the table does not reach shows nothing: said, not printed
// as an empty table.
std::string beyond_table(const kspctl::TableHead& head, int first) {
  return "table " + head.prefix + " has " + std::to_string(head.channels) + " channels: --first " +
         std::to_string(first) + " is beyond its last";
}

int table(const std::string& prefix, const kspctl::ChannelFilter& filter, const Output& o) {
  kspctl::TableHead head;
  std::vector<kspctl::ChannelRow> rows;
  std::string reason;
  if (kspctl::channel_rows(prefix, filter, &head, &rows, &reason) != 0) return fail(reason);
  if (filter.first > head.channels) return fail(beyond_table(head, filter.first));
  if (!o.json) {
    std::cout << kspctl::channel_table(head, rows, o.header);
    return 0;
  }
  for (const auto& r : rows) print_json(channel_json(r));
  return 0;
}

// Redraws the table whenever its values change, until `count` redraws
// (0 = for ever); fails when the table is not there (or goes away).
int watch(const std::string& prefix, const kspctl::ChannelFilter& filter, const Output& o, int interval_ms,
          int count) {
  std::string last;
  for (int shown = 0; count == 0 || shown < count;) {
    kspctl::TableHead head;
    std::vector<kspctl::ChannelRow> rows;
    std::string reason;
    // A table the server removed or made anew since the last look is not
    // read from the old mapping: gone, the watch ends; made anew, it shows
    // the new one.
    dm_RefreshTables();
    if (kspctl::channel_rows(prefix, filter, &head, &rows, &reason) != 0) return fail(reason);
    if (filter.first > head.channels) return fail(beyond_table(head, filter.first));
    std::string now;
    if (o.json)
      for (const auto& r : rows) now += channel_json(r).dump() + "\n";
    else
      now = kspctl::channel_table(head, rows, o.header);
    if (now != last) {
      if (isatty(STDOUT_FILENO) && !o.json) std::cout << "\033[H\033[2J";
      std::cout << now << std::flush;
      last = now;
      ++shown;
    }
    poll(nullptr, 0, interval_ms);
  }
  return 0;
}

int set(const std::string& reference, const std::string& value) {
  // Only a configured channel takes a request: a value written into an
  // unused channel would reach nothing and say nothing.
  std::string prefix = reference.substr(0, 2);
  int number = reference.size() > 2 ? atoi(reference.c_str() + 2) : 0;
  kspctl::TableHead head;
  std::vector<kspctl::ChannelRow> rows;
  std::string reason;
  for (char& c : prefix) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (number >= 1 && kspctl::channel_rows(prefix, {number, number, false}, &head, &rows, &reason) == 0 &&
      !rows.empty() && !rows[0].configured)
    return fail(reference + " is not a configured channel (its record is not enabled)");
  std::string message;
  if (kspctl::write_channel(reference, value, &message) != 0) return fail(message);
  std::cout << message << "\n";
  return 0;
}

int send_signal(const std::string& device, const std::string& what) {
  if (dm_AttachDeviceTable() != 0) return fail("no device table: " + why_no_tables(errno));
  DeviceRecord* d = find_device(device);
  if (!d) return fail("no device " + device + " in the device table");
  if (!d->Running || d->ProcessId <= 0) return fail("device " + device + " has no running scanner");
  if (dm_SendSignal(d->ProcessId, signal_code(what)) != 0)
    return fail("cannot signal pid " + std::to_string(d->ProcessId) + ": " + strerror(errno));
  std::cout << "sent " << what << " (" << signal_code(what) << ") to pid " << d->ProcessId << "\n";
  return 0;
}

// Whether the server knows the device folder (IMP_1): its running device
// table, else the device list it reads at its start (a device just added
// there is traced from the server's next start on). "" when it does, else
// why not.
std::string unknown_device(const std::string& folder) {
  if (dm_AttachDeviceTable() == 0)
    for (int i = 0; i < dm_DeviceCount(); ++i) {
      DeviceRecord* d = dm_DeviceAt(i);
      if (strncasecmp(d->DeviceName, folder.c_str(), sizeof d->DeviceName) == 0 &&
          folder.size() <= sizeof d->DeviceName)
        return "";
    }
  const char* config = dm_GetFolder("KSP_CURRENT_CONFIG");
  const std::string list = std::string(config ? config : "") + "/DEVCAP.TXT";
  std::vector<ksp::DevCapEntry> entries;
  std::string parse_error;
  const int r = ksp::read_devcap(list, &entries, &parse_error);
  if (r == -1) return "no device " + folder + ": not in the device table, and " + list + ": " + strerror(errno);
  if (r == -2)
    return "no device " + folder + ": not in the device table, and " + list +
           " does not parse (kspd refuses it too; it names the line)";
  for (const auto& e : entries)
    if (strcasecmp(e.folder_name().c_str(), folder.c_str()) == 0) return "";
  return "no device " + folder + " in the device table or in " + list + " (name a device folder, IMP_1)";
}

// What to do when the registry refused a rewrite (EPERM): the rewritten
// file keeps its owner, which only the owner or root can give it, so the
// group's members are refused.
std::string registry_remedy() {
  struct stat st;
  if (stat(dm_RegFilePath(DM_HKEY_LOCAL_MACHINE).c_str(), &st) != 0) return "";
  if (const passwd* owner = getpwuid(st.st_uid))
    return std::string("; only its owner or root rewrites it: run kspctl trace as ") + owner->pw_name +
           " (runuser -u " + owner->pw_name + " -- kspctl trace ...)";
  return "; only its owner (uid " + std::to_string(st.st_uid) + ") or root rewrites it";
}

// The scanner follows these three values of the server key as they change.
int trace(const std::string& device, const std::string& state, const std::string& file) {
  const char* key = "SOFTWARE\\Velmarquist\\Kestrelpoint";
  std::string folder = device;
  for (char& c : folder) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const bool on = state == "on";
  if (on && file.empty()) return fail("trace on needs the file the debug output goes to");
  // Values for a device nobody runs would be written and never read.
  if (std::string why = unknown_device(folder); !why.empty()) return fail(why);
  int e = 0;
  if (on) {
    e = dm_RegPutText(DM_HKEY_LOCAL_MACHINE, key, (folder + "_DebugType").c_str(), "FILE");
    if (!e) e = dm_RegPutText(DM_HKEY_LOCAL_MACHINE, key, (folder + "_DebugFile").c_str(), file.c_str());
  }
  if (!e) e = dm_RegPutText(DM_HKEY_LOCAL_MACHINE, key, (folder + "_Debug").c_str(), on ? "ON" : "OFF");
  if (e) {
    return fail("cannot write the registry " + dm_RegFilePath(DM_HKEY_LOCAL_MACHINE) + ": " + strerror(e) +
                (e == EPERM ? registry_remedy() : ""));
  }
  std::cout << folder << " debug output " << (on ? "on, into " + file : std::string("off")) << "\n";
  return 0;
}

// The help of --help-all, where every command follows its description: the
// command's arguments and options set off from its description by a blank
// line, so that the manual page made from it (help2man) keeps them
// paragraphs of their own instead of running "Positionals:" into the
// description.
class SeparatedHelp : public CLI::Formatter {
 public:
  std::string make_expanded(const CLI::App* sub) const override {
    std::string body;
    const std::string description = sub->get_description();
    if (!description.empty()) body += description + "\n";
    for (std::string part : {make_positionals(sub), make_groups(sub, CLI::AppFormatMode::Sub)}) {
      while (!part.empty() && part.front() == '\n') part.erase(0, 1);
      while (part.size() > 1 && part[part.size() - 1] == '\n' && part[part.size() - 2] == '\n') part.pop_back();
      if (!part.empty()) body += "\n" + part;
    }
    // Indented below the command's name, blank lines kept.
    std::string out = sub->get_display_name(true) + "\n";
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      const std::string line = body.substr(at, end - at);
      out += line.empty() ? "\n" : "  " + line + "\n";
      at = end + 1;
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kspctl - look at the stand-in server's tables, signal its devices and send it requests"};
  app.require_subcommand(1);
  auto help = std::make_shared<SeparatedHelp>();
  help->label("Positionals", "Arguments");
  app.formatter(help);
  Output out;
  bool no_header = false;
  app.add_flag("--json", out.json,
               "print one JSON object per line (per device, channel, error entry or alarm message) for devices, "
               "errors, table, watch, alarms and journal");
  app.add_flag("--no-header", no_header, "leave out the header lines of tables");
  app.add_subcommand("devices", "list the devices with their state and driver error");
  app.add_subcommand("errors", "show the driver error table");
  std::string prefix;
  kspctl::ChannelFilter filter;
  int interval = 500, count = 0, lines = 20;
  auto add_filter = [&](CLI::App* sub) {
    sub->add_option("prefix", prefix, "table prefix: AI, DI, AO, DO, CI, ST ...")->required();
    sub->add_option("--first", filter.first, "first channel shown (default 1)")->check(CLI::NonNegativeNumber);
    sub->add_option("--last", filter.last, "last channel shown (default the table's last)")
        ->check(CLI::NonNegativeNumber);
    sub->add_flag("--configured", filter.configured_only, "only channels whose record is enabled");
  };
  add_filter(app.add_subcommand("table", "show the channels of a table"));
  auto* w = app.add_subcommand("watch", "redraw a table's channels as they change");
  add_filter(w);
  w->add_option("--interval", interval, "milliseconds between looks")->check(CLI::Range(10, 60000));
  w->add_option("--count", count, "stop after this many redraws (0 = never)")->check(CLI::NonNegativeNumber);
  app.add_subcommand("alarms", "show the active alarms");
  auto* journal = app.add_subcommand("journal", "show the last alarm messages");
  journal->add_option("--lines", lines, "how many of the last messages")->check(CLI::PositiveNumber);
  std::string device, what;
  auto* sig = app.add_subcommand("signal", "send stop, scan, reconfigure, reset or initialise to a device");
  sig->add_option("device", device, "device folder name (IMP_1) or number")->required();
  sig->add_option("what", what, "stop, scan, reconfigure, reset or initialise")
      ->required()
      ->check(CLI::IsMember({"stop", "scan", "reconfigure", "reset", "initialise"}));
  std::string reference, value;
  auto* setter = app.add_subcommand("set", "write a requested value or state into a configured channel, as a client does");
  setter->add_option("channel", reference, "table prefix and channel number (AI81)")->required();
  setter->add_option("value", value, "the value; for a digital channel 0, 1, low, high, off or on")->required();
  std::string trace_state, trace_file;
  auto* tracer = app.add_subcommand("trace", "turn a device's debug output into a file on or off (registry)");
  tracer->add_option("device", device, "device folder name (IMP_1)")->required();
  tracer->add_option("state", trace_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  tracer->add_option("file", trace_file, "the file the debug output goes to (with on)");
  kspctl::RequestArgs request_args;
  kspctl::add_request_commands(app, &request_args);
  // Every command with its arguments and options at once (the manual page
  // is made from it).
  app.set_help_all_flag("--help-all", "print this help with every command's arguments and options");
  ksp::cli_setup(app,
                 "KSP_REGISTRY, KSP_USER_REGISTRY, KSP_INSTANCE (the server's tables), KSP_RUN (the request "
                 "socket).\nExit codes: 0 done, 1 failed, 2 usage.");
  if (int code = ksp::cli_parse(app, argc, argv); code >= 0) return code;
  // Only the commands that print tables print JSON; the others refuse
  // --json rather than print text a script would take for it.
  if (out.json) {
    const std::string command = app.get_subcommands().front()->get_name();
    if (command != "devices" && command != "errors" && command != "table" && command != "watch" &&
        command != "alarms" && command != "journal") {
      fprintf(stderr, "kspctl: --json does not apply to %s\nRun with --help for more information.\n", command.c_str());
      return 2;
    }
  }
  // A range that holds no channel is a mistake in the command, whatever the
  // table.
  if ((app.got_subcommand("table") || app.got_subcommand("watch")) && filter.first > 0 && filter.last > 0 &&
      filter.first > filter.last) {
    fprintf(stderr, "kspctl: --first %d is after --last %d: no channel lies between them\n"
                    "Run with --help for more information.\n", filter.first, filter.last);
    return 2;
  }
  out.header = !no_header;
  if (int rc = kspctl::run_request_command(app, request_args); rc >= 0) return rc;

  std::string alarms = std::string(dm_GetRootFolder()) + "/ALARMS";
  if (app.got_subcommand("devices") && !request_args.server.empty()) return kspctl::remote_device_list(request_args);
  if (app.got_subcommand("devices")) return devices(out);
  if (app.got_subcommand("errors")) return errors(out);
  if (app.got_subcommand("table")) return table(prefix, filter, out);
  if (app.got_subcommand("watch")) return watch(prefix, filter, out, interval, count);
  if (app.got_subcommand("alarms")) return show_alarms(alarms, out);
  if (app.got_subcommand("journal")) return show_journal(alarms, static_cast<size_t>(lines), out);
  if (app.got_subcommand("set")) return set(reference, value);
  if (app.got_subcommand("signal")) return send_signal(device, what);
  if (app.got_subcommand("trace")) return trace(device, trace_state, trace_file);
  return 0;
}
