// Garbage commands for a simulated module of every type: the simulator
// must survive whatever a client sends.
#include <cstdint>
#include <string>

#include "imp/wire.h"
#include "module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int code : {1, 2, 3, 4, 11, 18, 25, 30, 40}) {
    impsim::ModuleConfig config;
    config.address = 1;
    config.type = impsim::find_module_type(code);
    impsim::Module m(config, 0, 0);
    int64_t now = 0;
    for (const auto& cmd : impwire::split_commands(text)) {
      m.command(cmd, impsim::Via::Card, now);
      now += 10;
    }
    m.advance(now + 1000, [](int, const std::vector<uint8_t>&) {});
    for (int block = 0; block < 4; ++block)
      if (m.has_reply(block)) m.take(block, 112);
  }
  return 0;
}
