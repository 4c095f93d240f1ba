// One simulated IMP module: what it does with each command it receives, and
// the replies it leaves in its four reply blocks.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plant.h"

namespace impsim {

enum class Via { Usb, Ethernet, Card };

// Faults that the control socket arms on a module.
struct Faults {
  int no_reply = 0;        // the next n replies are never produced
  int late_ms = 0;         // replies arrive this much later
  bool s63 = false;        // the next command is refused with S63
  bool s51 = false;        // the next USB test or block read answers S51
  bool bad_checksum = false;  // the next USB block reply has a wrong checksum
  int stray = 0;           // stray bytes before the next USB reply
  bool partial = false;    // the next USB reply stops half-way
  bool extra_line = false;  // the next USB reply has a line too many
  bool absent = false;     // the module does not answer at all
  // A fault armed when the module is next programmed (its "AR"), so that
  // it meets the first trigger and read after a programming.
  std::string after_program;
  int after_program_value = 1;
};

// Arms the fault `name` (with its count or time `value`) as the control
// socket names it. false for an unknown name.
bool arm_fault(Faults& faults, const std::string& name, int value);

struct PendingReply {
  int64_t due_ms;
  int block;
  std::vector<uint8_t> data;
  Via via;
};

struct Channel {
  Signal signal;
  bool has_signal = false;
  int mode = -1;  // -1: never programmed
  int range = 0, time_base = 0, law = 0;
  float gain = 1.0f, offset = 0.0f;
  bool scaling = false;
  float output = 0.0f;  // analogue output written with IO/VO
  bool output_written = false;
  float low[2] = {0, 0}, high[2] = {0, 0};
  uint8_t gauge[4] = {}, reference[8] = {};
  bool last_state = false;
};

class Module {
 public:
  Module(const ModuleConfig& config, int snet, int default_measure_ms);

  int address() const { return config_.address; }
  const ModuleType& type() const { return *config_.type; }
  Faults& faults() { return faults_; }
  Channel* channel(int n) { return n >= 1 && n <= static_cast<int>(channels_.size()) ? &channels_[n - 1] : nullptr; }

  // Handles one command. Returns 0 when taken, or the refusal number the
  // USB interface reports for it (63).
  int command(const std::string& cmd, Via via, int64_t now_ms);

  // The Ethernet interface directs the module's results to a block.
  void direct_replies(int block) { directed_block_ = block; }

  // Moves replies that are due into the blocks; replies owed to the
  // Ethernet interface go to `push` instead.
  void advance(int64_t now_ms, const std::function<void(int block, const std::vector<uint8_t>&)>& push);
  // Time of the next reply or continuous push, or INT64_MAX.
  int64_t next_due() const;

  bool has_reply(int block) const;
  // Takes what waits in a block (padded with zeros or cut to `length`).
  std::vector<uint8_t> take(int block, size_t length);

  // Appends a raw record to the event buffer, whatever its content (the
  // control socket's "events" request).
  void inject_event(const std::array<uint8_t, 4>& record);

  bool programmed() const { return programmed_; }
  bool continuous() const { return continuous_; }

 private:
  void queue(int block, std::vector<uint8_t> data, Via via, int64_t now_ms, int delay_ms);
  std::vector<uint8_t> results(int64_t now_ms);
  uint32_t reading(Channel& c, double t);
  void capture_events(int64_t now_ms);
  int channel_command(int n, const std::string& rest, Via via, int64_t now_ms);

  ModuleConfig config_;
  int measure_ms_;
  std::vector<Channel> channels_;
  Faults faults_;
  std::mt19937 rng_{12345};
  int64_t start_ms_ = -1;
  uint64_t triggers_ = 0;
  bool programmed_ = false, continuous_ = false, events_ = false;
  int units_ = 0, integration_ = 0, tc_check_ = 0, directed_block_ = 0;
  double reference_temperature_ = 0;
  bool external_reference_ = false;
  float laws_[2][6] = {};
  std::array<std::vector<uint8_t>, 4> blocks_;
  std::deque<PendingReply> pending_;
  Via continuous_via_ = Via::Usb;
  int64_t next_push_ms_ = 0;
  // Event buffer (35952A/B with EV1): 4-byte records and the lost count.
  std::vector<std::array<uint8_t, 4>> events_buffer_;
  unsigned lost_events_ = 0;
  int last_bookmark_minute_ = -1;
};

// Big-endian float bytes, as IMP payloads carry them.
void put_be_float(std::vector<uint8_t>& out, float v);
float get_be_float(const uint8_t* p);

}  // namespace impsim
