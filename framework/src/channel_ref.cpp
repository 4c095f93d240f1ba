/*
 * Converts a C string's case in place, up to n characters or its terminator, and splits a channel
 * reference into a letter prefix of up to two characters and a channel number.
 */
#include <cctype>
#include <cstring>

#include "dm/text.h"

char* dm_StrUpper(char* text, size_t n) {
  for (size_t i = 0; i < n && text[i]; ++i) text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  return text;
}

char* dm_StrLower(char* text, size_t n) {
  for (size_t i = 0; i < n && text[i]; ++i) text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
  return text;
}

// Returns -1 in these cases: null text, a third letter, a digit before any letter, a sixth digit,
// or no letters or no digits. Other characters are skipped. For example, "di 1k" gives prefix "di"
// and channel 1000, and "AO-07" gives prefix "AO" and channel 7.
int dm_ParseChannelRef(const char* text, char prefix[3], int* channel) {
  if (!text) return -1;
  char letters[3] = {0, 0, 0};
  char digits[6] = {0};
  int nletters = 0, ndigits = 0;
  bool thousand = false;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalpha(c)) {
      if (ndigits == 0) {
        if (nletters == 2) return -1;  // a third letter
        letters[nletters++] = static_cast<char>(c);
      } else {
        // Only "1K" after the digits: channel 1000.
        if (toupper(c) != 'K' || digits[ndigits - 1] != '1' || thousand) return -1;
        thousand = true;
      }
    } else if (isdigit(c)) {
      if (nletters == 0 || thousand) return -1;
      if (ndigits == 5) return -1;  // a sixth digit
      digits[ndigits++] = static_cast<char>(c);
    }
    // Other characters are ignored.
  }
  if (nletters == 0 || ndigits == 0) return -1;
  if (prefix) {
    prefix[0] = letters[0];
    prefix[1] = letters[1];
    prefix[2] = 0;
  }
  if (channel) {
    int value = 0;
    for (int i = 0; i < ndigits; ++i) value = value * 10 + (digits[i] - '0');
    *channel = thousand ? 1000 : value;
  }
  return 0;
}
