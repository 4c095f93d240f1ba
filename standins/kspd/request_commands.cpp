/*
 * Implements kspctl's request sub-commands on top of the request client. add_request_commands
 * binds the options into a RequestArgs, and run_request_command dispatches on the sub-command
 * given. make-certs works locally, request sends raw text, and the five device commands first
 * resolve the device to its print name. Client failures become one stderr line through
 * report_failure, which reads errno and so must be called right after the failing call.
 */
#include "request_commands.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "certificate_maker.h"
#include "dm/config.h"
#include "ksp/request_client.h"

namespace kspctl {

namespace {

std::string server_of(const RequestArgs& args) { return args.server.empty() ? ksp::default_server() : args.server; }

// One line on standard error: what failed, the code and what it means (the
// server's dialog text without its line breaks, else the system's text).
int report_failure(const std::string& server, const char* what) {
  // errno is saved first, since the calls below can change it.
  const int error = errno;
  // The server's refusals carry these codes (the request service's own).
  static const std::pair<int, const char*> kRefusals[] = {
      {3, "path not found: the device has no configuration folder (or no config file in it); make it first"},
      {5, "access denied: a write outside the configuration folder"},
      {21, "not ready: the device has no running scanner"},
      {29, "write fault: the file could not be written"},
      {87, "bad request: malformed or too long"},
      {1168, "not found: no such device, logger, table or channel"},
      {ksp::KSP_ERR_TIMEOUT, "the exchange with the server timed out"},
  };
  // Text starting with "Unknown Error!" means the server's table has no entry for the code. The
  // system's text is then used, or the request service's meaning where the code is one of its own.
  std::string text = ksp::server_error_text(server, error);
  if (text.compare(0, 14, "Unknown Error!") == 0) {
    text = strerror(error);
    for (const auto& [code, meaning] : kRefusals)
      if (code == error) text = meaning;
  }
  if (error == ksp::KSP_ERR_XML_CONFIG) text += std::string(": ") + dm_GetXmlErrorText();
  const bool pipe = ksp::server_kind(server) == ksp::ServerKind::named_pipe;
  if (error == ksp::KSP_ERR_BAD_NETPATH && pipe)
    text += " (only this machine's server is reached by name; use tcp://host:port or https://host)";
  // What each way of not reaching a server means for the one named.
  if (error == ksp::KSP_ERR_BAD_NETPATH && !pipe) text += " (the host name does not resolve)";
  if (error == ksp::KSP_ERR_FILE_NOT_FOUND)
    text += pipe ? " (no server answers on this machine's request socket: is kspd running, with this KSP_RUN?)"
                 : " (the connection was refused or the host is unreachable: nothing listens on that port, or kspd "
                   "runs without its TLS port or SOAP endpoint)";
  if (error == EACCES && !pipe) text += " (a certificate was refused: --verbose shows which and why)";
  if (error == EACCES && pipe)
    text += " (the local socket is closed to this user, or its listener runs as another account than root, this "
            "user or the owner of the run folder, and was refused)";
  std::string meaning;
  // Line breaks become spaces, leading spaces are dropped and runs of spaces collapse, so
  // "Path\r\n  not found" gives "Path not found".
  for (char c : text) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == ' ' && (meaning.empty() || meaning.back() == ' ')) continue;
    meaning += c;
  }
  while (!meaning.empty() && meaning.back() == ' ') meaning.pop_back();
  std::cerr << "kspctl: " << what << " failed: error " << error << ", " << meaning << "\n";
  return 1;
}

// Printable text of a reply payload; other bytes as \xNN.
std::string printable(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Other bytes become escapes; for example, a NUL becomes \x00 and 0xff becomes \xff.
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The print name of a device given by print name, folder name or "name,number".
bool print_name_of(const std::string& server, const std::string& device, std::string* print_name) {
  ksp::DevCapRecord rec{};
  std::string parse_error;
  // lookup_device returns -2 for a device text it cannot parse, with the message in parse_error.
  // It returns 0 when no device matches and another negative value for a failed exchange.
  int r = ksp::lookup_device(server, device, &rec, &parse_error);
  if (r == -2) {
    std::cerr << "kspctl: " << parse_error;
    return false;
  }
  if (r == 0) {
    // The lookup falls back to this machine's DEVCAP.TXT when the server
    // does not answer: a device missing there says nothing about a server
    // that cannot be reached, which is the failure to show.
    std::string reply;
    // IE lists the server's devices. Only its failure matters here, to tell an unreachable server
    // apart from a missing device.
    if (ksp::send_server_text(server, "IE," + device, &reply, 32768) == -1) {
      report_failure(server, "device lookup");
      return false;
    }
    std::cerr << "kspctl: no device " << device << " on " << server << "\n";
    return false;
  }
  if (r < 0) {
    report_failure(server, "device lookup");
    return false;
  }
  *print_name = std::string(rec.print_name, strnlen(rec.print_name, sizeof rec.print_name));
  return true;
}

}  // namespace

void add_request_commands(CLI::App& app, RequestArgs* args) {
  app.add_flag("--verbose", args->verbose, "show the request client's trace lines");
  app.add_option("--server", args->server,
                 "server for the request sub-commands: a machine name (the local socket), tcp://host:port (TLS) "
                 "or http(s)://host (SOAP); default: ServerName of the user's registry, else this machine");
  auto* certs = app.add_subcommand("make-certs",
                                   "make a CA and a server and client certificate for a test plant's TLS and https");
  certs->add_option("folder", args->cert_folder, "where ca.pem, server.pem, client.pem and their keys go")->required();
  certs->add_option("--host", args->cert_hosts, "further names or addresses of the server (repeatable)");
  certs->add_option("--days", args->cert_days, "validity in days")->check(CLI::Range(1, 3650));
  auto* request = app.add_subcommand("request", "send one request text (\"TE,imp,1\") and print result and payload");
  request->add_option("text", args->text, "the request: two capital letters, then its arguments after commas")
      ->required();
  // All five device commands write the same args->device, and only reconfigure gets
  // --pause-loggers.
  for (const char* name : {"enable", "disable", "reconfigure", "initialise", "reset"}) {
    auto* c = app.add_subcommand(name, std::string(name) + " a device through the server's request service");
    c->add_option("device", args->device, "print name, folder name (IMP_1) or name,number")->required();
    if (std::string(name) == "reconfigure")
      c->add_flag("--pause-loggers", args->pause_loggers,
                  "with ReconfigureLoggers on: disable the enabled loggers around the reconfigure");
  }
}

int run_request_command(const CLI::App& app, const RequestArgs& args) {
  // Without --verbose, the client's trace lines go to an empty sink.
  if (!args.verbose) ksp::set_client_debug_sink(+[](const char*) {});
  // make-certs is handled before a server is chosen, since it needs none.
  if (app.got_subcommand("make-certs")) {
    std::string error;
    if (kspd::make_test_certificates(args.cert_folder, args.cert_hosts, args.cert_days, &error) != 0) {
      std::cerr << "kspctl: " << error << "\n";
      return 1;
    }
    std::cout << "made ca.pem, server.pem/.key and client.pem/.key in " << args.cert_folder << "\n";
    return 0;
  }
  std::string server = server_of(args);
  if (app.got_subcommand("request")) {
    std::string reply;
    // -1 means the exchange failed. Otherwise r is printed as the result, and the payload is
    // whatever follows the reply's first comma, so a reply "0,abc" prints abc.
    int r = ksp::send_server_text(server, args.text, &reply, 32768);
    if (r == -1) return report_failure(server, "request");
    size_t comma = reply.find(',');
    std::cout << "result " << r << "\n";
    if (comma != std::string::npos) std::cout << printable(reply.substr(comma + 1)) << "\n";
    return 0;
  }
  const char* which = nullptr;
  for (const char* name : {"enable", "disable", "reconfigure", "initialise", "reset"})
    if (app.got_subcommand(name)) which = name;
  // -1 tells the caller that no request sub-command was given.
  if (!which) return -1;
  std::string print_name;
  if (!print_name_of(server, args.device, &print_name)) return 1;
  std::string op = which;
  int r;
  if (op == "enable") {
    r = ksp::enable_device(server, print_name);
  } else if (op == "disable") {
    r = ksp::disable_device(server, print_name);
  } else {
    char code = op == "reconfigure" ? 'C' : op == "initialise" ? 'I' : 'R';
    bool pause = args.pause_loggers;
    r = ksp::control_device(server, print_name, code, [pause] { return pause; });
  }
  if (r == -1) return report_failure(server, which);
  // A result of 0 means nothing changed. Either the device was already in the requested state, or,
  // for the control commands, it is disabled and nothing was sent.
  if (r == 0)
    std::cout << print_name << ": " << (op == "enable" ? "already enabled" : op == "disable" ? "already disabled" : "disabled: nothing sent") << "\n";
  else
    std::cout << print_name << ": " << which << " done\n";
  return 0;
}

int remote_device_list(const RequestArgs& args) {
  std::string server = server_of(args);
  std::string devices, states;
  int n = ksp::send_server_text(server, "IE,", &devices, 32768);
  if (n == -1) return report_failure(server, "device list");
  int m = ksp::send_server_text(server, "TE,", &states, 32768);
  if (m == -1) return report_failure(server, "device status");
  // Keeps the reply up to its first NUL, drops everything up to the first comma and splits the
  // rest on semicolons, so "0,a;b" gives a and b. A reply without a comma gives no records.
  auto records = [](const std::string& reply) {
    std::vector<std::string> out;
    std::string text = reply.substr(0, reply.find('\0'));
    size_t comma = text.find(',');
    if (comma == std::string::npos) return out;
    std::string rest = text.substr(comma + 1);
    for (size_t start = 0;;) {
      size_t end = rest.find(';', start);
      out.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  };
  std::vector<std::string> d = records(devices), s = records(states);
  printf("%-40s %-40s\n", "DEVICE (name,number,print name,folder,ranges)", "STATE (enabled,running,scan ms,text)");
  // Device and state records are paired by position, and a missing state prints blank.
  for (size_t i = 0; i < d.size(); ++i) printf("%-40s %-40s\n", d[i].c_str(), i < s.size() ? s[i].c_str() : "");
  return 0;
}

}  // namespace kspctl
