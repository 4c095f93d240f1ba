/*
 * Turns the command line, the program's file name and the server's answers into either a
 * StartupResult or a numbered StartupFailure. run_startup picks the server, derives the device
 * name and identifier, looks the device up, claims the single instance, and changes into the
 * configuration folder (or TMP for a remote server). It then checks read and write access.
 * help_or_version answers --help and --version on its own, and startup_message turns a failure
 * code into the text to show.
 */
#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dm/config.h"
#include "dm/extension.h"
#include "dm/paths.h"
#include "dm/registry.h"

namespace podconf {

namespace {

std::string lower(std::string s) {
  // Converting through unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string cstr(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

CommandLineAnswer help_or_version(const std::string& program_path, const std::vector<std::string>& args) {
  // With no slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is used.
  std::string name = program_path.substr(program_path.find_last_of('/') + 1);
  for (const std::string& a : args) {
    // Arguments are scanned in order and the first match wins; an empty answer means neither
    // option was given.
    if (a == "--version") return {0, name + " " + KSP_VERSION + "\n"};
    if (a == "--help" || a == "-h" || a == "/?")
      return {0, "Usage: " + name + " [/S server] [/T] [device number]\n"
                 "The configuration program of the IMP measurement pods of one device.\n\n"
                 "  /S server      the server host to ask (a machine name, tcp://host:port or https://host);\n"
                 "                 the local server when not given\n"
                 "  /T             accepted and ignored\n"
                 "  device number  the device of the server's device list (2 when not given)\n"
                 "  --help         print this help and exit\n"
                 "  --version      print the version and exit\n\n"
                 "The device name comes from the program's file name (\"<device>_cf\").\n"
                 "Environment: KSP_REGISTRY, KSP_INSTANCE, KSP_RUN, KSP_BIN (the print library\n"
                 "podconf.so), XDG_RUNTIME_DIR (the single-copy lock and socket).\n"};
  }
  return {};
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = lower(args[i]);
    // Options are matched without case. "/S host" takes the next argument and "/Shost" takes the
    // rest of the same one. A trailing "/S" with nothing after it is ignored, and a later /S
    // replaces an earlier one.
    if (a == "/s") {
      if (i + 1 < args.size()) cl.server = args[++i];
    } else if (a.rfind("/s", 0) == 0 && a.size() > 2) {
      cl.server = args[i].substr(2);
    } else if (a == "/t") {
      // accepted and ignored
    } else {
      rest.push_back(args[i]);
    }
  }
  // Only the first non-option argument counts, and only its leading digits within seven characters
  // are read. "12x" gives 12, while "x" or "0" keeps the default number.
  if (!rest.empty()) {
    std::string token = rest.front().substr(0, 7);
    int n = 0;
    for (char c : token) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
    }
    if (n != 0) cl.device_number = n;
  }
  return cl;
}

std::string device_name_from_program(const std::string& program_path) {
  std::string name = lower(base_name(program_path));
  size_t at = name.find("_cf");
  // The name is lowercased first, and the first "_cf" must follow one to eight characters.
  // "pod_cf" gives "pod"; "_cf" and "longername_cf" give "".
  if (at == std::string::npos || at == 0 || at > 8) return "";
  return name.substr(0, at);
}

std::string configuration_file(const std::string& folder) {
  std::string xml = folder + "/config.xml";
  // The XML file is chosen only when both XML checks pass and the file exists. Otherwise the plain
  // config path is returned, even if that file is missing.
  if (dm_UseXmlForRead(folder.c_str()) && dm_HasXmlSupport(folder.c_str()) && exists(xml)) return xml;
  return folder + "/config";
}

bool check_config_access(ServerLink& link, const std::string& server, const ksp::DevCapRecord& devcap, bool write) {
  ksp::ServerKind kind = link.kind(server);
  // Only local and named-pipe servers are checked; any other server passes at once.
  if (!link.is_local(server) && kind != ksp::ServerKind::named_pipe) return true;
  std::string root = link.folder(server, "KSP_CURRENT_CONFIG");
  std::string folder = root + "/" + cstr(devcap.folder_name, sizeof devcap.folder_name);
  std::string file = configuration_file(folder);
  bool pass = true;
  // A network path to a machine that is neither local nor a named-pipe
  // server cannot be checked from here.
  bool network = false;
  if (file.rfind("\\\\", 0) == 0 || file.rfind("//", 0) == 0) {
    // The machine name runs from the two leading separators to the next separator. With no further
    // separator, npos - 2 stays huge and the rest of the string is taken.
    std::string machine = file.substr(2, file.find_first_of("\\/", 2) - 2);
    network = !link.is_local(machine) && link.kind(machine) != ksp::ServerKind::named_pipe;
  }
  if (!network) {
    // Without blocking: a FIFO planted there must not hold the program.
    int fd = open(file.c_str(), (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
    } else {
      // Path not found (the folder itself is missing) passes, as on the
      // platform the program was written for; a missing file or a refused
      // access fails.
      pass = (errno == ENOENT || errno == ENOTDIR) && !exists(folder);
    }
  }
  if (pass) {
    // When KSP_DEVICES is set, the device's print name must also appear among its
    // semicolon-separated entries. Each entry is cut to 24 characters and compared without case,
    // so "A;pod1" admits "POD1", and empty entries never match.
    if (const char* list = getenv("KSP_DEVICES")) {
      std::string print = cstr(devcap.print_name, sizeof devcap.print_name);
      std::string entries = list;
      bool listed = false;
      size_t start = 0;
      while (start <= entries.size()) {
        size_t end = entries.find(';', start);
        if (end == std::string::npos) end = entries.size();
        std::string entry = entries.substr(start, std::min<size_t>(end - start, 24));
        if (!entry.empty() && strcasecmp(entry.c_str(), print.c_str()) == 0) listed = true;
        start = end + 1;
      }
      pass = listed;
    }
  }
  return pass;
}

Message startup_message(const StartupFailure& f) {
  Message m;
  m.icon = MessageIcon::error;
  std::string err = std::to_string(f.last_error);
  switch (f.code) {
    // Codes 1 to 4 and 7 fill the message with the argument (and the error number), and code 5
    // shows the parser's report as it is. Code 8, like any unknown code, falls to the generic
    // text.
    case 1: m.text = fill_message(imp_string(IDS_CONNECT_SERVER), {f.argument, err}); break;
    case 2: m.text = fill_message(imp_string(IDS_CONNECT_FOLDER), {f.argument, err}); break;
    case 3: m.text = fill_message(imp_string(IDS_DEVICE_NOT_FOUND), {f.argument, err}); break;
    case 4: m.text = fill_message(imp_string(IDS_GET_DEVICE_INFO), {f.argument, err}); break;
    case 5: m.text = f.parse_report; break;
    case 6: m.text = imp_string(IDS_NO_MEMORY_THREAD); break;
    case 7: m.text = fill_message(imp_string(IDS_BAD_PROGRAM_NAME), {f.argument}); break;
    default: m.text = imp_string(IDS_UNKNOWN_EXCEPTION); break;
  }
  // Every message passes through customize_product, including the parser's report.
  m.text = customize_product(m.text);
  return m;
}

StartupOutcome run_startup(ServerLink& link, const std::string& program_path, const std::vector<std::string>& args,
                           const std::function<bool(const std::string&)>& claim_instance, StartupResult* out,
                           StartupFailure* failure) {
  auto fail = [&](int code, int error, const std::string& argument) {
    failure->code = code;
    failure->last_error = error;
    failure->argument = argument;
    return StartupOutcome::failed;
  };
  CommandLine cl = parse_command_line(args);
  std::string server = cl.server;
  // The server falls back from /S to the link's default and then to the computer name; "." also
  // means this computer.
  if (server.empty()) server = link.default_server();
  if (server.empty()) server = dm_GetComputerName();
  if (server == ".") server = dm_GetComputerName();
  out->server = server;
  out->kind = link.kind(server);
  // A data-store server is refused as "device not found" with error 0.
  if (out->kind == ksp::ServerKind::data_store) return fail(3, 0, server);

  std::string program = base_name(program_path);
  out->device_name = device_name_from_program(program);
  if (out->device_name.empty()) {
    size_t dot = program.find_last_of('.');
    // The failure argument is the program name without its extension.
    return fail(7, 0, dot == std::string::npos ? program : program.substr(0, dot));
  }
  out->device_number = cl.device_number;
  // For example, device "pod" with number 3 gives the identifier "pod,3".
  out->device_identifier = out->device_name + "," + std::to_string(cl.device_number);

  std::string report;
  // errno is cleared so that a failed lookup which sets no error reports 0 rather than a stale
  // value.
  errno = 0;
  int found = link.lookup_device(server, out->device_identifier, &out->devcap, &report);
  // Results -1, -2 and 0 map to failures 4, 5 and 3; any other value means the device was found.
  if (found == -1) return fail(4, errno, server);
  if (found == -2) {
    failure->parse_report = report;
    return fail(5, 0, server);
  }
  if (found == 0) return fail(3, errno, server);

  out->instance_name = out->device_name + std::to_string(cl.device_number) + "Conf" + server + "Class";
  // For example, "pod3ConfhostClass". A refused claim ends startup quietly, with no failure filled
  // in.
  if (!claim_instance(out->instance_name)) return StartupOutcome::quiet;

  std::string folder_name = cstr(out->devcap.folder_name, sizeof out->devcap.folder_name);
  if (link.is_local(server) || out->kind == ksp::ServerKind::named_pipe) {
    std::string root = link.folder(server, "KSP_CURRENT_CONFIG");
    // The program changes into the config root and then the device subfolder, so later relative
    // paths resolve there. An empty root with errno 0 reports ENOENT.
    if (root.empty() || chdir(root.c_str()) != 0) return fail(1, errno ? errno : ENOENT, server);
    out->config_folder = root + "/" + folder_name;
    if (chdir(folder_name.c_str()) != 0) return fail(2, errno, out->config_folder);
    out->changed_to_config_root = true;
  } else {
    const char* temp = dm_GetFolder("TEMP");
    std::string temp_folder = temp ? temp : "";
    const char* tmp = dm_GetFolder("TMP");
    std::string tmp_folder = tmp ? tmp : "";
    // Both TEMP and TMP must be known; the working folder is TMP, which is created if chdir into
    // it fails.
    if (temp_folder.empty() || tmp_folder.empty()) return fail(2, errno ? errno : ENOENT, tmp_folder);
    if (chdir(tmp_folder.c_str()) != 0) {
      if (dm_MakeFolders(tmp_folder.c_str()) != 0 || chdir(tmp_folder.c_str()) != 0)
        return fail(2, errno, tmp_folder);
    }
    out->config_folder = tmp_folder;
  }
  // Read access is required and fails with code 8; write access only sets writable.
  if (!check_config_access(link, server, out->devcap, false)) return fail(8, errno, server);
  out->writable = check_config_access(link, server, out->devcap, true);
  return StartupOutcome::ok;
}

}  // namespace podconf
