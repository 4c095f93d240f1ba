// The simulator: its S-Nets, the command log, the control socket and the
// event loop (the interfaces: sim_usb.cpp, sim_ethernet.cpp, sim_card.cpp).
#include "sim.h"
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

// Runs the simulator in one thread. The constructor builds one Module per configured address on
// each S-Net, start() opens the log file, the signal descriptor and every interface the plant and
// options ask for, and run() then polls all descriptors. Before dispatching input, run() advances
// every module, so replies due by then are moved first; results owed to Ethernet are framed by
// push_ethernet and sent to every TCP client. The control socket takes newline-ended text
// requests, each answered with OK or ERR lines and then END. The command log is a bounded list
// that can also be mirrored to a file, with the backslash escaped as well so printed lines read
// back unambiguously.
std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

Simulator::Simulator(const PlantConfig& plant, const Options& options) : plant_(plant), options_(options) {
  for (const auto& sp : plant_.snets) {
    auto s = std::make_unique<Snet>();
    s->number = sp.number;
    s->card = sp.card;
    s->card_address = sp.card_address;
    // Modules are keyed by their address; each one gets its S-Net number and the plant's default
    // measurement time.
    for (const auto& m : sp.modules) s->modules[m.address] = std::make_unique<Module>(m, sp.number, plant_.measure_ms);
    snets_.push_back(std::move(s));
  }
}

Simulator::~Simulator() {
  cleanup_usb();
  // Slots already marked -1 make close fail with EBADF, which is harmless.
  for (auto& c : tcp_) close(c->fd);
  for (int fd : card_clients_) close(fd);
  for (auto& c : control_) close(c->fd);
  if (tcp_listener_ >= 0) close(tcp_listener_);
  // Socket file names are unlinked only when their listener was set up.
  if (card_listener_ >= 0) {
    close(card_listener_);
    unlink(options_.card_socket.c_str());
  }
  if (control_listener_ >= 0) {
    close(control_listener_);
    unlink(options_.control_socket.c_str());
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  if (log_file_) std::fclose(log_file_);
}

// The log keeps at most kept_entries entries; each entry dropped from the front is counted for
// "stats".
void Simulator::log(int snet, int address, const std::string& text) {
  log_.push_back({snet, address, text});
  if (log_.size() > options_.kept_entries) {
    log_.pop_front();
    ++log_dropped_;
  }
  if (log_file_) {
    // The address is padded to two digits, e.g. 7 becomes "07"; flushing after each line lets the
    // file be followed while the simulator runs.
    std::fprintf(log_file_, "%d %02d %s\n", snet, address, printable(text).c_str());
    std::fflush(log_file_);
  }
}

Simulator::Snet* Simulator::snet(int number) {
  for (auto& s : snets_)
    if (s->number == number) return s.get();
  return nullptr;
}

Module* Simulator::module(Snet& s, int address) {
  auto it = s.modules.find(address);
  // An "absent" module stays in the map but is invisible to this lookup; control requests go to
  // s.modules directly and still reach it.
  if (it == s.modules.end() || it->second->faults().absent) return nullptr;
  return it->second.get();
}

void Simulator::push_ethernet(int snet, int address, int block, const std::vector<uint8_t>& data) {
  // The frame is built once and sent to every client.
  std::string f = impwire::reply_frame(snet, address, block, data.data(), data.size());
  for (auto& c : tcp_) {
    // Slots closed earlier stay at -1 until run() sweeps them out.
    if (c->fd < 0) continue;
    if (send_all(c->fd, f)) {
      tcp_out_ += f.size();
    } else {
      // A failed send closes only that client, and it is marked -1 rather than erased, so the
      // pointers run() collected for this round stay valid.
      close(c->fd);
      c->fd = -1;
    }
  }
}

void Simulator::advance_all(int64_t now) {
  for (auto& s : snets_)
    for (auto& [addr, m] : s->modules) {
      // Structured bindings cannot be captured by a lambda before C++20, so plain copies are
      // captured instead.
      int number = s->number, address = addr;
      m->advance(now, [&](int block, const std::vector<uint8_t>& data) { push_ethernet(number, address, block, data); });
    }
}

int64_t Simulator::next_due() const {
  // INT64_MAX when nothing is pending, which run() turns into a poll with no timeout.
  int64_t due = INT64_MAX;
  for (const auto& s : snets_)
    for (const auto& [addr, m] : s->modules) due = std::min(due, m->next_due());
  return due;
}

// ---- control socket -------------------------------------------------------

int Simulator::setup_control() {
  control_listener_ = listen_unix(options_.control_socket, SOCK_STREAM);
  if (control_listener_ < 0) return -1;
  std::printf("control: %s\n", options_.control_socket.c_str());
  return 0;
}

std::string Simulator::control_request(const std::string& line) {
  char word[32] = "";
  int sn = -1, addr = -1, used = 0;
  // %n records where the first word ended; on an empty line sscanf stops before it, used stays 0,
  // and the empty command falls through to the usage error.
  std::sscanf(line.c_str(), "%31s%n", word, &used);
  std::string cmd = word;
  std::string rest = line.substr(static_cast<size_t>(used));
  if (cmd == "log") {
    // Any "clear" in the rest of the line empties the log without listing it.
    if (rest.find("clear") != std::string::npos) {
      log_.clear();
      return "OK\n";
    }
    std::string out = "OK\n";
    for (const auto& e : log_) out += std::to_string(e.snet) + " " + std::to_string(e.address) + " " + printable(e.text) + "\n";
    return out;
  }
  if (cmd == "stats") {
    return "OK\nusb_in " + std::to_string(usb_in_) + "\nusb_out " + std::to_string(usb_out_) + "\nusb_requests " +
           std::to_string(usb_requests_) + "\ntcp_in " +
           std::to_string(tcp_in_) + "\ntcp_out " + std::to_string(tcp_out_) + "\nlog_dropped " +
           std::to_string(log_dropped_) + "\nframes_dropped " + std::to_string(frames_dropped_) + "\n";
  }
  if (cmd == "frames") {
    std::string out = "OK\n";
    for (const auto& f : frames_) out += printable(f) + "\n";
    // The frames are listed before being cleared, so "frames clear" still returns what was held.
    if (rest.find("clear") != std::string::npos) frames_.clear();
    return out;
  }
  if (cmd == "usb") {
    char what[16] = "";
    if (std::sscanf(rest.c_str(), "%d %15s", &sn, what) < 2) return "ERR usage: usb SNET unplug|plug\n";
    for (auto& p : usb_) {
      if (p->snet != sn) continue;
      if (std::strcmp(what, "unplug") == 0) {
        // Unplug acts only on a plugged port and plug only on an unplugged one; repeating a
        // request just answers OK.
        if (p->master >= 0) unplug_usb(*p);
        return "OK\n";
      }
      if (std::strcmp(what, "plug") == 0) {
        if (p->master < 0 && plug_usb(*p) != 0) return "ERR cannot create the port\n";
        return "OK\n";
      }
      return "ERR usage: usb SNET unplug|plug\n";
    }
    return "ERR no USB port on S-Net " + std::to_string(sn) + "\n";
  }
  int consumed = 0;
  // Every request below starts with an S-Net and an address; `consumed` marks where its arguments
  // begin.
  if (std::sscanf(rest.c_str(), "%d %d%n", &sn, &addr, &consumed) < 2) return "ERR usage: " + cmd + " SNET ADDRESS ...\n";
  std::string args = rest.substr(static_cast<size_t>(consumed));
  Snet* s = snet(sn);
  if (!s) return "ERR no S-Net " + std::to_string(sn) + "\n";
  if (cmd == "reset") {
    // Sent before any module lookup, so it goes out for an address that has no module as well.
    push_ethernet(sn, addr, impwire::kResetBlock, {});
    return "OK\n";
  }
  // Address 0 names the Ethernet interface rather than a module; the count applies to current
  // clients and is kept in drop_after_frames_.
  if (cmd == "fault" && addr == 0) {
    int n = 0;
    if (std::sscanf(args.c_str(), " drop %d", &n) == 1) {
      drop_after_frames_ = n;
      for (auto& c : tcp_) c->frames_left = n;
      return "OK\n";
    }
    return "ERR interface faults: drop N\n";
  }
  auto it = s->modules.find(addr);
  if (it == s->modules.end()) return "ERR no module at " + std::to_string(addr) + "\n";
  Module& m = *it->second;
  if (cmd == "signal") {
    int ch = 0, c2 = 0;
    // channel() returns nullptr outside 1..n, so an unknown channel gives the usage error; the
    // rest of the line is the JSON.
    if (std::sscanf(args.c_str(), "%d%n", &ch, &c2) < 1 || !m.channel(ch)) return "ERR usage: signal S A CHANNEL JSON\n";
    try {
      // Errors from the JSON reader and from parse_signal both come back as ERR text, and the
      // channel keeps its old signal unless both succeed.
      Signal sig = parse_signal(nlohmann::json::parse(args.substr(static_cast<size_t>(c2))));
      m.channel(ch)->signal = sig;
      m.channel(ch)->has_signal = true;
    } catch (const std::exception& e) {
      return std::string("ERR ") + e.what() + "\n";
    }
    return "OK\n";
  }
  if (cmd == "fault") {
    char name[32] = "", later[32] = "";
    int value = 1;
    // The count stays 1 when no number follows the name.
    std::sscanf(args.c_str(), "%31s %d", name, &value);
    std::string f = name;
    Faults& fa = m.faults();
    if (f == "afterprogram") {
      // "afterprogram NAME [N]": NAME is armed by the next programming.
      std::sscanf(args.c_str(), "%*s %31s %d", later, &value);
      // A scratch Faults checks that the name is known without arming anything on the module;
      // nesting "afterprogram" is refused.
      Faults probe;
      if (!later[0] || std::string(later) == "afterprogram" || !arm_fault(probe, later, value))
        return "ERR usage: fault S A afterprogram NAME [N]\n";
      fa.after_program = later;
      fa.after_program_value = value;
      return "OK\n";
    }
    if (!arm_fault(fa, f, value)) return "ERR unknown fault " + f + "\n";
    return "OK\n";
  }
  if (cmd == "events") {
    // Raw event records as hex, 8 digits per record: "events 0 3 12251307 A3425870".
    std::istringstream in(args);
    std::string word;
    std::vector<std::array<uint8_t, 4>> records;
    while (in >> word) {
      // Each word must be exactly 8 hex digits, read as four bytes in order: "0A0B0C0D" gives
      // 0x0A, 0x0B, 0x0C, 0x0D.
      if (word.size() != 8 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "ERR usage: events S A HHHHHHHH...\n";
      std::array<uint8_t, 4> r;
      for (size_t k = 0; k < 4; ++k) r[k] = static_cast<uint8_t>(std::stoul(word.substr(2 * k, 2), nullptr, 16));
      records.push_back(r);
    }
    // All words are checked before any record is added, so one bad word leaves the buffer
    // unchanged.
    for (const auto& r : records) m.inject_event(r);
    return "OK\n";
  }
  if (cmd == "state") {
    std::string out = "OK\nprogrammed " + std::to_string(m.programmed()) + "\ncontinuous " +
                      std::to_string(m.continuous()) + "\n";
    // Channels never programmed report mode -1.
    for (int ch = 1; ch <= m.type().channels; ++ch) out += "mode " + std::to_string(ch) + " " + std::to_string(m.channel(ch)->mode) + "\n";
    for (int ch = 1; ch <= m.type().channels; ++ch)
      if (m.channel(ch)->output_written) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(m.channel(ch)->output));
        out += "output " + std::to_string(ch) + " " + value + "\n";
      }
    return out;
  }
  return "ERR unknown request " + cmd + "\n";
}

bool Simulator::on_control(ControlClient& c) {
  char buf[1024];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  // Partial lines accumulate in c.in until their newline arrives.
  c.in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    // Modules are advanced before each request, so the state and log it reports include replies
    // due by now.
    advance_all(now_ms());
    if (!send_all(c.fd, control_request(line) + "END\n")) return false;
  }
  // False closes the client: on a closed peer, a failed send, or unterminated text beyond
  // kMaxPending.
  return c.in.size() <= kMaxPending;
}

// ---- the loop -------------------------------------------------------------

int Simulator::start() {
  if (!options_.log_file.empty()) {
    // Append mode keeps earlier runs' lines.
    log_file_ = std::fopen(options_.log_file.c_str(), "a");
    if (!log_file_) {
      std::fprintf(stderr, "impsim: cannot open %s: %s\n", options_.log_file.c_str(), std::strerror(errno));
      return -1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocking these signals routes them to signal_fd_, where run() sees them and returns instead of
  // the process being killed.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  // With SIGPIPE ignored, a send to a closed peer returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Paced, the sleeps to the line's deadlines should not be stretched by
  // the default 50 µs timer slack.
  if (options_.pace) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  bool any_card = false;
  for (auto& s : snets_) {
    any_card |= s->card;
    // USB is set up for each S-Net whose plant entry asks for it; any failure stops start.
    for (const auto& sp : plant_.snets)
      if (sp.number == s->number && sp.usb && setup_usb(*s) != 0) return -1;
  }
  if (!options_.ethernet.empty() && setup_ethernet() != 0) return -1;
  // A card folder is refused when no S-Net is on the card.
  if (!any_card && !options_.card_folder.empty()) {
    std::fprintf(stderr, "impsim: --card-folder: the plant serves no S-Net on the card\n");
    return -1;
  }
  if (any_card) {
    if (!options_.card_folder.empty()) {
      if (setup_card_folder() != 0) return -1;
    } else if (options_.card_socket.empty()) {
      // In the root, not the run folder: a service manager may remove
      // the run folder when the server restarts, and the card with it.
      const char* root = dm_GetRootFolder();
      if (!root || !*root || dm_MakeFolders(root) != 0) {
        std::fprintf(stderr, "impsim: no root folder for the card socket; give --card-socket\n");
        return -1;
      }
      options_.card_socket = std::string(root) + "/impsim.card";
    }
    if (setup_card() != 0) return -1;
  }
  if (!options_.control_socket.empty() && setup_control() != 0) return -1;
  // Printed only after every listener exists, and flushed so a parent reading stdout through a
  // pipe sees it at once.
  std::printf("impsim ready\n");
  std::fflush(stdout);
  return 0;
}

int Simulator::run() {
  enum Kind { Signals, Usb, TcpListen, Tcp, CardListen, Card, ControlListen, Control };
  for (;;) {
    // The descriptor list is rebuilt each round because clients come and go; `who` matches fds by
    // index.
    std::vector<pollfd> fds;
    std::vector<std::pair<Kind, void*>> who;
    auto add = [&](int fd, Kind k, void* p) {
      fds.push_back({fd, POLLIN, 0});
      who.push_back({k, p});
    };
    add(signal_fd_, Signals, nullptr);
    for (auto& p : usb_)
      if (p->master >= 0) add(p->master, Usb, p.get());
    if (tcp_listener_ >= 0) add(tcp_listener_, TcpListen, nullptr);
    for (auto& c : tcp_) add(c->fd, Tcp, c.get());
    if (card_listener_ >= 0) add(card_listener_, CardListen, nullptr);
    for (int fd : card_clients_) add(fd, Card, nullptr);
    if (control_listener_ >= 0) add(control_listener_, ControlListen, nullptr);
    for (auto& c : control_) add(c->fd, Control, c.get());

    int64_t due = next_due(), now = now_ms();
    // Due in 30 ms gives a 30 ms timeout; overdue gives 0; more than a minute is capped at 60000;
    // nothing due gives -1 and waits for input.
    int timeout = due == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(due - now, 0, 60000));
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("impsim: poll");
      return 1;
    }
    // Replies that fell due during the wait are moved before any new input is handled.
    advance_all(now_ms());
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      switch (who[i].first) {
        case Signals:
          // Any readiness on the signal descriptor ends the loop with 0; the signal itself is not
          // read.
          return 0;  // SIGTERM or SIGINT
        case Usb:
          on_usb(*static_cast<UsbPort*>(who[i].second));
          break;
        case TcpListen:
          on_tcp_accept();
          break;
        case Tcp: {
          auto* c = static_cast<TcpClient*>(who[i].second);
          // A client closed earlier in this round, e.g. by a failed push, is skipped.
          if (c->fd >= 0 && !on_tcp(*c)) {
            close(c->fd);
            c->fd = -1;
          }
          break;
        }
        case CardListen: {
          int fd = accept4(card_listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) card_clients_.push_back(fd);
          break;
        }
        case Card:
          on_card(fds[i].fd);
          break;
        case ControlListen: {
          int fd = accept4(control_listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            auto c = std::make_unique<ControlClient>();
            c->fd = fd;
            control_.push_back(std::move(c));
          }
          break;
        }
        case Control: {
          auto* c = static_cast<ControlClient*>(who[i].second);
          if (!on_control(*c)) {
            close(c->fd);
            c->fd = -1;
          }
          break;
        }
      }
    }
    // Closed clients are removed only after dispatch, since `who` holds raw pointers into these
    // lists.
    tcp_.erase(std::remove_if(tcp_.begin(), tcp_.end(), [](auto& c) { return c->fd < 0; }), tcp_.end());
    control_.erase(std::remove_if(control_.begin(), control_.end(), [](auto& c) { return c->fd < 0; }),
                   control_.end());
  }
}

}  // namespace impsim
