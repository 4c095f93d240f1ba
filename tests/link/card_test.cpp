// The link layer with the card: the simulated card library, loaded with
// dlopen from the KSP_BIN folder, talking to impsim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
