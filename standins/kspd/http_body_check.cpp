/*
 * Follows one connection's HTTP requests in phases: header bytes gather in head_ until the blank
 * line, Content-Length then sets left_, the body's leading white space and byte-order-mark bytes
 * are skipped, and the rest of the body is counted off before the next head. feed() returns false
 * when a body holds only such bytes or its first other byte is not '<'. A chunked body, or a head
 * longer than kMaxHead without its end, switches to pass, where bytes go unchecked until reset().
 */
#include "http_body_check.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace kspd {

namespace {

constexpr size_t kMaxHead = 16384;  // longer headers are the HTTP parser's to refuse

// The value of header `name` in `head` ("" when absent).
std::string header(const std::string& head, const char* name) {
  size_t n = strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    size_t line = at + 2;
    // The name must start a line and be followed at once by ':', so a longer header name does not
    // match; the request line, with no CRLF before it, is never searched.
    if (head.size() >= line + n + 1 && strncasecmp(head.c_str() + line, name, n) == 0 && head[line + n] == ':') {
      size_t start = head.find_first_not_of(" \t", line + n + 1);
      size_t end = head.find("\r\n", line);
      if (start == std::string::npos || start >= end) return "";
      return head.substr(start, end - start);
    }
  }
  return "";
}

bool space_or_mark(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xEF || c == 0xBB || c == 0xBF;
}

}  // namespace

void HttpBodyCheck::reset() {
  phase_ = Phase::head;
  head_.clear();
  left_ = 0;
}

bool HttpBodyCheck::feed(const char* data, size_t length) {
  size_t at = 0;
  while (at < length && phase_ != Phase::pass) {
    if (phase_ == Phase::head) {
      size_t before = head_.size();
      head_.append(data + at, length - at);
      size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head_.size() > kMaxHead) phase_ = Phase::pass;
        return true;
      }
      // Turns the end found in head_ into an offset in data: with 10 bytes held before, end at 25
      // gives at += 19, the first body byte.
      at += end + 4 - before;
      // Keeps the last header line's CRLF so header() finds where that line ends.
      std::string head = head_.substr(0, end + 2);
      head_.clear();
      if (strcasestr(header(head, "Transfer-Encoding").c_str(), "chunked")) {
        phase_ = Phase::pass;
        return true;
      }
      left_ = strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
      // A missing or unparsable Content-Length gives 0, so the next bytes are taken as a new
      // request's head.
      phase_ = left_ > 0 ? Phase::body_start : Phase::head;
    } else if (phase_ == Phase::body_start) {
      while (at < length && left_ > 0 && space_or_mark(static_cast<unsigned char>(data[at]))) {
        ++at;
        --left_;
      }
      if (left_ == 0) return false;  // nothing but white space
      // Data ran out inside the leading white space: the next call goes on skipping.
      if (at == length) return true;
      if (data[at] != '<') return false;
      phase_ = Phase::body;
    } else {
      size_t take = length - at < left_ ? length - at : static_cast<size_t>(left_);
      at += take;
      left_ -= take;
      // Back to head, so a request that follows this body on the connection is checked too.
      if (left_ == 0) phase_ = Phase::head;
    }
  }
  return true;
}

}  // namespace kspd
