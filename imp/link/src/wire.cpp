// Byte-level rules of the USB and Ethernet interfaces.
#include "imp/wire.h"

#include <cstring>

namespace impwire {

void escape_append(std::string& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<int8_t>(p[i]) <= 31) {
      out.push_back(static_cast<char>(kEscape));
      out.push_back(static_cast<char>(static_cast<uint8_t>(p[i] + 0x20)));
    } else {
      out.push_back(static_cast<char>(p[i]));
    }
  }
}

int count_lines(const uint8_t* data, size_t n) {
  int lines = 0;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == kEscape) {
      ++i;  // the escaped byte is data, whatever it is
    } else if (data[i] == kCr) {
      ++lines;
    }
  }
  return lines;
}

size_t first_line_length(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == kEscape) {
      ++i;
    } else if (data[i] == kCr) {
      return i + 1;
    }
  }
  return 0;
}

// 'S' and a number 50..99 right at the start of a one-line reply.
static bool refusal(const uint8_t* r, size_t n, int* code) {
  if (n < 3 || r[0] != 'S' || r[1] < '0' || r[1] > '9' || r[2] < '0' || r[2] > '9') return false;
  if (n > 3 && r[3] >= '0' && r[3] <= '9') return false;
  int v = (r[1] - '0') * 10 + (r[2] - '0');
  if (v < 50 || v > 99) return false;
  *code = v;
  return true;
}

void ReplyScan::take(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n && size_ + i < sizeof head_; ++i) head_[size_ + i] = bytes[i];
  size_t i = 0;
  if (escaped_ && n > 0) {
    escaped_ = false;
    i = 1;
  }
  for (; i < n; ++i) {
    if (bytes[i] == kEscape) {
      ++escapes_;
      if (++i == n) escaped_ = true;  // the byte it escapes comes in the next chunk
    } else if (bytes[i] == kCr) {
      ++lines_;
      line_end_ = size_ + i + 1;
    }
  }
  size_ += n;
}

Verdict ReplyScan::verdict(int lines, int* code) const {
  // Only the first four bytes decide a refusal, and whether there are more.
  if (lines_ == 1 && refusal(head_, size_ < sizeof head_ ? size_ : sizeof head_, code)) return Verdict::Refused;
  if (lines_ > lines) return Verdict::TooManyLines;
  if (lines_ == lines) return Verdict::Complete;
  return Verdict::More;
}

Verdict judge_reply(const uint8_t* reply, size_t n, int lines, int* code) {
  ReplyScan scan;
  scan.take(reply, n);
  return scan.verdict(lines, code);
}

uint8_t checksum(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return static_cast<uint8_t>(~sum);
}

std::string encode_block(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 2 + 4);
  out.push_back(static_cast<char>(kStx));
  escape_append(out, data, n);
  uint8_t c = checksum(data, n);
  out.push_back(static_cast<char>(0x40 + (c >> 4)));
  out.push_back(static_cast<char>(0x40 + (c & 0x0F)));
  out.push_back(static_cast<char>(kCr));
  return out;
}

int decode_block(const uint8_t* reply, size_t n, uint8_t* buffer, size_t length) {
  if (n == 0 || reply[0] != kStx) return 2;
  // Characters of the reply after the STX, each an escape pair or a plain
  // byte, up to the line's closing (unescaped) carriage return. The data
  // may take up to 256 characters on the line (128 bytes, every one
  // escaped); the two checksum items (up to four characters when escaped)
  // and the carriage return come after them.
  constexpr size_t kChecksumChars = 4;
  const size_t most = 1 + kMaxReplyRead + kChecksumChars + 1;
  const size_t limit = n < most ? n : most;
  uint8_t items[kMaxReplyRead + 2];
  size_t ends[kMaxReplyRead + 2];  // line position after each item
  size_t count = 0;
  bool closed = false;
  for (size_t i = 1; i < limit; ++i) {
    uint8_t c = reply[i];
    if (c == kCr) {
      closed = true;
      break;
    }
    if (c == kEscape) {
      if (i + 1 >= limit) break;
      c = static_cast<uint8_t>(reply[++i] - 0x20);
    }
    if (count == sizeof items) break;
    ends[count] = i;
    items[count++] = c;
  }
  if (!closed || count < 2) return 1;
  // The limit is on the data's characters, STX excluded.
  if (count > 2 && ends[count - 3] > kMaxReplyRead) return 1;
  if (!closed || count < 2) return 1;
  const size_t data_count = count - 2;
  uint8_t hi = items[count - 2], lo = items[count - 1];
  int sent = (hi - 0x40) * 16 + (lo - 0x40);
  // A reply shorter than asked for cannot fill the caller's buffer.
  if (data_count < length) return 1;
  if (sent != checksum(items, data_count)) return 1;
  if (length) std::memcpy(buffer, items, length);  // an empty buffer may be null
  return 0;
}

bool test_reply_waits(const char* reply, size_t n) {
  if (n < 2 || reply[0] != 'H') return false;
  size_t i = 1;
  while (i < n && (reply[i] == ' ' || (reply[i] >= '\t' && reply[i] <= '\r'))) ++i;
  if (i < n && (reply[i] == '+' || reply[i] == '-')) ++i;
  // Only whether some digit is not zero matters: the number's size (an
  // overflow included) does not.
  for (; i < n && reply[i] >= '0' && reply[i] <= '9'; ++i)
    if (reply[i] != '0') return true;
  return false;
}

std::string identifier_of(const uint8_t* reply, size_t n) {
  if (n == 0) return {};
  const void* comma = std::memchr(reply, ',', n);
  if (!comma) return {};
  size_t start = static_cast<const uint8_t*>(comma) - reply + 1;
  for (size_t i = start; i < n; ++i) {
    if (reply[i] == kCr) {
      size_t len = i - start;
      if (len >= 1 && len <= 9) return std::string(reinterpret_cast<const char*>(reply + start), len);
      return {};
    }
  }
  return {};
}

std::string frame(const std::string& text) {
  if (text.size() > kMaxFrameText) return {};
  std::string out(reinterpret_cast<const char*>(kFrameMagic), 3);
  out.push_back(static_cast<char>(text.size()));
  out += text;
  return out;
}

size_t body_length(const uint8_t header[kHeaderSize]) {
  return header[2] == 0xFF ? kLongBody : static_cast<size_t>(header[3]) + kBodyPrefix;
}

std::string reply_frame(int snet, int address, int block, const uint8_t* data, size_t n) {
  if (n > kLongBody - kBodyPrefix) n = kLongBody - kBodyPrefix;
  std::string out;
  bool long_frame = n > 255;
  out.push_back(static_cast<char>(0xDA));
  out.push_back(static_cast<char>(0x6D));
  out.push_back(static_cast<char>(long_frame ? 0xFF : 0x00));
  out.push_back(static_cast<char>(long_frame ? 0 : n));
  out.push_back(static_cast<char>(snet));
  out.push_back(static_cast<char>(address));
  out.push_back(static_cast<char>(block));
  out.append(6, '\0');
  out.append(reinterpret_cast<const char*>(data), n);
  if (long_frame) out.append(kLongBody - kBodyPrefix - n, '\0');
  return out;
}

bool store_body(ReplyBlocks& blocks, const uint8_t* body, size_t n) {
  if (n < kBodyPrefix) return false;
  int address = body[1];
  int block = body[2];
  if (address < 1 || address > 50) return false;
  if (block == kResetBlock) {
    ReplyBlock& b = blocks.block[address - 1][3];
    std::memset(b.data, 0, 12);
    b.available = 12;
    return true;
  }
  if (block > 3) return false;
  // A frame can announce up to 256 data bytes; a block holds 132. What does
  // not fit is cut off rather than written beyond the block.
  size_t len = n - kBodyPrefix;
  if (len > kBlockSize) len = kBlockSize;
  ReplyBlock& b = blocks.block[address - 1][block];
  std::memcpy(b.data, body + kBodyPrefix, len);
  b.available = static_cast<uint16_t>(len);
  return true;
}

size_t payload_length(const std::string& t, size_t pos) {
  size_t rest = t.size() - pos;
  if (rest >= 3 && t[pos] == 'P' && t[pos + 1] == 'L' && t[pos + 2] >= '0' && t[pos + 2] <= '9') return 24;
  if (rest >= 6 && t[pos] == 'C' && t[pos + 1] == 'H') {
    const char a = t[pos + 4], b = t[pos + 5];
    if (a == 'U' && b == 'C') return 9;  // gain, offset, scaling flag digit
    if ((a == 'L' || a == 'H') && b == 'L') return 8;
    if (a == 'O' && b == 'F') return 8;
    if (a == 'G' && b == 'A') return 4;
    if ((a == 'I' || a == 'V') && b == 'O') return 4;
  }
  return 0;
}

static size_t head_length(const std::string& t, size_t pos) {
  return (t[pos] == 'P') ? 3 : 6;
}

std::vector<std::string> split_commands(const std::string& t) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t payload = payload_length(t, pos);
    size_t end;
    if (payload) {
      end = pos + head_length(t, pos) + payload;
      if (end > t.size()) end = t.size();
    } else {
      end = t.find(';', pos);
      if (end == std::string::npos) end = t.size();
    }
    if (end > pos) out.push_back(t.substr(pos, end - pos));
    pos = end;
    if (pos < t.size() && t[pos] == ';') ++pos;
  }
  return out;
}

}  // namespace impwire
