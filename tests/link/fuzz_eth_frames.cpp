// A byte stream from the Ethernet interface, cut into frames as the
// receiver thread does: no frame may write outside its reply block.
#include <cstdint>
#include <cstring>
#include <memory>

#include "imp/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto blocks = std::make_unique<impwire::ReplyBlocks>();
  size_t pos = 0;
  while (size - pos >= impwire::kHeaderSize) {
    const uint8_t* header = data + pos;
    pos += impwire::kHeaderSize;
    size_t len = impwire::body_length(header);
    if (size - pos < len) break;  // an incomplete body is dropped
    // The receiver reads the body into a buffer of the longest body.
    uint8_t body[impwire::kLongBody];
    std::memcpy(body, data + pos, len);
    impwire::store_body(*blocks, body, len);
    pos += len;
  }
  // The simulator splits received command texts the same way.
  impwire::split_commands(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
