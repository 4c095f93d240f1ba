// A stand-in for the server's local socket in client tests: answers each
// request message with what `answer` returns and records what it saw.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksptest {

class FakePipeServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit FakePipeServer(Answer answer);
  ~FakePipeServer();
  int connections() const;
  std::vector<std::string> requests() const;

 private:
  void run();
  Answer answer_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex lock_;
  int connections_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace ksptest
