// The link layer over the Ethernet interface: the real transport on real TCP
// (this process's own loopback address, port 1234) against impsim.
#include <gtest/gtest.h>

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "dm/lasterror.h"
#include "imp/link.h"
#include "imp/wire.h"
#include "sim_fixture.h"

using namespace linktest;

namespace {

const char* kPlant = R"({"snets":[{"number":2,"modules":[
  {"address":1,"type":"35951A","channels":{"1":{"signal":"constant","value":2.5}}},
  {"address":2,"type":"35951Q"},{"address":3,"type":"35951C"}]}]})";

class EthernetLink : public SimTest {
 protected:
  void open_ethernet() {
    start_sim(kPlant);
    imp_set_imp_count(3);
    path_ = imp_open_path(IMP_INTERFACE_ETHERNET, "", own_address().c_str(), 2);
    ASSERT_EQ(path_, 0) << sink_.all();
  }
  // Waits (up to the link layer's own time-out) for a reply and reads it.
  int read(int address, int block, void* buffer, int length, int timeout = 2000) {
    return imp_read_reply(path_, address, timeout, block, buffer, length);
  }
  int path_ = -1;
};

TEST_F(EthernetLink, OpeningPowersTheSnetAndStatusTravelsAlone) {
  open_ethernet();
  EXPECT_TRUE(sink_.has_line("Card Address c800\n"));
  ASSERT_EQ(imp_send_command(2, "ST"), 0);
  int code = 0;
  ASSERT_EQ(imp_read_status(path_, 1, &code, 2000), 0) << errno;
  EXPECT_EQ(code, 40);
  auto f = frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "I_SP21");
  EXPECT_EQ(f[1], "I_IR2");
  EXPECT_EQ(f[2], "I_RC2023;I_IA202;ST");
}

TEST_F(EthernetLink, ProgrammingBatchTravelsAsOneFrame) {
  open_ethernet();
  control("frames clear");
  for (const char* c : {"RE", "UN0", "FR1", "CH01MO100", "AR"}) ASSERT_EQ(imp_send_command(1, "%s", c), 0);
  uint8_t present[50] = {};
  present[0] = 1;
  ASSERT_EQ(imp_send_to_present(present, "TR", IMP_NO_BLOCK), 0);
  auto f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "I_IA201;RE;UN0;FR1;CH01MO100;AR;I_FB;I_RC2010");
  EXPECT_EQ(f[1], "I_IA201;TR");
  unsigned char block[80];
  ASSERT_EQ(read(1, 0, block, 80), 1) << errno;
  EXPECT_FLOAT_EQ(from_be(block), 2.5f);
  EXPECT_EQ(be_bits(block + 4), 0xFFFF0000u);
}

TEST_F(EthernetLink, ContinuousModulesPushTheirResults) {
  open_ethernet();
  for (const char* c : {"RE", "CH01MO100", "AR", "CO"}) ASSERT_EQ(imp_send_command(1, "%s", c), 0);
  unsigned char block[80];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read(1, 0, block, 80), 1) << errno;
    EXPECT_FLOAT_EQ(from_be(block), 2.5f);
  }
}

TEST_F(EthernetLink, BatchSplitsAt255Bytes) {
  open_ethernet();
  control("frames clear");
  ASSERT_EQ(imp_send_command(1, "RE"), 0);
  // 20 channels x ("CH%02dMO%03d" + ";") are 200 bytes; with the limit of
  // 255 the frame must split.
  std::vector<std::string> sent = {"RE"};
  for (int round = 0; round < 2; ++round)
    for (int ch = 1; ch <= 20; ++ch) {
      char cmd[16];
      std::snprintf(cmd, sizeof cmd, "CH%02dMO%03d", ch, 100 + round);
      ASSERT_EQ(imp_send_command(1, "%s", cmd), 0);
      sent.push_back(cmd);
    }
  ASSERT_EQ(imp_send_command(1, "AR"), 0);
  sent.push_back("AR");
  auto f = frames();
  ASSERT_GE(f.size(), 2u);
  std::vector<std::string> received;
  for (const auto& frame : f) {
    EXPECT_LE(frame.size(), 255u);
    EXPECT_EQ(frame.compare(0, 8, "I_IA201;"), 0) << frame;
    for (const auto& c : impwire::split_commands(frame.substr(8)))
      if (c.compare(0, 2, "I_") != 0) received.push_back(c);
  }
  EXPECT_EQ(received, sent);
  EXPECT_NE(f.back().find(";AR;I_FB;I_RC2010"), std::string::npos);
  // The module got every command, in order.
  std::vector<std::string> log;
  for (const auto& l : log_lines())
    if (l.compare(0, 4, "2 1 ") == 0) log.push_back(l.substr(4));
  EXPECT_EQ(log, sent);
}

TEST_F(EthernetLink, BinaryPayloadWithSemicolonsIsSplitByItsLength) {
  open_ethernet();
  ASSERT_EQ(imp_send_command(1, "RE"), 0);
  std::string uc = "CH01UC" + std::string(";;;;", 4) + std::string("\x3B\x00\x3B\x00", 4) + "1";
  ASSERT_EQ(imp_send_data(1, uc.data(), static_cast<int>(uc.size())), 0);
  ASSERT_EQ(imp_send_command(1, "CH01PL0"), 0);
  ASSERT_EQ(imp_send_command(1, "AR"), 0);
  std::vector<std::string> log;
  for (const auto& l : log_lines())
    if (l.compare(0, 4, "2 1 ") == 0) log.push_back(l.substr(4));
  std::vector<std::string> expected = {"RE", "CH01UC;;;;;\\x00;\\x001", "CH01PL0", "AR"};
  EXPECT_EQ(log, expected);
}

TEST_F(EthernetLink, SendToPresentInTwoPhases) {
  open_ethernet();
  control("frames clear");
  uint8_t present[50] = {};
  present[0] = present[2] = 1;
  ASSERT_EQ(imp_send_to_present(present, "ST", 3), 0);
  ASSERT_EQ(imp_send_to_present(present, "DI", IMP_NO_BLOCK), 0);
  auto f = frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "I_RC2013;I_RC2033");
  EXPECT_EQ(f[1], "I_IA201;ST;I_IA203;ST");
  EXPECT_EQ(f[2], "I_IA201;DI;I_IA203;DI");
  int code = 0;
  ASSERT_EQ(imp_read_status(path_, 2, &code, 2000), 0);
  EXPECT_EQ(code, 3);
}

TEST_F(EthernetLink, SendToPresentSplitsEachPhaseBelow256) {
  open_ethernet();
  control("frames clear");
  uint8_t present[50];
  std::memset(present, 1, sizeof present);
  ASSERT_EQ(imp_send_to_present(present, "ST", 3), 0);
  // The simulator may still be taking in the last frames: await all of them.
  std::vector<std::string> f, rc, ia;
  ksptest::eventually([&] {
    f = frames();
    rc.clear();
    ia.clear();
    for (const auto& frame : f)
      for (const auto& c : impwire::split_commands(frame)) (c.compare(0, 4, "I_RC") == 0 ? rc : ia).push_back(c);
    return rc.size() >= 50u && ia.size() >= 100u;
  });
  for (const auto& frame : f) EXPECT_LT(frame.size(), 256u);
  ASSERT_EQ(rc.size(), 50u);
  EXPECT_EQ(rc.front(), "I_RC2013");
  EXPECT_EQ(rc.back(), "I_RC2503");
  EXPECT_EQ(ia.size(), 100u);  // "I_IA2aa" and "ST" per address
  // All "I_RC" frames come before the first "I_IA" frame.
  size_t first_ia = 0;
  while (first_ia < f.size() && f[first_ia].compare(0, 4, "I_RC") == 0) ++first_ia;
  for (size_t i = first_ia; i < f.size(); ++i) EXPECT_EQ(f[i].compare(0, 4, "I_IA"), 0);
  EXPECT_GE(first_ia, 2u);
  EXPECT_EQ(sink_.totals[ImpCounter::DebugTxGoodPacketCount], f.size());
}

TEST_F(EthernetLink, Block7ResetsTheStatusBlock) {
  open_ethernet();
  ASSERT_EQ(control("reset 2 1"), "OK\n");
  unsigned char block[12];
  std::memset(block, 0x55, sizeof block);
  ASSERT_EQ(read(1, 3, block, 12), 1) << errno;
  for (unsigned char b : block) EXPECT_EQ(b, 0);
}

TEST_F(EthernetLink, TimeOutsAndEmptyBlocks) {
  open_ethernet();
  unsigned char block[80];
  errno = 0;
  EXPECT_EQ(imp_read_reply(path_, 1, 0, 0, block, 80), -1);
  EXPECT_EQ(errno, 3000);
  errno = 0;
  EXPECT_EQ(imp_read_reply(path_, 1, -1, 0, block, 80), -1);
  EXPECT_EQ(errno, 3001);  // the block holds less than asked for
  EXPECT_EQ(imp_read_reply(path_, 1, 100, 0, block, 80), -1);
  EXPECT_TRUE(sink_.has_line("\nTimeout: 100\n"));
}

TEST_F(EthernetLink, StopRequestEndsALongReplyWait) {
  open_ethernet();
  std::atomic<int> running{1};
  imp_set_running_flag(&running);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = 0;
  });
  // Nothing was asked for: only the stop request can end this wait.
  unsigned char block[80];
  EXPECT_EQ(imp_read_reply(path_, 1, 600000, 0, block, 80), -1);
  stopper.join();
  imp_set_running_flag(nullptr);
  EXPECT_FALSE(sink_.has_line("\nTimeout: 600000\n"));
  EXPECT_EQ(sink_.totals[ImpCounter::RowRE], 1u);
}

// A reply that takes its time (the module answers 300 ms late) is awaited
// in a few delays that each end when the reply is stored or after 100 ms,
// not in a test and a delay of one 10 ms tick each: the scanner wakes a
// handful of times per read, not thirty.
std::atomic<int> g_delays{0};
ImpDLLDelayFn g_delay = nullptr;
void counted_delay(int16_t ticks) {
  ++g_delays;
  g_delay(ticks);
}

TEST_F(EthernetLink, AReplyWaitWakesForTheReplyNotEveryTick) {
  open_ethernet();
  for (const char* c : {"RE", "CH01MO100", "AR"}) ASSERT_EQ(imp_send_command(1, "%s", c), 0);
  ASSERT_EQ(control("fault 2 1 late 300"), "OK\n");
  ImpTransport* table = imp_transport();
  g_delay = table->Imp_DLLDelay;
  table->Imp_DLLDelay = counted_delay;
  g_delays = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(imp_send_command(1, "TR"), 0);
  unsigned char block[80];
  const int got = read(1, 0, block, 80);
  const auto waited = std::chrono::steady_clock::now() - start;
  table->Imp_DLLDelay = g_delay;
  ASSERT_EQ(got, 1) << errno;
  EXPECT_FLOAT_EQ(from_be(block), 2.5f);
  ASSERT_GE(waited, std::chrono::milliseconds(300));
  // One delay per 100 ms of the wait, and one more that the reply ends
  // (every tick would make 30 and more).
  const auto slices = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 100;
  EXPECT_LE(g_delays.load(), slices + 2) << "waited " << slices * 100 << " ms and more";
}

TEST_F(EthernetLink, LateReplyIsNotTakenForTheNextRequest) {
  open_ethernet();
  for (const char* c : {"RE", "CH01MO100", "AR"}) ASSERT_EQ(imp_send_command(1, "%s", c), 0);
  ASSERT_EQ(control("fault 2 1 late 300"), "OK\n");
  ASSERT_EQ(imp_send_command(1, "TR"), 0);
  unsigned char block[80];
  EXPECT_EQ(read(1, 0, block, 80, 50), -1);
  EXPECT_TRUE(sink_.has_line("\nTimeout: 50\n"));
  // The late reply (2.5) lands in the block after the wait gave up.
  ASSERT_TRUE(ksptest::eventually([&] { return imp_poll_block(path_, 1, 0) == 1; }));
  ASSERT_EQ(control("fault 2 1 clear"), "OK\n");
  ASSERT_EQ(control(R"(signal 2 1 1 {"signal":"constant","value":7.5})"), "OK\n");
  ASSERT_EQ(imp_send_command(1, "TR"), 0);
  ASSERT_EQ(read(1, 0, block, 80), 1) << errno;
  EXPECT_FLOAT_EQ(from_be(block), 7.5f);
  // A reply that arrives in time is taken as before.
  ASSERT_EQ(imp_send_command(1, "TR"), 0);
  ASSERT_EQ(read(1, 0, block, 80), 1) << errno;
  EXPECT_FLOAT_EQ(from_be(block), 7.5f);
}

TEST_F(EthernetLink, DroppedConnectionMakesSendsFail) {
  open_ethernet();
  ASSERT_EQ(control("fault 2 0 drop 1"), "OK\n");
  ASSERT_EQ(imp_send_command(1, "DI"), 0);  // the frame after which the interface hangs up
  // The simulator reads that frame before it answers the next control
  // request, so the connection is closed once this returns.
  control("stats");
  // Our side learns of it from the first send after the close.
  int failures = 0;
  for (int i = 0; i < 200 && failures == 0; ++i)
    if (imp_send_command(1, "DI") != 0) {
      ++failures;
      EXPECT_EQ(errno, IMP_ERR_NOT_SENT);
    }
  EXPECT_EQ(failures, 1);
  EXPECT_GE(sink_.totals[ImpCounter::DebugTxCRCErrorCount], 1u);
}

// One thread: with the caller's descriptors watched the path runs no
// receiver. A signal that arrives while a reply is awaited is taken at
// once, and the wait goes on to its reply; between exchanges the caller's
// idle wait reads the socket and learns there that the peer hung up.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_taken{0};
void take_signal() {
  char b[16];
  if (::read(g_signal_pipe[0], b, sizeof b) > 0) ++g_taken;
}

TEST_F(EthernetLink, OneThreadTakesSignalsDuringAReplyWaitAndSeesTheHangUpWhileIdle) {
  ASSERT_EQ(pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC), 0);
  struct Unwatch {
    ~Unwatch() {
      imp_set_signal_watch(nullptr, 0, nullptr);
      close(g_signal_pipe[0]);
      close(g_signal_pipe[1]);
    }
  } unwatch;
  const pollfd watch{g_signal_pipe[0], POLLIN, 0};
  imp_set_signal_watch(&watch, 1, take_signal);
  g_taken = 0;
  open_ethernet();
  int due = 0;
  const int sock = imp_idle_watch(&due);
  ASSERT_GE(sock, 0);
  EXPECT_EQ(due, -1);

  for (const char* c : {"RE", "CH01MO100", "AR"}) ASSERT_EQ(imp_send_command(1, "%s", c), 0);
  ASSERT_EQ(control("fault 2 1 late 300"), "OK\n");
  ASSERT_EQ(imp_send_command(1, "TR"), 0);
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(g_signal_pipe[1], "s", 1), 1);
  });
  unsigned char block[80];
  const int got = read(1, 0, block, 80);
  signaller.join();
  ASSERT_EQ(got, 1) << errno;
  EXPECT_FLOAT_EQ(from_be(block), 2.5f);
  EXPECT_EQ(g_taken.load(), 1);
  ASSERT_EQ(control("fault 2 1 clear"), "OK\n");

  // The peer hangs up after a frame; the idle wait sees the socket readable
  // and its input notes the close: nothing is watched any more and the
  // next test of a block fails at once.
  ASSERT_EQ(control("fault 2 0 drop 1"), "OK\n");
  ASSERT_EQ(imp_send_command(1, "DI"), 0);
  control("stats");
  int fd = sock;
  for (int i = 0; i < 100 && fd >= 0; ++i) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GE(poll(&p, 1, 5000), 0);
    fd = imp_idle_input(&due);
  }
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(imp_idle_watch(&due), -1);
  EXPECT_EQ(imp_poll_block(path_, 1, 0), -1);
}

TEST_F(EthernetLink, UnreachableInterfaceFailsTheOpening) {
  // Nobody listens on this address: the connection is refused.
  imp_set_imp_count(1);
  errno = 0;
  EXPECT_EQ(imp_open_path(IMP_INTERFACE_ETHERNET, "", own_address().c_str(), 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_TRUE(sink_.has_line("Init -" + std::to_string(ECONNREFUSED) + "\n"));
  EXPECT_TRUE(sink_.has_line("Card Not Found " + std::to_string(ECONNREFUSED) + "\n"));
}

}  // namespace

TEST(EthernetFrames, ReplyBodiesAreCutToTheirBlock) {
  static impwire::ReplyBlocks blocks{};
  std::string f = impwire::reply_frame(0, 5, 2, reinterpret_cast<const uint8_t*>(std::string(256, 'x').data()), 256);
  ASSERT_EQ(f.size(), 4u + impwire::kLongBody);
  const uint8_t* header = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(impwire::body_length(header), impwire::kLongBody);
  // Fill the neighbouring block to see that nothing spills into it.
  blocks.block[4][3].data[0] = 0x77;
  ASSERT_TRUE(impwire::store_body(blocks, header + 4, impwire::kLongBody));
  EXPECT_EQ(blocks.block[4][2].available, impwire::kBlockSize);
  EXPECT_EQ(blocks.block[4][3].data[0], 0x77);
  // Addresses outside 1..50 and blocks other than 0..3 and 7 are dropped.
  struct Case {
    int address, block;
    bool stored;
  } cases[] = {{0, 0, false}, {51, 0, false}, {1, 4, false}, {1, 7, true}, {50, 3, true}};
  for (const auto& c : cases) {
    std::string r = impwire::reply_frame(0, c.address, c.block, reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(impwire::store_body(blocks, reinterpret_cast<const uint8_t*>(r.data()) + 4, r.size() - 4), c.stored);
  }
  EXPECT_EQ(blocks.block[0][3].available, 12);
}
