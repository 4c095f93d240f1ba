// Classification of server strings and the local-machine rule.
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "dm/paths.h"
#include "ksp/request_client.h"
#include "server_url.h"

namespace ksp {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only these spellings count, compared without case; another address of this machine, such as
// "::1", is not taken as local.
bool names_local_machine(const std::string& host) {
  for (const char* local : {".", "localhost", "127.0.0.1", dm_GetComputerName()})
    if (strcasecmp(host.c_str(), local) == 0) return true;
  return false;
}

// Checked before any URL parsing: "PROVIDER=...", a drive form like "C:\data" and a backslash path
// like "\\host\share" are all data stores.
bool names_data_store(const std::string& s) {
  return strncasecmp(s.c_str(), "PROVIDER=", 9) == 0 || (s.size() > 1 && s[1] == ':') ||
         (!s.empty() && s[0] == '\\');
}

}  // namespace

bool parse_server_url(const std::string& server, ServerUrl* out) {
  size_t sep = server.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  std::string scheme = server.substr(0, sep);
  if (!isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  ServerUrl u;
  u.scheme = lower(scheme);
  std::string rest = server.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  if (q != std::string::npos) u.query = tail.substr(q);
  // Only the authority (the part before the first "/" or "?") is searched, and the last "@" ends
  // the user part.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    // At most five digits, then 1..65535; a port of "0" or "70000" makes the whole string fail.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    u.port = atoi(port.c_str());
    if (u.port < 1 || u.port > 65535) return false;
  }
  // A file URL may leave the host empty; every other scheme needs one.
  if (u.host.empty() && u.scheme != "file") return false;
  *out = u;
  return true;
}

// A plain machine name fails URL parsing and so is a named pipe; http and https go to SOAP, file
// to the data store and every other scheme to the TLS socket transport.
ServerKind server_kind(const std::string& server) {
  if (names_data_store(server)) return ServerKind::data_store;
  ServerUrl url;
  if (!parse_server_url(server, &url)) return ServerKind::named_pipe;
  if (url.scheme == "http" || url.scheme == "https") return ServerKind::soap;
  if (url.scheme == "file") return ServerKind::data_store;
  return ServerKind::tls_socket;
}

// An empty server means this machine; a data store is never local here.
bool is_local_server(const std::string& server) {
  if (server.empty()) return true;
  switch (server_kind(server)) {
    case ServerKind::named_pipe:
      return names_local_machine(server);
    case ServerKind::tls_socket:
    case ServerKind::soap: {
      ServerUrl url;
      return parse_server_url(server, &url) && names_local_machine(url.host);
    }
    default:
      return false;
  }
}

std::string server_display_name(const std::string& server) {
  ServerUrl url;
  if (!names_data_store(server) && parse_server_url(server, &url) && !url.host.empty()) return url.host;
  return server;
}

}  // namespace ksp
