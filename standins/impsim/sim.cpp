// The simulator's interfaces and its event loop.
#include "sim.h"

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

namespace {

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr size_t kMaxPending = 64 * 1024;  // unparsed input kept per client

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) == impwire::kEscape && i + 1 < s.size())
      out.push_back(static_cast<char>(static_cast<uint8_t>(s[++i]) - 0x20));
    else
      out.push_back(s[i]);
  }
  return out;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

int listen_unix(const std::string& path, int type) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "impsim: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::strcpy(a.sun_path, path.c_str());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    std::fprintf(stderr, "impsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  chmod(path.c_str(), 0660);
  return fd;
}

// At the line rate one byte takes 11 bit times (start, 8 data, parity,
// stop) at 230400 baud.
constexpr int64_t kByteNs = 11LL * 1000000000LL / 230400;

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sleeps until an absolute deadline: a late wake-up does not push the
// deadlines after it.
void sleep_until_ns(int64_t deadline) {
  timespec until{static_cast<time_t>(deadline / 1000000000LL), static_cast<long>(deadline % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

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
    for (const auto& m : sp.modules) s->modules[m.address] = std::make_unique<Module>(m, sp.number, plant_.measure_ms);
    snets_.push_back(std::move(s));
  }
}

Simulator::~Simulator() {
  cleanup_usb();
  for (auto& c : tcp_) close(c->fd);
  for (int fd : card_clients_) close(fd);
  for (auto& c : control_) close(c->fd);
  if (tcp_listener_ >= 0) close(tcp_listener_);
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

void Simulator::log(int snet, int address, const std::string& text) {
  log_.push_back({snet, address, text});
  if (log_.size() > options_.kept_entries) {
    log_.pop_front();
    ++log_dropped_;
  }
  if (log_file_) {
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
  if (it == s.modules.end() || it->second->faults().absent) return nullptr;
  return it->second.get();
}

void Simulator::push_ethernet(int snet, int address, int block, const std::vector<uint8_t>& data) {
  std::string f = impwire::reply_frame(snet, address, block, data.data(), data.size());
  for (auto& c : tcp_) {
    if (c->fd < 0) continue;
    if (send_all(c->fd, f)) {
      tcp_out_ += f.size();
    } else {
      close(c->fd);
      c->fd = -1;
    }
  }
}

void Simulator::advance_all(int64_t now) {
  for (auto& s : snets_)
    for (auto& [addr, m] : s->modules) {
      int number = s->number, address = addr;
      m->advance(now, [&](int block, const std::vector<uint8_t>& data) { push_ethernet(number, address, block, data); });
    }
}

int64_t Simulator::next_due() const {
  int64_t due = INT64_MAX;
  for (const auto& s : snets_)
    for (const auto& [addr, m] : s->modules) due = std::min(due, m->next_due());
  return due;
}

// ---- USB interface ----------------------------------------------------

int Simulator::setup_usb(Snet& s) {
  const SnetConfig* config = nullptr;
  for (const auto& sp : plant_.snets)
    if (sp.number == s.number) config = &sp;
  auto port = std::make_unique<UsbPort>();
  port->snet = s.number;
  port->id = config->usb_id;
  const char* dev = dm_GetFolder("KSP_DEV");
  if (!dev || dm_MakeFolders(dev) != 0) {
    std::fprintf(stderr, "impsim: no dev folder: %s\n", std::strerror(errno));
    return -1;
  }
  std::string dev_folder = dev;
  std::string name = config->usb_port;
  if (name.empty()) {
    struct stat st;
    for (int n = 1; n < 256 && name.empty(); ++n) {
      std::string candidate = "COM" + std::to_string(n);
      if (lstat((dev_folder + "/" + candidate).c_str(), &st) != 0) name = candidate;
    }
  }
  port->name = name;
  port->link = dev_folder + "/" + name;
  if (plug_usb(*port) != 0) return -1;
  size_t digits = name.find_first_of("0123456789");
  port->registry_value = "\\Device\\VCP" + (digits == std::string::npos ? std::string("0") : name.substr(digits));
  int e = dm_RegPutText(DM_HKEY_LOCAL_MACHINE, kSerialCommKey, port->registry_value.c_str(), name.c_str());
  if (e != 0) std::fprintf(stderr, "impsim: cannot register %s: %s\n", name.c_str(), std::strerror(e));
  std::printf("usb: S-Net %d on %s (%s -> %s), identifier %s\n", s.number, name.c_str(), port->link.c_str(),
              ptsname(port->master), port->id.c_str());
  usb_.push_back(std::move(port));
  return 0;
}

int Simulator::plug_usb(UsbPort& port) {
  port.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port.master < 0 || grantpt(port.master) != 0 || unlockpt(port.master) != 0) {
    std::fprintf(stderr, "impsim: cannot create a pty: %s\n", std::strerror(errno));
    return -1;
  }
  const char* slave_name = ptsname(port.master);
  // Keeping the slave open ourselves keeps the master usable while no
  // client has the port open; raw mode makes the port's resting settings
  // those of a serial line, without echo.
  port.slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (port.slave < 0) {
    std::fprintf(stderr, "impsim: cannot open %s: %s\n", slave_name, std::strerror(errno));
    return -1;
  }
  termios t{};
  tcgetattr(port.slave, &t);
  cfmakeraw(&t);
  tcsetattr(port.slave, TCSANOW, &t);
  fcntl(port.master, F_SETFL, O_NONBLOCK);
  unlink(port.link.c_str());
  if (symlink(slave_name, port.link.c_str()) != 0) {
    std::fprintf(stderr, "impsim: cannot link %s: %s\n", port.link.c_str(), std::strerror(errno));
    return -1;
  }
  port.in.clear();
  return 0;
}

// The adapter pulled out: the port's name goes and whoever has the line
// open sees it hang up.
void Simulator::unplug_usb(UsbPort& port) {
  unlink(port.link.c_str());
  if (port.slave >= 0) close(port.slave);
  if (port.master >= 0) close(port.master);
  port.slave = port.master = -1;
  port.in.clear();
}

void Simulator::cleanup_usb() {
  for (auto& p : usb_) {
    if (!p->link.empty()) unlink(p->link.c_str());
    if (!p->registry_value.empty()) {
      dm_hkey key = nullptr;
      if (dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, kSerialCommKey, DM_KEY_SET_VALUE, &key) == 0) {
        dm_RegDeleteValue(key, p->registry_value.c_str());
        dm_RegCloseKey(key);
      }
    }
    if (p->slave >= 0) close(p->slave);
    if (p->master >= 0) close(p->master);
  }
  usb_.clear();
}

void Simulator::usb_write(UsbPort& port, const std::string& bytes) {
  // Paced, the reply starts when the request has arrived and the previous
  // reply has left, and every chunk is handed over when its last byte has
  // crossed the line: deadlines from the start, so a late wake-up is
  // caught up by the next one.
  const int64_t start = options_.pace ? std::max({monotonic_ns(), port.in_done_ns, port.out_done_ns}) : 0;
  if (options_.pace) port.out_done_ns = start + static_cast<int64_t>(bytes.size()) * kByteNs;
  size_t done = 0;
  const size_t chunk = options_.pace ? 8 : bytes.size();
  while (done < bytes.size()) {
    size_t n = std::min(chunk, bytes.size() - done);
    if (options_.pace) sleep_until_ns(start + static_cast<int64_t>(done + n) * kByteNs);
    ssize_t w = write(port.master, bytes.data() + done, n);
    if (w < 0 && errno == EAGAIN) {
      pollfd p{port.master, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return;
      continue;
    }
    if (w <= 0) return;
    done += static_cast<size_t>(w);
    usb_out_ += static_cast<uint64_t>(w);
  }
}

// The answer to one request line (without its carriage return); `about` is
// the module the request concerned, for the reply faults.
std::string Simulator::usb_request(UsbPort& port, const std::string& raw, Module** about) {
  // Control bytes that frame requests (0x03 before "ID?", 0x05 after it)
  // carry no text.
  size_t start = 0;
  while (start < raw.size() && static_cast<uint8_t>(raw[start]) < 0x20 &&
         static_cast<uint8_t>(raw[start]) != impwire::kEscape)
    ++start;
  std::string line = raw.substr(start);
  if (line.empty()) return {};
  Snet* s = snet(port.snet);
  auto addr_at = [&](size_t pos) {
    if (line.size() < pos + 2 || !isdigit(static_cast<unsigned char>(line[pos])) ||
        !isdigit(static_cast<unsigned char>(line[pos + 1])))
      return -1;
    return (line[pos] - '0') * 10 + (line[pos + 1] - '0');
  };
  const bool polling = line.compare(0, 4, "I_ST") == 0 || line.compare(0, 4, "I_SB") == 0;
  if (!polling && line.compare(0, 4, "I_CM") != 0) log(port.snet, 0, line);

  if (line == "ID?") return "3595 4U USB Interface," + port.id + "\rV1.00\r";
  if (line == "RU") {
    port.running = true;
    return {};
  }
  if (line.compare(0, 4, "I_IP") == 0) {
    std::string found;
    for (int a = 1; a <= 50; ++a) found.push_back(module(*s, a) ? '1' : '0');
    return "IP\r" + found + "\r";
  }
  if (line.compare(0, 4, "I_PO") == 0) {
    port.running = false;
    return "OK\r";
  }
  if (line.compare(0, 4, "I_CM") == 0) {
    int a = addr_at(4);
    if (a < 0 || a > 50) return "S52\r";
    std::string data = unescape(line.substr(6));
    auto cmds = impwire::split_commands(data);
    if (a == 0) {
      for (auto& [addr, m] : s->modules) {
        if (m->faults().absent) continue;
        for (const auto& c : cmds) {
          log(port.snet, addr, c);
          m->command(c, Via::Usb, now_ms());
        }
      }
      return "OK\r";
    }
    Module* m = module(*s, a);
    *about = m;
    if (!m) return "OK\r";  // the interface cannot know that nobody listens
    for (const auto& c : cmds) {
      log(port.snet, a, c);
      int refusal = m->command(c, Via::Usb, now_ms());
      if (refusal) return "S" + std::to_string(refusal) + "\r";
    }
    return "OK\r";
  }
  if (polling) {
    int a = addr_at(4);
    int block = line.size() > 6 ? line[6] - '0' : -1;
    Module* m = a >= 1 && a <= 50 ? module(*s, a) : nullptr;
    *about = m;
    if (!m || block < 0 || block > 3) return "S51\r";
    advance_all(now_ms());
    if (m->faults().s51) {
      m->faults().s51 = false;
      return "S51\r";
    }
    if (line[3] == 'T') return m->has_reply(block) ? "H1\r" : "H0\r";
    int length = line.size() > 7 ? std::atoi(line.c_str() + 7) : 0;
    if (length <= 0 || length > 256 || !m->has_reply(block)) return "S51\r";
    std::vector<uint8_t> data = m->take(block, static_cast<size_t>(length));
    std::string reply = impwire::encode_block(data.data(), data.size());
    if (m->faults().bad_checksum) {
      m->faults().bad_checksum = false;
      reply[reply.size() - 2] = static_cast<char>(reply[reply.size() - 2] == 0x40 ? 0x41 : 0x40);
    }
    return reply;
  }
  return "S50\r";
}

void Simulator::on_usb(UsbPort& port) {
  char buf[512];
  for (;;) {
    ssize_t n = read(port.master, buf, sizeof buf);
    if (n <= 0) break;
    port.in.append(buf, static_cast<size_t>(n));
    usb_in_ += static_cast<uint64_t>(n);
    // Paced, the request's bytes take their wire time to arrive: the reply
    // waits for that deadline (usb_write).
    if (options_.pace) port.in_done_ns = std::max(monotonic_ns(), port.in_done_ns) + n * kByteNs;
  }
  for (;;) {
    size_t len = impwire::first_line_length(reinterpret_cast<const uint8_t*>(port.in.data()), port.in.size());
    if (len == 0) break;
    std::string line = port.in.substr(0, len - 1);
    port.in.erase(0, len);
    Module* about = nullptr;
    std::string reply = usb_request(port, line, &about);
    if (reply.empty()) continue;
    if (about) {
      Faults& f = about->faults();
      if (f.stray > 0) {
        reply = std::string(static_cast<size_t>(f.stray), '~') + reply;
        f.stray = 0;
      }
      if (f.extra_line) {
        reply += "X\r";
        f.extra_line = false;
      }
      if (f.partial) {
        reply.resize(reply.size() / 2);
        f.partial = false;
      }
    }
    usb_write(port, reply);
  }
  if (port.in.size() > kMaxPending) port.in.clear();  // garbage without line ends
}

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
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "impsim: not an IPv4 address: %s\n", host.c_str());
    return -1;
  }
  tcp_listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(tcp_listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(tcp_listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(tcp_listener_, 4) != 0) {
    std::fprintf(stderr, "impsim: cannot listen on %s:%u: %s\n", host.c_str(), port, std::strerror(errno));
    return -1;
  }
  std::printf("ethernet: listening on %s:%u\n", host.c_str(), port);
  return 0;
}

void Simulator::on_tcp_accept() {
  int fd = accept4(tcp_listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // The interface sends each result frame as soon as it has it.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<TcpClient>();
  c->fd = fd;
  c->frames_left = drop_after_frames_;
  tcp_.push_back(std::move(c));
}

void Simulator::ethernet_text(TcpClient& c, const std::string& text) {
  for (const auto& cmd : impwire::split_commands(text)) {
    auto digit = [&](size_t pos) {
      return pos < cmd.size() && isdigit(static_cast<unsigned char>(cmd[pos])) ? cmd[pos] - '0' : -1;
    };
    if (cmd.compare(0, 2, "I_") == 0) {
      log(c.snet < 0 ? digit(4) : c.snet, 0, cmd);
      int n = digit(4);
      Snet* s = snet(n);
      if (cmd.compare(0, 4, "I_SP") == 0 && s) {
        s->powered = digit(5) == 1;
      } else if (cmd.compare(0, 4, "I_IA") == 0) {
        c.snet = n;
        c.address = digit(5) * 10 + digit(6);
      } else if (cmd.compare(0, 4, "I_RC") == 0 && s) {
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
  for (;;) {
    // Resynchronise on the frame start when garbage arrives.
    size_t start = 0;
    while (start < c.in.size() && static_cast<uint8_t>(c.in[start]) != impwire::kFrameMagic[0]) ++start;
    c.in.erase(0, start);
    if (c.in.size() < 4) break;
    if (std::memcmp(c.in.data(), impwire::kFrameMagic, 3) != 0) {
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
    advance_all(now_ms());
    ethernet_text(c, text);
    if (c.frames_left > 0 && --c.frames_left == 0) {
      drop_after_frames_ = -1;  // one hang-up; the next connection is served
      return false;
    }
  }
  return true;
}

// ---- card ---------------------------------------------------------------

int Simulator::setup_card() {
  card_listener_ = listen_unix(options_.card_socket, SOCK_SEQPACKET);
  if (card_listener_ < 0) return -1;
  for (auto& s : snets_)
    if (s->card)
      std::printf("card: S-Net %d at I/O address 0x%04X; export %s=%s\n", s->number, s->card_address, kCardSocketEnv,
                  options_.card_socket.c_str());
  return 0;
}

void Simulator::on_card(int fd) {
  CardRequest q{};
  ssize_t n = recv(fd, &q, sizeof q, 0);
  if (n <= 0) {
    close(fd);
    card_clients_.erase(std::remove(card_clients_.begin(), card_clients_.end(), fd), card_clients_.end());
    // A client that ended without disconnecting (a killed process) gives
    // its paths back, as a card driver does when its handle closes.
    for (auto it = card_owner_.begin(); it != card_owner_.end();) {
      if (it->second != fd) {
        ++it;
        continue;
      }
      card_paths_.erase(it->first);
      card_ready_.erase(it->first);
      it = card_owner_.erase(it);
    }
    return;
  }
  CardAnswer r = card_request(&q, static_cast<size_t>(n), fd);
  send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

CardAnswer Simulator::card_request(const void* datagram, size_t n, int client) {
  CardRequest q{};
  std::memcpy(&q, datagram, std::min(n, sizeof q));
  CardAnswer r{};
  r.status = 1;
  Snet* s = nullptr;
  for (auto& sn : snets_)
    if (sn->card) s = sn.get();
  const bool valid = static_cast<size_t>(n) == sizeof q;
  const bool ready = valid && card_ready_.count(q.path) && card_ready_[q.path];
  switch (valid ? static_cast<CardOp>(q.op) : CardOp{}) {
    case CardOp::Connect: {
      int path = 0;
      while (card_paths_.count(path)) ++path;
      if (path >= 16) {
        r.status = -1;
        break;
      }
      card_paths_[path] = static_cast<uint16_t>(q.card_address);
      card_ready_[path] = false;
      card_owner_[path] = client;
      r.status = path;
      break;
    }
    case CardOp::Init: {
      auto it = card_paths_.find(q.path);
      bool answers = it != card_paths_.end() && s && s->card_address == it->second;
      log(s ? s->number : 0, 0, "card init " + std::to_string(it == card_paths_.end() ? 0 : it->second));
      if (it != card_paths_.end()) card_ready_[q.path] = answers;  // only paths handed out are kept
      r.status = answers ? 0 : -ENXIO;  // no card at that I/O address
      break;
    }
    case CardOp::Tx: {
      if (!ready || !s || q.length < 0 || q.length > 256 || q.address < 0 || q.address > 50) break;
      std::string data(reinterpret_cast<const char*>(q.data), static_cast<size_t>(q.length));
      r.status = 0;
      advance_all(now_ms());
      for (auto& [addr, m] : s->modules) {
        if ((q.address != 0 && addr != q.address) || m->faults().absent) continue;
        for (const auto& c : impwire::split_commands(data)) {
          log(s->number, addr, c);
          if (m->command(c, Via::Card, now_ms()) != 0) r.status = 1;
        }
      }
      break;
    }
    case CardOp::Test: {
      if (!ready || !s) {
        r.status = -ENXIO;
        break;
      }
      advance_all(now_ms());
      Module* m = module(*s, q.address);
      r.status = m && m->has_reply(q.block) ? 1 : 0;
      break;
    }
    case CardOp::String: {
      if (!ready || !s || q.length < 0 || q.length > 256) break;
      advance_all(now_ms());
      Module* m = module(*s, q.address);
      if (!m || !m->has_reply(q.block)) {
        r.status = 2;
        break;
      }
      auto data = m->take(q.block, static_cast<size_t>(q.length));
      std::memcpy(r.data, data.data(), data.size());
      r.length = q.length;
      r.status = 0;
      break;
    }
    case CardOp::PowerOff:
      if (s) log(s->number, 0, "card power off");
      r.status = 0;
      break;
    case CardOp::Disconnect:
      card_owner_.erase(q.path);
      card_paths_.erase(q.path);
      card_ready_.erase(q.path);
      r.status = 0;
      break;
    default:
      r.status = -EINVAL;
  }
  return r;
}

void Simulator::ethernet_bytes(const std::string& bytes) {
  if (!socketless_tcp_) socketless_tcp_ = std::make_unique<TcpClient>();
  socketless_tcp_->in += bytes;
  if (!tcp_frames(*socketless_tcp_)) socketless_tcp_.reset();  // dropped, as the socket would be
}

std::string Simulator::usb_line(int number, const std::string& line) {
  if (!snet(number)) return {};
  UsbPort port;
  port.snet = number;
  Module* about = nullptr;
  return usb_request(port, line, &about);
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
  std::sscanf(line.c_str(), "%31s%n", word, &used);
  std::string cmd = word;
  std::string rest = line.substr(static_cast<size_t>(used));
  if (cmd == "log") {
    if (rest.find("clear") != std::string::npos) {
      log_.clear();
      return "OK\n";
    }
    std::string out = "OK\n";
    for (const auto& e : log_) out += std::to_string(e.snet) + " " + std::to_string(e.address) + " " + printable(e.text) + "\n";
    return out;
  }
  if (cmd == "stats") {
    return "OK\nusb_in " + std::to_string(usb_in_) + "\nusb_out " + std::to_string(usb_out_) + "\ntcp_in " +
           std::to_string(tcp_in_) + "\ntcp_out " + std::to_string(tcp_out_) + "\nlog_dropped " +
           std::to_string(log_dropped_) + "\nframes_dropped " + std::to_string(frames_dropped_) + "\n";
  }
  if (cmd == "frames") {
    std::string out = "OK\n";
    for (const auto& f : frames_) out += printable(f) + "\n";
    if (rest.find("clear") != std::string::npos) frames_.clear();
    return out;
  }
  if (cmd == "usb") {
    char what[16] = "";
    if (std::sscanf(rest.c_str(), "%d %15s", &sn, what) < 2) return "ERR usage: usb SNET unplug|plug\n";
    for (auto& p : usb_) {
      if (p->snet != sn) continue;
      if (std::strcmp(what, "unplug") == 0) {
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
  if (std::sscanf(rest.c_str(), "%d %d%n", &sn, &addr, &consumed) < 2) return "ERR usage: " + cmd + " SNET ADDRESS ...\n";
  std::string args = rest.substr(static_cast<size_t>(consumed));
  Snet* s = snet(sn);
  if (!s) return "ERR no S-Net " + std::to_string(sn) + "\n";
  if (cmd == "reset") {
    push_ethernet(sn, addr, impwire::kResetBlock, {});
    return "OK\n";
  }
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
    if (std::sscanf(args.c_str(), "%d%n", &ch, &c2) < 1 || !m.channel(ch)) return "ERR usage: signal S A CHANNEL JSON\n";
    try {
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
    std::sscanf(args.c_str(), "%31s %d", name, &value);
    std::string f = name;
    Faults& fa = m.faults();
    if (f == "afterprogram") {
      // "afterprogram NAME [N]": NAME is armed by the next programming.
      std::sscanf(args.c_str(), "%*s %31s %d", later, &value);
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
      if (word.size() != 8 || word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "ERR usage: events S A HHHHHHHH...\n";
      std::array<uint8_t, 4> r;
      for (size_t k = 0; k < 4; ++k) r[k] = static_cast<uint8_t>(std::stoul(word.substr(2 * k, 2), nullptr, 16));
      records.push_back(r);
    }
    for (const auto& r : records) m.inject_event(r);
    return "OK\n";
  }
  if (cmd == "state") {
    std::string out = "OK\nprogrammed " + std::to_string(m.programmed()) + "\ncontinuous " +
                      std::to_string(m.continuous()) + "\n";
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
  c.in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    advance_all(now_ms());
    if (!send_all(c.fd, control_request(line) + "END\n")) return false;
  }
  return c.in.size() <= kMaxPending;
}

// ---- the loop -------------------------------------------------------------

int Simulator::start() {
  if (!options_.log_file.empty()) {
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
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  // Paced, the sleeps to the line's deadlines should not be stretched by
  // the default 50 µs timer slack.
  if (options_.pace) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  bool any_card = false;
  for (auto& s : snets_) {
    any_card |= s->card;
    for (const auto& sp : plant_.snets)
      if (sp.number == s->number && sp.usb && setup_usb(*s) != 0) return -1;
  }
  if (!options_.ethernet.empty() && setup_ethernet() != 0) return -1;
  if (any_card) {
    if (options_.card_socket.empty()) {
      const char* run = dm_GetFolder("KSP_RUN");
      if (!run || dm_MakeFolders(run) != 0) {
        std::fprintf(stderr, "impsim: no run folder for the card socket; give --card-socket\n");
        return -1;
      }
      options_.card_socket = std::string(run) + "/impsim.card";
    }
    if (setup_card() != 0) return -1;
  }
  if (!options_.control_socket.empty() && setup_control() != 0) return -1;
  std::printf("impsim ready\n");
  std::fflush(stdout);
  return 0;
}

int Simulator::run() {
  enum Kind { Signals, Usb, TcpListen, Tcp, CardListen, Card, ControlListen, Control };
  for (;;) {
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
    int timeout = due == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(due - now, 0, 60000));
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("impsim: poll");
      return 1;
    }
    advance_all(now_ms());
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      switch (who[i].first) {
        case Signals:
          return 0;  // SIGTERM or SIGINT
        case Usb:
          on_usb(*static_cast<UsbPort*>(who[i].second));
          break;
        case TcpListen:
          on_tcp_accept();
          break;
        case Tcp: {
          auto* c = static_cast<TcpClient*>(who[i].second);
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
    tcp_.erase(std::remove_if(tcp_.begin(), tcp_.end(), [](auto& c) { return c->fd < 0; }), tcp_.end());
    control_.erase(std::remove_if(control_.begin(), control_.end(), [](auto& c) { return c->fd < 0; }),
                   control_.end());
  }
}

}  // namespace impsim
