// The texts shown for failed requests, the server folders as seen from
// this machine and the default server.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dm/paths.h"
#include "dm/registry.h"
#include "ksp/request_client.h"

namespace ksp {

namespace {

const char* const kServerKey = "SOFTWARE\\Velmarquist\\Kestrelpoint";

// f must hold exactly one %s; output past 2047 characters is cut by snprintf.
std::string format(const char* f, const std::string& a) {
  char buf[2048];
  snprintf(buf, sizeof buf, f, a.c_str());
  return buf;
}

}  // namespace

// Only the not-responding, connect and XML cases name the server; any other code is shown as its
// number.
std::string server_error_text(const std::string& server_name, int error) {
  switch (error) {
    case KSP_ERR_FILE_NOT_FOUND:
      return format("System on Server Machine is Not Responding!\r\n\r\nServer Name: %s\r\n", server_name);
    case KSP_ERR_BAD_NETPATH:
      return format("Could Not Connect to Server Machine!\r\n\r\nServer Name: %s\r\n", server_name);
    case KSP_ERR_MORE_DATA:
      return "Failed to Read Complete. (Result Buffer Too Small.)\r\n";
    case KSP_ERR_EMPTY_REPLY:
      return "Invalid Return Value from Server!\r\n";
    case KSP_ERR_UNKNOWN_REQUEST:
      return "Unknown Server Request!\r\n";
    case KSP_ERR_XML_CONFIG:
      return format("XML Config Error\r\n\r\nServer Name: %s\r\n", server_name);
    default:
      return "Unknown Error!\r\n\r\n" + std::to_string(error);
  }
}

// For this machine dm_GetFolder answers (empty when it gives null). For another, an environment
// variable longer than one character wins, else a share path: "KSP_CURRENT_CONFIG" on host h
// becomes "//h/<product name>/CURRENT_CONFIG".
std::string server_folder(const std::string& server, const std::string& variable) {
  if (is_local_server(server)) {
    const char* f = dm_GetFolder(variable.c_str());
    return f ? f : "";
  }
  const char* env = getenv(variable.c_str());
  if (env && strlen(env) > 1) return env;
  std::string host = server_display_name(server);
  if (variable.compare(0, 4, "KSP_") == 0)
    return "//" + host + "/" + dm_GetProductName() + "/" + variable.substr(4);
  return "//" + host + "/" + variable;
}

std::string default_server() {
  char buf[1285];
  // One byte is held back so the value can be terminated at buf[size].
  uint32_t type = 0, size = sizeof buf - 1;
  if (dm_RegAccess(DM_HKEY_CURRENT_USER, kServerKey, DM_KEY_QUERY_VALUE, "ServerName", &type, buf, &size) == 0 &&
      type == DM_REG_SZ && size > 0) {
    buf[size] = 0;
    if (buf[0]) return buf;
  }
  // A missing, non-string or empty value falls back to this computer's name.
  return dm_GetComputerName();
}

}  // namespace ksp
