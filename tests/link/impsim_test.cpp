// The simulator itself: plant files it refuses with a clear message, and
// garbage from its clients that it survives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "imp/link.h"
#include "imp/wire.h"
#include "impsim/card_protocol.h"
#include "module.h"
#include "sim.h"
#include "plant.h"
#include "process.h"
#include "sim_fixture.h"

using namespace linktest;

extern char** environ;

namespace {

// Each case pairs a plant text with a fragment that the thrown runtime_error's message must
// contain; matching a fragment rather than the whole message lets the wording around the reason
// change while the reason itself is still checked.
TEST(ImpsimPlant, BadPlantsAreRefusedWithTheirReason) {
  struct Case {
    std::string json;
    const char* reason;
  } cases[] = {
      {R"([])", "must be a JSON object"},
      {R"({"snets":[{"number":4}]})", "0..3"},
      {R"({"snets":[{"modules":[{"address":51,"type":"35951A"}]}]})", "1..50"},
      {R"({"snets":[{"modules":[{"address":1,"type":"12345X"}]}]})", "unknown type"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951D","channels":{"5":1}}]}]})", "no channel 5"},
      {R"({"snets":[{"modules":[{"address":3,"type":"35952B"},{"address":4,"type":"35951A"}]}]})", "is taken"},
      {R"({"snets":[{"modules":[{"address":4,"type":"35951A"},{"address":3,"type":"35952B"}]}]})", "is taken"},
      {R"({"snets":[{"modules":[{"address":50,"type":"35952B"}]}]})", "beyond 50"},
      {R"({"measure_ms":1e300,"snets":[]})", "whole number in 0..600000"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","retries":256}]}]})", "whole number in 0..255"},
      {R"({"snets":[{"modules":[{"address":1,"type":1e300}]}]})", "unknown type"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"1":{"signal":"wobble"}}}]}]})",
       "unknown signal"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"1":{"signal":"error","code":3}}}]}]})",
       "0x81..0xFF"},
      {R"({"snets":[{"card":{"address":"zero"}}]})", "16-bit"},
      {R"({"snets":[{"usb":{"port":"../../etc/x"}}]})", "no '/'"},
      {R"({"snets":[{"number":0,"card":{}},{"number":1,"card":{}}]})", "only one S-Net"},
      {R"({"snets":[{"number":1},{"number":1}]})", "described twice"},
      {R"({"snet":[]})", "unknown key \"snet\" in the plant"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A"},{"address":2,"type":"35951A","chanels":{}}]}]})",
       "unknown key \"chanels\" in snets[0].modules[1]"},
      {R"({"snets":[{"usb":{"prot":"COM1"}}]})", "unknown key \"prot\" in snets[0].usb"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"2":{"amplitud":1}}}]}]})",
       "unknown key \"amplitud\" in snets[0].modules[0].channels.2"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"1e999":1}}]}]})", "no channel 1e999"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"2\u202E":1}}]}]})",
       "no channel 2\\xE2\\x80\\xAE"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{" 2":1}}]}]})", "no channel  2"},
      {R"({"snets":[{"card":{"address":"1e999xD400"}}]})", "16-bit"},
      {R"({"snets":[{"card":{"address":"0xD400 "}}]})", "16-bit"},
      {R"({"snets":[{"card":{"address":"-1"}}]})", "16-bit"},
      {std::string(R"({"snets":[]})") + std::string(1, '\0') + "garbage", "NUL byte"},
      {R"({"snets":[]} garbage)", "parse error"},
  };
  // A plant that parses without throwing fails the test; an exception of another type than
  // runtime_error is not caught here and fails the test too.
  for (const auto& c : cases) {
    try {
      impsim::parse_plant_text(c.json, "plant.json");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// A digital pattern steps once per period; a period too short to count
// steps in stays on the pattern's first state.
TEST(ImpsimPlant, DigitalPatternStepsAndSurvivesATinyPeriod) {
  std::mt19937 rng(1);
  // Builds a fresh digital signal for each period, so every sample below starts from a signal that
  // has not been sampled before.
  auto digital = [](double period) {
    return impsim::parse_signal(nlohmann::json{{"signal", "digital"}, {"pattern", "0110"}, {"period_s", period}});
  };
  std::vector<double> states;
  // With a period of 1 s the pattern "0110" is stepped by whole periods: t=0 gives index 0 ('0'),
  // 1.0 gives 1 ('1'), 2.5 gives 2 ('1'), 3.0 gives 3 ('0'), 4.0 wraps to 0 ('0') and 5.0 to 1
  // ('1').
  for (double t : {0.0, 1.0, 2.5, 3.0, 4.0, 5.0}) states.push_back(digital(1.0).sample(t, 0, rng));
  EXPECT_EQ(states, (std::vector<double>{0, 1, 1, 0, 0, 1}));
  // 1e7 divided by a period of 1e-310 is about 1e317, beyond the range of a double, so no step
  // count exists and the first state, 0, is expected.
  EXPECT_EQ(digital(1e-310).sample(1e7, 0, rng), 0.0);
}

TEST(ImpsimPlant, ExamplePlantHasOneModuleOfEachType) {
  auto plant = impsim::load_plant(std::string(KSP_SOURCE_DIR) + "/examples/plant.json");
  std::set<int> codes;
  for (const auto& s : plant.snets)
    for (const auto& m : s.modules) codes.insert(m.type->code);
  // These nine codes are the same ones the module fuzzer builds, so the example plant covers every
  // type the fuzzer drives.
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 11, 18, 25, 30, 40}));
}

// Fixture for feeding the simulator bad input on each of its interfaces and then showing that it
// still works.
class ImpsimGarbage : public SimTest {
 protected:
  // The simulator still answers a module status over USB.
  void expect_alive() {
    imp_set_imp_count(1);
    // Opens the USB interface on the simulated port "COM1"; as the only open path it is expected
    // to get number 0.
    int path = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
    ASSERT_EQ(path, 0) << sink_.all();
    ASSERT_EQ(imp_send_command(1, "ST"), 0);
    int code = 0;
    // The status has to arrive within 2000 and carry code 1; a simulator that hung or died on the
    // earlier input fails here.
    EXPECT_EQ(imp_read_status(path, 0, &code, 2000), 0);
    EXPECT_EQ(code, 1);
    imp_close_path(path);
  }
  // Seeded, so each seed gives the same bytes on every run; the char cast keeps only the low 8
  // bits of each 32-bit draw.
  std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
    return s;
  }
};

TEST_F(ImpsimGarbage, SurvivesGarbageOnEveryInterface) {
  start_sim(plant_with(R"([{"address":1,"type":"35951A"}])"));
  // USB: random bytes, unfinished escapes, requests with absurd lengths.
  {
    int fd = open((root_ + "/DEV/COM1").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Random bytes first, then requests that break the line format: a length far too large, a
    // command cut off after an escape byte, and a lone escape byte.
    std::string junk = random_bytes(4096, 1) + "I_SB01" + "9999\r" + "I_CM01\x1F" + "\r" + "I_ST\r" + "\x1F";
    // An identity request last: its answer shows that all was read.
    junk += "\r\rID?\r";
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::string answers;
    // Reads until the identity answer appears; answers may come in several pieces, so they are
    // collected, and each poll allows 5 s before the test gives up.
    while (answers.find("SIM00001") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 5000), 0) << "no answer after the garbage";
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      answers.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  // TCP: random bytes, a frame start without its end, frames of garbage text.
  {
    // Connects straight to the simulator's Ethernet port, 1234 on this host's own address, the
    // same one the link layer uses.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    inet_pton(AF_INET, own_address().c_str(), &a.sin_addr);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string junk = random_bytes(4096, 2);
    junk += std::string("\xDA\x6D\xFE\x0C", 4) + "I_IA9xx;PL1;";
    junk += std::string("\xDA\x6D\xFE\x06", 4) + "CH01UC";
    junk += std::string("\xDA\x6D\xFE", 3);
    // MSG_NOSIGNAL makes a peer that has already closed return an error instead of raising SIGPIPE
    // in the test process.
    ASSERT_EQ(send(s, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    // Closing right after the three-byte header leaves the simulator holding an unfinished frame
    // that it has to drop.
    close(s);
  }
  // Card socket: datagrams of the wrong size and unknown operations.
  {
    // SOCK_SEQPACKET keeps message boundaries, so the 3-byte send arrives as one short request
    // rather than being joined with the next one.
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path("card.sock").c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    impsim::CardAnswer r{};
    ASSERT_EQ(send(s, "xyz", 3, 0), 3);
    // Even a request of the wrong size gets a whole CardAnswer, with a negative status.
    ASSERT_EQ(recv(s, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    EXPECT_LT(r.status, 0);
    impsim::CardRequest q{};
    q.op = 99;
    // An unknown operation together with a negative length: both fields come straight from the
    // client.
    q.length = -5;
    ASSERT_EQ(send(s, &q, sizeof q, 0), static_cast<ssize_t>(sizeof q));
    ASSERT_EQ(recv(s, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    EXPECT_LT(r.status, 0);
    close(s);
  }
  // Control: unknown and malformed requests get an error, not a crash.
  EXPECT_EQ(control("fly 0 1").compare(0, 3, "ERR"), 0);
  EXPECT_EQ(control("fault").compare(0, 3, "ERR"), 0);
  EXPECT_EQ(control("signal 0 1 1 {not json").compare(0, 3, "ERR"), 0);
  // Address 7 holds no module in this plant, which has a module only at address 1.
  EXPECT_EQ(control("fault 0 7 s63").compare(0, 3, "ERR"), 0);
  // Only after all four kinds of garbage does the USB status round trip have to succeed.
  expect_alive();
}

// A simulator that runs for days keeps only the newest commands and frames
// in memory; the log file keeps every command.
TEST_F(ImpsimGarbage, KeepsABoundedCommandLogInMemory) {
  // --keep 50 limits the commands and frames held in memory; --log writes every command to a file.
  start_sim(plant_with(R"([{"address":1,"type":"35951A"}])"), {"--keep", "50", "--log", path("all.log")});
  imp_set_imp_count(1);
  const int path = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
  ASSERT_EQ(path, 0) << sink_.all();
  constexpr int kCommands = 200;
  // Cycles channels 1 to 16 (i % 16 + 1), 200 commands in all, far more than the 50 that are kept.
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ(imp_send_command(1, "CH%02dMO001", i % 16 + 1), 0) << i;
  imp_close_path(path);
  const auto log = log_lines();
  ASSERT_EQ(log.size(), 50u);
  // Closing the path sends I_PO to address 0, so that command is the newest of the kept lines,
  // which begin with S-Net and address.
  EXPECT_EQ(log.back(), "0 0 I_PO");
  const std::string all = ksptest::read_file(this->path("all.log"));
  // Each logged command is one line; opening and closing the path add commands of their own, so
  // the count is at least 200.
  const long logged = std::count(all.begin(), all.end(), '\n');
  EXPECT_GE(logged, kCommands);
  // Frames over TCP.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1234);
  inet_pton(AF_INET, own_address().c_str(), &a.sin_addr);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string frames;
  // 80 frames against a limit of 50 kept: the 30 oldest have to be dropped.
  for (int i = 0; i < 80; ++i) frames += std::string("\xDA\x6D\xFE\x04", 4) + "ID?\r";
  ASSERT_EQ(send(s, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
  // The frames arrive asynchronously, so the test polls the statistics until the drop count
  // reaches 30.
  ASSERT_TRUE(ksptest::eventually([&] { return control("stats").find("frames_dropped 30\n") != std::string::npos; }))
      << control("stats");
  close(s);
  EXPECT_EQ(this->frames().size(), 50u);
  // The lines dropped from memory are the file's lines minus the 50 kept, using the file count
  // taken before the frames were sent.
  EXPECT_NE(control("stats").find("log_dropped " + std::to_string(logged - 50) + "\n"), std::string::npos)
      << control("stats") << logged;
}

// Without --card-socket the card's socket is made in the root, beside the
// run folder: a service manager that removes the run folder when the server
// restarts does not take the card away with it.
TEST_F(ImpsimGarbage, TheDefaultCardSocketOutlivesTheRunFolder) {
  const std::string run = root_ + "/RUN";
  // KSP_RUN places the run folder under the test root, where the test can delete it itself.
  setenv("KSP_RUN", run.c_str(), 1);
  std::filesystem::create_directories(run);
  ksptest::write_file(path("plant.json"), plant_with(R"([{"address":1,"type":"35951A"}])"));
  std::string output;
  // Started without --card-socket, so the simulator has to choose the default socket location.
  const pid_t sim = start_impsim({bin_dir() + "/impsim", "--plant", path("plant.json"), "--measure-ms", "0"}, &output);
  ASSERT_GT(sim, 0) << output;
  const std::string socket = root_ + "/impsim.card";
  struct stat st {};
  EXPECT_TRUE(stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << output;
  // Deleting and recreating the run folder acts as a restart by a service manager.
  std::filesystem::remove_all(run);
  std::filesystem::create_directories(run);
  EXPECT_TRUE(stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
  // The card still answers there.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(fd);
  kill(sim, SIGTERM);
  // Waits up to 10000 for the simulator to exit after SIGTERM.
  EXPECT_GE(ksptest::wait_exit(sim, 10000), 0);
}

TEST_F(ImpsimGarbage, RemovesItsPortAtExit) {
  start_sim(plant_with(R"([{"address":1,"type":"35951A"}])"));
  EXPECT_EQ(access((root_ + "/DEV/COM1").c_str(), F_OK), 0);
  // The test reaps the process itself and clears sim_pid_, so the fixture is not left with a pid
  // that has already been reaped.
  kill(sim_pid_, SIGTERM);
  int status = 0;
  waitpid(sim_pid_, &status, 0);
  sim_pid_ = -1;
  // A clean exit with status 0 shows that the SIGTERM path ran its cleanup.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access((root_ + "/DEV/COM1").c_str(), F_OK), 0);
  // Exit must also remove the port's VCP1 entry from the registry file.
  EXPECT_EQ(ksptest::read_file(path("registry.reg")).find("VCP1"), std::string::npos);
}

// A second simulator on a port name another one holds would replace its
// link and delete it when it ends: it is refused, and the first one's port
// stays. A name linked to something other than a pty (a real adapter) is
// not the simulator's to replace either.
TEST_F(ImpsimGarbage, PortNameOfAnotherSimulatorOrAdapterIsRefused) {
  start_sim(plant_with(R"([{"address":1,"type":"35951A"}])"));
  char before[256] = {0};
  // The buffer is zero-filled and readlink is given one byte less than its size, so the target
  // stays NUL-terminated for the comparison at the end.
  ASSERT_GT(readlink((root_ + "/DEV/COM1").c_str(), before, sizeof before - 1), 0);
  // COM2 is made a link to /dev/null to stand for a real adapter's port.
  ASSERT_EQ(symlink("/dev/null", (root_ + "/DEV/COM2").c_str()), 0);
  const struct {
    const char* port;
    std::string message;
  } cases[] = {
      {"COM1", "impsim: COM1 is held by another impsim (pid " + std::to_string(sim_pid_) +
                   "): give this plant's S-Net 0 another port"},
      {"COM2", "impsim: " + root_ + "/DEV/COM2 is a link to /dev/null, not a simulator's port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    ksptest::write_file(path("second.json"), std::string(R"({"snets":[{"number":0,"usb":{"port":")") + c.port +
                                                 R"("},"modules":[{"address":1,"type":"35951A"}]}]})");
    // The second simulator gets its own control socket and log, so its only clash with the first
    // one is the port name.
    const pid_t second = ksptest::spawn(bin_dir() + "/impsim", {"--plant", path("second.json"), "--control",
                                                                 path("second.sock")},
                                        path("second.log"));
    const int status = ksptest::wait_exit(second, 20000);
    // A refusal has to end the process with a nonzero status, and its log has to name the reason.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(ksptest::read_file(path("second.log")).find(c.message), std::string::npos)
        << ksptest::read_file(path("second.log"));
  }
  char after[256] = {0};
  ASSERT_GT(readlink((root_ + "/DEV/COM1").c_str(), after, sizeof after - 1), 0);
  // The first simulator's port link still points where it did before.
  EXPECT_STREQ(after, before);
  EXPECT_EQ(ksptest::read_file(path("registry.reg")).find("VCP2"), std::string::npos);
  expect_alive();
}

}  // namespace

// Modules of the simulator, driven directly: what a scanner's commands make
// them report.
namespace {

// Drives one impsim::Module directly, without sockets, on a virtual clock that each command and
// each block read moves on by 10.
struct SimModule {
  explicit SimModule(int code, const char* signals = "{}") {
    config.address = 1;
    config.type = impsim::find_module_type(code);
    auto j = nlohmann::json::parse(signals);
    // The JSON keys are channel numbers written as text; each value is parsed as that channel's
    // signal.
    for (auto it = j.begin(); it != j.end(); ++it) config.signals[std::stoi(it.key())] = impsim::parse_signal(it.value());
    module = std::make_unique<impsim::Module>(config, 0, 0);
  }
  int send(const std::string& commands) {
    int refused = 0;
    // The return codes are ORed together, so the result is 0 only if no command was refused; a
    // single refusal comes back unchanged, such as 63.
    for (const auto& c : impwire::split_commands(commands)) refused |= module->command(c, impsim::Via::Card, now += 10);
    // Results the module pushes are thrown away; only the reply blocks are looked at.
    module->advance(now, [](int, const std::vector<uint8_t>&) {});
    return refused;
  }
  std::vector<uint8_t> block(int b, size_t n) {
    // Moves the clock on once more so that a reply still pending becomes ready before it is
    // checked.
    module->advance(now += 10, [](int, const std::vector<uint8_t>&) {});
    EXPECT_TRUE(module->has_reply(b)) << "block " << b;
    return module->take(b, n);
  }
  uint32_t reading(int channel) {
    send("TR");
    // Block 0 holds 4 big-endian bytes per channel; channel 3, for example, is read from bytes 8
    // to 11.
    auto r = block(0, static_cast<size_t>(config.type->channels) * 4);
    return be_bits(r.data() + (channel - 1) * 4);
  }
  impsim::ModuleConfig config;
  std::unique_ptr<impsim::Module> module;
  int64_t now = 0;
};

// memcpy yields the float's bit pattern, so readings compare exactly, including the error words
// such as 0xFFFF0000u that are not ordinary values.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(ImpsimModule, ReadingsFollowTheProgramming) {
  struct Case {
    int code;
    const char* signals;
    std::string commands;
    int channel;
    uint32_t expected;
  } cases[] = {
      {1, R"({"1":100})", "RE;UN0;CH01MO310;AR", 1, bits(100.0f)},
      {1, R"({"1":100})", "RE;UN1;CH01MO310;AR", 1, bits(212.0f)},  // Fahrenheit
      {1, R"({"1":100})", "RE;UN1;CH01MO100;AR", 1, bits(100.0f)},  // not a temperature
      {1, R"({"1":100})", "RE;CH01MO100", 1, 0xFFFF0000u},          // programming not finished
      {1, R"({"1":100})", "RE;CH01MO100;AR;DI", 1, 0xFFFF0000u},
      {1, R"({"1":100})", "RE;CH01MO123;AR", 1, 0xFF870000u},       // unknown mode
      {1, R"({"1":{"signal":"error","code":140}})", "RE;CH01MO600;AR", 1, 0xFF8C0000u},
      {30, R"({"1":2})", "RE;CH01MO100;CH01UC" + be_float(10) + be_float(-5) + "1;AR", 1, bits(15.0f)},
      {30, R"({"1":2})", "RE;CH01MO100;CH01UC" + be_float(10) + be_float(-5) + "0;AR", 1, bits(2.0f)},
      {1, R"({"1":2})", "RE;CH01MO100;CH01UC" + be_float(10) + be_float(-5) + "1;AR", 1, bits(2.0f)},
      {30, "{}", "RE;CH20MO801;AR", 20, bits(1.0f)},
      {11, "{}", "RE;CH02MO001;CH02VO" + be_float(7.5f) + ";AR", 2, bits(7.5f)},
      {4, R"({"3":{"signal":"counter","value":10,"rate":2}})", "RE;CH03MO740;AR", 3, bits(12.0f)},
  };
  // For example, UN1 with mode 310 turns 100 into 212 (100 × 9/5 + 32); on type 30, UC with 10 and
  // −5 and a final 1 turns a signal of 2 into 15, while a final 0, or type 1, leaves 2.
  for (const auto& c : cases) {
    SimModule m(c.code, c.signals);
    // No command in any case may be refused, not even those that lead to an error reading.
    EXPECT_EQ(m.send(c.commands), 0);
    EXPECT_EQ(m.reading(c.channel), c.expected) << c.code << " " << impsim::printable(c.commands);
  }
}

TEST(ImpsimModule, StatusAndChannelReplies) {
  SimModule q(40);
  q.send("ST");
  // Each reply block is taken with the length a scanner would ask for: 12 bytes for a status.
  auto st = q.block(3, 12);
  EXPECT_EQ(st[0], '3');
  EXPECT_EQ(st[1], 'Q');
  SimModule h(30);
  h.send("CH02LR");
  auto lr = h.block(3, 10);
  // The LR reply repeats the command text and is followed by a big-endian float.
  EXPECT_EQ(std::string(lr.begin(), lr.begin() + 6), "CH02LR");
  EXPECT_FLOAT_EQ(from_be(lr.data() + 6), 12.6f);
  h.send("RE;CH01MO600;AR;IN01");
  EXPECT_EQ(h.block(1, 8).size(), 8u);
  SimModule b(2);
  b.send("CA6");
  auto ca = b.block(3, 3);
  EXPECT_EQ(ca[2], '0');
}

TEST(ImpsimModule, ContinuousModeKeepsResultsReady) {
  SimModule m(1, R"({"1":3})");
  m.send("RE;CH01MO100;AR;CO");
  // In continuous mode a second take of block 0 finds a new result, because the module produces
  // another one as the clock moves on.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(be_bits(m.block(0, 80).data()), bits(3.0f));
}

TEST(ImpsimModule, S63RefusesOneCommand) {
  SimModule m(1);
  m.module->faults().s63 = true;
  // The s63 fault refuses exactly one command with code 63; the next command is accepted again.
  EXPECT_EQ(m.send("RE"), 63);
  EXPECT_EQ(m.send("RE"), 0);
}

TEST(ImpsimModule, EventBufferCountsWhatDoesNotFit) {
  SimModule m(4, R"({"1":{"signal":"digital","pattern":"01"}})");
  m.send("RE;CH01MO700;AR;EV1");
  // Each TR with the pattern "01" produces events, and 40 of them are more than block 2 can hold.
  for (int i = 0; i < 40; ++i) {
    m.send("TR");
    m.block(0, 80);
  }
  auto events = m.block(2, 112);
  ASSERT_EQ(events.size(), 112u);
  // 112 bytes are 28 records of 4 bytes, so record 27 is the last one; its top two bits are 3, and
  // bytes 2 and 3 hold a big-endian count above zero.
  EXPECT_EQ(events[27 * 4] >> 6, 3);  // the last record counts the lost events
  EXPECT_GT(events[27 * 4 + 2] << 8 | events[27 * 4 + 3], 0);
  // Taking block 2 empties it.
  EXPECT_FALSE(m.module->has_reply(2));
}

}  // namespace
