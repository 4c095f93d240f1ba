/*
 * Implements the SimTest fixture and helpers for tests that run a spawned impsim. SetUp points
 * KSP_BIN at the executable's folder and KSP_IMPSIM_CARD at the sandbox card socket, then installs
 * sink_ as the link layer's sink. start_sim writes plant.json, spawns the simulator on the control
 * and card sockets and a per-process loopback address, and waits for its ready line. control and
 * its line-splitting wrappers query the simulator over the Unix control socket. TearDown closes
 * the link path, detaches the sink and stops the simulator; the byte helpers convert floats to and
 * from big-endian payload order.
 */
#include "sim_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "imp/link.h"
#include "process.h"

namespace linktest {

bool RecordingSink::has_line(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

std::string RecordingSink::all() const {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::string SimTest::bin_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string SimTest::own_address() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

void SimTest::SetUp() {
  Sandbox::SetUp();
  setenv("KSP_BIN", bin_dir().c_str(), 1);
  setenv("KSP_IMPSIM_CARD", path("card.sock").c_str(), 1);
  imp_set_link_sink(&sink_);
}

void SimTest::TearDown() {
  // Closes the path while the simulator still serves it, then detaches sink_ so the link layer
  // stops writing into the fixture.
  imp_close_path(imp_current_path());
  imp_set_link_sink(nullptr);
  if (sim_pid_ > 0) {
    kill(sim_pid_, SIGTERM);
    int status = 0;
    waitpid(sim_pid_, &status, 0);
    // SIGTERM must make impsim exit with status 0; death by the signal fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "impsim did not end cleanly: " << status;
  }
  Sandbox::TearDown();
}

void SimTest::start_sim(const std::string& plant_json, const std::vector<std::string>& extra) {
  ksptest::write_file(path("plant.json"), plant_json);
  std::vector<std::string> args = {bin_dir() + "/impsim",  "--plant",         path("plant.json"),
                                   "--control",            path("ctl.sock"),  "--card-socket",
                                   path("card.sock"),      "--ethernet",      own_address(),
                                   "--measure-ms",         "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  // On failure ASSERT_GT leaves this function early; sim_pid_ stays at or below 0, so TearDown
  // sends no signal.
  sim_pid_ = start_impsim(args, &sim_output_);
  ASSERT_GT(sim_pid_, 0) << "impsim did not start: " << sim_output_;
}

pid_t start_impsim(std::vector<std::string> args, std::string* output) {
  const std::string program = args.front();
  args.erase(args.begin());
  int out = -1;
  const pid_t pid = ksptest::spawn_piped(program, args, &out);
  if (pid <= 0) {
    *output = program + ": " + strerror(errno);
    return -1;
  }
  // Wait for "impsim ready" (or the end of its output when it fails).
  bool ready = false;
  while (!ready) {
    pollfd p{out, POLLIN, 0};
    char buf[512];
    // Waits at most 20 s for output; a time-out, poll error, read error or end of output gives n
    // <= 0 and ends the wait.
    ssize_t n = poll(&p, 1, 20000) > 0 ? read(out, buf, sizeof buf) : -1;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
    ready = output->find("impsim ready\n") != std::string::npos;
  }
  close(out);
  return ready ? pid : -1;
}

std::string SimTest::control(const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The length leaves the zeroed last byte of sun_path as the terminator.
  std::strncpy(a.sun_path, path("ctl.sock").c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string line = request + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string answer;
  char buf[4096];
  // Reads until the answer ends in "END\n" or the socket stops giving bytes.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "END\n") != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Drops the final four characters, which are "END\n" when the loop stopped on it.
  if (answer.size() >= 4) answer.resize(answer.size() - 4);
  return answer;
}

static std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  // The first line is the status line, so it is skipped.
  std::getline(in, l);  // "OK"
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

std::vector<std::string> SimTest::log_lines() { return lines_of(control("log")); }
std::vector<std::string> SimTest::frames() { return lines_of(control("frames")); }

std::string plant_with(const std::string& modules, const std::string& usb_id, const std::string& card_address) {
  // modules is spliced in verbatim, so it must be a valid JSON array text.
  return R"({"snets":[{"number":0,"usb":{"port":"COM1","id":")" + usb_id + R"("},"card":{"address":")" +
         card_address + R"("},"modules":)" + modules + "}]}";
}

std::string be_float(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  std::string out;
  // Most significant byte first; for example, 1.0f (bits 0x3F800000) gives 3F 80 00 00, which
  // from_be turns back into 1.0f.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
  return out;
}

uint32_t be_bits(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

float from_be(const unsigned char* p) {
  uint32_t u = be_bits(p);
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

}  // namespace linktest
