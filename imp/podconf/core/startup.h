// The program's start-up: the command line ("/S server", "/T", device
// number), the device name taken from the program's own file name, the
// device's capability record from the server, the single-instance claim,
// the working folder and the access check. Every failure is a code with its
// message, decided here and shown by the caller.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "ksp/request_client.h"
#include "server_link.h"
#include "string_table.h"

namespace podconf {

struct CommandLine {
  std::string server;  // "/S" value; empty when none was given
  int device_number = 2;
};

// argv without the program name. "/S" (either case) takes the next word
// (the shell has already removed quotes); "/T" is dropped; the first
// remaining word gives the device number: its first 7 characters read as a
// decimal number, 0 or none meaning 2.
CommandLine parse_command_line(const std::vector<std::string>& args);

// What the program prints and its exit code when the command line asks
// for help ("--help", "-h", "/?") or the version ("--version"): the code
// is -1 (and the text empty) when it asks for neither.
struct CommandLineAnswer {
  int code = -1;
  std::string text;
};
CommandLineAnswer help_or_version(const std::string& program_path, const std::vector<std::string>& args);

// The device name of a program file "<device>_cf[.ext]": lower case, 1 to 8
// characters before "_cf"; empty when the name has no such part.
std::string device_name_from_program(const std::string& program_path);

// The configuration folder and file the access check and the change
// detection look at: "config.xml" when the framework reads XML there and
// the extension library supports it and the file exists, else "config".
std::string configuration_file(const std::string& folder);

// Access to the device's configuration file below the server's
// configuration root: servers that are not local or named-pipe always pass;
// a missing folder passes (path not found); KSP_DEVICES, when set, must list
// the print name.
bool check_config_access(ServerLink& link, const std::string& server, const ksp::DevCapRecord& devcap, bool write);

struct StartupFailure {
  int code = 0;        // 1..8 as in the message table
  int last_error = 0;  // errno of the failed step
  std::string argument;  // server name, folder or program name
  std::string parse_report;  // code 5
};

// The message of a failure code (error icon; the program ends).
Message startup_message(const StartupFailure& failure);

struct StartupResult {
  std::string server;            // after "." and default resolution
  ksp::ServerKind kind = ksp::ServerKind::none;
  std::string device_name;       // "imp"
  int device_number = 2;
  std::string device_identifier; // "imp,2"
  ksp::DevCapRecord devcap{};
  std::string instance_name;     // "%s%dConf%sClass"
  std::string config_folder;     // the working directory
  bool changed_to_config_root = false;  // local or named-pipe server
  bool writable = false;
};

enum class StartupOutcome { ok, failed, quiet };

// Runs the device start-up in its order. `claim_instance` gets the instance
// name and returns false when another copy runs for this device and server
// (the start-up then stops quietly). The working directory is changed.
StartupOutcome run_startup(ServerLink& link, const std::string& program_path, const std::vector<std::string>& args,
                           const std::function<bool(const std::string&)>& claim_instance, StartupResult* out,
                           StartupFailure* failure);

}  // namespace podconf
