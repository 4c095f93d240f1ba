/*
 * Reads the polling pace from the server's section of kspnets.ini and runs one worker thread that
 * queries the device status in a loop, keeping the latest result under a mutex for Snapshot. The
 * constructor only stores its arguments, Start creates the thread, Run loops until stop_ is set,
 * and the destructor sets stop_, wakes any pause and joins. The rates are read again on every
 * pass, so a changed file takes effect at the next pause.
 */
#include "status_poller.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <system_error>

#include "dm/paths.h"

namespace podconf {

std::string kspnets_path() { return std::string(dm_GetRootFolder()) + "/kspnets.ini"; }

// A missing file or section leaves the PollRates defaults, lines before the first header belong to
// no section, and a key repeated in the section keeps its last value.
PollRates read_poll_rates(const std::string& ini_path, const std::string& server) {
  PollRates rates;
  std::ifstream in(ini_path);
  std::string line;
  bool in_section = false;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t end = line.find(']');
      // A header without ']' closes the current section; the name is trimmed before the case-blind
      // compare, so "[ srv ]" matches the server "srv".
      in_section = end != std::string::npos && strcasecmp(trim(line.substr(1, end - 1)).c_str(), server.c_str()) == 0;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // As the profile reader does: the leading digits, 0 when there are none.
    int value = atoi(trim(line.substr(eq + 1)).c_str());
    if (strcasecmp(key.c_str(), "UpdateRate") == 0) rates.update_ms = value;
    if (strcasecmp(key.c_str(), "RecoveryRate") == 0) rates.recovery_ms = value;
  }
  return rates;
}

CStatusUpdateObj::CStatusUpdateObj(ServerLink& link, std::string server, std::string identifier)
    : link_(link), server_(std::move(server)), identifier_(std::move(identifier)) {}

CStatusUpdateObj::~CStatusUpdateObj() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CStatusUpdateObj::Start() {
  std::lock_guard<std::mutex> g(lock_);
  stop_ = false;
  // A second Start while the thread exists only clears stop_, so there is never more than one
  // worker.
  if (thread_.joinable()) return true;
  try {
    // std::thread reports a failed creation by throwing std::system_error, which becomes the false
    // result.
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

StatusSnapshot CStatusUpdateObj::Snapshot() {
  std::lock_guard<std::mutex> g(lock_);
  return last_;
}

void CStatusUpdateObj::Run() {
  std::string ini = kspnets_path();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stop_) return;
    }
    ksp::DeviceStatusRecord record{};
    int result = link_.query_status(server_, identifier_, &record);
    PollRates rates = read_poll_rates(ini, server_);
    // A result of -1 is a failed query: the recovery rate paces the retry, and last_.record keeps
    // the previous good record while last_.result shows the failure.
    int pause = result == -1 ? rates.recovery_ms : rates.update_ms;
    std::unique_lock<std::mutex> g(lock_);
    last_.result = result;
    if (result != -1) last_.record = record;
    // The stop request ends the pause at once.
    stop_signal_.wait_for(g, std::chrono::milliseconds(pause > 0 ? pause : 0), [this] { return stop_; });
    if (stop_) return;
  }
}

}  // namespace podconf
