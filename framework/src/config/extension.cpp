// Finding and loading a device's extension library.
#include "dm/extension.h"

#include <dlfcn.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config_internal.h"
#include "dm/paths.h"
#include "dm/platform.h"

namespace {

// Strips leading and trailing bytes that isspace accepts; an all-space line gives "", which the
// caller skips as blank.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "A-AI" or "D-DI:100": kind, hyphen, two letters, optional colon and a
// count 1..62500.
bool valid_channels(const std::string& channels, char& kind) {
  // The shortest accepted form is four characters, e.g. "a-ai"; kind is upper-cased, so "d-di"
  // reports 'D'.
  if (channels.size() < 4) return false;
  kind = static_cast<char>(std::toupper(static_cast<unsigned char>(channels[0])));
  if ((kind != 'A' && kind != 'D') || channels[1] != '-') return false;
  if (!std::isalpha(static_cast<unsigned char>(channels[2])) || !std::isalpha(static_cast<unsigned char>(channels[3])))
    return false;
  if (channels.size() == 4) return true;
  // At most 10 characters leaves at most five digits after the colon, so count cannot overflow
  // before the range check; "D-DI:" (size 5) and "D-DI:0" are both refused.
  if (channels[4] != ':' || channels.size() == 5 || channels.size() > 10) return false;
  long count = 0;
  for (size_t i = 5; i < channels.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(channels[i]))) return false;
    count = count * 10 + (channels[i] - '0');
  }
  return count >= 1 && count <= 62500;
}

// RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here rather
// than at its first call; RTLD_LOCAL keeps its symbols out of later loads.
void* open_library(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

// The last folder dm_HasXmlSupport answered and its answer. Being per thread, threads neither
// share nor race on the cache.
thread_local std::string g_xml_folder;
thread_local bool g_xml_answer = false;

}  // namespace

// Last path component, cut at its last underscore; "calc" or "opddx" followed by a digit shortens
// to that word; the result is at most five characters. Example: "/cfg/Calc12_3" gives "Calc12",
// then "Calc"; "abcdefg_1" gives "abcde".
std::string dm_DevicePrefix(const char* folder) {
  std::string name = dm_LastComponent(folder ? folder : "");
  size_t cut = name.rfind('_');
  std::string prefix = cut == std::string::npos ? name : name.substr(0, cut);
  for (const char* special : {"calc", "opddx"}) {
    size_t n = std::strlen(special);
    if (prefix.size() > n && strncasecmp(prefix.c_str(), special, n) == 0 &&
        std::isdigit(static_cast<unsigned char>(prefix[n])))
      prefix = prefix.substr(0, n);
  }
  return prefix.substr(0, 5);
}

// Lines are trimmed and split on commas; blank lines and lines starting with '*' are skipped. Only
// the prefix's length is compared, case-insensitively. Example: "USERD1, Pump, D-DI:10, x" with
// prefix "USERD" gives 'D'.
int dm_DatprocLibrary(const char* text, size_t length, const char* prefix) {
  std::string p = std::string(prefix).substr(0, 5);
  if (p.empty()) return 0;
  std::istringstream in(std::string(text, length));
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '*') continue;
    std::vector<std::string> fields;
    std::stringstream ss(t);
    std::string field;
    while (std::getline(ss, field, ',')) fields.push_back(trim(field));
    if (fields.empty() || strncasecmp(fields[0].c_str(), p.c_str(), p.size()) != 0) continue;
    // The first line of the prefix decides.
    char kind = 0;
    // A first field of 1..8 characters, a second of at most 24, and a valid channel field; a bad
    // matching line ends the search with 0 instead of trying later lines.
    if (fields.size() < 4 || fields[0].empty() || fields[0].size() > 8 || fields[1].size() > 24 ||
        !valid_channels(fields[2], kind))
      return 0;
    if (strcasecmp(fields[3].c_str(), "run") == 0) return 0;
    return kind == 'A' || strcasecmp(fields[0].c_str(), "USERA") == 0 ? 'A' : 'D';
  }
  return 0;
}

// "<prefix>_ex.so" by the library search, then in KSP_BIN.
static void* load_named(const std::string& prefix, const char** bin_out) {
  // The lower-cased bare name is tried first, so dlopen's normal library search wins over KSP_BIN.
  // *bin_out is set before either load.
  std::string file = lower(prefix.substr(0, 5)) + "_ex.so";
  const char* bin = dm_GetFolder("KSP_BIN");
  if (bin_out) *bin_out = bin;
  if (void* h = open_library(file)) return h;
  return bin ? open_library(dm_JoinPath(bin, file)) : nullptr;
}

void* dm_LoadExtension(const char* folder) {
  std::string prefix = dm_DevicePrefix(folder);
  // A prefix with a separator is refused, so the library name built from it stays a plain file
  // name.
  if (prefix.empty() || prefix.find_first_of("/\\") != std::string::npos) return nullptr;
  const char* bin = nullptr;
  if (void* h = load_named(prefix, &bin)) return h;
  std::string text;
  // The fallback needs KSP_BIN and a DATPROC.TXT in the folder above the device folder; either
  // missing gives a null handle.
  if (!bin || dm_ReadRegularFile(dm_JoinPath(dm_ParentFolder(folder), "DATPROC.TXT").c_str(), &text) != 0) return nullptr;
  int kind = dm_DatprocLibrary(text.data(), text.size(), prefix.c_str());
  if (!kind) return nullptr;
  return open_library(dm_JoinPath(bin, kind == 'A' ? "usera_ex.so" : "userd_ex.so"));
}

// A null handle is accepted, so Extension's destructor can run after a failed load.
void dm_UnloadExtension(void* handle) {
  if (handle) dlclose(handle);
}

// A null handle gives null, so a failed load reads as having no symbols.
void* dm_ExtensionSymbol(void* handle, const char* name) { return handle ? dlsym(handle, name) : nullptr; }

bool dm_HasXmlSupport(const char* folder) {
  std::string f = folder ? folder : "";
  // An empty folder is never answered from the cache and always loads again. The library is
  // unloaded right after the lookup.
  if (f == g_xml_folder && !f.empty()) return g_xml_answer;
  void* h = dm_LoadExtension(f.c_str());
  g_xml_answer = dm_ExtensionSymbol(h, "Ex_DoXml") != nullptr;
  dm_UnloadExtension(h);
  g_xml_folder = f;
  return g_xml_answer;
}

int dm_GetConfigPort(const char* driver_name, const void* record, char text[20]) {
  // Only the driver name's prefix is tried; no DATPROC.TXT fallback here.
  std::string prefix = driver_name ? std::string(driver_name).substr(0, 5) : "";
  if (prefix.empty() || prefix.find_first_of("/\\") != std::string::npos || !record || !text) return -1;
  void* h = load_named(prefix, nullptr);
  auto port = reinterpret_cast<Ex_Get_Config_Port_fn>(dm_ExtensionSymbol(h, "Ex_Get_Config_Port"));
  int rc = -1;
  if (port) {
    // The extension gets 20 as its size but writes into a zeroed 21-byte buffer. Only 20 bytes are
    // copied, and byte 19 is forced to 0, so text ends inside its 20 bytes. The library is
    // unloaded whether or not the symbol was found.
    char buffer[21] = {};
    port(record, 20, buffer);
    std::memcpy(text, buffer, 20);
    text[19] = 0;
    rc = 0;
  }
  dm_UnloadExtension(h);
  return rc;
}
