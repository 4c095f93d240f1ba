#include "registry_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "dm/kept_file.h"
#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/registry.h"

namespace dm::reg {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// Reads a quoted .reg string starting at s[i] == '"'; i ends after the
// closing quote. false when unterminated.
bool read_quoted(const std::string& s, size_t& i, std::string* out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  std::string r;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      *out = r;
      return true;
    }
    if (c == '\\' && i < s.size()) c = s[i++];
    r += c;
  }
  return false;
}

bool parse_hex_bytes(const std::string& s, std::string* out) {
  std::string r;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (i + 1 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i])) ||
        !isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    r += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    i += 2;
    if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return false;
  }
  *out = r;
  return true;
}

bool parse_value(const std::string& rhs, Value* v) {
  if (!rhs.empty() && rhs[0] == '"') {
    size_t i = 0;
    std::string text;
    if (!read_quoted(rhs, i, &text)) return false;
    if (rhs.find_first_not_of(" \t", i) != std::string::npos) return false;
    // A text value ends at its first NUL, as readers and the written file see it.
    text.resize(std::min(text.size(), text.find('\0')));
    v->type = DM_REG_SZ;
    v->data = text + '\0';
    return true;
  }
  if (rhs.compare(0, 6, "dword:") == 0) {
    std::string hex = rhs.substr(6);
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    uint32_t d = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    v->type = DM_REG_DWORD;
    v->data.assign(reinterpret_cast<const char*>(&d), 4);
    return true;
  }
  if (rhs.compare(0, 4, "hex:") == 0) {
    v->type = DM_REG_BINARY;
    return parse_hex_bytes(rhs.substr(4), &v->data);
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + '"';
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

File parse(const std::string& text, const std::string& root_name) {
  File f;
  Key* current = nullptr;
  std::istringstream in(text);
  std::string line, pending;
  const std::string root_lower = lower(root_name);
  while (std::getline(in, line)) {
    line = trim(line);
    // hex: values may continue on the next line after a backslash.
    if (!line.empty() && line.back() == '\\' && line.find("hex:") != std::string::npos) {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    if (!pending.empty()) {
      line = pending + line;
      pending.clear();
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = nullptr;
      if (line.back() != ']') continue;
      std::string full = line.substr(1, line.size() - 2);
      std::string fl = lower(full);
      if (fl.compare(0, root_lower.size(), root_lower) != 0) continue;
      std::string path = full.substr(root_lower.size());
      if (!path.empty() && path[0] != '\\') continue;
      if (!path.empty()) path.erase(0, 1);
      Key& k = f.keys[lower(path)];
      if (k.path.empty()) k.path = path;
      current = &k;
      continue;
    }
    if (!current) continue;
    std::string name;
    size_t i = 0;
    if (line[0] == '@') {
      i = 1;
    } else if (!read_quoted(line, i, &name)) {
      continue;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    Value v;
    v.name = name;
    if (!parse_value(trim(line.substr(i + 1)), &v)) continue;
    current->values[lower(name)] = v;
  }
  return f;
}

namespace {

std::string value_line(const Value& v) {
  std::string out = v.name.empty() ? "@" : quote(v.name);
  out += '=';
  char buf[16];
  if (v.type == DM_REG_SZ) {
    std::string text = v.data;
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    out += quote(text);
  } else if (v.type == DM_REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    memcpy(&d, v.data.data(), 4);
    snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
  } else {
    out += "hex:";
    for (size_t i = 0; i < v.data.size(); ++i) {
      snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", static_cast<unsigned char>(v.data[i]));
      out += buf;
    }
  }
  return out + '\n';
}

std::string section_line(const Key& k, const std::string& root_name) {
  return "[" + root_name + (k.path.empty() ? "" : "\\" + k.path) + "]\n";
}

// One logical line of the file: its raw text (several physical lines when a
// hex: value continues after a backslash) and its trimmed, joined content.
struct Logical {
  std::string raw;
  std::string line;
};

std::vector<Logical> logical_lines(const std::string& text) {
  std::vector<Logical> out;
  std::istringstream in(text);
  std::string physical;
  Logical cur;
  while (std::getline(in, physical)) {
    cur.raw += physical + '\n';
    std::string t = trim(physical);
    if (!t.empty() && t.back() == '\\' && t.find("hex:") != std::string::npos) {
      cur.line += t.substr(0, t.size() - 1);
      continue;
    }
    cur.line += t;
    out.push_back(std::move(cur));
    cur = Logical{};
  }
  if (!cur.raw.empty()) out.push_back(std::move(cur));
  return out;
}

// The lower-case key path of a section header of root_name, or false for a
// header of another root or a malformed one.
bool section_of(const std::string& line, const std::string& root_lower, std::string* path) {
  if (line.size() < 2 || line[0] != '[' || line.back() != ']') return false;
  std::string full = lower(line.substr(1, line.size() - 2));
  if (full.compare(0, root_lower.size(), root_lower) != 0) return false;
  std::string p = full.substr(root_lower.size());
  if (!p.empty() && p[0] != '\\') return false;
  if (!p.empty()) p.erase(0, 1);
  *path = p;
  return true;
}

// The lower-case value name of a value line and where its value starts, or
// false.
bool value_name_of(const std::string& line, std::string* name, size_t* rhs) {
  size_t i = 0;
  std::string n;
  if (!line.empty() && line[0] == '@') {
    i = 1;
  } else if (!read_quoted(line, i, &n)) {
    return false;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  *name = lower(n);
  *rhs = i + 1;
  return true;
}

}  // namespace

std::string serialize(const File& f, const std::string& root_name) {
  std::string out = "REGEDIT4\n";
  for (const auto& [lp, k] : f.keys) {
    out += '\n';
    out += section_line(k, root_name);
    for (const auto& [ln, v] : k.values) out += value_line(v);
  }
  return out;
}

std::string rewrite(const std::string& original, const File& f, const std::string& root_name) {
  if (original.empty()) return serialize(f, root_name);
  const std::string root_lower = lower(root_name);
  std::vector<Logical> lines = logical_lines(original);

  // The last header of each key: values that are new to the key are added
  // at the end of that section.
  std::map<std::string, size_t> last_header;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string p;
    if (section_of(lines[i].line, root_lower, &p)) last_header[p] = i;
  }

  std::string out;
  std::map<std::string, std::map<std::string, bool>> written;  // key -> value -> done
  const Key* current = nullptr;
  std::string current_path;
  bool current_is_last = false;
  auto close_section = [&]() {
    if (!current || !current_is_last) return;
    // Before the blank lines that end the section.
    size_t end = out.size();
    while (end >= 2 && out[end - 1] == '\n' && out[end - 2] == '\n') --end;
    std::string tail = out.substr(end);
    out.resize(end);
    for (const auto& [ln, v] : current->values)
      if (!written[current_path][ln]) out += value_line(v);
    out += tail;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const Logical& l = lines[i];
    if (!l.line.empty() && l.line[0] == '[') {
      close_section();
      current = nullptr;
      std::string p;
      if (section_of(l.line, root_lower, &p)) {
        auto k = f.keys.find(p);
        if (k != f.keys.end()) {
          current = &k->second;
          current_path = p;
          current_is_last = last_header[p] == i;
        }
      }
      out += l.raw;
      continue;
    }
    std::string name;
    size_t rhs = 0;
    if (current && !l.line.empty() && l.line[0] != ';' && value_name_of(l.line, &name, &rhs)) {
      auto v = current->values.find(name);
      if (v == current->values.end() || written[current_path][name]) continue;  // deleted, or a repeat
      Value old;
      written[current_path][name] = true;
      bool same = parse_value(trim(l.line.substr(rhs)), &old) &&
                  old.type == v->second.type && old.data == v->second.data;
      out += same ? l.raw : value_line(v->second);
      continue;
    }
    out += l.raw;
  }
  close_section();
  for (const auto& [lp, k] : f.keys) {
    if (last_header.count(lp)) continue;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += '\n';
    out += section_line(k, root_name);
    for (const auto& [ln, v] : k.values) out += value_line(v);
  }
  return out;
}

namespace {

std::string lock_path(const std::string& path) { return path + ".lock"; }

// Takes a writer's flock on the file's lock file, made when missing; -1
// when it cannot be made or locked.
int take_lock(const std::string& path, int how) {
  int fd = dm_OpenCreate(lock_path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = open(lock_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The lock belongs to whom the registry belongs: one that root made
  // first must not keep the registry's own account from locking it.
  struct stat lock, file;
  if (fstat(fd, &lock) == 0 && stat(path.c_str(), &file) == 0 &&
      (lock.st_uid != file.st_uid || lock.st_gid != file.st_gid) && fchown(fd, file.st_uid, file.st_gid) != 0) {
    // Only root (or the lock's owner, for the group) may give it away; the
    // lock still serves this process, and the registry's writers report
    // what they cannot do themselves.
  }
  while (flock(fd, how) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int read_all(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string r;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *out = r;
  return 0;
}

int load_unlocked(const std::string& path, const std::string& root_name, File* out,
                  std::string* text_out = nullptr) {
  std::string text;
  int e = read_all(path, &text);
  if (e == ENOENT) {
    *out = File{};
    return 0;
  }
  if (e) return e;
  *out = parse(text, root_name);
  if (text_out) *text_out = std::move(text);
  return 0;
}

int parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = path.substr(0, slash);
  return dm_MakeFolders(dir.c_str()) == 0 ? 0 : errno;
}

// A read makes nothing (no lock file, no folder: a program asked only for
// its --help reads the registry too): it takes a shared lock when the lock
// file is there. Writers replace the file by a rename, so a read without
// the lock still sees one whole file.
int take_read_lock(const std::string& path) {
  int fd = open(lock_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

int load(const std::string& path, const std::string& root_name, File* out) {
  int lock = take_read_lock(path);
  int e = load_unlocked(path, root_name, out);
  if (lock >= 0) close(lock);
  return e;
}

int update_impl(const std::string& path, const std::string& root_name, int (*change)(File&, void*), void* ctx) {
  if (int e = parent_folder(path)) return e;
  int lock = take_lock(path, LOCK_EX);
  if (lock < 0) return errno ? errno : EACCES;
  File f;
  std::string original;
  int e = load_unlocked(path, root_name, &f, &original);
  if (e == 0 && change(f, ctx) == 0) {
    // Comments, blank lines, sections of other roots and unchanged lines
    // stay as the user wrote them.
    std::string text = rewrite(original, f, root_name);
    // Whoever rewrites it, the file stays its owner's and group's.
    if (dm_KeepOwnedFile(path.c_str(), text.data(), text.size()) != 0) e = errno;
  }
  close(lock);
  return e;
}

}  // namespace dm::reg
