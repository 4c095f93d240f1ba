// What the simulator's interface files share: the per-interface state and
// the socket and clock helpers.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "module.h"
#include "sim.h"

namespace impsim {

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr size_t kMaxPending = 64 * 1024;  // unparsed input kept per client
// At the line rate one byte takes 11 bit times (start, 8 data, parity,
// stop) at 230400 baud.
constexpr int64_t kByteNs = 11LL * 1000000000LL / 230400;

int64_t now_ms();
// S-Net escapes undone.
std::string unescape(const std::string& s);
// The whole of `bytes` on a socket (a full one is waited for up to a second).
bool send_all(int fd, const std::string& bytes);
// A listening Unix socket at `path` (mode 0660); -1 with a message.
int listen_unix(const std::string& path, int type);
int64_t monotonic_ns();
// Sleeps until an absolute deadline: a late wake-up does not push the
// deadlines after it.
void sleep_until_ns(int64_t deadline);

struct Simulator::Snet {
  int number = 0;
  std::map<int, std::unique_ptr<Module>> modules;
  bool powered = false;
  bool card = false;
  uint16_t card_address = 0;
};

struct Simulator::UsbPort {
  int snet = 0;
  int master = -1, slave = -1;
  int lock = -1;  // holds the port name's flock for the simulator's life
  std::string name, link, registry_value, id;
  std::string in;
  bool running = false;
  // Paced: when the last request byte has arrived, and when the last reply
  // byte will have left (CLOCK_MONOTONIC nanoseconds).
  int64_t in_done_ns = 0, out_done_ns = 0;
};

struct Simulator::TcpClient {
  int fd = -1;
  std::string in;
  int snet = -1, address = -1;
  int frames_left = -1;
};

struct Simulator::ControlClient {
  int fd = -1;
  std::string in;
};

}  // namespace impsim
