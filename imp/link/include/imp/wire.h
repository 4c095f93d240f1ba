// The byte-level rules of the two text interfaces, shared by the link layer
// and the simulator: the USB escape, line counting, reply verdicts and block
// decoding; the Ethernet frames and reply blocks; splitting a command text
// whose binary payloads may contain ';'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace impwire {

// ---- USB interface ----------------------------------------------------

constexpr uint8_t kEscape = 0x1F;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kCr = 0x0D;
constexpr size_t kMaxReplyRead = 256;  // bytes taken per read call

// Bytes whose value as a signed 8-bit number is at most 31 (0x00-0x1F and
// 0x80-0xFF) travel as 0x1F followed by the byte + 0x20 (mod 256).
void escape_append(std::string& out, const void* data, size_t n);

// Carriage returns that end lines: a 0x0D right behind an escape byte is an
// escaped data byte (0xED), not a line end.
int count_lines(const uint8_t* data, size_t n);

// Length of the first complete line including its carriage return, or 0
// when no unescaped carriage return has arrived yet.
size_t first_line_length(const uint8_t* data, size_t n);

// What a reply read so far means for a read of `lines` lines.
enum class Verdict { More, Complete, Refused, TooManyLines };
// For Refused, *code is the interface's number (50..99).
Verdict judge_reply(const uint8_t* reply, size_t n, int lines, int* code);

// The same verdict for a reply that arrives in chunks, each byte looked at
// once: an escape that ends one chunk escapes the first byte of the next.
class ReplyScan {
 public:
  // The next bytes of the reply.
  void take(const uint8_t* bytes, size_t n);
  // What the bytes taken so far mean for a read of `lines` lines.
  Verdict verdict(int lines, int* code) const;
  size_t size() const { return size_; }
  // Bytes and line ends the characters so far stand for: an escape and the
  // byte it escapes are one.
  size_t items() const { return size_ - escapes_; }
  // Whether the last byte taken ends a line (nothing follows the last line).
  bool ends_at_line() const { return size_ > 0 && line_end_ == size_; }

 private:
  uint8_t head_[4] = {};  // the first bytes, where a refusal stands
  size_t size_ = 0;
  size_t line_end_ = 0;  // bytes up to and including the last line end
  size_t escapes_ = 0;
  int lines_ = 0;
  bool escaped_ = false;  // the next byte is escaped data
};

// One's complement of the 8-bit sum; sent as two characters 0x40 + nibble.
uint8_t checksum(const uint8_t* data, size_t n);

// The interface's block reply: STX, escaped data, two checksum characters,
// carriage return.
std::string encode_block(const uint8_t* data, size_t n);

// Decodes a block reply into buffer[0..length). 0: good; 1: bad checksum,
// short data, data over 256 characters on the line or no closing carriage
// return; 2: no STX.
int decode_block(const uint8_t* reply, size_t n, uint8_t* buffer, size_t length);

// Whether a test reply ("H1\r") says a reply waits: it starts with 'H' and
// the number after it is not zero. The number is read as the C library's
// strtol would read it (leading white space, a sign, decimal digits up to
// the first other character or a NUL; an overflow is not zero); a reply
// with no digits there says nothing waits.
bool test_reply_waits(const char* reply, size_t n);

// Identifier in an "ID?" reply: the text between the first ',' and the next
// carriage return, when 1..9 characters long; else empty.
std::string identifier_of(const uint8_t* reply, size_t n);

// ---- Ethernet interface -----------------------------------------------

constexpr uint8_t kFrameMagic[3] = {0xDA, 0x6D, 0xFE};
constexpr size_t kMaxFrameText = 255;
constexpr size_t kBlockSize = 132;
constexpr size_t kHeaderSize = 4;
constexpr size_t kBodyPrefix = 9;     // S-Net, address, block, 6 reserved
constexpr size_t kLongBody = 265;     // header byte 2 = 0xFF
constexpr int kResetBlock = 7;

// A frame to the interface: magic, length, text. Texts over 255 bytes are
// refused (empty result).
std::string frame(const std::string& text);

// Body length announced by a reply header.
size_t body_length(const uint8_t header[kHeaderSize]);

// A reply frame from the interface (used by the simulator): header and body
// for data of at most 256 bytes.
std::string reply_frame(int snet, int address, int block, const uint8_t* data, size_t n);

struct ReplyBlock {
  uint8_t data[kBlockSize];
  uint16_t available;
};
struct ReplyBlocks {
  ReplyBlock block[50][4];
};

// Stores one received body into the blocks: address 1..50, block 0..3 or 7
// (reset: block 3 becomes 12 zero bytes). Data beyond 132 bytes is cut off.
// Returns false when the frame was dropped.
bool store_body(ReplyBlocks& blocks, const uint8_t* body, size_t n);

// ---- command texts ------------------------------------------------------

// Splits a command text at the ';' that join commands, stepping over the
// binary payloads of UC, LL, HL, PL, GA, OF, IO and VO by their known
// lengths.
std::vector<std::string> split_commands(const std::string& text);

// Length of the binary payload that follows a command head, or 0 for text
// commands. `text` starts at the command.
size_t payload_length(const std::string& text, size_t pos);

}  // namespace impwire
