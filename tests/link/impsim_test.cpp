// The simulator itself: plant files it refuses with a clear message, and
// garbage from its clients that it survives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "imp/link.h"
#include "impsim/card_protocol.h"
#include "plant.h"
#include "sim_fixture.h"

using namespace linktest;

extern char** environ;

namespace {

TEST(ImpsimPlant, BadPlantsAreRefusedWithTheirReason) {
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {R"([])", "must be a JSON object"},
      {R"({"snets":[{"number":4}]})", "0..3"},
      {R"({"snets":[{"modules":[{"address":51,"type":"35951A"}]}]})", "1..50"},
      {R"({"snets":[{"modules":[{"address":1,"type":"12345X"}]}]})", "unknown type"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951D","channels":{"5":1}}]}]})", "no channel 5"},
      {R"({"snets":[{"modules":[{"address":3,"type":"35952B"},{"address":4,"type":"35951A"}]}]})", "is taken"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"1":{"signal":"wobble"}}}]}]})",
       "unknown signal"},
      {R"({"snets":[{"modules":[{"address":1,"type":"35951A","channels":{"1":{"signal":"error","code":3}}}]}]})",
       "0x81..0xFF"},
      {R"({"snets":[{"card":{"address":"zero"}}]})", "16-bit"},
      {R"({"snets":[{"usb":{"port":"../../etc/x"}}]})", "no '/'"},
  };
  for (const auto& c : cases) {
    try {
      impsim::parse_plant(nlohmann::json::parse(c.json));
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(ImpsimPlant, ExamplePlantHasOneModuleOfEachType) {
  auto plant = impsim::load_plant(std::string(KSP_SOURCE_DIR) + "/examples/plant.json");
  std::set<int> codes;
  for (const auto& s : plant.snets)
    for (const auto& m : s.modules) codes.insert(m.type->code);
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 11, 18, 25, 30, 40}));
}

class ImpsimGarbage : public SimTest {
 protected:
  // The simulator still answers a module status over USB.
  void expect_alive() {
    imp_set_imp_count(1);
    int path = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
    ASSERT_EQ(path, 0) << sink_.all();
    ASSERT_EQ(imp_send_command(1, "ST"), 0);
    int code = 0;
    EXPECT_EQ(imp_read_status(path, 0, &code, 2000), 0);
    EXPECT_EQ(code, 1);
    imp_close_path(path);
  }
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
    std::string junk = random_bytes(4096, 1) + "I_SB01" + "9999\r" + "I_CM01\x1F" + "\r" + "I_ST\r" + "\x1F";
    // An identity request last: its answer shows that all was read.
    junk += "\r\rID?\r";
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    std::string answers;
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
    ASSERT_EQ(send(s, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    close(s);
  }
  // Card socket: datagrams of the wrong size and unknown operations.
  {
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path("card.sock").c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    impsim::CardAnswer r{};
    ASSERT_EQ(send(s, "xyz", 3, 0), 3);
    ASSERT_EQ(recv(s, &r, sizeof r, 0), static_cast<ssize_t>(sizeof r));
    EXPECT_LT(r.status, 0);
    impsim::CardRequest q{};
    q.op = 99;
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
  EXPECT_EQ(control("fault 0 7 s63").compare(0, 3, "ERR"), 0);
  expect_alive();
}

TEST_F(ImpsimGarbage, RemovesItsPortAtExit) {
  start_sim(plant_with(R"([{"address":1,"type":"35951A"}])"));
  EXPECT_EQ(access((root_ + "/DEV/COM1").c_str(), F_OK), 0);
  kill(sim_pid_, SIGTERM);
  int status = 0;
  waitpid(sim_pid_, &status, 0);
  sim_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access((root_ + "/DEV/COM1").c_str(), F_OK), 0);
  EXPECT_EQ(ksptest::read_file(path("registry.reg")).find("VCP1"), std::string::npos);
}

}  // namespace
