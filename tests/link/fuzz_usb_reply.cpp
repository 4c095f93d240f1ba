// Whatever arrives from the USB interface: reply verdicts, identifiers and
// block decoding must stay inside their buffers and never hang.
#include <cstdint>
#include <vector>

#include "imp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int lines = 1; lines <= 2; ++lines) {
    int code = 0;
    impwire::judge_reply(data, size, lines, &code);
  }
  impwire::count_lines(data, size);
  impwire::first_line_length(data, size);
  impwire::identifier_of(data, size);
  // The first byte picks the length asked for; the rest is the reply.
  if (size > 0) {
    std::vector<uint8_t> buffer(data[0] + (size > 1 ? data[1] % 2 : 0) * 256u);
    impwire::decode_block(data + 1, size - 1, buffer.data(), buffer.size());
  }
  return 0;
}
