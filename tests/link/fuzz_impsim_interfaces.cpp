// What clients send to the simulator's interfaces: card library datagrams,
// the Ethernet byte stream and USB request lines. The first byte picks the
// interface; the simulator must answer or drop, never fail.
#include <cstdint>
#include <cstring>
#include <string>

#include "impsim/card_protocol.h"
#include "plant.h"
#include "sim.h"

namespace {

// One S-Net on every interface with a module of each kind that matters:
// analogue, the event-capable 35952A, digital and the two-address 35952B.
const char* const kPlant = R"({
  "measure_ms": 0,
  "snets": [ { "number": 0, "usb": {}, "card": { "address": "0xD400" },
               "modules": [ { "address": 1, "type": "35951A", "channels": { "1": { "signal": "ramp" } } },
                            { "address": 2, "type": "35952A" },
                            { "address": 3, "type": "35951D" },
                            { "address": 4, "type": "35952B" } ] } ] })";

impsim::CardAnswer card(impsim::Simulator& sim, impsim::CardOp op, int path) {
  impsim::CardRequest q{};
  q.op = static_cast<uint32_t>(op);
  q.path = path;
  q.card_address = 0xD400;
  return sim.card_request(&q, sizeof q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const impsim::PlantConfig plant = impsim::parse_plant(nlohmann::json::parse(kPlant));
  impsim::Simulator sim(plant, impsim::Options{});
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // A connected, initialised path first, so that requests reach the modules.
      int path = card(sim, impsim::CardOp::Connect, 0).status;
      card(sim, impsim::CardOp::Init, path);
      for (size_t at = 0; at < rest.size(); at += sizeof(impsim::CardRequest)) {
        size_t n = std::min(sizeof(impsim::CardRequest), rest.size() - at);
        impsim::CardAnswer r = sim.card_request(rest.data() + at, n);
        if (r.length < 0 || r.length > 256) __builtin_trap();
      }
      break;
    }
    case 1:
      // The stream arrives in two pieces, cut where the second byte says.
      if (!rest.empty()) {
        size_t cut = static_cast<uint8_t>(rest[0]) % rest.size();
        sim.ethernet_bytes(rest.substr(1, cut));
        sim.ethernet_bytes(rest.substr(1 + cut > rest.size() ? rest.size() : 1 + cut));
      }
      break;
    case 2: {
      size_t start = 0;
      while (start <= rest.size()) {
        size_t cr = rest.find('\r', start);
        std::string line = rest.substr(start, cr == std::string::npos ? std::string::npos : cr - start);
        sim.usb_line(0, line);
        if (cr == std::string::npos) break;
        start = cr + 1;
      }
      break;
    }
  }
  return 0;
}
