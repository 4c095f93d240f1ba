// A test world with a running impsim: the sandbox of tests/support, the
// simulator spawned from the build's bin folder on a plant of the test's
// own, its control socket, and a sink that records the link layer's debug
// lines and counters.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "imp/link_sink.h"
#include "test_env.h"

namespace linktest {

class RecordingSink : public ImpLinkSink {
 public:
  void debug(const char* text) override { lines.emplace_back(text); }
  void count(ImpCounter counter, int address, uint32_t amount) override {
    totals[counter] += amount;
    per_address[{counter, address}] += amount;
  }
  bool has_line(const std::string& line) const;
  std::string all() const;

  std::vector<std::string> lines;
  std::map<ImpCounter, uint64_t> totals;
  std::map<std::pair<ImpCounter, int>, uint64_t> per_address;
};

class SimTest : public ksptest::Sandbox {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the plant and starts impsim with it (plus the given options);
  // returns once the simulator reports that it is ready.
  void start_sim(const std::string& plant_json, const std::vector<std::string>& extra = {});
  // One control request; the answer's lines without the closing "END".
  std::string control(const std::string& request);
  // The command log as "snet address command" lines.
  std::vector<std::string> log_lines();
  // Frames the simulator received over TCP, in order.
  std::vector<std::string> frames();

 public:
  // The folder of the test executable (where impsim and the libraries are).
  static std::string bin_dir();

 protected:
  // This process's own loopback address for the Ethernet interface.
  static std::string own_address();

  RecordingSink sink_;
  pid_t sim_pid_ = -1;
  std::string sim_output_;
};

// Starts impsim (args[0] the program) and waits until it reports that it is
// ready; its pid, or -1 when it ended or could not start (*output: what it
// wrote).
pid_t start_impsim(std::vector<std::string> args, std::string* output);

// A plant with one S-Net (number 0) served over USB and the card, with the
// given modules (a JSON array text).
std::string plant_with(const std::string& modules, const std::string& usb_id = "SIM00001",
                       const std::string& card_address = "0xD400");

// Big-endian float bytes as IMP payloads carry them, and back.
std::string be_float(float v);
float from_be(const unsigned char* p);
uint32_t be_bits(const unsigned char* p);

}  // namespace linktest
