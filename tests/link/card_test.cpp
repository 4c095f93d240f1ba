// The link layer with the card: the simulated card library, loaded with
// dlopen from the KSP_BIN folder, talking to impsim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "imp/link.h"
#include "process.h"
#include "sim_fixture.h"

using namespace linktest;

namespace {

const char* kModules = R"([{"address":1,"type":"35951A","channels":{"1":{"signal":"ramp","value":1,"rate":0}}},
  {"address":4,"type":"35952A","channels":{"1":{"signal":"digital","pattern":"01"},
                                           "2":{"signal":"digital","pattern":"0"}}},
  {"address":9,"type":"35951H/1J"}])";

class CardLink : public SimTest {
 protected:
  void open_card(const std::string& card_address = "0xD400") {
    start_sim(plant_with(kModules, "SIM00001", card_address));
    imp_set_imp_count(10);
    path_ = imp_open_path(IMP_INTERFACE_CARD, "", "", 0);
  }
  int path_ = -1;
};

TEST_F(CardLink, CardFoundOnlyAtD400) {
  open_card();
  ASSERT_GE(path_, 0) << sink_.all();
  EXPECT_TRUE(sink_.has_line("Card Address\n"));
  EXPECT_FALSE(sink_.has_line("Card Address c800\n"));
  // The card addresses in the order they were tried.
  std::vector<std::string> tried;
  for (const auto& l : log_lines())
    if (l.compare(0, 14, "0 0 card init ") == 0) tried.push_back(l.substr(14));
  std::vector<std::string> expected = {"51712", "40960", "53248"};  // 0xCA00, 0xA000, 0xD000
  for (unsigned a = 0xC800; a <= 0xD400; a += 0x100) expected.push_back(std::to_string(a));
  EXPECT_EQ(tried, expected);
  // The exchange works through the library: no interface wrapping.
  ASSERT_EQ(imp_send_command(0, "ST"), 0);
  int code = 0;
  ASSERT_EQ(imp_read_status(path_, 8, &code, 2000), 0) << errno;
  EXPECT_EQ(code, 30);
  ASSERT_EQ(imp_read_status(path_, 0, &code, 2000), 0) << errno;
  EXPECT_EQ(code, 1);
}

// The library keeps its connection to the simulator: after a restart of
// the simulator its first request reaches the new one, not the old socket.
TEST_F(CardLink, ARestartedSimulatorIsReachedAtOnce) {
  open_card();
  ASSERT_GE(path_, 0) << sink_.all();
  imp_close_path(path_);
  ASSERT_EQ(kill(sim_pid_, SIGTERM), 0);
  ASSERT_EQ(ksptest::wait_exit(sim_pid_, 10000), 0);
  sim_pid_ = -1;
  sim_output_.clear();
  start_sim(plant_with(kModules, "SIM00001", "0xA000"));
  path_ = imp_open_path(IMP_INTERFACE_CARD, "", "", 0);
  ASSERT_GE(path_, 0) << sink_.all();
  std::vector<std::string> tried;
  for (const auto& l : log_lines())
    if (l.compare(0, 14, "0 0 card init ") == 0) tried.push_back(l.substr(14));
  EXPECT_EQ(tried, (std::vector<std::string>{"51712", "40960"}));  // 0xCA00, then 0xA000 answers
}

TEST_F(CardLink, CardAtAFixedAddressIsFoundFirst) {
  open_card("0xA000");
  ASSERT_GE(path_, 0) << sink_.all();
  EXPECT_TRUE(sink_.has_line("Card Address a000\n"));
}

TEST_F(CardLink, NoCardAnywhere) {
  open_card("0xE000");
  EXPECT_EQ(path_, -1);
  EXPECT_TRUE(sink_.has_line("Card Not Found " + std::to_string(ENXIO) + "\n")) << sink_.all();
}

TEST_F(CardLink, ResultsAndEventBuffer) {
  open_card();
  ASSERT_GE(path_, 0);
  for (const char* c : {"RE", "CH01MO700", "CH02MO700", "AR", "EV1"}) ASSERT_EQ(imp_send_command(4, "%s", c), 0);
  // Channel 1 follows "01" trigger by trigger: it changes at every trigger.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(imp_send_command(4, "TR"), 0);
    unsigned char results[80];
    ASSERT_EQ(imp_read_reply(path_, 4, 2000, 0, results, 80), 1) << errno;
    EXPECT_FLOAT_EQ(from_be(results), (i + 1) % 2 ? 1.0f : 0.0f);
  }
  ASSERT_EQ(imp_poll_block(path_, 4, 2), 1);
  unsigned char events[112];
  ASSERT_EQ(imp_read_reply(path_, 4, 2000, 2, events, 112), 1);
  // A bookmark (type 0) first, then channel events of channel index 0 only
  // (another bookmark when the minute turned meanwhile).
  EXPECT_EQ(events[0] >> 6, 0);
  int channel_events = 0;
  for (int r = 1; r < 28 && events[r * 4] != 0; ++r) {
    if (events[r * 4] >> 6 == 0) continue;
    EXPECT_EQ(events[r * 4] >> 6, 2) << r;
    EXPECT_EQ(events[r * 4] & 0x1F, 0) << r;
    ++channel_events;
  }
  EXPECT_EQ(channel_events, 3);
  EXPECT_EQ(imp_poll_block(path_, 4, 2), 0);
}

TEST_F(CardLink, ClosingPowersOffThroughTheLibrary) {
  open_card();
  ASSERT_GE(path_, 0);
  imp_close_path(path_);
  auto log = log_lines();
  ASSERT_FALSE(log.empty()) << "the simulator logged no command";
  EXPECT_EQ(log.back(), "0 0 card power off");
}

// A box with several cards: a simulator per card in one folder of cards,
// each card's S-Net reading a value of its own on channel 1 of module 1, and
// processes that take a card each as scanners do (card_holder).
class SeveralCards : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    setenv("KSP_BIN", SimTest::bin_dir().c_str(), 1);
    setenv("KSP_IMPSIM_CARD", path("cards").c_str(), 1);
    imp_set_link_sink(&sink_);
  }
  void TearDown() override {
    imp_close_path(imp_current_path());
    imp_set_link_sink(nullptr);
    Sandbox::TearDown();
  }
  // A simulator serving the card at `address` (overriding the plant's).
  void start_card(unsigned address, float value) {
    const std::string n = std::to_string(address);
    ksptest::write_file(path("plant" + n + ".json"),
                        R"({"snets":[{"number":0,"card":{"address":"0xD400"},"modules":[{"address":1,"type":"35951A",
                            "channels":{"1":{"signal":"constant","value":)" +
                            std::to_string(value) + "}}}]}]}");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", address);
    std::string output;
    const pid_t pid = start_impsim({SimTest::bin_dir() + "/impsim", "--plant", path("plant" + n + ".json"),
                                    "--card-folder", path("cards"), "--card", hex, "--measure-ms", "0"},
                                   &output);
    ASSERT_GT(pid, 0) << output;
    EXPECT_NE(output.find(std::string("at I/O address ") + hex), std::string::npos) << output;
  }
  // A process that takes a free card: its pid and what its S-Net reads.
  struct Holder {
    pid_t pid;
    std::string said;
  };
  Holder take_card() {
    int out = -1;
    Holder h{ksptest::spawn_piped(SimTest::bin_dir() + "/card_holder", {}, &out), ""};
    EXPECT_GT(h.pid, 0);
    char buf[128];
    ssize_t n;
    while (h.said.find('\n') == std::string::npos && (n = read(out, buf, sizeof buf)) > 0)
      h.said.append(buf, static_cast<size_t>(n));
    close(out);
    return h;
  }
  RecordingSink sink_;
};

// Three cards, three processes: each takes the first card that nobody holds
// in the order of the search and reads that card's own S-Net; a fourth
// finds every card held and no other card anywhere.
TEST_F(SeveralCards, EachProcessTakesAFreeCardAndReadsItsOwnSNet) {
  start_card(0xCA00, 1.5f);
  start_card(0xA000, 2.5f);
  start_card(0xC900, 3.5f);
  EXPECT_EQ(take_card().said, "value 1.5\n");
  EXPECT_EQ(take_card().said, "value 2.5\n");
  EXPECT_EQ(take_card().said, "value 3.5\n");  // after 0xD000 and 0xC800, where nothing answers

  imp_set_imp_count(1);
  errno = 0;
  EXPECT_EQ(imp_open_path(IMP_INTERFACE_CARD, "", "", 0), -1);
  EXPECT_EQ(errno, ENXIO);  // 0xDF00, the last address searched, has no card
  // Every held card refused the Init and the search went on: 0xCA00 both
  // among the fixed addresses and in the scan, 0xA000 and 0xC900 once.
  EXPECT_EQ(std::count(sink_.lines.begin(), sink_.lines.end(), "Init " + std::to_string(-EBUSY) + "\n"), 4)
      << sink_.all();
}

// The hold ends with the process, however it ends: the next opener gets the
// card back, the first in the search again rather than the next one.
TEST_F(SeveralCards, AHolderThatEndsFreesItsCard) {
  start_card(0xCA00, 1.5f);
  start_card(0xA000, 2.5f);
  for (int end_with : {SIGKILL, SIGTERM}) {
    Holder h = take_card();
    ASSERT_EQ(h.said, "value 1.5\n") << strsignal(end_with);
    ASSERT_EQ(kill(h.pid, end_with), 0);
    const int status = ksptest::wait_exit(h.pid, 10000);
    EXPECT_TRUE(end_with == SIGKILL ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(take_card().said, "value 1.5\n");
}

// Whoever may enter the folder of cards may hold or take any card in it.
TEST_F(SeveralCards, AFolderOthersMayEnterIsRefused) {
  ASSERT_EQ(mkdir(path("cards").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("cards").c_str(), 0755), 0);
  ksptest::write_file(path("plant.json"), R"({"snets":[{"number":0,"card":{"address":"0xCA00"},"modules":[]}]})");
  const pid_t pid = ksptest::spawn(SimTest::bin_dir() + "/impsim",
                                   {"--plant", path("plant.json"), "--card-folder", path("cards")}, path("impsim.log"));
  ASSERT_GT(pid, 0);
  const int status = ksptest::wait_exit(pid, 20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(ksptest::read_file(path("impsim.log")).find("is open to others"), std::string::npos)
      << ksptest::read_file(path("impsim.log"));
  EXPECT_FALSE(std::filesystem::exists(path("cards/card_ca00.lock")));
}

class CardLibrary : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    imp_set_link_sink(&sink_);
  }
  void TearDown() override {
    imp_set_link_sink(nullptr);
    Sandbox::TearDown();
  }
  // The dynamic linker keeps a library found by its name for the life of
  // the process, whichever folder it came from: a case that loads a
  // defective or missing library runs in a child process of this program,
  // so that neither an earlier card library decides its result nor its own
  // library stays behind for the cases after it (true: done there, its
  // result checked here).
  bool ran_in_child_process() {
    if (getenv(kChildMark)) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv(kChildMark, "1", 1);
    pid_t pid = ksptest::spawn(self, {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                               path("child.log"));
    unsetenv(kChildMark);
    EXPECT_GT(pid, 0);
    const int status = ksptest::wait_exit(pid, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ksptest::read_file(path("child.log"));
    // The child ran the case: a filter that matched nothing would pass too.
    EXPECT_NE(ksptest::read_file(path("child.log")).find("[  PASSED  ] 1 test"), std::string::npos)
        << ksptest::read_file(path("child.log"));
    return true;
  }
  static constexpr const char* kChildMark = "KSPTEST_CARD_LIBRARY_CHILD";
  RecordingSink sink_;
};

TEST_F(CardLibrary, LibraryWithoutPowerOffIsNotInstalled) {
  if (ran_in_child_process()) return;
  setenv("KSP_BIN", KSP_NOPOWEROFF_DIR, 1);
  ASSERT_TRUE(std::filesystem::exists(std::string(KSP_NOPOWEROFF_DIR) + "/libimpdrvr.so"));
  errno = 0;
  EXPECT_EQ(imp_open_path(IMP_INTERFACE_CARD, "", "", 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_TRUE(sink_.has_line("Imp Driver not Installed " + std::to_string(ENOSYS) + "\n")) << sink_.all();
}

TEST_F(CardLibrary, MissingLibraryIsNotInstalled) {
  if (ran_in_child_process()) return;
  setenv("KSP_BIN", path("").c_str(), 1);
  errno = 0;
  EXPECT_EQ(imp_open_path(IMP_INTERFACE_CARD, "", "", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(sink_.has_line("Imp Driver not Installed " + std::to_string(ENOENT) + "\n"));
}

}  // namespace
