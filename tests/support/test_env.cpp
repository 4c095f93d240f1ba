#include "test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dm/process_caches.h"
#include "ksp/table_builder.h"
#include "process.h"

namespace {

// PODCONF_SCREENSHOTS names the folder the tests save their pictures into.
// The tests change directory into their sandboxes, so a relative folder is
// made absolute here, before main, against the folder the run started in;
// the folder is made when missing.
const bool g_screenshots_resolved = [] {
  const char* out = getenv("PODCONF_SCREENSHOTS");
  if (!out || !*out) return false;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(out, ec);
  if (ec) return false;
  std::filesystem::create_directories(folder, ec);
  setenv("PODCONF_SCREENSHOTS", folder.c_str(), 1);
  return true;
}();

}  // namespace

namespace ksptest {

void Sandbox::SetUp() {
  char tmpl[] = "/tmp/ksptest.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  root_ = dir_ + "/root";
  std::filesystem::create_directories(root_);
  setenv("KSP_REGISTRY", path("registry.reg").c_str(), 1);
  setenv("KSP_USER_REGISTRY", path("user.reg").c_str(), 1);
  setenv("KSP_VOLATILE", path("volatile").c_str(), 1);
  setenv("KSP_INSTANCE", ("t" + std::to_string(getpid())).c_str(), 1);
  setenv("HOME", path("home").c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  for (const char* v : {"KSP_CURRENT_CONFIG", "KSP_BIN", "KSP_SAVED_VALUES", "KSP_RUN", "KSP_EMBEDDED_SDK",
                        "KSP_EWFMGR", "LOGGED_IMP_EVENTS", "KSP_DEV", "JOURNAL_STREAM"})
    unsetenv(v);
  write_registry("");
  // What the framework looked up for an earlier test of this process
  // (root folder, tables by name...) belongs to a deleted sandbox.
  dm_ForgetProcessCaches();
}

void Sandbox::TearDown() {
  end_children();
  ksp::remove_created_tables();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void Sandbox::write_registry(const std::string& body) {
  // Replaced whole by a rename: the servers and scanners a case runs read
  // the registry at any time and must never see it half written.
  const std::string temporary = path("registry.reg.tmp.sandbox");  // not a change to registry watchers
  write_file(temporary, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"" + root_ +
                            "\"\n\n" + body);
  std::filesystem::rename(temporary, path("registry.reg"));
}

std::vector<std::string> Sandbox::second_server_env(const std::string& tag, std::string* root) const {
  *root = root_ + "-" + tag;
  std::filesystem::create_directories(*root);
  std::string text = read_file(path("registry.reg"));
  const std::string from = "\"Root:\"=\"" + root_ + "\"";
  if (size_t at = text.find(from); at != std::string::npos)
    text.replace(at, from.size(), "\"Root:\"=\"" + *root + "\"");
  const std::string registry = path("registry-" + tag + ".reg");
  write_file(registry, text);
  return {"KSP_INSTANCE=" + std::string(getenv("KSP_INSTANCE")) + tag, "KSP_REGISTRY=" + registry};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace ksptest

#include <cerrno>
#include <cstring>
#include <vector>

#include "dm/channels.h"
#include "dm/config.h"

namespace ksptest {

bool make_device_folder(const std::string& folder, const void* settings, int channels, bool enabled,
                        std::string* error, const void* records) {
  std::filesystem::create_directories(folder);
  uint8_t auto_enable = enabled ? 1 : 0;
  if (dm_WriteConfig(nullptr, folder.c_str(), settings, 704, nullptr, 0, nullptr, &auto_enable, nullptr, nullptr,
                     nullptr) != 0) {
    *error = std::string("config: ") + strerror(errno) + " " + dm_GetXmlErrorText();
    return false;
  }
  std::vector<ChanRecord> zero(static_cast<size_t>(channels));
  memset(zero.data(), 0, zero.size() * sizeof(ChanRecord));
  const auto* r = records ? static_cast<const ChanRecord*>(records) : zero.data();
  if (dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, r, 0, channels, nullptr, 0, nullptr) != 0) {
    *error = std::string("channels: ") + strerror(errno) + " " + dm_GetXmlErrorText();
    return false;
  }
  return true;
}

}  // namespace ksptest
