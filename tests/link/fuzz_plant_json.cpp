// The simulator's plant file: a plant that is refused says why; one that is
// taken has its modules on addresses of their own, builds the simulator,
// and every signal samples at any time.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "plant.h"
#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes comments, as load_plant does.
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false, true);
  if (j.is_discarded()) return 0;
  impsim::PlantConfig plant;
  try {
    plant = impsim::parse_plant(j);
  } catch (const std::runtime_error& e) {
    if (!*e.what()) std::abort();  // a refusal names its reason
    return 0;
  }
  impsim::Simulator sim(plant, impsim::Options{});
  std::mt19937 rng(1);
  for (const auto& s : plant.snets)
    for (const auto& m : s.modules) {
      if (!m.type || m.address < 1 || m.address > 50) std::abort();
      // A module with more than 20 channels takes two addresses; no two
      // modules share one.
      for (const auto& other : s.modules) {
        if (&other == &m) continue;
        int span = other.type->channels > 20 ? 2 : 1;
        if (m.address >= other.address && m.address < other.address + span) std::abort();
      }
      for (const auto& [channel, signal] : m.signals)
        for (double t : {0.0, 0.02, 1.5, 3600.0, 1e7})
          for (uint64_t triggers : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 40}) signal.sample(t, triggers, rng);
    }
  return 0;
}
