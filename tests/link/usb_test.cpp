// The link layer over the USB interface: the real transport on a real pty
// served by impsim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "allocation_count.h"
#include "dm/lasterror.h"
#include "dm/registry.h"
#include "imp/link.h"
#include "imp/wire.h"
#include "process.h"
#include "sim_fixture.h"

using namespace linktest;

namespace {

const char* kModules = R"([{"address":1,"type":"35951A","firmware":"21",
  "channels":{"1":{"signal":"constant","value":29.625},"2":{"signal":"error","code":134}}},
  {"address":10,"type":"35951Q"},{"address":18,"type":"35952B"}])";

class UsbLink : public SimTest {
 protected:
  void open_usb(const std::string& plant = plant_with(kModules)) {
    start_sim(plant);
    imp_set_imp_count(50);
    path_ = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
    ASSERT_EQ(path_, 0) << sink_.all();
  }
  // Programs channels of module 1 ("CH%02dMO%03d" pairs) and triggers it.
  void program_and_trigger(const std::vector<std::pair<int, int>>& modes) {
    ASSERT_EQ(imp_send_command(1, "RE"), 0);
    for (auto [ch, mode] : modes) ASSERT_EQ(imp_send_command(1, "CH%02dMO%03d", ch, mode), 0);
    ASSERT_EQ(imp_send_command(1, "AR"), 0);
    ASSERT_EQ(imp_send_command(1, "TR"), 0);
  }
  int path_ = -1;
};

TEST_F(UsbLink, OpeningReadsTheIdentifierAndRegistersNothingItself) {
  open_usb();
  EXPECT_STREQ(imp_interface_id(path_), "SIM00001");
  EXPECT_TRUE(sink_.has_line("Connect 0\n"));
  EXPECT_TRUE(sink_.has_line("Init 0\n"));
  EXPECT_TRUE(sink_.has_line("Card Address c800\n"));
  // The simulator's port is registered as the serial port map describes it.
  EXPECT_EQ(dm_RegGetText("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VCP1", ""), "COM1");
  // The opening sequence as the interface saw it: identity, run, present list.
  auto log = log_lines();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "0 0 ID?");
  EXPECT_EQ(log[1], "0 0 RU");
  EXPECT_EQ(log[2], "0 0 I_IP" + std::string(50, '1'));
}

TEST_F(UsbLink, IdentifierWithoutCommaOrTooLongStaysUnknown) {
  open_usb(plant_with(kModules, "TENCHARSID"));
  EXPECT_STREQ(imp_interface_id(path_), "Unknown");
}

TEST_F(UsbLink, ModuleStatusGivesTheModuleCode) {
  open_usb();
  struct Case {
    int address;
    int code;
  } cases[] = {{1, 1}, {10, 40}, {18, 18}};
  for (const auto& c : cases) {
    ASSERT_EQ(imp_send_command(c.address, "ST"), 0);
    int code = -1;
    ASSERT_EQ(imp_read_status(path_, c.address - 1, &code, 2000), 0) << errno;
    EXPECT_EQ(code, c.code) << "address " << c.address;
  }
  EXPECT_TRUE(sink_.has_line("ST for 1 returned Imp Code 01 Block Code 0 Bit Func 0 0 Retries 0 FR 0 0 Sw No 01 "
                             "Firmware 21\r\n"))
      << sink_.all();
}

TEST_F(UsbLink, ResultsBlockCarriesReadingsAndErrorCodes) {
  open_usb();
  // 29.625 is 0x41ED0000: its 0xED travels as 0x1F 0x0D, an escaped carriage
  // return that must not end the reply line.
  program_and_trigger({{1, 100}, {2, 100}, {3, 999}});
  unsigned char block[80];
  ASSERT_EQ(imp_read_reply(path_, 1, 2000, 0, block, 80), 1) << errno;
  EXPECT_EQ(be_bits(block), 0x41ED0000u);
  EXPECT_FLOAT_EQ(from_be(block), 29.625f);
  EXPECT_EQ(be_bits(block + 4), 0xFF860000u);   // the channel's open circuit
  EXPECT_EQ(be_bits(block + 8), 0xFF870000u);   // unknown mode
  EXPECT_EQ(be_bits(block + 12), 0xFFFF0000u);  // not programmed: not measured
}

TEST_F(UsbLink, BinaryPayloadsReachTheModuleUnchanged) {
  open_usb();
  // Every byte value that needs escaping, 0x0D and 0xED among them.
  std::string payload = "CH01VO" + std::string("\x90\x0D\xED\x1F", 4);
  ASSERT_EQ(imp_send_data(1, payload.data(), static_cast<int>(payload.size())), 0);
  std::string cmd2 = "CH02UC" + be_float(1.5f) + std::string("\x3B\x3B\x3B\x3B", 4) + "1";
  ASSERT_EQ(imp_send_data(1, cmd2.data(), static_cast<int>(cmd2.size())), 0);
  auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "0 1 CH01VO\\x90\\x0D\\xED\\x1F"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "0 1 CH02UC?\\xC0\\x00\\x00;;;;1"), log.end());
}

TEST_F(UsbLink, ReplyFaultsGiveTheirCodes) {
  struct Case {
    const char* fault;
    int timeout;
    int expected_errno;
    int expected_last_error;
  } cases[] = {
      {"badsum", 2000, 3001, 3001},         // checksum mismatch: status 1
      {"stray 3", -1, 3002, 3002},          // the block reply does not start with STX: status 2
      {"s51", -1, 3002, IMP_USB_NOTHING},   // "S51" on the block read: status 2
      {"partial", -1, 3001, IMP_USB_SILENCE},  // half a reply, then 1000 ms of silence
  };
  open_usb();
  for (const auto& c : cases) {
    program_and_trigger({{1, 100}});
    ASSERT_EQ(imp_poll_block(path_, 1, 0), 1) << c.fault;
    ASSERT_EQ(control(std::string("fault 0 1 ") + c.fault), "OK\n");
    unsigned char block[80];
    errno = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(imp_read_reply(path_, 1, c.timeout, 0, block, 80), -1) << c.fault;
    EXPECT_EQ(errno, c.expected_errno) << c.fault;
    EXPECT_EQ(dm::last_error(), c.expected_last_error) << c.fault;
    if (std::string(c.fault) == "partial") {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    }
    ASSERT_EQ(imp_drain_block(path_, 1, 0), 0) << c.fault;
  }
}

TEST_F(UsbLink, ModuleFaultsDelayOrWithholdReplies) {
  open_usb();
  unsigned char block[80];
  // A late reply is still found within the time-out.
  ASSERT_EQ(control("fault 0 1 late 300"), "OK\n");
  program_and_trigger({{1, 100}});
  EXPECT_EQ(imp_poll_block(path_, 1, 0), 0);
  EXPECT_EQ(imp_read_reply(path_, 1, 2000, 0, block, 80), 1);
  ASSERT_EQ(control("fault 0 1 clear"), "OK\n");
  // A withheld reply, or an absent module, times out.
  for (const char* fault : {"noreply 1", "absent"}) {
    ASSERT_EQ(control(std::string("fault 0 1 ") + fault), "OK\n");
    ASSERT_EQ(imp_send_command(1, "TR"), 0);  // the interface takes it either way
    EXPECT_EQ(imp_read_reply(path_, 1, 300, 0, block, 80), -1) << fault;
    EXPECT_TRUE(sink_.has_line("\nTimeout: 300\n"));
  }
}

TEST_F(UsbLink, S51OnTestMeansNoReply) {
  open_usb();
  program_and_trigger({{1, 100}});
  ASSERT_EQ(control("fault 0 1 s51"), "OK\n");
  EXPECT_EQ(imp_poll_block(path_, 1, 0), 0);
  EXPECT_EQ(imp_poll_block(path_, 1, 0), 1);  // the reply was there all along
}

TEST_F(UsbLink, ReadReplyTimeOuts) {
  open_usb();
  unsigned char block[80];
  // Time-out 0 and nothing waiting: 3000.
  errno = 0;
  EXPECT_EQ(imp_read_reply(path_, 1, 0, 0, block, 80), -1);
  EXPECT_EQ(errno, 3000);
  // 1000 ms: polls until the time is up, then reports the time-out.
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(imp_read_reply(path_, 1, 1000, 0, block, 80), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(errno, ETIMEDOUT);  // not what the transport's last call left
  EXPECT_TRUE(sink_.has_line("\nTimeout: 1000\n"));
  // Negative: no test, the block is read at once.
  program_and_trigger({{1, 100}});
  ASSERT_EQ(imp_poll_block(path_, 1, 0), 1);
  EXPECT_EQ(imp_read_reply(path_, 1, -1, 0, block, 80), 1);
  EXPECT_FLOAT_EQ(from_be(block), 29.625f);
  // ... and with nothing there the interface's S51 gives status 2.
  errno = 0;
  EXPECT_EQ(imp_read_reply(path_, 1, -1, 0, block, 80), -1);
  EXPECT_EQ(errno, 3002);
}

TEST_F(UsbLink, StopFlagEndsTheWait) {
  open_usb();
  std::atomic<int> running{0};
  imp_set_running_flag(&running);
  unsigned char block[80];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(imp_read_reply(path_, 1, 5000, 0, block, 80), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  imp_set_running_flag(nullptr);
}

// The exchanges of a pass (drain test, trigger, result test, block read)
// allocate nothing once the port is open and has carried a command.
TEST_F(UsbLink, PassExchangesAllocateNothing) {
  open_usb();
  program_and_trigger({{1, 100}, {2, 100}});
  imp_set_link_sink(nullptr);  // the recording sink keeps its lines in strings
  unsigned char block[80];
  ASSERT_EQ(imp_read_reply(path_, 1, 2000, 0, block, 80), 1);
  const std::string payload = "CH01VO" + std::string("\x90\x0D\xED\x1F", 4);
  const long before = ksptest::g_allocations;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_EQ(imp_drain_block(path_, 1, 0), 0);
    ASSERT_EQ(imp_send_command(1, "TR"), 0);
    ASSERT_EQ(imp_read_reply(path_, 1, 2000, 0, block, 80), 1);
    ASSERT_EQ(imp_send_data(1, payload.data(), static_cast<int>(payload.size())), 0);
  }
  EXPECT_EQ(ksptest::g_allocations - before, 0);
  EXPECT_FLOAT_EQ(from_be(block), 29.625f);
}

TEST_F(UsbLink, S63RefusalKeepsItsReasonAsLastError) {
  open_usb();
  ASSERT_EQ(control("fault 0 1 s63"), "OK\n");
  errno = 0;
  EXPECT_EQ(imp_send_command(1, "TR"), -1);
  EXPECT_EQ(errno, IMP_ERR_NOT_SENT);
  EXPECT_EQ(dm::last_error(), IMP_USB_REPROGRAM);
  EXPECT_EQ(imp_send_command(1, "TR"), 0);  // only the next command was refused
  EXPECT_EQ(sink_.totals[ImpCounter::DebugTxCRCErrorCount], 1u);
  EXPECT_EQ(sink_.totals[ImpCounter::DebugTxGoodPacketCount], 1u);
}

TEST_F(UsbLink, TransactCountsTrafficAndCalibrationReplies) {
  open_usb();
  unsigned char reply[3];
  ASSERT_EQ(imp_transact(path_, 1, "CA2", 3, reply, 3), 1) << errno;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 3), "CA0");
  ASSERT_EQ(imp_transact(path_, 1, "CA9", 3, reply, 3), 1) << errno;
  EXPECT_EQ(reply[2], 'D');  // a range the module does not have
  EXPECT_TRUE(sink_.has_line("01 CA2\n"));
  EXPECT_EQ(sink_.totals[ImpCounter::DebugTxCount], 6u);
  EXPECT_EQ(sink_.totals[ImpCounter::DebugTxGoodPacketCount], 2u);
  EXPECT_EQ(sink_.totals[ImpCounter::DebugRxGoodPacketCount], 2u);
  EXPECT_EQ(sink_.totals[ImpCounter::DebugRxCount], 6u);
  EXPECT_EQ((sink_.per_address[{ImpCounter::RowRP, 1}]), 2u);
}

TEST_F(UsbLink, SendToPresentDrainsAndAddressesEachModule) {
  open_usb();
  program_and_trigger({{1, 100}});  // leaves a result waiting in block 0 of address 1
  uint8_t present[50] = {};
  present[0] = present[9] = 1;
  ASSERT_EQ(imp_send_to_present(present, "DI", 0), 0);
  EXPECT_EQ(imp_poll_block(path_, 1, 0), 0);  // drained first
  auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "0 1 DI"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "0 10 DI"), log.end());
  uint8_t none[50] = {};
  EXPECT_EQ(imp_send_to_present(none, "TR", 0), 0);
  EXPECT_TRUE(sink_.has_line("00 DI\r\n"));
}

TEST_F(UsbLink, ClosingPowersOffAndFreesThePort) {
  open_usb();
  // While open the port runs 230400 baud, 8 data bits, even parity, one
  // stop bit, no flow control; closing puts back what was there before.
  auto settings = [&] {
    termios t{};
    int fd = open((root_ + "/DEV/COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    tcgetattr(fd, &t);
    close(fd);
    return t;
  };
  termios open_settings = settings();
  EXPECT_EQ(cfgetospeed(&open_settings), static_cast<speed_t>(B230400));
  // (A pty forces 8 data bits without parity, so parity cannot be seen here.)
  EXPECT_EQ(open_settings.c_cflag & (CSIZE | PARODD | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(open_settings.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(open_settings.c_lflag & (ICANON | ECHO), 0u);
  imp_close_path(path_);
  termios closed_settings = settings();
  EXPECT_NE(cfgetospeed(&closed_settings), static_cast<speed_t>(B230400));  // the simulator's own settings
  EXPECT_EQ(imp_interface_id(path_), nullptr);
  auto log = log_lines();
  ASSERT_FALSE(log.empty()) << "the simulator logged no command";
  EXPECT_EQ(log.back(), "0 0 I_PO");
  // The port can be opened again.
  path_ = imp_open_path(IMP_INTERFACE_USB, "com1", "", 0);
  EXPECT_EQ(path_, 0) << sink_.all();
}

TEST_F(UsbLink, PortLeftSetUpByAKilledUserOpensAgain) {
  start_sim(plant_with(kModules));
  imp_set_imp_count(50);
  // A scanner killed with SIGKILL leaves the port as it set it up.
  int fd = open((root_ + "/DEV/COM1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  t.c_iflag = INPCK;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | PARENB | CREAD | CLOCAL;  // the pty keeps no parity
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B230400);
  cfsetospeed(&t, B230400);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  close(fd);
  for (int again = 0; again < 2; ++again) {
    path_ = imp_open_path(IMP_INTERFACE_USB, "COM1", "", 0);
    ASSERT_EQ(path_, 0) << sink_.all();
    EXPECT_STREQ(imp_interface_id(path_), "SIM00001");
    imp_close_path(path_);
  }
}

// Holders of the port as a scanner of the service's account is (not root,
// whom the kernel lets through an exclusive port): a holder killed with
// SIGKILL leaves the port free for the next one; while a process holds the
// port, as a scanner or as another program that locks it, an opener gets
// EBUSY (CAN'T INITIALISE DEVICE -0016).
TEST_F(UsbLink, PortOfAKilledHolderOpensAgainAndAHeldPortIsBusy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the holders as another account";
  const ksptest::Account scanner{61000, 61000};
  start_sim(plant_with(kModules));
  const std::string port = root_ + "/DEV/COM1";
  char target[256] = {};
  ASSERT_GT(readlink(port.c_str(), target, sizeof target - 1), 0);
  ASSERT_EQ(chown(target, scanner.uid, scanner.gid), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
    ASSERT_EQ(lchown(entry.path().c_str(), scanner.uid, scanner.gid), 0) << entry.path();
  ASSERT_EQ(chown(dir_.c_str(), scanner.uid, scanner.gid), 0);

  int n = 0;
  // Starts a holder; what it printed once it printed a line.
  auto hold = [&](pid_t* pid) {
    const std::string out = path("holder" + std::to_string(++n) + ".out");
    *pid = ksptest::spawn_as(scanner, bin_dir() + "/usb_holder", {"COM1"}, out);
    EXPECT_GT(*pid, 0);
    EXPECT_TRUE(ksptest::eventually([&] { return ksptest::read_file(out).find('\n') != std::string::npos; }, 20000))
        << ksptest::read_file(out);
    return ksptest::read_file(out);
  };
  pid_t first = -1, second = -1;
  ASSERT_EQ(hold(&first), "open SIM00001\n");
  EXPECT_EQ(hold(&second), "failed 16\n");  // the first holds it
  EXPECT_EQ(ksptest::wait_exit(second, 10000) >> 8, 1);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ksptest::wait_exit(first, 10000);
  pid_t next = -1;
  ASSERT_EQ(hold(&next), "open SIM00001\n");  // the line recovered
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(ksptest::wait_exit(next, 10000), 0);

  // Another program holds the port by an flock of its own.
  const int other = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(hold(&second), "failed 16\n");
  close(other);
  ASSERT_EQ(hold(&next), "open SIM00001\n");
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(ksptest::wait_exit(next, 10000), 0);
}

}  // namespace

TEST(UsbTransport, EleventhPortNameGetsNoSlot) {
  const ImpTransport& t = imp_usb_transport;
  for (int i = 0; i < 10; ++i) {
    int16_t path = -2;
    std::string name = "COM" + std::to_string(i + 1);
    t.Imp_Connect(name.c_str(), &path);
    EXPECT_EQ(path, i);
  }
  int16_t path = -2;
  t.Imp_Connect("com3", &path);  // a name in a slot, in any case, is that slot
  EXPECT_EQ(path, 2);
  t.Imp_Connect("COM11", &path);
  EXPECT_EQ(path, -1);
  // Init on a named port that does not exist fails with minus the error.
  int16_t status = 0, p = 4;
  t.Imp_Init(nullptr, &status, &p);
  EXPECT_EQ(status, -ENOENT);
}

TEST(UsbWire, EscapesSignedBytesAtMost31) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x90", "\x1F\xB0"}, {"\x0D", "\x1F\x2D"}, {"A", "A"}, {"\xED", "\x1F\x0D"}, {std::string(1, '\0'), "\x1F\x20"},
      {"\x1F", "\x1F\x3F"}, {"\x7F", "\x7F"},      {" ", " "},
  };
  for (const auto& c : cases) {
    std::string out;
    impwire::escape_append(out, c.in.data(), c.in.size());
    EXPECT_EQ(out, c.out);
  }
}

TEST(UsbWire, EscapedCarriageReturnsDoNotEndLines) {
  const std::string reply = "\x02\x1F\x0D" "AB\r";
  EXPECT_EQ(impwire::count_lines(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), 1);
  EXPECT_EQ(impwire::first_line_length(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), reply.size());
}

TEST(UsbWire, ReplyVerdicts) {
  using impwire::Verdict;
  struct Case {
    std::string reply;
    int lines;
    Verdict verdict;
    int code;
  } cases[] = {
      {"S51\r", 1, Verdict::Refused, 51},
      {"S63\r", 2, Verdict::Refused, 63},  // a refusal ends a reply of any length
      {"S49\r", 1, Verdict::Complete, 0},  // not a refusal number
      {"S100\r", 1, Verdict::Complete, 0},
      {"H1\rX\r", 1, Verdict::TooManyLines, 0},
      {"3595 4U,ID\r", 2, Verdict::More, 0},
      {"3595 4U,ID\rV1\r", 2, Verdict::Complete, 0},
      {"\x02\x1F\x0D", 1, Verdict::More, 0},  // an escaped carriage return ends nothing
  };
  for (const auto& c : cases) {
    int code = 0;
    EXPECT_EQ(impwire::judge_reply(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size(), c.lines, &code),
              c.verdict)
        << c.reply;
    EXPECT_EQ(code, c.code) << c.reply;
  }
}

TEST(UsbWire, BlockDecoding) {
  const uint8_t data[] = {0xED, 0x90, 'A', 0x00};
  std::string good = impwire::encode_block(data, sizeof data);
  uint8_t out[4];
  auto decode = [&](const std::string& r, size_t len) {
    return impwire::decode_block(reinterpret_cast<const uint8_t*>(r.data()), r.size(), out, len);
  };
  EXPECT_EQ(decode(good, 4), 0);
  EXPECT_EQ(std::memcmp(out, data, 4), 0);
  std::string bad = good;
  bad[bad.size() - 2] ^= 1;
  EXPECT_EQ(decode(bad, 4), 1);                       // checksum mismatch
  EXPECT_EQ(decode(good.substr(1), 4), 2);            // no STX
  EXPECT_EQ(decode(good.substr(0, good.size() - 1), 4), 1);  // no closing carriage return
  EXPECT_EQ(decode(good, 5), 1);                      // shorter than asked for
  // Nothing asked for: a whole reply is accepted without a buffer.
  EXPECT_EQ(impwire::decode_block(reinterpret_cast<const uint8_t*>(good.data()), good.size(), nullptr, 0), 0);
}

// The largest reply a module sends: 32 readings of 4 bytes. Every byte
// that is escaped takes two characters, so 128 escaped bytes fill the 256
// data characters a reply may carry; the checksum and the carriage return
// come on top.
TEST(UsbWire, FullBlocksDecodeWhateverTheirEscapes) {
  struct Case {
    const char* name;
    size_t bytes;
    int plain;                // bytes that travel unescaped (the first ones)
    bool escape_checksum;     // the first checksum character sent escaped
    int result;
  } cases[] = {
      {"every byte escaped", 128, 0, false, 0},
      {"two plain bytes", 128, 2, false, 0},
      {"three plain bytes", 128, 3, false, 0},
      {"escaped first checksum character", 128, 0, true, 0},
      {"one plain byte, escaped checksum", 128, 1, true, 0},
      {"data over 256 characters", 129, 0, false, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.bytes, 0x00);  // a zero reading: every byte escaped
    for (int i = 0; i < c.plain; ++i) data[static_cast<size_t>(i)] = 'A';
    data.back() = 0x90;
    std::string line = impwire::encode_block(data.data(), data.size());
    if (c.escape_checksum) {
      const size_t at = line.size() - 3;
      const char sent = line[at];
      line.replace(at, 1, std::string{static_cast<char>(impwire::kEscape), static_cast<char>(sent + 0x20)});
    }
    std::vector<uint8_t> out(c.bytes);
    EXPECT_EQ(impwire::decode_block(reinterpret_cast<const uint8_t*>(line.data()), line.size(), out.data(), out.size()),
              c.result)
        << c.name;
    if (c.result == 0) {
      EXPECT_EQ(out, data) << c.name;
    }
  }
}

// The reply judged as it arrives gives the verdict of the whole bytes
// however they are cut: one byte at a time, or in two chunks cut at every
// place, escapes and refusal digits split across chunks included, and with
// a stale partial reply in front of the reply.
TEST(UsbWire, ChunkedRepliesGetTheVerdictOfTheWhole) {
  using impwire::Verdict;
  struct Case {
    std::string reply;
    int lines;
    Verdict verdict;
    int code;
    bool ends_at_line;
  } cases[] = {
      {"H1\r", 1, Verdict::Complete, 0, true},
      {"S63\r", 1, Verdict::Refused, 63, true},
      {"S63\r", 2, Verdict::Refused, 63, true},
      {"S6\r", 1, Verdict::Complete, 0, true},
      {"S630\r", 1, Verdict::Complete, 0, true},
      {"\x02\x1F\x0D\x41\x40\x40\r", 1, Verdict::Complete, 0, true},  // an escaped carriage return inside
      {"\x02\x1F\x0D", 1, Verdict::More, 0, false},
      {"\x02\x1F\x1F\r", 1, Verdict::Complete, 0, true},  // an escaped escape byte escapes nothing
      {"\x02" "AB\x1F", 1, Verdict::More, 0, false},      // ends in an escape
      {"3595 4U USB Interface,ID\rV1.00\r", 2, Verdict::Complete, 0, true},
      {"3595 4U USB Interface,ID\rV1.", 2, Verdict::More, 0, false},
      {"H1\rX\r", 1, Verdict::TooManyLines, 0, true},
      {"H1\rXY", 1, Verdict::Complete, 0, false},  // bytes behind the last line end
      // A stale partial reply, cut off after an escape, before a reply: the
      // escape takes the reply's first byte.
      {std::string("\x02" "A\x1F") + "H1\r", 1, Verdict::Complete, 0, true},
      // ... one with an escaped carriage return: still one line.
      {std::string("\x02\x1F\x0D" "B") + "S51\r", 1, Verdict::Complete, 0, true},
      // ... a refusal's first digits: the refusal is judged at the start.
      {std::string("S5") + "H0\r", 1, Verdict::Complete, 0, true},
      {std::string("S5") + "1\r", 1, Verdict::Refused, 51, true},
  };
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  for (const auto& c : cases) {
    int whole_code = 0;
    ASSERT_EQ(impwire::judge_reply(bytes(c.reply), c.reply.size(), c.lines, &whole_code), c.verdict) << c.reply;
    EXPECT_EQ(whole_code, c.code) << c.reply;
    // One byte at a time, judged after each (as the port's reads go).
    impwire::ReplyScan scan;
    Verdict seen = Verdict::More;
    int code = 0;
    for (size_t i = 0; i < c.reply.size(); ++i) {
      scan.take(bytes(c.reply) + i, 1);
      int at_code = 0;
      const Verdict at = scan.verdict(c.lines, &at_code);
      int prefix_code = 0;
      EXPECT_EQ(at, impwire::judge_reply(bytes(c.reply), i + 1, c.lines, &prefix_code))
          << c.reply << " after byte " << i;
      EXPECT_EQ(at_code, prefix_code) << c.reply << " after byte " << i;
      seen = at;
      code = at_code;
    }
    EXPECT_EQ(seen, c.verdict) << c.reply;
    EXPECT_EQ(code, c.code) << c.reply;
    EXPECT_EQ(scan.ends_at_line(), c.ends_at_line) << c.reply;
    EXPECT_EQ(scan.size(), c.reply.size());
    // Two chunks, cut at every place.
    for (size_t cut = 0; cut <= c.reply.size(); ++cut) {
      impwire::ReplyScan two;
      two.take(bytes(c.reply), cut);
      two.take(bytes(c.reply) + cut, c.reply.size() - cut);
      int two_code = 0;
      EXPECT_EQ(two.verdict(c.lines, &two_code), c.verdict) << c.reply << " cut at " << cut;
      EXPECT_EQ(two_code, c.code) << c.reply << " cut at " << cut;
      EXPECT_EQ(two.ends_at_line(), c.ends_at_line) << c.reply << " cut at " << cut;
      EXPECT_EQ(two.items(), scan.items()) << c.reply << " cut at " << cut;
    }
  }
}

// The items a reply's characters stand for (an escape and its byte are
// one), which bound the characters still to come: the same however the
// reply is cut, an escape byte escaped by another counted once.
TEST(UsbWire, RepliesCountTheirItems) {
  struct Case {
    std::string reply;
    size_t items;
  } cases[] = {
      {"H1\r", 3},
      {"\x02\x1F\x0D\x41\x40\x40\r", 6},
      {"\x02\x1F\x1F\r", 3},
      {"\x02" "AB\x1F", 3},  // the escape's byte has not come yet
      {"\x02\x1F\x1F\x1F\x20\r", 4},
      {impwire::encode_block(reinterpret_cast<const uint8_t*>("\x00\x90\xED\x41"), 4), 8},
  };
  for (const auto& c : cases) {
    impwire::ReplyScan scan;
    scan.take(reinterpret_cast<const uint8_t*>(c.reply.data()), c.reply.size());
    EXPECT_EQ(scan.items(), c.items) << c.reply;
    impwire::ReplyScan bytewise;
    for (char ch : c.reply) bytewise.take(reinterpret_cast<const uint8_t*>(&ch), 1);
    EXPECT_EQ(bytewise.items(), c.items) << c.reply;
  }
}

// A test reply says a reply waits when the number after its 'H' is not
// zero, the number read as strtol reads it: the table's answers are
// strtol's, and the parser gives each.
TEST(UsbWire, TestRepliesReadTheirNumberAsStrtolDoes) {
  const std::string cases[] = {
      "H1\r", "H0\r", "H\r", "H", "", "X1\r", "h1\r", "H01\r", "H00\r", "H10\r", "H 1\r", "H\t1\r",
      "H\r1", "H\v\f1\r", "H-1\r", "H+1\r", "H+0\r", "H-0\r", "H+-1\r", "H- 1\r", "H1x\r", "Hx1\r",
      "H99999999999999999999999\r", "H-99999999999999999999999\r", "H000000000000000000000000\r",
      std::string("H\0" "1\r", 4), std::string("H0\0" "1\r", 5), "H 0 1\r", "H:\r", "H/\r", "H1", "H9",
  };
  for (const std::string& c : cases) {
    // What strtol makes of the text after the 'H' (the transport's replies
    // end in a NUL behind their bytes).
    const bool oracle = c.size() > 1 && c[0] == 'H' && std::strtol(c.c_str() + 1, nullptr, 10) != 0;
    EXPECT_EQ(impwire::test_reply_waits(c.data(), c.size()), oracle) << c;
  }
  // Only the reply's own bytes are read: a digit beyond them says nothing.
  EXPECT_FALSE(impwire::test_reply_waits("H 1\r", 2));
  EXPECT_TRUE(impwire::test_reply_waits("H 1\r", 3));
}
