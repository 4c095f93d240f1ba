// The USB transport against an interface that sends its replies a byte at
// a time: a pty whose far end a thread of the test serves, writing each
// reply byte on its own a millisecond apart, as a slow line delivers them.
// Each read of the transport then takes one byte, and the reply is judged
// across the reads. Served at the line's rate instead, eight bytes at a
// time as they cross it, the replies show what an exchange costs the
// transport in system calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm/lasterror.h"
#include "imp/link.h"
#include "imp/transport.h"
#include "imp/wire.h"
#include "test_env.h"

namespace {

// The interface's end of the pty. `answer` gives the bytes sent back for a
// request line (without its carriage return).
class SlowInterface {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  // Makes the pty and links its port side as `link`.
  bool open(const std::string& link) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    // Held open by the test: the master stays usable, and the test can see
    // what waits in the port's input queue.
    port_ = name ? ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (port_ < 0) return false;
    termios t{};
    tcgetattr(port_, &t);
    cfmakeraw(&t);
    tcsetattr(port_, TCSANOW, &t);
    return pipe2(stop_, O_CLOEXEC) == 0 && symlink(name, link.c_str()) == 0;
  }

  void serve(Answer answer) {
    answer_ = std::move(answer);
    thread_ = std::thread([this] { run(); });
  }
  // Each reply in pieces of `piece` bytes, `gap_ms` apart (a piece of 0:
  // the whole reply in one write).
  void serve_in_pieces(Answer answer, size_t piece, int gap_ms) {
    piece_ = piece;
    gap_ms_ = gap_ms;
    serve(std::move(answer));
  }
  // Replies at 230400 baud (11 bits a character): each run of eight bytes
  // is handed over when its last byte has crossed the line, counted from
  // when the request has crossed it.
  void serve_at_line_rate(Answer answer) {
    line_rate_ = true;
    serve(std::move(answer));
  }

  ~SlowInterface() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {master_, port_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }

  // Bytes sent unasked, at once; returns when they wait at the port.
  bool send_unasked(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    pollfd p{port_, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    std::string in;
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      in.append(buf, static_cast<size_t>(n));
      while (size_t len = impwire::first_line_length(reinterpret_cast<const uint8_t*>(in.data()), in.size())) {
        std::string request = in.substr(0, len - 1);
        in.erase(0, len);
        // Framing bytes before the text ("\x03ID?") carry nothing.
        while (!request.empty() && static_cast<uint8_t>(request[0]) < 0x20) request.erase(0, 1);
        if (request.empty()) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        const std::string reply = answer_(request);
        if (line_rate_) {
          if (!send_at_line_rate(reply, static_cast<int64_t>(len))) return;
          continue;
        }
        const size_t piece = piece_ ? piece_ : std::max<size_t>(reply.size(), 1);
        for (size_t done = 0; done < reply.size(); done += piece) {
          const size_t n = std::min(piece, reply.size() - done);
          if (write(master_, reply.data() + done, n) != static_cast<ssize_t>(n)) return;
          // The line's pace: one piece per read on the other end.
          if (done + n < reply.size()) poll(nullptr, 0, gap_ms_);
        }
      }
    }
  }

  // Deadlines from the request's arrival: a late wake-up hands over every
  // chunk that is due at once, as the line would have.
  bool send_at_line_rate(const std::string& reply, int64_t request_chars) {
    constexpr int64_t kCharNs = 11LL * 1000000000LL / 230400;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t start = now.tv_sec * 1000000000LL + now.tv_nsec + request_chars * kCharNs;
    for (size_t done = 0; done < reply.size();) {
      const size_t n = std::min<size_t>(8, reply.size() - done);
      const int64_t due = start + static_cast<int64_t>(done + n) * kCharNs;
      const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      if (write(master_, reply.data() + done, n) != static_cast<ssize_t>(n)) return false;
      done += n;
    }
    return true;
  }

  int master_ = -1, port_ = -1, stop_[2] = {-1, -1};
  bool line_rate_ = false;
  size_t piece_ = 1;
  int gap_ms_ = 1;
  Answer answer_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

class UsbByteByByte : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(root_ + "/DEV");
    ASSERT_TRUE(iface_.open(root_ + "/DEV/COM7")) << strerror(errno);
  }
  void TearDown() override {
    if (path_ >= 0) t_.Imp_Disconnect(&path_);
    Sandbox::TearDown();
  }
  // Opens the port: the identity query's two-line reply comes a byte at a
  // time too.
  void open_port() {
    t_.Imp_Connect("COM7", &path_);
    ASSERT_GE(path_, 0);
    int16_t status = -1;
    t_.Imp_Init(nullptr, &status, &path_);
    ASSERT_EQ(status, 0) << dm::last_error();
    ASSERT_STREQ(imp_usb_interface_id(path_), "PTY00007");
  }
  int16_t test_block(int address) {
    int16_t a = static_cast<int16_t>(address), block = 0, result = -2;
    t_.Imp_Test(&a, &block, &result, &path_);
    return result;
  }
  int16_t read_block(int address, uint8_t* buffer, int16_t length) {
    int16_t a = static_cast<int16_t>(address), block = 0, status = -2;
    t_.Imp_String(&a, &block, reinterpret_cast<char*>(buffer), &length, &status, &path_);
    return status;
  }
  // A scan's exchanges (trigger, test, the 80-byte results block) in
  // batches of `rounds`: the system calls of the cheapest batch (on a
  // loaded machine a late reply costs another round).
  uint64_t fewest_system_calls(const uint8_t (&data)[80], int rounds) {
    uint64_t best = UINT64_MAX;
    for (int batch = 0; batch < 5; ++batch) {
      const ImpUsbCallCounts before = imp_usb_call_counts();
      for (int round = 0; round < rounds; ++round) {
        int16_t address = 1, status = -2, length = 2;
        t_.Imp_Tx(&address, "TR", &status, &length, &path_);
        EXPECT_EQ(status, 0) << dm::last_error();
        EXPECT_EQ(test_block(1), 1);
        uint8_t got[80] = {};
        EXPECT_EQ(read_block(1, got, 80), 0);
        EXPECT_EQ(std::memcmp(got, data, sizeof data), 0);
        if (::testing::Test::HasFailure()) return best;
      }
      const ImpUsbCallCounts after = imp_usb_call_counts();
      EXPECT_EQ(after.exchanges - before.exchanges, 3u * static_cast<unsigned>(rounds));
      best = std::min<uint64_t>(best, after.system_calls - before.system_calls);
    }
    return best;
  }

  const ImpTransport& t_ = imp_usb_transport;
  SlowInterface iface_;
  int16_t path_ = -1;
};

// 0xED travels as 0x1F 0x0D: an escape in one read and a carriage return
// in the next, which ends no line.
const uint8_t kData[8] = {0x41, 0xED, 0x00, 0x00, 0x90, 0x0D, 0x1F, 'A'};

std::string identity_or(const std::string& request, const std::string& otherwise) {
  return request == "ID?" ? "3595 4U USB Interface,PTY00007\rV1.00\r" : otherwise;
}

TEST_F(UsbByteByByte, RepliesAreJudgedAcrossReads) {
  int tests = 0;
  iface_.serve([&](const std::string& r) {
    if (r.compare(0, 4, "I_SB") == 0) return impwire::encode_block(kData, sizeof kData);
    if (r.compare(0, 4, "I_CM") == 0) return std::string("S63\r");
    if (r.compare(0, 4, "I_ST") == 0) return std::string(++tests == 1 ? "H1\r" : "H0\r");
    return identity_or(r, "");
  });
  open_port();
  uint8_t block[8] = {};
  ASSERT_EQ(read_block(1, block, 8), 0);
  EXPECT_EQ(std::memcmp(block, kData, 8), 0);
  EXPECT_EQ(test_block(1), 1);
  // A refusal whose digits come in reads of their own is still a refusal.
  int16_t address = 1, status = -2, length = 2;
  t_.Imp_Tx(&address, "TR", &status, &length, &path_);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dm::last_error(), IMP_USB_REPROGRAM);
  EXPECT_EQ(test_block(1), 0);
}

// A stale partial reply in front of the reply (an escaped carriage return
// in it, cut off after an escape): the bytes make one line as they would
// read whole, and nothing of them is left for the next exchange.
TEST_F(UsbByteByByte, StalePartialReplyBeforeTheReplyIsOneLineWithIt) {
  int served = 0;
  iface_.serve([&](const std::string& r) {
    if (r.compare(0, 4, "I_ST") != 0) return identity_or(r, "");
    ++served;
    if (served == 1) return std::string("\x02\x1F\x0D" "B\x1F") + "H1\r";  // the escape takes the 'H'
    if (served == 2) return std::string("\x02\x1F\x0D" "B") + "S51\r";     // not a refusal: one line
    return std::string("H1\r");
  });
  open_port();
  EXPECT_EQ(test_block(1), 0);  // the line does not start with 'H'
  EXPECT_EQ(test_block(1), 0);
  EXPECT_EQ(test_block(1), 1);  // the next exchange reads its own reply
  EXPECT_EQ(iface_.requests(), (std::vector<std::string>{"ID?", "RU", "I_ST010", "I_ST010", "I_ST010"}));
}

// The rest of a reply cut off after an escape, arriving once the transport
// has given up on it, is thrown away before the next request is written.
TEST_F(UsbByteByByte, RestOfACutOffReplyIsThrownAwayBeforeTheNextRequest) {
  int served = 0;
  iface_.serve([&](const std::string& r) {
    if (r.compare(0, 4, "I_SB") == 0) return std::string("\x02\x41\x1F");
    if (r.compare(0, 4, "I_ST") != 0) return identity_or(r, "");
    return std::string(++served == 1 ? "H1\r" : "H0\r");
  });
  open_port();
  uint8_t block[8];
  EXPECT_EQ(read_block(1, block, 8), 1);
  EXPECT_EQ(dm::last_error(), IMP_USB_SILENCE);
  ASSERT_TRUE(iface_.send_unasked("\x0D\x40\x40\r"));
  EXPECT_EQ(test_block(1), 1);
  EXPECT_EQ(test_block(1), 0);
}

// A scan's exchanges at the line's rate: a 20-channel results block (80
// data bytes, most of them escaped: well over 100 characters, 18 chunks),
// the test for a reply and a trigger. The short replies come in one chunk
// and cost a write and a read. The block's first read takes its first
// chunk; the terminal then gathers the characters still due (at least one
// for each byte not yet seen) in a read or a few, each a change of VMIN, a
// poll and a read, and the last chunk or two are read as they come: not a
// wake-up and a read per chunk (which made 11 and more an exchange). A
// reply that comes late costs another round, so on a loaded machine the
// best of a few batches counts.
TEST_F(UsbByteByByte, AnExchangeAtTheLineRateTakesAFewSystemCalls) {
  uint8_t data[80];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i % 4 == 0 ? 0x41 : 0x80 + i);
  const std::string block = impwire::encode_block(data, sizeof data);
  ASSERT_GT(block.size(), 112u);
  iface_.serve_at_line_rate([&](const std::string& r) {
    if (r.compare(0, 4, "I_SB") == 0) return block;
    if (r.compare(0, 4, "I_CM") == 0) return std::string("OK\r");
    if (r.compare(0, 4, "I_ST") == 0) return std::string("H1\r");
    return identity_or(r, "");
  });
  open_port();
  constexpr int kRounds = 6;
  const uint64_t best = fewest_system_calls(data, kRounds);
  ASSERT_FALSE(HasFailure());
  RecordProperty("system_calls_per_batch", std::to_string(best));
  EXPECT_LE(best, 7u * 3 * kRounds) << best << " system calls for " << 3 * kRounds << " exchanges";
}

// Replies that come whole, as the simulator writes them: an exchange is a
// write and a read, the read waiting in the terminal for the reply.
TEST_F(UsbByteByByte, WholeRepliesCostAWriteAndARead) {
  uint8_t data[80];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i % 4 == 0 ? 0x41 : 0x80 + i);
  const std::string block = impwire::encode_block(data, sizeof data);
  iface_.serve_in_pieces(
      [&](const std::string& r) {
        if (r.compare(0, 4, "I_SB") == 0) return block;
        if (r.compare(0, 4, "I_CM") == 0) return std::string("OK\r");
        if (r.compare(0, 4, "I_ST") == 0) return std::string("H1\r");
        return identity_or(r, "");
      },
      0, 0);
  open_port();
  constexpr int kRounds = 6;
  const uint64_t best = fewest_system_calls(data, kRounds);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(best, 2u * 3 * kRounds) << best << " system calls for " << 3 * kRounds << " exchanges";
}

// An interface of its own on another port name, for cases that each need
// their own way of sending.
class UsbPieces : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    std::filesystem::create_directories(root_ + "/DEV");
  }
  void TearDown() override {
    close_port();
    Sandbox::TearDown();
  }
  // Opens COM<n> on a new interface served by `answer` in pieces.
  void open_port(int n, SlowInterface::Answer answer, size_t piece, int gap_ms) {
    close_port();
    iface_ = std::make_unique<SlowInterface>();
    const std::string name = "COM" + std::to_string(n);
    ASSERT_TRUE(iface_->open(root_ + "/DEV/" + name)) << strerror(errno);
    iface_->serve_in_pieces(std::move(answer), piece, gap_ms);
    t_.Imp_Connect(name.c_str(), &path_);
    ASSERT_GE(path_, 0);
    int16_t status = -1;
    t_.Imp_Init(nullptr, &status, &path_);
    ASSERT_EQ(status, 0) << dm::last_error();
  }
  void close_port() {
    if (path_ >= 0) t_.Imp_Disconnect(&path_);
    path_ = -1;
    iface_.reset();
  }
  int16_t read_block(int address, int block, uint8_t* buffer, int16_t length) {
    int16_t a = static_cast<int16_t>(address), b = static_cast<int16_t>(block), status = -2;
    t_.Imp_String(&a, &b, reinterpret_cast<char*>(buffer), &length, &status, &path_);
    return status;
  }

  const ImpTransport& t_ = imp_usb_transport;
  std::unique_ptr<SlowInterface> iface_;
  int16_t path_ = -1;
};

std::vector<uint8_t> escaped_data(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i % 4 == 0 ? 0x41 : 0x80 + i);
  return data;
}

// A reply split into pieces is read whole as long as it is whole within the
// silence limit, whatever the gaps between the pieces: a gap longer than
// the terminal's gap timer between bytes ends a read that gathers the rest,
// not the reply. Short and long blocks (over 255 characters, more than one
// VMIN can gather), escaped or plain.
TEST_F(UsbPieces, RepliesInPiecesAreReadWhole) {
  std::vector<uint8_t> plain(256);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>('A' + i % 26);
  struct Case {
    std::vector<uint8_t> data;
    size_t piece;
    int gap_ms;
  } cases[] = {
      {escaped_data(80), 1, 1},  {escaped_data(80), 8, 20}, {escaped_data(80), 60, 200},
      {escaped_data(80), 0, 0},  {plain, 1, 1},              {plain, 100, 150},
      {escaped_data(128), 1, 1}, {escaped_data(128), 0, 0},  {escaped_data(128), 120, 250},
  };
  int port = 20;
  for (const Case& c : cases) {
    const std::string block = impwire::encode_block(c.data.data(), c.data.size());
    SCOPED_TRACE(testing::Message() << block.size() << " characters in pieces of " << c.piece << ", " << c.gap_ms
                                    << " ms apart");
    ASSERT_NO_FATAL_FAILURE(open_port(
        ++port,
        [&](const std::string& r) { return r.compare(0, 4, "I_SB") == 0 ? block : identity_or(r, ""); }, c.piece,
        c.gap_ms));
    std::vector<uint8_t> got(c.data.size());
    ASSERT_EQ(read_block(3, 2, got.data(), static_cast<int16_t>(got.size())), 0) << dm::last_error();
    EXPECT_EQ(got, c.data);
    EXPECT_EQ(iface_->requests().back(), "I_SB032" + std::to_string(c.data.size()));
  }
}

// A block read refused with the interface's S51, its bytes coming one by
// one: the refusal ends the read at its line end. Were the rest of the
// block gathered, the read would wait for the gap timer (a tenth of a
// second) after the refusal's last byte; the fastest of a few takes far
// less.
TEST_F(UsbPieces, RefusedBlockReadEndsAtItsLineEnd) {
  ASSERT_NO_FATAL_FAILURE(open_port(
      30, [](const std::string& r) { return r.compare(0, 4, "I_SB") == 0 ? std::string("S51\r") : identity_or(r, ""); },
      1, 2));
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    uint8_t got[80];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_block(1, 0, got, 80), 2);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(dm::last_error(), IMP_USB_NOTHING);
  }
  EXPECT_LT(fastest, std::chrono::milliseconds(80));
}

// A reply cut off part way through a gathered rest: the silence limit ends
// the read with the time-out, and the next exchange reads its own reply.
TEST_F(UsbPieces, CutOffReplyTimesOutAtTheSilenceLimit) {
  const std::vector<uint8_t> data = escaped_data(80);
  const std::string block = impwire::encode_block(data.data(), data.size());
  int reads = 0;
  ASSERT_NO_FATAL_FAILURE(open_port(
      31,
      [&](const std::string& r) {
        if (r.compare(0, 4, "I_SB") != 0) return identity_or(r, "");
        return ++reads == 1 ? block.substr(0, 40) : block;
      },
      8, 2));
  std::vector<uint8_t> got(data.size());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_block(1, 0, got.data(), 80), 1);
  EXPECT_EQ(dm::last_error(), IMP_USB_SILENCE);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  ASSERT_EQ(read_block(1, 0, got.data(), 80), 0) << dm::last_error();
  EXPECT_EQ(got, data);
}

}  // namespace
