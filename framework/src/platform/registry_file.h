// The registry file: a REGEDIT4 text file held as keys of values, keys and
// value names compared without regard to case. Malformed lines are skipped.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace dm::reg {

struct Value {
  std::string name;  // as written
  uint32_t type = 0;
  std::string data;  // raw bytes (text with its NUL, dword little-endian)
};

struct Key {
  std::string path;  // as written, without the root name
  std::map<std::string, Value> values;  // by lower-case name
};

struct File {
  std::map<std::string, Key> keys;  // by lower-case path
};

std::string lower(std::string s);

// Parses text; sections of other roots than root_name are skipped.
File parse(const std::string& text, const std::string& root_name);
std::string serialize(const File& f, const std::string& root_name);
// The file `original` with the values of f: comments, blank lines, other
// roots' sections and unchanged lines are kept; changed values are
// rewritten in place, deleted ones removed, new ones added at the end of
// their key's last section, new keys at the end.
std::string rewrite(const std::string& original, const File& f, const std::string& root_name);

// Reads the file under a shared lock (a missing file is an empty registry).
int load(const std::string& path, const std::string& root_name, File* out);
// Read-modify-write under an exclusive lock; the file is replaced
// atomically. `change` returns 0 to write, anything else to leave the file.
template <typename F>
int update(const std::string& path, const std::string& root_name, F change);
int update_impl(const std::string& path, const std::string& root_name, int (*change)(File&, void*), void* ctx);

template <typename F>
int update(const std::string& path, const std::string& root_name, F change) {
  return update_impl(path, root_name, [](File& f, void* c) { return (*static_cast<F*>(c))(f); }, &change);
}

}  // namespace dm::reg
