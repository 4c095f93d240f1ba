// CStatusUpdateObj: a worker thread that asks the server for the device's
// status ("TE") and keeps the last result and record for the frame; paced by
// the "UpdateRate" and "RecoveryRate" of the server's section in
// kspnets.ini.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "imp_doc.h"
#include "server_link.h"

namespace podconf {

struct PollRates {
  int update_ms = 1000;
  int recovery_ms = 15000;
};

// kspnets.ini: in the root folder of the installation (the profile files of
// the server machine live there), section = the server name, case ignored.
std::string kspnets_path();
PollRates read_poll_rates(const std::string& ini_path, const std::string& server);

class CStatusUpdateObj {
 public:
  CStatusUpdateObj(ServerLink& link, std::string server, std::string identifier);
  ~CStatusUpdateObj();  // stops the thread and waits for it
  CStatusUpdateObj(const CStatusUpdateObj&) = delete;
  CStatusUpdateObj& operator=(const CStatusUpdateObj&) = delete;

  // Creates the thread once. False when it cannot be created.
  bool Start();
  StatusSnapshot Snapshot();

 private:
  void Run();
  ServerLink& link_;
  std::string server_;
  std::string identifier_;
  std::mutex lock_;
  std::condition_variable stop_signal_;
  bool stop_ = false;
  StatusSnapshot last_;
  std::thread thread_;
};

}  // namespace podconf
