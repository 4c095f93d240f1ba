// Whatever arrives from the USB interface: reply verdicts, identifiers and
// block decoding must stay inside their buffers and never hang; a reply
// judged byte by byte gets the verdict and item count of the whole; a test
// reply's number is read as strtol reads it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int lines = 1; lines <= 2; ++lines) {
    int code = 0;
    const impwire::Verdict whole = impwire::judge_reply(data, size, lines, &code);
    // Judged as it arrives, one byte at a time, the reply gets the same
    // verdict and code.
    impwire::ReplyScan scan;
    for (size_t i = 0; i < size; ++i) scan.take(data + i, 1);
    int chunked_code = 0;
    if (scan.verdict(lines, &chunked_code) != whole || chunked_code != code) std::abort();
    // The items it stands for do not depend on how it was cut.
    impwire::ReplyScan at_once;
    at_once.take(data, size);
    if (at_once.items() != scan.items() || at_once.items() > size) std::abort();
  }
  // A test reply's number is read as strtol reads it (the transport's
  // replies end in a NUL behind their bytes).
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool waits = size > 1 && text[0] == 'H' && std::strtol(text.c_str() + 1, nullptr, 10) != 0;
  if (impwire::test_reply_waits(text.data(), size) != waits) std::abort();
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
