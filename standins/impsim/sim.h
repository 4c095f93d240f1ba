// The simulator: the plant's S-Nets served over a pty (USB interface), TCP
// (Ethernet interface) and a Unix socket (the simulated card library), with
// a control socket for tests.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "impsim/card_protocol.h"
#include "module.h"
#include "plant.h"

namespace impsim {

struct Options {
  std::string ethernet;  // "ADDRESS[:PORT]"; empty: no Ethernet interface
  std::string card_socket;
  // A folder of cards shared by several simulators: the card is served at
  // card_file(card_folder, address, "sock") with its lock file beside it.
  std::string card_folder;
  std::string control_socket;
  std::string log_file;
  bool pace = false;  // USB bytes at the line rate of 230400 baud 8E1
  // Commands and Ethernet frames kept in memory for "log" and "frames"
  // (the newest; the log file keeps every command).
  size_t kept_entries = 100000;
};

struct LogEntry {
  int snet;
  int address;  // 0: the interface itself
  std::string text;
};

// Printable form of a command: bytes outside 0x20..0x7E as \xHH.
std::string printable(const std::string& bytes);

class Simulator {
 public:
  Simulator(const PlantConfig& plant, const Options& options);
  ~Simulator();
  // Sets up every interface; prints what it serves. 0, or -1 with a message
  // on stderr.
  int start();
  // Serves until SIGTERM or SIGINT; then removes what start() registered.
  int run();

  // What the interfaces receive, handled as from their sockets but without
  // one (tests and fuzzing): a card request datagram and its answer; bytes
  // of one Ethernet client's stream, kept from call to call; one USB
  // request line (without its carriage return) of an S-Net and the reply.
  // `client` owns the card paths a Connect hands out (freed when it goes).
  CardAnswer card_request(const void* datagram, size_t size, int client = -1);
  void ethernet_bytes(const std::string& bytes);
  std::string usb_line(int snet, const std::string& line);

  struct Snet;
  struct UsbPort;
  struct TcpClient;
  struct ControlClient;

 private:
  void log(int snet, int address, const std::string& text);
  Snet* snet(int number);
  Module* module(Snet& s, int address);
  void advance_all(int64_t now);
  int64_t next_due() const;
  void push_ethernet(int snet, int address, int block, const std::vector<uint8_t>& data);

  int setup_usb(Snet& s);
  int plug_usb(UsbPort& port);
  void unplug_usb(UsbPort& port);
  void cleanup_usb();
  void on_usb(UsbPort& port);
  std::string usb_request(UsbPort& port, const std::string& line, Module** about);
  void usb_write(UsbPort& port, const std::string& bytes);

  int setup_ethernet();
  void on_tcp_accept();
  bool on_tcp(TcpClient& c);
  bool tcp_frames(TcpClient& c);
  void ethernet_text(TcpClient& c, const std::string& text);

  int setup_card_folder();
  int setup_card();
  void on_card(int fd);

  int setup_control();
  bool on_control(ControlClient& c);
  std::string control_request(const std::string& line);

  PlantConfig plant_;
  Options options_;
  std::vector<std::unique_ptr<Snet>> snets_;
  std::vector<std::unique_ptr<UsbPort>> usb_;
  int tcp_listener_ = -1;
  std::vector<std::unique_ptr<TcpClient>> tcp_;
  std::unique_ptr<TcpClient> socketless_tcp_;  // ethernet_bytes()
  int drop_after_frames_ = -1;
  std::deque<std::string> frames_;  // the newest options_.kept_entries
  int card_listener_ = -1;
  std::vector<int> card_clients_;
  std::map<int, uint16_t> card_paths_;  // path -> card address tried
  std::map<int, int> card_owner_;  // path -> client socket; a client that goes frees its paths
  std::map<int, bool> card_ready_;
  int control_listener_ = -1;
  std::vector<std::unique_ptr<ControlClient>> control_;
  int signal_fd_ = -1;
  std::deque<LogEntry> log_;  // the newest options_.kept_entries
  uint64_t log_dropped_ = 0, frames_dropped_ = 0;  // older entries no longer kept
  uint64_t usb_in_ = 0, usb_out_ = 0, tcp_in_ = 0, tcp_out_ = 0;  // bytes, for "stats"
  uint64_t usb_requests_ = 0;                                       // request lines, for "stats"
  FILE* log_file_ = nullptr;
};

}  // namespace impsim
