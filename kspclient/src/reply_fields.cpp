/*
 * Helpers for the server's text replies: the payload after the first comma, splitting on a
 * separator, and copying into zero-padded fixed-width fields.
 */
#include "ksp/reply_fields.h"

#include <cstring>

namespace ksp {

bool reply_payload(const std::string& reply, std::string* payload) {
  // Text after the first NUL is ignored, so "OK,5\0x" yields "5"; with no comma the result is
  // false and payload is left unchanged.
  std::string text = reply.substr(0, reply.find('\0'));
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  *payload = text.substr(comma + 1);
  return true;
}

std::vector<std::string> split_text(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

void copy_fixed(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace ksp
