// A server's worth of tables for the alarm publication tests, with the
// processor mailslots bound as real datagram sockets and the alarm messages
// decoded byte by byte from what arrives on "xalarms".
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dm/alarm_message.h"
#include "dm/chanrecord.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "test_env.h"

namespace alarmtest {

// Fake process ids (above 16 bits) whose signal mailslots the tests bind.
constexpr int kOwnerPid = 4000001;
constexpr int kLogger1Pid = 4000002;
constexpr int kLogger2Pid = 4000003;
constexpr int kSubscriberPid = 4000004;

// One bound mailslot; messages are read without waiting, since every
// sender has finished writing before the test looks.
class Receiver {
 public:
  explicit Receiver(std::string name) : name_(std::move(name)), fd_(dm_MailslotCreate(name_.c_str())) {}
  ~Receiver() { close(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) dm_MailslotClose(fd_, name_.c_str());
    fd_ = -1;
  }
  // The next waiting message, empty when none waits.
  std::vector<uint8_t> next() {
    std::vector<uint8_t> buf(2048);
    long n = dm_MailslotRead(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // Drops everything waiting; the count dropped.
  int drain() {
    int n = 0;
    while (!next().empty()) ++n;
    return n;
  }

 private:
  std::string name_;
  int fd_;
};

inline uint32_t little_endian(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | b[at + static_cast<size_t>(k)];
  return v;
}

inline uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// An alarm message decoded from its 296 raw bytes.
struct Message {
  std::string prefix;
  uint32_t channel = 0, delay = 0, flags = 0, value = 0;
  std::string computer, user;
};

// Decodes a datagram, failing the test when its layout is wrong (size,
// reserved bytes not 0, names not terminated or followed by garbage).
inline Message decode(const std::vector<uint8_t>& b) {
  Message m;
  EXPECT_EQ(b.size(), 296u);
  if (b.size() != 296) return m;
  m.prefix = std::string(reinterpret_cast<const char*>(b.data()), 2);
  m.channel = little_endian(b, 2, 2);
  m.delay = little_endian(b, 4, 2);
  EXPECT_EQ(little_endian(b, 6, 2), 0u) << "bytes 6-7";
  m.flags = little_endian(b, 8, 4);
  m.value = little_endian(b, 12, 4);
  auto text = [&](size_t at, size_t size, std::string* out) {
    size_t n = 0;
    while (n < size && b[at + n]) ++n;
    EXPECT_LT(n, size) << "name at " << at << " has no terminator";
    for (size_t k = n; k < size; ++k) EXPECT_EQ(b[at + k], 0) << "byte " << at + k;
    *out = std::string(reinterpret_cast<const char*>(b.data()) + at, n);
  };
  text(16, 16, &m.computer);
  text(32, 260, &m.user);
  EXPECT_EQ(little_endian(b, 292, 4), 0u) << "bytes 292-295";
  return m;
}

inline uint32_t priority_flags(int p) { return static_cast<uint32_t>(p) << DM_MSG_PRIORITY_SHIFT; }

class World : public ksptest::Sandbox {
 protected:
  void SetUp() override;

  // Channel records and the value table's words, 1-based channels.
  ChanRecord& record(const char* prefix, int channel);
  ChanRecordAnalog& analog_output(const char* prefix, int channel, uint32_t flags);
  ChanRecordDigital& digital_output(const char* prefix, int channel, uint32_t flags);
  uint32_t status(const char* prefix, int channel);
  void set_status(const char* prefix, int channel, uint32_t s);
  float value(const char* prefix, int channel);
  void set_value(const char* prefix, int channel, float v);
  // Marks channel (1-based) in event bitmap k (0 = derived, k = logger k).
  void mark(const char* prefix, int k, int channel);
  LoggerRecord* logger(int k);  // 1-based
  // The value table's data, for comparisons before and after a call.
  std::vector<uint8_t> snapshot(const char* prefix);

  // The next alarm message, decoded; fails when none is waiting.
  Message next_alarm();
  // The next 4-byte signal code on a receiver; fails when none is waiting.
  static int32_t next_code(Receiver& r);

  std::optional<Receiver> alarms_, derived_, owner_, logger1_, logger2_, subscriber_;
};

}  // namespace alarmtest
