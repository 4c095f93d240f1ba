// Text forms of the configuration value types.
#include "dm/valuetypes.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Index 0 is the off or low state, matching how bit fields pick names by the bit's value.
const char* const dm_OffOnNames[2] = {"Off", "On"};
const char* const dm_LowHighNames[2] = {"Low", "High"};

namespace {

// Little-endian, independent of the host: bytes 34 12 with size 2 give 0x1234.
uint64_t load_uint(const void* block, int32_t offset, int32_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(block) + offset;
  uint64_t v = 0;
  for (int32_t i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Low byte first; bits above size bytes are dropped, so 0x1234 stored with size 1 leaves 0x34.
void store_uint(void* block, int32_t offset, int32_t size, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(block) + offset;
  for (int32_t i = 0; i < size; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Sign-extends by shifting the value to the top of 64 bits and back arithmetically. Example: size
// 1, byte 0xFF, shift 56, gives -1. Meant for sizes 1 to 8.
int64_t load_int(const void* block, int32_t offset, int32_t size) {
  uint64_t v = load_uint(block, offset, size);
  int shift = 64 - 8 * size;
  return static_cast<int64_t>(v << shift) >> shift;
}

// A fixed set, independent of the locale, unlike isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads at most limit bytes, so a text without a terminator inside the limit is cut instead of
// scanned further.
std::string trimmed(const char* text, size_t limit) {
  std::string s(text, strnlen(text, limit));
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The special spellings are the ones parse_real accepts, so written values read back. %.16g keeps
// 16 significant digits; 0.1f prints as 0.1000000014901161.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.16g", d);
  return buf;
}

// A decimal number with optional sign, fraction and exponent, optional white
// space around it; also the XML Schema forms NaN, INF and -INF.
int parse_real(const char* text, double& out, bool& range, std::string& error) {
  // Over 256 bytes is refused before trimming, so even a number padded with spaces fails.
  if (strnlen(text, 257) > 256) {
    error = "invalid floating point value";
    return -1;
  }
  std::string s = trimmed(text, 256);
  // These forms are case-sensitive and must stand alone after trimming; "inf" or "nan" fall
  // through and fail the digit check.
  if (s == "NaN") return out = NAN, 0;
  if (s == "INF" || s == "+INF") return out = INFINITY, 0;
  if (s == "-INF") return out = -INFINITY, 0;
  // Checked by hand before strtod, so strtod's extra forms (hex floats, lower-case inf/nan,
  // trailing text) are refused.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // An exponent counts only with at least one digit: in "1e" i stays at 'e' and the length check
  // refuses it; "." alone has no digits.
  if (digits && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++exp_digits;
    if (exp_digits) i = j;
  }
  if (!digits || i != s.size()) {
    error = "invalid floating point value";
    return -1;
  }
  // errno is cleared so ERANGE reflects only this strtod; out still gets strtod's value when range
  // is set.
  errno = 0;
  out = std::strtod(s.c_str(), nullptr);
  range = errno == ERANGE;
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A length that cuts the text short moves back to the start of the UTF-8
// character it would split, so that a stored text stays valid UTF-8.
size_t utf8_cut(const char* text, size_t n) {
  // When text[n] is the terminator, nothing is cut. Otherwise n steps back over continuation bytes
  // (10xxxxxx). Example: "aé" is 61 C3 A9; n=2 sits on A9, so n becomes 1 and keeps "a".
  if (text[n] == 0) return n;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool valid_width(int32_t size) { return size == 1 || size == 2 || size == 4; }

}  // namespace

// Any nonzero boolean is "On"; an ID outside the table or without a name gives "INVALID"; fixed
// data gives two lower-case hex digits per byte.
std::string dm_FieldToText(const dm_Field& f, const void* block) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  switch (f.type) {
    case DM_VT_BOOLEAN:
      return load_uint(block, f.offset, f.size) ? "On" : "Off";
    case DM_VT_BITFIELD: {
      bool set = (load_uint(block, f.offset, f.size) >> f.bit) & 1;
      return f.names[set ? 1 : 0];
    }
    case DM_VT_ID: {
      uint64_t v = load_uint(block, f.offset, f.size);
      if (v < static_cast<uint64_t>(f.name_count) && f.names[v]) return f.names[v];
      return "INVALID";
    }
    case DM_VT_UINT:
      return std::to_string(load_uint(block, f.offset, f.size));
    case DM_VT_INT:
      return std::to_string(load_int(block, f.offset, f.size));
    case DM_VT_FLOAT: {
      float v;
      // memcpy reads the value whatever the offset's alignment.
      std::memcpy(&v, p + f.offset, 4);
      return float_text(v);
    }
    case DM_VT_DOUBLE: {
      double v;
      std::memcpy(&v, p + f.offset, 8);
      return float_text(v);
    }
    case DM_VT_FIXEDSTRING:
      return std::string(reinterpret_cast<const char*>(p + f.offset), strnlen(reinterpret_cast<const char*>(p + f.offset), f.size));
    case DM_VT_FIXEDDATA: {
      static const char digits[] = "0123456789abcdef";
      std::string s;
      s.reserve(2 * f.size);
      for (int32_t i = 0; i < f.size; ++i) {
        s += digits[p[f.offset + i] >> 4];
        s += digits[p[f.offset + i] & 15];
      }
      return s;
    }
    case DM_VT_CHANSTRING: {
      std::string s;
      for (int32_t k = 0; k < f.piece_count; ++k) {
        const char* piece = reinterpret_cast<const char*>(p + f.pieces[k].offset);
        size_t n = strnlen(piece, f.pieces[k].size);
        s.append(piece, n);
        // A piece shorter than its width ends the text; later pieces are not read.
        if (n < static_cast<size_t>(f.pieces[k].size)) break;
      }
      return s;
    }
  }
  return "";
}

// Returns 0, or -1 with error set; every failing case returns before writing, so the block keeps
// its old bytes on failure.
int dm_FieldFromText(const dm_Field& f, void* block, const char* text, std::string& error) {
  uint8_t* p = static_cast<uint8_t*>(block);
  switch (f.type) {
    case DM_VT_BOOLEAN: {
      static const char* const falses[] = {"False", "No", "Off", "Disabled", "0"};
      static const char* const trues[] = {"True", "Yes", "On", "Enabled", "1"};
      // Trimmed and compared case-insensitively, so " yes " and "ENABLED" are accepted.
      std::string s = trimmed(text, 63);
      for (const char* t : falses)
        if (strcasecmp(s.c_str(), t) == 0) return store_uint(block, f.offset, f.size, 0), 0;
      for (const char* t : trues)
        if (strcasecmp(s.c_str(), t) == 0) return store_uint(block, f.offset, f.size, 1), 0;
      error = "invalid Boolean value";
      return -1;
    }
    case DM_VT_BITFIELD: {
      for (int v = 0; v < 2; ++v)
        if (std::strcmp(text, f.names[v]) == 0) {
          uint64_t w = load_uint(block, f.offset, f.size);
          w = v ? (w | (uint64_t{1} << f.bit)) : (w & ~(uint64_t{1} << f.bit));
          store_uint(block, f.offset, f.size, w);
          return 0;
        }
      error = "invalid value \"" + std::string(text, strnlen(text, 64)) + "\"";
      return -1;
    }
    case DM_VT_ID: {
      for (int32_t v = 0; v < f.name_count; ++v)
        if (f.names[v] && std::strcmp(text, f.names[v]) == 0) return store_uint(block, f.offset, f.size, v), 0;
      error = "invalid value \"" + std::string(text, strnlen(text, 64)) + "\"";
      return -1;
    }
    case DM_VT_UINT:
    case DM_VT_INT: {
      if (strnlen(text, 257) > 256) {
        error = "invalid integer value";
        return -1;
      }
      std::string s = trimmed(text, 256);
      bool negative = false;
      size_t i = 0;
      // Only INT takes a sign. A '-' on UINT falls into the digit check and is reported as
      // invalid, not out of range.
      if (f.type == DM_VT_INT && i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
      int base = 10;
      // C-style prefixes: "0x1F" is hexadecimal, and a leading 0 with more digits is octal, so
      // "010" is 8 and "09" is invalid; a lone "0" stays decimal.
      if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
      } else if (s.size() > i + 1 && s[i] == '0') {
        base = 8;
      }
      // A bare "0x" or sign has no digits left and is refused.
      if (i >= s.size()) {
        error = "invalid integer value";
        return -1;
      }
      uint64_t v = 0;
      bool overflow = false;
      for (; i < s.size(); ++i) {
        int d = hex_value(s[i]);
        if (d < 0 || d >= base) {
          error = "invalid integer value";
          return -1;
        }
        // Overflow is only flagged, and the loop still checks each digit, so "99...9z" reports an
        // invalid value, not a range error.
        if (v > (UINT64_MAX - d) / base) overflow = true;
        else v = v * base + d;
      }
      int bits = 8 * f.size;
      if (f.type == DM_VT_UINT) {
        // Example: UINT of size 1 with "256": v>>8 is 1, out of range.
        if (overflow || (bits < 64 && v >> bits)) {
          error = "integer value is out of range";
          return -1;
        }
        store_uint(block, f.offset, f.size, v);
      } else {
        // The negative side gets one more: size 2 allows 32767 or -32768. Negation in unsigned
        // arithmetic gives two's complement, and store_uint keeps its low bytes.
        uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
        if (overflow || v > limit) {
          error = "integer value is out of range";
          return -1;
        }
        store_uint(block, f.offset, f.size, negative ? uint64_t{0} - v : v);
      }
      return 0;
    }
    case DM_VT_FLOAT:
    case DM_VT_DOUBLE: {
      double d;
      bool range = false;
      if (parse_real(text, d, range, error) < 0) return -1;
      bool single = f.type == DM_VT_FLOAT;
      if (range) {
        // strtod's range error below magnitude 1 is underflow, otherwise overflow.
        error = std::fabs(d) < 1 ? "floating point value underflow" : "floating point value overflow";
        return -1;
      }
      // For float, nonzero magnitudes below the threshold are underflow, and values turning
      // infinite when narrowed are overflow; NaN and infinities pass through.
      if (single && std::isfinite(d)) {
        if (d != 0 && std::fabs(d) < 5.877473e-39) {
          error = "floating point value underflow";
          return -1;
        }
        if (std::isinf(static_cast<float>(d))) {
          error = "floating point value overflow";
          return -1;
        }
      }
      if (single) {
        float v = static_cast<float>(d);
        std::memcpy(p + f.offset, &v, 4);
      } else {
        std::memcpy(p + f.offset, &d, 8);
      }
      return 0;
    }
    case DM_VT_FIXEDSTRING: {
      // Longer text is cut silently at a character boundary; the zero fill leaves no old bytes. A
      // text of exactly the width has no terminator, which dm_FieldToText's strnlen allows.
      size_t n = utf8_cut(text, strnlen(text, f.size));
      std::memset(p + f.offset, 0, f.size);
      std::memcpy(p + f.offset, text, n);
      return 0;
    }
    case DM_VT_FIXEDDATA: {
      std::string bytes;
      int high = -1;
      // White space anywhere is skipped: "12 34" and "1 234" both give 12 34. With size 2, "123"
      // leaves a pending half byte and is too short.
      for (const char* c = text; *c; ++c) {
        if (is_space(*c)) continue;
        int d = hex_value(*c);
        if (d < 0) {
          error = "non-hex character seen";
          return -1;
        }
        if (bytes.size() == static_cast<size_t>(f.size)) {
          error = "hex string is too long";
          return -1;
        }
        if (high < 0) {
          high = d;
        } else {
          bytes += static_cast<char>(high << 4 | d);
          high = -1;
        }
      }
      if (bytes.size() < static_cast<size_t>(f.size) || high >= 0) {
        error = "hex string is too short";
        return -1;
      }
      std::memcpy(p + f.offset, bytes.data(), f.size);
      return 0;
    }
    case DM_VT_CHANSTRING: {
      size_t total = 0;
      for (int32_t k = 0; k < f.piece_count; ++k) total += f.pieces[k].size;
      // Every piece is cleared to its whole width: no tail of a longer
      // text stays behind in the record's bytes.
      size_t len = utf8_cut(text, strnlen(text, total)), pos = 0;
      // Pieces are filled in order, each to its width: pieces 4 and 4 with "abcdef" give "abcd"
      // and "ef\0\0".
      for (int32_t k = 0; k < f.piece_count; ++k) {
        char* piece = reinterpret_cast<char*>(p + f.pieces[k].offset);
        size_t n = f.pieces[k].size;
        std::memset(piece, 0, n);
        size_t take = pos < len ? std::min(n, len - pos) : 0;
        std::memcpy(piece, text + pos, take);
        pos += take;
      }
      return 0;
    }
  }
  error = "unknown field type";
  return -1;
}

// Stops at the first bad field, with why as "<name> reason"; it is checked before values are
// parsed into a block of this size.
bool dm_CheckStructType(const dm_StructType& t, size_t size, std::string& why) {
  if (t.field_count < 0 || (t.field_count > 0 && !t.fields)) {
    why = "bad field table";
    return false;
  }
  for (int32_t i = 0; i < t.field_count; ++i) {
    const dm_Field& f = t.fields[i];
    auto fail = [&](const char* reason) {
      why = std::string("<") + (f.name ? f.name : "?") + "> " + reason;
      return false;
    };
    if (!f.name || !*f.name) return fail("field without a name");
    auto inside = [&](int32_t off, int32_t n) {
      // Sums in 64 bits so a large offset cannot wrap; a width of zero or less fails.
      return off >= 0 && n > 0 && static_cast<uint64_t>(off) + static_cast<uint64_t>(n) <= size;
    };
    switch (f.type) {
      case DM_VT_BOOLEAN:
        if (f.size != 1 && f.size != 4) return fail("bad width");
        break;
      case DM_VT_BITFIELD:
        if (!valid_width(f.size) || f.bit < 0 || f.bit >= 8 * f.size || !f.names || !f.names[0] || !f.names[1])
          return fail("bad bit field");
        break;
      case DM_VT_ID:
        // name_count 0 is allowed without names; such a field then accepts no text and always
        // prints "INVALID".
        if (!valid_width(f.size) || f.name_count < 0 || (f.name_count && !f.names)) return fail("bad enumeration");
        break;
      case DM_VT_UINT:
      case DM_VT_INT:
        if (!valid_width(f.size)) return fail("bad width");
        break;
      case DM_VT_FLOAT:
        if (f.size != 4) return fail("bad width");
        break;
      case DM_VT_DOUBLE:
        if (f.size != 8) return fail("bad width");
        break;
      case DM_VT_FIXEDSTRING:
      case DM_VT_FIXEDDATA:
        break;
      case DM_VT_CHANSTRING:
        if (f.piece_count <= 0 || !f.pieces) return fail("bad split text");
        for (int32_t k = 0; k < f.piece_count; ++k)
          if (!inside(f.pieces[k].offset, f.pieces[k].size)) return fail("field outside the record");
        // The pieces carry their own places, so the field's own offset and size are not checked
        // for this type.
        continue;
      default:
        return fail("unknown field type");
    }
    if (!inside(f.offset, f.size)) return fail("field outside the record");
  }
  return true;
}
