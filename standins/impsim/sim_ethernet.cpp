// The simulator's Ethernet interface: TCP frames to and from the modules.
#include "sim_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "dm/paths.h"
#include "dm/registry.h"
#include "imp/wire.h"
#include "impsim/card_protocol.h"

namespace impsim {

// ---- Ethernet interface -------------------------------------------------

int Simulator::setup_ethernet() {
  std::string host = options_.ethernet;
  uint16_t port = 1234;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    long p = std::strtol(host.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) {
      std::fprintf(stderr, "impsim: bad port in %s\n", host.c_str());
      return -1;
    }
    port = static_cast<uint16_t>(p);
    host.resize(colon);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted; inet_pton does not resolve names such as "localhost".
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "impsim: not an IPv4 address: %s\n", host.c_str());
    return -1;
  }
  tcp_listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a restarted simulator bind the same port while old connections are still in
  // TIME_WAIT.
  setsockopt(tcp_listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(tcp_listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_listener_, 4) != 0) {
    std::fprintf(stderr, "impsim: cannot listen on %s:%u: %s\n", host.c_str(), port, std::strerror(errno));
    return -1;
  }
  std::printf("ethernet: listening on %s:%u\n", host.c_str(), port);
  return 0;
}

void Simulator::on_tcp_accept() {
  // Non-blocking clients let on_tcp's recv return EAGAIN instead of stalling the loop. A failed
  // accept is ignored and the listener stays open.
  int fd = accept4(tcp_listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The interface sends each result frame as soon as it has it.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<TcpClient>();
  c->fd = fd;
  // The client takes a copy of the current drop_after_frames_: a positive count makes tcp_frames
  // hang up after that many frames, and -1 never does.
  c->frames_left = drop_after_frames_;
  tcp_.push_back(std::move(c));
}

void Simulator::ethernet_text(TcpClient& c, const std::string& text) {
  // Commands starting "I_" are for the interface and name their S-Net in the fifth character. All
  // other commands go to the S-Net and address set by this connection's last I_IA.
  for (const auto& cmd : impwire::split_commands(text)) {
    // Gives the decimal digit at pos, or -1 when pos is past the end or not a digit.
    auto digit = [&](size_t pos) {
      return pos < cmd.size() && isdigit(static_cast<unsigned char>(cmd[pos])) ? cmd[pos] - '0' : -1;
    };
    if (cmd.compare(0, 2, "I_") == 0) {
      // Until an I_IA has set c.snet, the log takes the S-Net from the command itself.
      log(c.snet < 0 ? digit(4) : c.snet, 0, cmd);
      int n = digit(4);
      Snet* s = snet(n);
      if (cmd.compare(0, 4, "I_SP") == 0 && s) {
        // "I_SP11" powers S-Net 1 on; "I_SP10" or any other sixth character powers it off.
        s->powered = digit(5) == 1;
      } else if (cmd.compare(0, 4, "I_IA") == 0) {
        c.snet = n;
        // "I_IA123" selects module 23 on S-Net 1. Missing digits turn negative: "I_IA1" gives -10
        // + -1 = -11, which the 1..50 check below drops.
        c.address = digit(5) * 10 + digit(6);
      } else if (cmd.compare(0, 4, "I_RC") == 0 && s) {
        // For "I_RC1052", module 05 of S-Net 1 gets direct_replies(2). A value outside 0..3 does
        // nothing.
        int a = digit(5) * 10 + digit(6), b = digit(7);
        if (Module* m = module(*s, a); m && b >= 0 && b <= 3) m->direct_replies(b);
      }
      // I_IR (reset the S-Net) and I_FB (end of a programming batch) need
      // nothing more here.
      continue;
    }
    Snet* s = snet(c.snet);
    if (!s || c.address < 1 || c.address > 50) continue;  // not addressed: dropped
    Module* m = module(*s, c.address);
    if (!m) continue;
    log(c.snet, c.address, cmd);
    m->command(cmd, Via::Ethernet, now_ms());
  }
}

bool Simulator::on_tcp(TcpClient& c) {
  char buf[1024];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  // End of stream or a hard error closes the connection. EAGAIN and EINTR still go on to
  // tcp_frames, which handles any whole frames already buffered.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n > 0) {
    c.in.append(buf, static_cast<size_t>(n));
    tcp_in_ += static_cast<uint64_t>(n);
  }
  return tcp_frames(c);
}

// Handles every whole frame waiting in the client's input; false when the
// connection is to be dropped.
bool Simulator::tcp_frames(TcpClient& c) {
  // A frame is three magic bytes, one length byte, then that many bytes of text, so at most 255.
  // With magic + 0x05 + "I_SP1" (9 bytes), only 8 buffered bytes means waiting for more.
  for (;;) {
    // Resynchronise on the frame start when garbage arrives.
    size_t start = 0;
    while (start < c.in.size() && static_cast<uint8_t>(c.in[start]) != impwire::kFrameMagic[0]) ++start;
    c.in.erase(0, start);
    if (c.in.size() < 4) break;
    if (std::memcmp(c.in.data(), impwire::kFrameMagic, 3) != 0) {
      // When the first byte matches but the next two do not, only that one byte is dropped, so a
      // real frame starting right after it is not lost.
      c.in.erase(0, 1);
      continue;
    }
    size_t len = static_cast<uint8_t>(c.in[3]);
    if (c.in.size() < 4 + len) break;
    std::string text = c.in.substr(4, len);
    c.in.erase(0, 4 + len);
    frames_.push_back(text);
    if (frames_.size() > options_.kept_entries) {
      frames_.pop_front();
      ++frames_dropped_;
    }
    // Modules are brought up to the present before this frame's commands act on them.
    advance_all(now_ms());
    ethernet_text(c, text);
    if (c.frames_left > 0 && --c.frames_left == 0) {
      drop_after_frames_ = -1;  // one hang-up; the next connection is served
      // Any frames still in c.in are left unhandled, because the connection is dropped.
      return false;
    }
  }
  return true;
}


void Simulator::ethernet_bytes(const std::string& bytes) {
  // The client persists across calls, so a frame split over two calls is completed. Unlike
  // on_tcp_accept, it keeps frames_left at -1, and snet and address stay -1 until an I_IA.
  if (!socketless_tcp_) socketless_tcp_ = std::make_unique<TcpClient>();
  socketless_tcp_->in += bytes;
  if (!tcp_frames(*socketless_tcp_)) socketless_tcp_.reset();  // dropped, as the socket would be
}

}  // namespace impsim
