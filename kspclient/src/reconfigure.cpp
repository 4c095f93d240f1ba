// "CE": reconfigure, initialise values or reset counters of a device. A
// reconfigure may pause the server's enabled loggers around it.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "client_internal.h"
#include "dm/paths.h"
#include "dm/registry.h"
#include "ksp/request_client.h"
#include "list_fallbacks.h"
#include "ksp/reply_fields.h"

namespace ksp {

namespace {

constexpr size_t kShortReply = 16;
constexpr size_t kListReply = 32768;
constexpr int kMaxLoggers = 2000;
const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// "ReconfigureLoggers" of the server machine: a remote machine's registry
// (a plain machine name) cannot be reached here, so its loggers stay out.
bool loggers_take_part(const std::string& server) {
  if (server_kind(server) == ServerKind::named_pipe && !is_local_server(server)) {
    dm_hkey remote = nullptr;
    if (dm_RegConnectRegistry(server.c_str(), DM_HKEY_LOCAL_MACHINE, &remote) != 0) return false;
    dm_RegCloseKey(remote);
  }
  return strncasecmp(dm_RegGetText(kServerKey, "ReconfigureLoggers", "").c_str(), "ON", 2) == 0;
}

int send_ce(const std::string& server, const std::string& print_name, char code) {
  std::string request = "CE," + print_name + "," + static_cast<char>(toupper(static_cast<unsigned char>(code)));
  return send_server_text(server, request, nullptr, kShortReply);
}

// The names of the enabled loggers among `count`; -1 when the list fails.
int enabled_loggers(const std::string& server, int count, std::vector<std::string>* names) {
  std::string reply;
  int r = send_server_text(server, "TL,*," + std::to_string(count), &reply, kListReply);
  if (r <= 0) return r;
  std::string payload;
  if (!reply_payload(reply, &payload)) return client_fail(KSP_ERR_EMPTY_REPLY);
  for (const auto& rec : split_text(payload, ';')) {
    std::vector<std::string> f = split_text(rec, ',');
    if (f.size() < 5) return client_fail(EINVAL);
    if (atoi(f[1].c_str()) != 0) names->push_back(f[0]);
  }
  return r;
}

int logger_request(const std::string& server, const char* op, const std::string& name) {
  return send_server_text(server, std::string(op) + "," + name + "," + dm_GetUserName(), nullptr, kShortReply);
}

}  // namespace

int control_device(const std::string& server, const std::string& print_name, char code,
                   const std::function<bool()>& ask) {
  if (toupper(static_cast<unsigned char>(code)) != 'C' || !loggers_take_part(server))
    return send_ce(server, print_name, code);
  int count = send_server_text(server, "QL", nullptr, kShortReply);
  if (count == -1) count = logcap_count(server);
  // A server without loggers has nothing to pause.
  if (count == 0) return send_ce(server, print_name, code);
  if (count < 1 || count > kMaxLoggers) {
    client_debug(">>%s reconfigure: logger count %d out of range", server.c_str(), count);
    return client_fail(EINVAL);
  }
  std::vector<std::string> enabled;
  if (enabled_loggers(server, count, &enabled) < 0) return -1;
  if (enabled.empty() || !ask || !ask()) return send_ce(server, print_name, code);

  std::vector<std::string> paused;
  for (const auto& name : enabled) {
    if (logger_request(server, "DL", name) == -1) {
      // Loggers must not stay off: resume those already paused.
      int error = errno;
      for (const auto& p : paused) logger_request(server, "EL", p);
      return client_fail(error);
    }
    paused.push_back(name);
  }
  int result = send_ce(server, print_name, code);
  int error = result == -1 ? errno : 0;
  for (const auto& name : paused) {
    if (logger_request(server, "EL", name) == -1) {
      result = -1;
      error = errno;
    }
  }
  return result == -1 ? client_fail(error) : result;
}

}  // namespace ksp
