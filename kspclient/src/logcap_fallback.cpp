// The logger count from LOGCAP.TXT when the server does not answer "QL".
#include <fstream>

#include "client_internal.h"
#include "list_fallbacks.h"

namespace ksp {

int logcap_count(const std::string& server) {
  std::ifstream in(server_folder(server, "KSP_CURRENT_CONFIG") + "/LOGCAP.TXT");
  if (!in) return client_fail(errno ? errno : ENOENT);
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '*') continue;
    ++count;
  }
  return count;
}

}  // namespace ksp
