// Datagrams on the server's "xalarms" mailslot: any process may send one.
// Every 296-byte message becomes one journal line of tab-separated fields,
// whatever bytes its text fields hold.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "alarm_journal.h"
#include "fuzz_folder.h"

namespace {

const std::string& folder() {
  static const ksptest::FuzzFolder dir("alarms");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = folder();
  unlink((dir + "/journal.log").c_str());
  kspd::AlarmJournal journal(dir);
  for (size_t at = 0; at < size || at == 0; at += sizeof(AlarmMessage)) {
    AlarmMessage m;
    std::memset(&m, 0, sizeof m);
    if (size) std::memcpy(&m, data + at, std::min(sizeof m, size - at));
    std::string line = kspd::format_alarm(m, "2024-01-01T00:00:00.000");
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();  // one message, one line
    if (std::count(line.begin(), line.end(), '\t') != 11) std::abort();  // twelve fields
    journal.handle_alarm(m);
    if (size == 0) break;
  }
  return 0;
}
