/*
 * Counts, cuts and pads texts by characters rather than bytes, all three built on one
 * per-character byte-length list, so the cut and the padding always agree on what a character is.
 */
#include "text_columns.h"

#include <vector>

namespace podconf {

namespace {

// The byte length of each character: UTF-8 sequences when the whole text
// is well-formed UTF-8, else one per byte.
std::vector<size_t> character_lengths(const std::string& text) {
  std::vector<size_t> lengths;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward give 0 and make the text invalid; three-byte forms are
    // accepted without a check of their value.
    size_t n = c < 0x80                             ? 1
               : (c & 0xE0) == 0xC0 && c >= 0xC2    ? 2
               : (c & 0xF0) == 0xE0                 ? 3
               : (c & 0xF8) == 0xF0 && c <= 0xF4    ? 4
                                                    : 0;
    bool whole = n != 0 && i + n <= text.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // One bad or truncated sequence anywhere makes the whole text count one character per byte, so
    // "caf" followed by a lone 0xC3 byte is 4 characters.
    if (!whole) return std::vector<size_t>(text.size(), 1);
    lengths.push_back(n);
    i += n;
  }
  return lengths;
}

}  // namespace

size_t text_characters(const std::string& text) { return character_lengths(text).size(); }

std::string cut_to_characters(const std::string& text, size_t width) {
  std::vector<size_t> lengths = character_lengths(text);
  size_t bytes = 0;
  for (size_t i = 0; i < lengths.size() && i < width; ++i) bytes += lengths[i];
  return text.substr(0, bytes);
}

std::string fit_column(const std::string& text, size_t width) {
  std::string cut = cut_to_characters(text, width);
  // The cut holds at most `width` characters, so the subtraction cannot go below zero; width 0
  // gives an empty string.
  return cut + std::string(width - text_characters(cut), ' ');
}

}  // namespace podconf
