/*
 * Serves a Unix SEQPACKET socket at the client's local pipe path from one background thread, and
 * answers each received message with the string the answer callback returns. The constructor binds
 * and listens before the thread starts, so a client can connect as soon as construction returns.
 * The destructor writes the eventfd to end the poll loop, then joins the thread and closes the
 * descriptors. Every accepted connection and every message is recorded under the mutex that
 * connections() and requests() read.
 */
#include "fake_pipe_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "ksp/request_client.h"

namespace ksptest {

FakePipeServer::FakePipeServer(Answer answer) : answer_(std::move(answer)) {
  std::string path = ksp::local_pipe_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Removes a socket file left at the path, which would otherwise make bind fail.
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0) abort();
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

FakePipeServer::~FakePipeServer() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) != sizeof one) abort();
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

int FakePipeServer::connections() const {
  std::lock_guard<std::mutex> g(lock_);
  return connections_;
}

std::vector<std::string> FakePipeServer::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

// One thread serves the listening socket and every connection.
void FakePipeServer::run() {
  std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  std::vector<char> buf(70000);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // The stop signal wins over pending traffic: messages still queued when the destructor writes
    // are not answered.
    if (fds[0].revents) break;
    if (fds[1].revents) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        fds.push_back({c, POLLIN, 0});
        std::lock_guard<std::mutex> g(lock_);
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
        // Steps back so that the descriptor moved into slot i by the erase is examined next.
        --i;
        continue;
      }
      std::string request(buf.data(), static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
      }
      std::string reply = answer_(request);
      if (send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) abort();
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
}

}  // namespace ksptest
