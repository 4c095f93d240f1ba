// The parts of a server string that parses as a URL
// ("scheme://[user@]host[:port][/path][?query]").
#pragma once
#include <string>

namespace ksp {

struct ServerUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets for an IPv6 literal
  int port = 0;        // 0 = none given
  std::string path;    // "" or beginning with "/"
  std::string query;   // "" or beginning with "?"
};

// False when the string is not a URL with a non-empty scheme and host.
bool parse_server_url(const std::string& server, ServerUrl* out);

}  // namespace ksp
