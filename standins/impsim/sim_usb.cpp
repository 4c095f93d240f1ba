// The simulator's USB interface: a pty per S-Net, its port name in the registry.
#include "sim_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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

// ---- USB interface ----------------------------------------------------

namespace {

// The port name's flock in the dev folder (`.COM1.impsim.lock`), taken
// without waiting: a second simulator on the same name would replace the
// first one's link, and delete it when it ends. The descriptor, -1 when
// another simulator holds the name (its pid in `holder`), or -2 with errno.
int hold_port_name(const std::string& dev_folder, const std::string& name, std::string* holder) {
  const std::string path = dev_folder + "/." + name + ".impsim.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) return -2;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    char pid[32] = {0};
    const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    close(fd);
    if (e != EWOULDBLOCK) {
      errno = e;
      return -2;
    }
    *holder = n > 0 ? std::string(pid, strcspn(pid, "\n")) : "?";
    return -1;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // The lock holds without the pid; only a refusal's message lacks it.
  }
  return fd;
}

// Whether the port name is free for a simulator's pty: absent, or a link
// to a pty that a simulator left behind. A link to anything else (a real
// adapter linked as the COM port) is not the simulator's to replace.
bool replaceable(const std::string& link, std::string* target) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return errno == ENOENT;
  *target = std::string(buf, static_cast<size_t>(n));
  return target->rfind("/dev/pts/", 0) == 0;
}

}  // namespace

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
    // The first name that nobody uses and no other simulator holds.
    struct stat st;
    for (int n = 1; n < 256 && name.empty(); ++n) {
      std::string candidate = "COM" + std::to_string(n), holder;
      if (lstat((dev_folder + "/" + candidate).c_str(), &st) == 0) continue;
      port->lock = hold_port_name(dev_folder, candidate, &holder);
      if (port->lock >= 0) name = candidate;
    }
    if (name.empty()) {
      std::fprintf(stderr, "impsim: no free serial port name COM1..COM255 in %s\n", dev_folder.c_str());
      return -1;
    }
  } else {
    std::string holder, target;
    port->lock = hold_port_name(dev_folder, name, &holder);
    if (port->lock == -1) {
      std::fprintf(stderr,
                   "impsim: %s is held by another impsim (pid %s): give this plant's S-Net %d another port "
                   "(\"usb\": {\"port\": ...} in the plant file), or stop that simulator first\n",
                   name.c_str(), holder.c_str(), s.number);
      return -1;
    }
    if (port->lock < 0) {
      std::fprintf(stderr, "impsim: cannot lock the port name %s in %s: %s\n", name.c_str(), dev_folder.c_str(),
                   std::strerror(errno));
      return -1;
    }
    if (!replaceable(dev_folder + "/" + name, &target)) {
      std::fprintf(stderr, "impsim: %s/%s is %s%s, not a simulator's port: give S-Net %d another port\n",
                   dev_folder.c_str(), name.c_str(), target.empty() ? "not a link" : "a link to ", target.c_str(),
                   s.number);
      close(port->lock);
      return -1;
    }
  }
  port->name = name;
  port->link = dev_folder + "/" + name;
  if (plug_usb(*port) != 0) {
    close(port->lock);
    return -1;
  }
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
    if (p->lock >= 0) close(p->lock);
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
      if (refusal) {
        std::string reply = "S";
        reply += std::to_string(refusal);
        reply += '\r';
        return reply;
      }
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
    ++usb_requests_;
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


std::string Simulator::usb_line(int number, const std::string& line) {
  if (!snet(number)) return {};
  UsbPort port;
  port.snet = number;
  Module* about = nullptr;
  return usb_request(port, line, &about);
}

}  // namespace impsim
